#include "sim/agent_endpoint.h"

#include <optional>
#include <string>

#include "sim/agent_actions.h"
#include "sim/connection_drop.h"
#include "sim/faults.h"
#include "sim/form.h"
#include "sim/http_util.h"

namespace pelivo::sim {
namespace {

const char* const GATEWAY_PAGE = "<html><body>502 Bad Gateway</body></html>";

// A body announced in full but broken off after its first bytes.
void send_truncated(httplib::Response& res, SimContext& context, double stall_seconds) {
    static const std::string START = R"({"code":)";
    res.status = 200;
    res.set_content_provider(
        1024, "application/json; charset=utf-8",
        [&context, stall_seconds](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0)
                sink.write(START.data(), START.size());
            context.pause_for(stall_seconds);
            return false;  // ends the connection with the body unfinished
        });
}

// Answers with the fault's own reply; false when the request should still
// get its normal answer (a delay).
bool apply_fault(const Fault& fault, const httplib::Request& req, httplib::Response& res,
                 SimContext& context) {
    res.set_header(FAULT_HEADER, fault.given.value("kind", ""));
    switch (fault.kind) {
        case FaultKind::Delay:
            context.pause_for(fault.seconds);
            return false;
        case FaultKind::Refuse:
            send_json(res, Json{{"code", fault.code}, {"msg", fault.msg}});
            return true;
        case FaultKind::NonJson:
            res.status = 200;
            res.set_content(GATEWAY_PAGE, "text/html");
            return true;
        case FaultKind::HttpStatus: {
            std::string type = fault.content_type;
            if (type.empty()) {
                type = Json::accept(fault.body) ? "application/json; charset=utf-8"
                                                : "text/plain; charset=utf-8";
            }
            res.status = fault.status;
            res.set_content(fault.body, type);
            return true;
        }
        case FaultKind::Drop:
            if (!drop_connection(req))
                send_truncated(res, context, 0);
            return true;
        case FaultKind::Stall:
            send_truncated(res, context, fault.seconds);
            return true;
    }
    return false;
}

void handle(const httplib::Request& req, const std::string& body, httplib::Response& res,
            SimContext& context) {
    const Json fields = parse_form(body);
    const auto action_field = fields.find("action");
    const std::string action = action_field != fields.end() && action_field->is_string()
                                   ? action_field->get<std::string>()
                                   : std::string();
    std::optional<Fault> fault;
    {
        auto guard = context.lock();
        SimState& state = context.state();
        state.requests.push_back(Json{{"action", action},
                                      {"fields", fields},
                                      {"http_method", req.method},
                                      {"content_type", req.get_header_value("Content-Type")}});
        fault = take_fault(state.faults, action);
    }
    // Faults wait outside the lock so the rest of the sim keeps answering.
    if (fault && apply_fault(*fault, req, res, context))
        return;

    if (req.method != "POST") {
        send_json(res, Json{{"code", 405}, {"msg", "请使用 POST 请求"}});
        return;
    }
    Json envelope;
    {
        auto guard = context.lock();
        envelope = answer_agent_request(context.state(), fields, Clock::now());
    }
    send_json(res, envelope);
}

}  // namespace

void add_agent_routes(httplib::Server& server, SimContext& context) {
    const auto handler = guarded([&context](const httplib::Request& req, httplib::Response& res) {
        handle(req, req.body, res, context);
    });
    // POST bodies are read through a content reader: httplib refuses plain
    // form bodies over 8 KiB, and the agent's reports and flows are larger.
    server.Post("/agent_api.php", [&context](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& read) {
        std::string body;
        read([&body](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        });
        guarded([&context, &body](const httplib::Request& r, httplib::Response& s) {
            handle(r, body, s, context);
        })(req, res);
    });
    // Every other method is answered (and logged) so a test can see a wrong one.
    server.Get("/agent_api.php", handler);
    server.Put("/agent_api.php", handler);
    server.Delete("/agent_api.php", handler);
}

}  // namespace pelivo::sim
