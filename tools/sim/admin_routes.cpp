/*
 * Lets tests steer and inspect the simulated back-end over HTTP: they seed codes, tokens, tasks,
 * replies, faults and files, then read back the logged requests and state. add_admin_routes binds
 * each path to a small handler, wrapped so that a thrown BadRequest stays inside the wrapper.
 * Handlers parse the JSON body first, then take the context's lock and touch the shared SimState
 * under it. The agent side works on that same state, so a change made here shows in the agent's
 * next request.
 */
#include "sim/admin_routes.h"

#include <chrono>
#include <string>

#include "sim/agent_actions.h"
#include "sim/faults.h"
#include "sim/http_util.h"

namespace pelivo::sim {
namespace {

using httplib::Request;
using httplib::Response;

// The plain acknowledgement of the admin side; it is not the code/msg/data envelope the agent
// gets.
const Json OK = Json{{"ok", true}};

// Actions whose reply the admin can set, and how the value is used.
bool is_settable_reply(const std::string& action) {
    return action == "config" || action == "get_flow" || action == "version" ||
           action == "vision_pending" || action == "monitor_pending";
}

// Absent and null both give an empty string, so callers can't tell them from "". A value of
// another type is refused rather than converted: 123 throws, "123" passes.
std::string optional_text(const Json& body, const char* key) {
    if (!body.is_object() || !body.contains(key) || body[key].is_null())
        return {};
    if (!body[key].is_string())
        throw BadRequest(std::string("\"") + key + "\" must be text");
    return body[key].get<std::string>();
}

// An empty body counts as {}, so a code or token can be asked for with a bare POST and every field
// left at its default.
Json object_body(const Request& req) {
    Json body = req.body.empty() ? Json::object() : parse_json_body(req);
    if (!body.is_object())
        throw BadRequest("expected a JSON object");
    return body;
}

// The expiry is the current time plus the lifetime. With "expires_in": 0 it equals the time of
// this call, and do_connect refuses a code once now >= expires_at, so that code is stale from the
// start.
void post_code(SimContext& context, const Request& req, Response& res) {
    const Json body = object_body(req);
    auto lifetime = std::chrono::duration_cast<Clock::duration>(CODE_LIFETIME);
    if (body.contains("expires_in")) {
        // Lets a test hand out a code that is already stale (0 or less).
        if (!body["expires_in"].is_number())
            throw BadRequest("\"expires_in\" must be seconds");
        // Goes through a double so fractions work: 0.5 becomes half a second in clock ticks.
        lifetime = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(body["expires_in"].get<double>()));
    }
    auto guard = context.lock();
    const std::string code = context.state().add_code(
        optional_text(body, "code"), optional_text(body, "nickname"), Clock::now() + lifetime);
    send_json(res, Json{{"code", code}});
}

void post_token(SimContext& context, const Request& req, Response& res) {
    const Json body = object_body(req);
    auto guard = context.lock();
    const std::string token =
        context.state().add_token(optional_text(body, "token"), optional_text(body, "nickname"));
    send_json(res, Json{{"token", token}});
}

// Once the token is erased, the agent's next request with it is refused with 401, which lets a
// test play a revoked device.
void delete_token(SimContext& context, const Request& req, Response& res) {
    auto guard = context.lock();
    if (context.state().tokens.erase(req.matches[1].str()) == 0) {
        throw BadRequest("no such token", 404);
    }
    send_json(res, OK);
}

void post_task(SimContext& context, const Request& req, Response& res) {
    const Json body = parse_json_body(req);
    // One task, or several in queue order.
    const Json tasks = body.is_array() ? body : Json::array({body});
    // Every task is checked before the first one is queued, so one bad entry in a list leaves the
    // queue as it was.
    for (const auto& task : tasks) {
        if (!task.is_object())
            throw BadRequest("a task must be a JSON object");
    }
    auto guard = context.lock();
    for (const auto& task : tasks)
        context.state().tasks.push_back(task);
    send_json(res, OK);
}

void put_reply(SimContext& context, const Request& req, Response& res) {
    const std::string action = req.matches[1].str();
    if (!is_settable_reply(action))
        throw BadRequest("no settable reply for \"" + action + "\"", 404);
    const Json value = parse_json_body(req);
    // do_vision_pending and do_monitor_pending return the stored value as the entire "data", while
    // the other actions nest it under a key such as "config" or "latest". Only these two therefore
    // have to be objects.
    const bool whole_payload = action == "vision_pending" || action == "monitor_pending";
    if (whole_payload && !value.is_object()) {
        throw BadRequest("the reply of " + action + " is its whole data object");
    }
    auto guard = context.lock();
    auto& replies = context.state().replies;
    // A stored null would still count as a set reply, and do_get_flow would answer with it instead
    // of looking at the saved flows.
    if (action == "get_flow" && value.is_null()) {
        replies.erase(action);  // back to the flows the agent saved
    } else {
        replies[action] = value;
    }
    send_json(res, OK);
}

// Removing a reply that was never set also succeeds; either way the action returns to its default
// answer.
void delete_reply(SimContext& context, const Request& req, Response& res) {
    const std::string action = req.matches[1].str();
    if (!is_settable_reply(action))
        throw BadRequest("no settable reply for \"" + action + "\"", 404);
    auto guard = context.lock();
    context.state().replies.erase(action);
    send_json(res, OK);
}

// Parsed before the lock is taken, so a malformed fault neither holds up the agent side nor
// changes the list.
void post_fault(SimContext& context, const Request& req, Response& res) {
    Fault fault = parse_fault(parse_json_body(req));
    auto guard = context.lock();
    context.state().faults.push_back(std::move(fault));
    send_json(res, OK);
}

// Shows each fault as the admin gave it, but with "count" replaced by the uses still left, when
// the fault is limited. The entry is a copy, so the stored fault keeps its original text.
void get_faults(SimContext& context, const Request&, Response& res) {
    auto guard = context.lock();
    Json list = Json::array();
    for (const auto& fault : context.state().faults) {
        Json entry = fault.given;
        if (fault.remaining)
            entry["count"] = *fault.remaining;
        list.push_back(std::move(entry));
    }
    send_json(res, list);
}

// Without the parameter the whole log is returned. An empty "action=" is still a filter: it
// selects the requests logged with an empty action, which are those that sent none as text.
void get_requests(SimContext& context, const Request& req, Response& res) {
    const std::string action = req.get_param_value("action");
    auto guard = context.lock();
    const Json& log = context.state().requests;
    if (!req.has_param("action")) {
        send_json(res, log);
        return;
    }
    Json selected = Json::array();
    for (const auto& entry : log) {
        if (entry["action"] == action)
            selected.push_back(entry);
    }
    send_json(res, selected);
}

// The route's (.*) also matches slashes and an empty name, so the check here is what keeps such
// names out. Storing under an existing name replaces that file.
void put_file(SimContext& context, const Request& req, Response& res) {
    const std::string name = req.matches[1].str();
    if (!is_plain_file_name(name))
        throw BadRequest("not a plain file name: \"" + name + "\"");
    std::string type = req.get_header_value("Content-Type");
    if (type.empty())
        type = "application/octet-stream";
    auto guard = context.lock();
    context.state().files[name] = StoredFile{req.body, type};
    send_json(res, OK);
}

}  // namespace

