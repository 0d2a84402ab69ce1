/*
 * Turns a list of image addresses into files in the temporary folder and returns their paths.
 * _download_images drives fetch_all, which reads the saved session's cookies, tries a plain HTTP
 * request for each address and opens a browser session only for those that failed; there
 * fetch_in_page lets the page fetch them and hand them back as data addresses. Blocking steps run
 * on the helper threads while the coroutines wait. Both passes add to one shared list of paths,
 * which is the result on success and the list of files to delete when the run as a whole fails.
 */
#include "vision/image_fetch.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "automation/browser_session.h"
#include "automation/driver/errors.h"
#include "automation/driver/page.h"
#include "common/async.h"
#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/log.h"
#include "common/path_text.h"
#include "common/text.h"
#include "state/platforms.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace pelivo::vision {
namespace {

using automation::driver::DriverError;

// A data address whose Base64 part is this short holds no picture.
constexpr std::size_t MIN_BASE64_CHARS = 101;
// A direct reply of 100 bytes is refused, one of 101 is kept; a refused address still gets its
// turn in the browser.
constexpr std::size_t MIN_DIRECT_BYTES = 101;
constexpr std::size_t SHOWN_CHARS = 160;

// Runs in the creator-portal page: fetches the image with the page's
// cookies and hands it back as a data address, or "ERR_..." saying why not.
// The body is read piece by piece so that an endless or oversized reply
// stops at the cap, and the whole exchange at the time limit.
constexpr const char* FETCH_SCRIPT = R"JS(async ({url, cap, limit}) => {
  try {
    const response = await fetch(url, {credentials: "include", signal: AbortSignal.timeout(limit)});
    if (!response.ok) return "ERR_HTTP_" + response.status;
    const chunks = [];
    if (response.body) {
      const reader = response.body.getReader();
      let size = 0;
      for (;;) {
        const {done, value} = await reader.read();
        if (done) break;
        size += value.byteLength;
        if (size > cap) {
          reader.cancel().catch(() => {});
          return "ERR_image larger than " + Math.floor(cap / 1048576) + " MiB";
        }
        chunks.push(value);
      }
    }
    const blob = new Blob(chunks, {type: response.headers.get("content-type") || ""});
    return await new Promise((resolve, reject) => {
      const file = new FileReader();
      file.onload = () => resolve(file.result);
      file.onerror = () => reject(file.error || new Error("cannot read the body"));
      file.readAsDataURL(blob);
    });
  } catch (e) {
    return "ERR_" + (e && e.message ? e.message : String(e));
  }
})JS";

// A text fit for one log line: control characters as blanks, cut short.
std::string shown(std::string_view text, std::size_t chars = SHOWN_CHARS) {
    std::string out = common::utf8_cut(text, chars);
    for (char& c : out) {
        // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would
        // be negative there and be blanked one by one.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    return out;
}

std::int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Counts from an arbitrary start, so the value serves to tell file names apart and is not a time
// of day.
std::int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes `bytes` to `path`; a file that could not be written whole is removed.
void write_image(const fs::path& path, std::string_view bytes) {
    {
        // The inner block closes the stream before the removal below, since Windows does not
        // delete a file that is still open this way.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // The stream remembers earlier errors, so this one test also covers a failed open and a
        // failed write.
        if (out.flush()) {
            return;
        }
    }
    std::error_code ec;
    fs::remove(path, ec);
    throw std::runtime_error("cannot write " + common::path_to_utf8(path.filename()));
}

// Each removal has its own error code, so a file that cannot be deleted does not keep the others
// from being tried.
void remove_files(const std::vector<fs::path>& files) {
    for (const auto& file : files) {
        std::error_code ec;
        fs::remove(file, ec);  // a file that stays behind costs nothing but space
    }
}

// Limits what decode_data_url takes from a header as a file extension: a dot or a path separator
// ends it.
bool is_word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The start of a file in one of the formats an image host serves.
bool looks_like_image(std::string_view bytes) {
    // The length is tested first because substr throws when `at` lies past the end of a short
    // body.
    const auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
    };
    // RIFF and ftyp open other media files too, such as WAV and MP4, so the format name at byte 8
    // must match as well. Before it lie the RIFF length at byte 4, or the ftyp mark itself after a
    // four-byte box length.
    return starts("\xFF\xD8\xFF") || starts("\x89PNG\r\n\x1A\n") || starts("GIF87a") ||
           starts("GIF89a") || (starts("RIFF") && starts("WEBP", 8)) || starts("BM") ||
           (starts("ftyp", 4) && (starts("avif", 8) || starts("heic", 8) || starts("mif1", 8)));
}

