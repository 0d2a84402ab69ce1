/*
 * Answers GET requests with stored files, generated byte streams or a redirect. Registration wraps
 * each handler so that the request is logged first and handled second, with `guarded` outermost,
 * so a request that ends in an error reply is still in the log. The stream handlers only install a
 * content provider and return; httplib calls it later, while writing the body, when `guarded` has
 * already finished. The context is held by reference and has to outlive the routes.
 */
#include "sim/download_routes.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "sim/admin_routes.h"
#include "sim/http_util.h"

namespace pelivo::sim {
namespace {

using httplib::DataSink;
using httplib::Request;
using httplib::Response;

// Far more than any download cap the agent applies, small enough to refuse typos.
constexpr std::uint64_t MAX_STREAM_BYTES = std::uint64_t{1} << 34;

// Headers the request lacks are left out rather than stored as empty text. The lock ends with this
// function, before the handler takes its own.
void log_download(SimContext& context, const Request& req) {
    Json headers = Json::object();
    for (const char* name : {"Referer", "Cookie", "User-Agent"}) {
        if (req.has_header(name))
            headers[name] = req.get_header_value(name);
    }
    auto guard = context.lock();
    context.state().downloads.push_back(Json{{"method", req.method},
                                             {"path", req.path},
                                             {"query", raw_query(req)},
                                             {"headers", std::move(headers)}});
}

std::uint64_t byte_count(const Request& req) {
    const std::string text = req.get_param_value("bytes");
    std::uint64_t value = 0;
    // from_chars stops at the first non-digit without an error, so the end pointer has to be
    // checked too: "10k" yields 10 but stops at "k" and is refused. A missing parameter reads as
    // empty text and is refused as well.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value > MAX_STREAM_BYTES) {
        throw BadRequest("\"bytes\" must be a whole number up to " +
                         std::to_string(MAX_STREAM_BYTES));
    }
    return value;
}

void get_file(SimContext& context, const Request& req, Response& res) {
    const std::string name = req.matches[1].str();
    // Held until the body has been handed to the response, because `it` points into the shared
    // map.
    auto guard = context.lock();
    const auto& files = context.state().files;
    const auto it = is_plain_file_name(name) ? files.find(name) : files.end();
    if (it == files.end())
        throw BadRequest("no such file", 404);
    res.status = 200;
    res.set_content(it->second.body, it->second.content_type);
}

void get_endless(SimContext& context, const Request&, Response& res) {
    res.status = 200;
    res.set_chunked_content_provider(
        "application/octet-stream", [&context](std::size_t, DataSink& sink) {
            static const std::string CHUNK(64 * 1024, 'x');
            // A failed write means the client went away; that ends it.
            return !context.stopping() && sink.write(CHUNK.data(), CHUNK.size());
        });
}

void get_slow(SimContext& context, const Request& req, Response& res) {
    const std::uint64_t total = byte_count(req);
    res.status = 200;
    // There is no byte for a provider to produce here, so the empty body is set directly.
    if (total == 0) {
        res.set_content("", "application/octet-stream");
        return;
    }
    res.set_content_provider(static_cast<std::size_t>(total), "application/octet-stream",
                             [&context](std::size_t offset, std::size_t, DataSink& sink) {
                                 // The first byte goes out at once and a pause precedes each later
                                 // one, so bytes=5 takes four pauses. A false from pause_for ends
                                 // the transfer short of the announced length.
                                 if (offset > 0 && !context.pause_for(1))
                                     return false;
                                 return sink.write("x", 1);
                             });
}

void get_sized(SimContext&, const Request& req, Response& res) {
    const std::uint64_t total = byte_count(req);
    res.status = 200;
    if (total == 0) {
        res.set_content("", "application/octet-stream");
        return;
    }
    res.set_content_provider(static_cast<std::size_t>(total), "application/octet-stream",
                             [](std::size_t, std::size_t length, DataSink& sink) {
                                 static const std::string CHUNK(64 * 1024, 'x');
                                 // `length` is what is still to be sent: for bytes=100000 the
                                 // first call writes 65536 and the second 34464.
                                 const std::size_t n = std::min(length, CHUNK.size());
                                 return sink.write(CHUNK.data(), n);
                             });
}

void get_redirect(SimContext&, const Request& req, Response& res) {
    const std::string target = req.get_param_value("to");
    if (target.empty())
        throw BadRequest("\"to\" is required");
    res.set_redirect(target, 302);
}

}  // namespace

void add_download_routes(httplib::Server& server, SimContext& context) {
    const auto route = [&context](void (*handler)(SimContext&, const Request&, Response&)) {
        return guarded([&context, handler](const Request& req, Response& res) {
            log_download(context, req);
            handler(context, req, res);
        });
    };
    server.Get("/files/(.*)", route(get_file));
    server.Get("/stream/endless", route(get_endless));
    server.Get("/stream/slow", route(get_slow));
    server.Get("/stream/size", route(get_sized));
    server.Get("/redirect", route(get_redirect));
}

}  // namespace pelivo::sim
