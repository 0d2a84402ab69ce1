#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// HTTP(S) on libcurl, one easy handle per call. Blocking: callers on an event
// loop run these on a helper thread. Safe to call from many threads at once.
namespace pelivo::net {

inline constexpr std::size_t MiB = 1024 * 1024;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";  // GET or POST
    std::string url;
    Fields headers;  // name, value
    // Sent as one Cookie header, on every request of the transfer (redirects
    // included). A pair whose name or value could break the header (control
    // characters, ";", a name with "=" or blanks) is left out.
    Fields cookies;
    std::string body;          // sent with POST
    std::string content_type;  // of `body`
    // Bounds the connection attempt and each wait for data, not the whole transfer.
    std::chrono::seconds timeout{30};
    // When set, a transfer that moves fewer bytes than this in any stretch of
    // `timeout` fails as well: a server trickling a byte now and then never
    // lets the wait for data run out.
    std::size_t min_progress = 0;
    std::size_t max_body = 16 * MiB;  // a longer body fails the call
    bool follow_redirects = true;
    // Size of the pieces the body is received in; 0 leaves libcurl's default.
    std::size_t buffer_size = 0;
    // TLS certificates are always verified; only http and https are spoken,
    // redirects included.
};

// What came back. A transport failure (refused, unknown host, time-out, TLS,
// body over the cap) sets `error` to its description and leaves the rest
// as far as it got.
struct HttpResponse {
    long status = 0;
    std::string body;
    std::string error;
    std::string effective_url;
    std::string content_type;  // of the final reply; empty when it named none

    explicit operator bool() const { return error.empty(); }
};

HttpResponse http_request(const HttpRequest& request);

// Like http_request, but the body streams into `file` (replaced whole) rather
// than memory; `body` of the response stays empty. The file is written when
// the final status is below 400 (the caller judges the rest); on a transport
// failure or an error status no partial file is left behind.
HttpResponse http_download(const HttpRequest& request, const std::filesystem::path& file);

// `url` with what an address may not carry raw percent-encoded: spaces and
// other control bytes, bytes outside ASCII, the characters " < > \ ^ ` { | }
// and a "%" that does not begin an escape. Existing %xx escapes, reserved
// characters and the scheme and host stay as they are. Every request goes
// out this way.
std::string escape_url(std::string_view url);

// application/x-www-form-urlencoded, UTF-8, fields in the given order.
std::string form_encode(const Fields& fields);

}  // namespace pelivo::net