// The browser pass over the images the direct download could not get.
// Each file it writes joins `kept` at once, so that a failure further on
// can still delete it.
asio::awaitable<void> fetch_in_page(VisionContext ctx, std::vector<std::string> urls,
                                    std::shared_ptr<automation::driver::Page> page,
                                    std::shared_ptr<std::vector<fs::path>> kept) {
    automation::driver::NavigateOptions home;
    // The visit only has to put the page on the portal's origin, so it does not wait for the
    // portal's pictures and other resources.
    home.wait_until = automation::driver::WaitUntil::DomContentLoaded;
    home.timeout = HOME_NAVIGATION_LIMIT;
    const Json limits = {{"cap", VISION_IMAGE_CAP}, {"limit", PAGE_FETCH_LIMIT.count()}};
    const std::string home_url = state::xhs_home_url();
    const std::string script = FETCH_SCRIPT;

    for (std::size_t i = 0; i < urls.size(); ++i) {
        const std::string at = "fetch[" + std::to_string(i) + "] ";
        // Failures are kept and examined after the handler: a cancellation leaves the loop and
        // ends the pass, while another failure costs this image alone and the next address
        // follows.
        std::exception_ptr failure;
        try {
            // From the creator portal, so that the fetch carries its cookies.
            std::exception_ptr visit;
            try {
                auto visit_home = page->navigate(home_url, home);
                co_await std::move(visit_home);
            } catch (...) {
                visit = std::current_exception();
            }
            // A failed visit is logged and the fetch tried all the same from whatever page is
            // open. A cancellation rethrown here lands in the outer handler, and the same test
            // after it passes it on.
            if (visit) {
                automation::driver::rethrow_if_cancelled(visit);
                log::vision::info("visit home fail: " + shown(automation::driver::failure_text(
                                                            visit, "unknown failure")));
            }

            // A fresh copy for each image, as the address is added to it and the whole is then
            // moved into the call.
            Json arg = limits;
            arg["url"] = urls[i];
            auto fetch = page->evaluate(script, std::move(arg));
            const Json answer = co_await std::move(fetch);
            // An answer that is not a string becomes empty text, has no comma and so ends below as
            // "empty".
            std::string text = answer.is_string() ? answer.get<std::string>() : std::string();
            if (text.starts_with("ERR_")) {
                log::vision::warning(at + "fail: " + shown(text));
                continue;
            }
            // A data address is a header, a comma and the Base64 text:
            // "data:image/png;base64,iVBOR..." splits after "base64".
            const auto comma = text.find(',');
            if (comma == std::string::npos) {
                log::vision::warning(at + "empty");
                continue;
            }
            // Shared, so that copies of `save` point to one Base64 text instead of each
            // duplicating a large image.
            auto data = std::make_shared<const std::string>(text.substr(comma + 1));
            const std::string header = text.substr(0, comma);
            // Lets go of the page's whole answer before decoding, which needs room for the image
            // bytes on top of the Base64 text.
            text = std::string();
            if (data->size() < MIN_BASE64_CHARS) {
                log::vision::warning(at + "body too small");
                continue;
            }
            const fs::path tmp = ctx.paths.tmp_dir;
            // Decoding and writing both happen on a helper thread. Nothing returned means the
            // answer was no image; a failed write throws and is logged with the other failures of
            // this round.
            auto save = [data, header, tmp, i]() -> std::optional<fs::path> {
                auto image = decode_data_url(header, *data);
                if (!image) {
                    return std::nullopt;
                }
                // The index keeps names apart within this pass even when two images fall in the
                // same millisecond, and the prefix differs from the "vision_req_" of direct
                // downloads.
                const fs::path path = tmp / ("vision_" + std::to_string(monotonic_ms()) + "_" +
                                             std::to_string(i) + "." + image->ext);
                write_image(path, image->bytes);
                return path;
            };
            auto saved = co_await common::on_helper(ctx.helpers, save);
            if (!saved) {
                log::vision::warning(at + "not image data: " + shown(header, 80));
                continue;
            }
            kept->push_back(*saved);
            // The size logged is that of the Base64 text, about a third more than the file: 4096
            // characters show as 4KB for 3072 bytes.
            log::vision::info(at + "OK (" + std::to_string(data->size() / 1024) + "KB)");
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            automation::driver::rethrow_if_cancelled(failure);
            log::vision::warning(
                at + "exception: " +
                shown(automation::driver::failure_text(failure, "unknown failure")));
        }
    }
}

