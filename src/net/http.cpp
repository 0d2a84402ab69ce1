/*
 * Runs one libcurl transfer per call and collects the body in memory or in a file. http_request
 * and http_download each put a Sink on the stack and hand it to perform, which creates the handle,
 * has prepare set the options and turns the outcome into an HttpResponse. During the transfer
 * on_progress and on_body work on that Sink: a broken limit sets a flag and aborts, and perform
 * reads the flags to word the error. Calls share no state except the one-time libcurl set-up.
 */
#include "net/http.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include <curl/curl.h>

#include "common/path_text.h"

namespace fs = std::filesystem;

namespace pelivo::net {
namespace {

void global_init() {
    static std::once_flag once;
    // Threads arriving during the first call wait until the set-up is finished, so no handle is
    // created before it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using SlistHandle = std::unique_ptr<curl_slist, SlistDeleter>;

// Where the body goes: memory or a file, never past the cap.
struct Sink {
    std::size_t cap = 0;
    // Counts body bytes as on_body receives them, after libcurl has undone any compression.
    std::size_t received = 0;
    bool over_cap = false;
    // The caller sets one of these two targets; the sink does not own it, so the target must
    // outlive the transfer.
    std::string* memory = nullptr;
    std::ofstream* file = nullptr;
    bool write_failed = false;

    // Stall watch: the transfer ends when no byte has moved either way for
    // `stall_limit`. libcurl's own low-speed check averages over several
    // seconds, which lets a stalled server hold on for longer than the limit.
    std::chrono::steady_clock::duration stall_limit{};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t last_moved = 0;
    bool stalled = false;

    // Progress watch: at least `min_progress` bytes per `stall_limit`.
    curl_off_t min_progress = 0;
    // Initialised from last_activity, which must therefore stay declared above it. prepare resets
    // both clocks just before the transfer.
    std::chrono::steady_clock::time_point window_start = last_activity;
    curl_off_t window_moved = 0;
    bool too_slow = false;
};

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* sink = static_cast<Sink*>(user);
    const auto now = std::chrono::steady_clock::now();
    // Both directions are summed, so a long upload counts as activity even though no reply has
    // arrived yet.
    const curl_off_t moved = downloaded + uploaded;
    // Windows follow one another rather than slide. With a minimum of 1000 bytes per 30 s and 5000
    // bytes moved at the window's start, 5800 after 30 s aborts, while 6200 opens a new window at
    // 6200.
    if (sink->min_progress > 0 && now - sink->window_start >= sink->stall_limit) {
        if (moved - sink->window_moved < sink->min_progress) {
            sink->too_slow = true;
            return 1;  // aborts the transfer
        }
        sink->window_start = now;
        sink->window_moved = moved;
    }
    if (moved != sink->last_moved) {
        sink->last_moved = moved;
        sink->last_activity = now;
        return 0;
    }
    // Reached only when the byte count has not changed since the last call; with no minimum set,
    // this is the sole time limit on a connected transfer.
    if (now - sink->last_activity > sink->stall_limit) {
        sink->stalled = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // A body of exactly the cap passes. The piece that would cross it is dropped whole, and
    // returning less than n makes libcurl end the transfer.
    if (sink->received + n > sink->cap) {
        sink->over_cap = true;
        return 0;  // aborts the transfer
    }
    sink->received += n;
    if (sink->memory) {
        sink->memory->append(data, n);
    } else if (sink->file) {
        sink->file->write(data, static_cast<std::streamsize>(n));
        // The stream buffers, so a full disk may not show until later; http_download tests the
        // stream again after closing it.
        if (!*sink->file) {
            sink->write_failed = true;
            return 0;
        }
    }
    return n;
}

std::string size_text(std::size_t bytes) {
    // 16777216 gives "16 MiB", 1500 gives "1500 bytes".
    return bytes % MiB == 0 ? std::to_string(bytes / MiB) + " MiB"
                            : std::to_string(bytes) + " bytes";
}

bool is_header_safe(std::string_view text) {
    for (unsigned char c : text) {
        // A line break would start a new header and ";" would start a new cookie. The loop
        // variable is unsigned so that UTF-8 bytes above 0x7F are not taken for negative numbers
        // and refused.
        if (c < 0x20 || c == 0x7F || c == ';') {
            return false;
        }
    }
    return true;
}

// "a=1; b=2" from the pairs that cannot break the header.
std::string cookie_header(const Fields& cookies) {
    std::string out;
    for (const auto& [name, value] : cookies) {
        // Only the offending pair is skipped: a=1, "b c"=2 and d="x=y" give "a=1; d=x=y". An "="
        // is fine in a value because the name ends at the first one.
        if (name.empty() || name.find_first_of("= \t,") != std::string::npos ||
            !is_header_safe(name) || !is_header_safe(value)) {
            continue;
        }
        if (!out.empty()) {
            out += "; ";
        }
        out += name + "=" + value;
    }
    return out;
}

// Sets up `handle` for `request`; the returned list must outlive the transfer.
SlistHandle prepare(CURL* handle, const HttpRequest& request, Sink& sink, char* error_buffer) {
    // libcurl refuses an address with a raw space (image addresses from the
    // back-end have them); it keeps its own copy of the text.
    curl_easy_setopt(handle, CURLOPT_URL, escape_url(request.url).c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets are limited separately from the first address, so a reply cannot steer the
    // transfer to another protocol.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");  // whatever libcurl can decode
    // The time-out bounds the connection attempt and every wait for data.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.timeout.count()));
    sink.stall_limit = request.timeout;
    // The clocks restart here so that time spent between creating the sink and starting the
    // transfer does not count as a stall.
    sink.last_activity = std::chrono::steady_clock::now();
    sink.min_progress = static_cast<curl_off_t>(request.min_progress);
    sink.window_start = sink.last_activity;
    // libcurl leaves progress calls off by default; without this line on_progress would not run
    // and neither time watch would work.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &sink);
    // Lets libcurl refuse a reply whose announced length is over the cap before reading it; when
    // no length is announced, on_body enforces the cap.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
    if (request.buffer_size > 0) {
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(request.buffer_size));
    }
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);

    if (const std::string cookies = cookie_header(request.cookies); !cookies.empty()) {
        curl_easy_setopt(handle, CURLOPT_COOKIE, cookies.c_str());  // libcurl keeps a copy
    }

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        // The list copies each string, so the temporary may go at once.
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    // Any other method text leaves the handle at its default GET, and the body is not sent.
    if (request.method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // libcurl keeps only the pointer, so request.body must stay unchanged until the transfer
        // ends. The explicit size below lets a body containing zero bytes go out whole.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        if (!request.content_type.empty()) {
            headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
        }
    }
    // libcurl would send "Expect: 100-continue" for larger bodies and wait.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    return SlistHandle(headers);
}

HttpResponse perform(const HttpRequest& request, Sink& sink) {
    global_init();
    HttpResponse response;
    CurlHandle handle(curl_easy_init());
    if (!handle) {
        response.error = "cannot create an HTTP handle";
        return response;
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    sink.cap = request.max_body;
    // Held in a local until perform returns, because libcurl reads the list during the transfer
    // without copying it.
    auto headers = prepare(handle.get(), request, sink, error_buffer);

    CURLcode rc = curl_easy_perform(handle.get());
    // Read even after a failure, so status can be 200 while the body was cut short; callers need
    // to test the response itself before trusting the status.
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(handle.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective) {
        // The text belongs to the handle and is freed with it, hence the copy. After redirects
        // this is the last address used.
        response.effective_url = effective;
    }
    char* content_type = nullptr;
    if (curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
        content_type) {
        response.content_type = content_type;
    }
    // The flags come before rc because libcurl reports an abort from a callback only in general
    // terms, without saying which limit was hit.
    if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
        response.error = "reply larger than " + size_text(request.max_body);
    } else if (sink.stalled) {
        response.error = "timed out: no data for " + std::to_string(request.timeout.count()) + " s";
    } else if (sink.too_slow) {
        response.error = "timed out: fewer than " + std::to_string(request.min_progress) +
                         " bytes in " + std::to_string(request.timeout.count()) + " s";
    } else if (sink.write_failed) {
        response.error = "cannot write the downloaded file";
    } else if (rc != CURLE_OK) {
        // The buffer starts zeroed, so an empty first byte means libcurl gave no detail and the
        // general text for the code is used.
        response.error = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    }
    return response;
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
    Sink sink;
    std::string body;
    sink.memory = &body;
    HttpResponse response = perform(request, sink);
    // Moved in after perform, which builds its own response. On a failed transfer it holds the
    // bytes received until then.
    response.body = std::move(body);
    return response;
}

HttpResponse http_download(const HttpRequest& request, const fs::path& file) {
    // The body lands in a work file beside the target first, so a failed or
    // refused transfer never leaves a half file under the target's name.
    const fs::path part = fs::path(file) += ".part";
    HttpResponse response;
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out) {
            response.error = "cannot create " + common::path_to_utf8(part);
            return response;
        }
        Sink sink;
        sink.file = &out;
        response = perform(request, sink);
        // Closing flushes the last buffered bytes, so a write error may first appear here. It is
        // reported only if the transfer succeeded, which keeps an earlier error in place.
        out.close();
        if (response && !out) {
            response.error = "cannot write the downloaded file";
        }
    }
    std::error_code ec;
    // With an error status such as 404 the target stays as it was and error stays empty, so the
    // caller has to look at status as well.
    if (response && response.status > 0 && response.status < 400) {
        fs::rename(part, file, ec);
        if (ec) {
            response.error = "cannot write the downloaded file: " + ec.message();
        }
    }
    // After a successful rename there is nothing left to remove, which is not an error; on the
    // other paths this clears the work file. The result is ignored so that the response keeps its
    // own outcome.
    fs::remove(part, ec);
    return response;
}

