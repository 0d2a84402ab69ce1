#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http.h"
#include "vision/vision.h"

// Fetching a vision task's images with the cookies of a logged-in account:
// first a direct download that looks like the browser, then, for each image
// that failed, from inside a headless browser page on the creator portal.
namespace pelivo::vision {

inline constexpr std::chrono::seconds DIRECT_TIMEOUT{12};
// One image, either way. Its Base64 travels to the model inside one request.
inline constexpr std::size_t VISION_IMAGE_CAP = 20 * net::MiB;
// How long the page may take over one image (fetch and read), and the
// navigation to the creator home before it.
inline constexpr std::chrono::milliseconds PAGE_FETCH_LIMIT{60'000};
inline constexpr std::chrono::milliseconds HOME_NAVIGATION_LIMIT{10'000};

inline constexpr const char* BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// Cookie name to value, first appearance first.
using CookieMap = net::Fields;

// The cookies of a session file whose domain contains the site's domain
// label; a later cookie of the same name replaces the earlier one's value.
// What was read before a failure is kept (nothing for an unreadable file).
CookieMap _read_cookies(const std::filesystem::path& session_file);

// Downloads one image into `tmp_dir` as "vision_req_{ms}_{n}.{ext}"; the
// file's path, or nothing when the image must go to the browser (the reason
// goes to the log). Blocking, up to 12 s of silence.
std::optional<std::filesystem::path> _try_direct_download(std::string_view url,
                                                          const CookieMap& cookies,
                                                          const std::filesystem::path& tmp_dir);

// The extension for a reply's Content-Type: png, webp, gif, else jpg.
std::string extension_for_content_type(std::string_view content_type);

// What a page fetch handed back as a data address, decoded.
struct DataUrlImage {
    std::string bytes;
    std::string ext;  // from the first "data:image/" type ("jpeg" as "jpg"), else "jpg"
};
// The image in `header` + "," + `data`; nothing when it is not Base64 image
// data (not marked ";base64", not strict Base64, or neither an image type nor
// the bytes of a known image format).
std::optional<DataUrlImage> decode_data_url(std::string_view header, std::string_view data);

// Fetches `images` for the task with the session in `session_file` and
// returns the files: those downloaded directly in address order, then those
// the browser fetched, in address order. Images that neither way got are
// left out. Throws when the browser cannot be started or cannot load the
// session; the files fetched until then are deleted.
boost::asio::awaitable<std::vector<std::filesystem::path>> _download_images(
    VisionContext ctx, std::vector<std::string> images, std::filesystem::path session_file);

}  // namespace pelivo::vision