// Fills `kept` in two passes, the second only if the first left addresses over. An exception
// leaving this coroutine, for instance from a browser session that cannot be opened, makes
// _download_images delete the direct downloads too.
asio::awaitable<void> fetch_all(VisionContext ctx, std::vector<std::string> images,
                                fs::path session_file,
                                std::shared_ptr<std::vector<fs::path>> kept) {
    auto read = [session_file] { return _read_cookies(session_file); };
    const CookieMap cookies = co_await common::on_helper(ctx.helpers, read);
    const fs::path tmp = ctx.paths.tmp_dir;
    // Has to come before the first download, which lists this folder to build its file name and
    // then writes into it.
    auto make_tmp = [tmp] { fs::create_directories(tmp); };
    co_await common::on_helper(ctx.helpers, make_tmp);

    std::vector<std::string> failed;
    for (std::size_t idx = 0; idx < images.size(); ++idx) {
        // Captures copies, as the call runs on another thread. The downloads are awaited one after
        // another, which the naming in _try_direct_download relies on.
        auto direct = [url = images[idx], cookies, tmp] {
            return _try_direct_download(url, cookies, tmp);
        };
        auto path = co_await common::on_helper(ctx.helpers, direct);
        if (path) {
            kept->push_back(*path);
            log::vision::info("image " + std::to_string(idx) + " downloaded directly");
        } else {
            failed.push_back(images[idx]);
        }
    }
    if (failed.empty()) {
        co_return;
    }
    log::vision::info(std::to_string(failed.size()) + " images need browser fetch fallback");

    automation::SessionRequest request;
    request.session_file = session_file;
    request.app_dir = ctx.paths.app_dir;
    request.driver_command = ctx.driver_command;
    // The profile brings the browser's User-Agent; the page is the first one.
    auto body = [ctx, failed, kept](automation::BrowserSession& session) {
        return fetch_in_page(ctx, failed, session.page(), kept);
    };
    auto browser_pass =
        automation::with_browser_session(automation::Profile::ImageFetch, std::move(request), body);
    co_await std::move(browser_pass);
}

}  // namespace

// Collects the platform's cookies from the saved session file. A file that is missing or not valid
// JSON gives an empty map, and the downloads then go out without cookies.
CookieMap _read_cookies(const fs::path& session_file) {
    CookieMap cookies;
    try {
        const Json document = Json::parse(common::read_file(session_file));
        const Json& list = document.at("cookies");
        if (!list.is_array()) {
            return cookies;
        }
        for (const Json& entry : list) {
            // An entry without a domain gets the empty default and is skipped, whereas a matching
            // entry without a name or value throws and ends the reading; the entries before it are
            // kept.
            const std::string domain = entry.value("domain", std::string());
            if (domain.empty() || !state::is_xhs_cookie_domain(domain)) {
                continue;
            }
            std::string name = entry.at("name").get<std::string>();
            std::string value = entry.at("value").get<std::string>();
            // One value per name, the last one winning: "a=1" followed by "a=2" from another
            // matching domain leaves a single "a=2" in the first one's place.
            auto same = std::find_if(cookies.begin(), cookies.end(),
                                     [&](const auto& cookie) { return cookie.first == name; });
            if (same != cookies.end()) {
                same->second = std::move(value);
            } else {
                cookies.emplace_back(std::move(name), std::move(value));
            }
        }
    } catch (const std::exception&) {
        // What was read before the damage is still good.
    }
    return cookies;
}

// Looks for the format name anywhere in the text, so parameters after the type do no harm; JPEG
// and unknown types both end as "jpg".
std::string extension_for_content_type(std::string_view content_type) {
    if (common::contains(content_type, "png")) {
        return "png";
    }
    if (common::contains(content_type, "webp")) {
        return "webp";
    }
    if (common::contains(content_type, "gif")) {
        return "gif";
    }
    return "jpg";
}

