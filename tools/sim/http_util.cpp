/*
 * Gives the route handlers one way to send JSON, read JSON bodies and turn exceptions into error
 * replies.
 */
#include "sim/http_util.h"

#include <exception>
#include <utility>

namespace pelivo::sim {

void send_json(httplib::Response& res, const Json& value, int status) {
    res.status = status;
    res.set_content(dump_json(value), "application/json; charset=utf-8");
}

Json parse_json_body(const httplib::Request& req) {
    // The last argument turns parse exceptions off, so bad input, an empty body included, comes
    // back as a discarded value.
    Json value = Json::parse(req.body, nullptr, false);
    if (value.is_discarded()) {
        throw BadRequest("request body is not JSON");
    }
    return value;
}

std::string raw_query(const httplib::Request& req) {
    const auto mark = req.target.find('?');
    // Cut at the first "?" and left undecoded: "/a?b=%20?c" gives "b=%20?c".
    return mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
}

httplib::Server::Handler guarded(httplib::Server::Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        // BadRequest is itself a std::exception, so its clause has to stay first or its status
        // would be lost.
        try {
            handler(req, res);
        } catch (const BadRequest& e) {
            send_json(res, Json{{"error", e.what()}}, e.status());
        } catch (const std::exception& e) {
            send_json(res, Json{{"error", std::string("internal error: ") + e.what()}}, 500);
        } catch (...) {
            send_json(res, Json{{"error", "internal error"}}, 500);
        }
    };
}

}  // namespace pelivo::sim
