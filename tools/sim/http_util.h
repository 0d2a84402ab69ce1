#pragma once

#include <stdexcept>
#include <string>

#include <httplib.h>

#include "sim/json.h"

namespace pelivo::sim {

// A request the sim cannot honour; becomes an HTTP error with a JSON body
// {"error": message}. Never leaves a handler wrapped by `guarded`.
class BadRequest : public std::runtime_error {
  public:
    explicit BadRequest(const std::string& message, int status = 400)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

void send_json(httplib::Response& res, const Json& value, int status = 200);

// The body parsed as JSON; BadRequest when it is not.
Json parse_json_body(const httplib::Request& req);

// The raw query string of the request target ("" when there is none).
std::string raw_query(const httplib::Request& req);

// Wraps a handler so that nothing it throws reaches the server: BadRequest
// becomes its status, anything else a 500, both with {"error": ...}.
httplib::Server::Handler guarded(httplib::Server::Handler handler);

}  // namespace pelivo::sim