// Two dots are refused anywhere, not just as a whole name: "a.b.txt" passes, "a..txt" does not.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find("..") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The handlers keep a reference to the context, so it must outlive the server.
void add_admin_routes(httplib::Server& server, SimContext& context) {
    // Binds a handler to the context and keeps whatever it throws inside.
    const auto route = [&context](void (*handler)(SimContext&, const Request&, Response&)) {
        return guarded(
            [&context, handler](const Request& req, Response& res) { handler(context, req, res); });
    };
    // Wraps a small change to the state with the lock and the acknowledgement, so the lambdas
    // passed in must not lock again themselves.
    const auto clear = [&context](auto member) {
        return guarded([&context, member](const Request&, Response& res) {
            auto guard = context.lock();
            member(context.state());
            send_json(res, OK);
        });
    };

    server.Post("/admin/codes", route(post_code));
    server.Post("/admin/tokens", route(post_token));
    server.Delete("/admin/tokens/(.+)", route(delete_token));
    server.Post("/admin/tasks", route(post_task));
    server.Delete("/admin/tasks", clear([](SimState& s) { s.tasks = Json::array(); }));
    server.Put("/admin/replies/([^/]+)", route(put_reply));
    server.Delete("/admin/replies/([^/]+)", route(delete_reply));
    server.Post("/admin/faults", route(post_fault));
    server.Get("/admin/faults", route(get_faults));
    server.Delete("/admin/faults", clear([](SimState& s) { s.faults.clear(); }));
    server.Get("/admin/requests", route(get_requests));
    server.Delete("/admin/requests", clear([](SimState& s) { s.requests = Json::array(); }));
    // Lambdas given to route must capture nothing, since it takes a plain function pointer; they
    // reach the context through their parameter.
    server.Get("/admin/downloads", route([](SimContext& c, const Request&, Response& res) {
                   auto guard = c.lock();
                   send_json(res, c.state().downloads);
               }));
    server.Delete("/admin/downloads", clear([](SimState& s) { s.downloads = Json::array(); }));
    server.Get("/admin/state", route([](SimContext& c, const Request&, Response& res) {
                   auto guard = c.lock();
                   send_json(res, c.state().snapshot());
               }));
    server.Put("/admin/files/(.*)", route(put_file));
    // Forgets everything, as if the sim had just started: tests sharing one
    // sim call it before each case.
    server.Post("/admin/reset", clear([](SimState& s) { s = SimState{}; }));
}

}  // namespace pelivo::sim