// Tries one address without a browser. Every refusal, exceptions included, is logged and returned
// as nothing, which fetch_all takes as the sign to try that address in the browser.
std::optional<fs::path> _try_direct_download(std::string_view url, const CookieMap& cookies,
                                             const fs::path& tmp_dir) {
    const std::string address = state::complete_protocol_relative(url);
    try {
        net::HttpRequest request;
        request.url = address;
        request.headers = {{"User-Agent", BROWSER_USER_AGENT},
                           {"Referer", state::xhs_site_referer()},
                           {"Accept", "image/webp,image/apng,image/*,*/*;q=0.8"}};
        request.cookies = cookies;
        request.timeout = DIRECT_TIMEOUT;
        request.max_body = VISION_IMAGE_CAP;
        const net::HttpResponse response = net::http_request(request);
        if (!response) {
            log::vision::warning("direct download failed: " + shown(response.error) + " (" +
                                 shown(address) + ")");
            return std::nullopt;
        }
        // Only a plain 200 counts: a 204 or 206 is refused as well, whatever its size.
        if (response.status != 200 || response.body.size() < MIN_DIRECT_BYTES) {
            log::vision::warning("direct download HTTP " + std::to_string(response.status) + ", " +
                                 std::to_string(response.body.size()) + " bytes (" +
                                 shown(address) + ")");
            return std::nullopt;
        }
        // The number of entries in the folder separates files of the same millisecond: with 4
        // entries the name ends in "_4", and once that file exists the next one ends in "_5".
        const auto entries =
            std::distance(fs::directory_iterator(tmp_dir), fs::directory_iterator());
        const fs::path path = tmp_dir / ("vision_req_" + std::to_string(wall_clock_ms()) + "_" +
                                         std::to_string(entries) + "." +
                                         extension_for_content_type(response.content_type));
        write_image(path, response.body);
        return path;
    } catch (const std::exception& e) {
        log::vision::warning("direct download failed: " + shown(e.what()) + " (" + shown(address) +
                             ")");
        return std::nullopt;
    }
}

// Returns the bytes with a file extension when the header says Base64, the text decodes, and
// either the header names an image type or the bytes begin like an image.
std::optional<DataUrlImage> decode_data_url(std::string_view header, std::string_view data) {
    const std::string lower = common::to_lower_ascii(header);
    if (!lower.ends_with(";base64")) {
        return std::nullopt;
    }
    auto bytes = common::base64_decode(data);
    if (!bytes) {
        return std::nullopt;
    }
    // "jpg" stays when the header names no image type and the bytes alone vouch for the picture.
    DataUrlImage image{std::move(*bytes), "jpg"};
    bool image_type = false;
    constexpr std::string_view MARK = "data:image/";
    if (const auto at = header.find(MARK); at != std::string_view::npos) {
        // The mark is 11 characters long, so for "data:image/svg+xml;base64" the scan runs from 11
        // to the "+" at 14 and the extension is "svg".
        std::size_t end = at + MARK.size();
        while (end < header.size() && is_word_char(header[end])) {
            ++end;
        }
        if (end > at + MARK.size()) {
            image.ext = std::string(header.substr(at + MARK.size(), end - at - MARK.size()));
            if (image.ext == "jpeg") {
                image.ext = "jpg";
            }
            image_type = true;
        }
    }
    // Some hosts label their pictures as plain bytes; an error page is no picture.
    if (!image_type && !looks_like_image(image.bytes)) {
        return std::nullopt;
    }
    return image;
}

// Returns the paths of the images that could be had; one that failed both ways is missing without
// an error. Positions therefore need not match `images`: if the second of A, B, C needs the
// browser, the result is A, C, B.
asio::awaitable<std::vector<fs::path>> _download_images(VisionContext ctx,
                                                        std::vector<std::string> images,
                                                        fs::path session_file) {
    auto kept = std::make_shared<std::vector<fs::path>>();
    std::exception_ptr failure;
    try {
        auto fetch = fetch_all(ctx, std::move(images), std::move(session_file), kept);
        co_await std::move(fetch);
    } catch (...) {
        // Kept for later because co_await is not allowed inside a handler, and the clean-up has to
        // wait for a helper.
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing is handed on, so nothing fetched may stay behind; the
        // clean-up waits even when the failure is a cancellation.
        co_await asio::this_coro::reset_cancellation_state();
        auto files = *kept;
        auto remove = [files] { remove_files(files); };
        // A failure of the clean-up is dropped so that the caller gets the one that ended the run.
        try {
            co_await common::on_helper(ctx.helpers, remove);
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    // Direct downloads first, then the browser's, each in address order.
    co_return std::move(*kept);
}

}  // namespace pelivo::vision