std::string escape_url(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto is_hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    };
    // The scheme and the host are left alone: an international host name is
    // not percent-encoded, and a space there is wrong whichever way.
    std::size_t start = 0;
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
        start = url.find_first_of("/?#", scheme + 3);
        if (start == std::string_view::npos) {
            // An address that is only scheme and host has nothing to escape.
            return std::string(url);
        }
    }
    std::string out(url.substr(0, start));
    for (std::size_t i = start; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        // "%20" is kept, while "100%" becomes "100%25" and "%zz" becomes "%25zz". Since valid
        // escapes are kept, escaping a result again changes nothing.
        const bool escape_start =
            c == '%' && i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2]);
        const bool never_raw =
            c <= 0x20 || c >= 0x7F || (c == '%' && !escape_start) ||
            std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
        if (never_raw) {
            out += '%';
            // The high half of the byte comes first: a space, 0x20, gives "%20".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string form_encode(const Fields& fields) {
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const auto& [name, value] : fields) {
        // Even a pair with an empty name and value writes "=", so the text is empty only before
        // the first pair. The fields ("a b", "1&2") and ("c", "") give "a+b=1%262&c=".
        if (!out.empty()) {
            out += '&';
        }
        for (const std::string* part : {&name, &value}) {
            for (unsigned char c : *part) {
                if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~') {
                    out += static_cast<char>(c);
                } else if (c == ' ') {
                    out += '+';
                } else {
                    out += '%';
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                }
            }
            // Compares addresses, not text, so a value equal to its name does not get a second
            // "=".
            if (part == &name) {
                out += '=';
            }
        }
    }
    return out;
}

}  // namespace pelivo::net
