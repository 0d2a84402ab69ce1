/*
 * Lets a test set up and inspect the simulated sites over HTTP: it opens and clears logins,
 * confirms QR codes, changes the account and the publish scenario, and reads back what the publish
 * page received. Handlers that take a body check it first, throw BadRequest for bad input, and
 * then work on the shared SiteState under the context's lock. The registration at the end wraps
 * handlers in one of two adapters: one passes the request on and leaves locking to the handler,
 * the other takes the lock itself for short actions that need no request.
 */
#include "sim/site_admin_routes.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "sim/http_util.h"

namespace pelivo::sim {
namespace {

using httplib::Request;
using httplib::Response;

const Json OK = Json{{"ok", true}};

// Longer than any publish run would wait, short enough to catch a typo.
constexpr std::int64_t MAX_PAGE_DELAY_MS = 600000;

// An empty body counts as {}, so a POST without one gets the defaults; a list, a number or a text
// is refused.
Json object_body(const Request& req) {
    Json body = req.body.empty() ? Json::object() : parse_json_body(req);
    if (!body.is_object())
        throw BadRequest("expected a JSON object");
    return body;
}

std::int64_t delay_ms(const Json& body, const char* key, std::int64_t fallback) {
    if (!body.contains(key))
        return fallback;
    const Json& value = body[key];
    // The type is tested first, so the range is checked on whole numbers alone: 0 and 600000 pass,
    // while 1.5, "1500", -1 and 600001 are refused.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
        value.get<std::int64_t>() > MAX_PAGE_DELAY_MS) {
        throw BadRequest(std::string("\"") + key + "\" must be whole milliseconds from 0 to " +
                         std::to_string(MAX_PAGE_DELAY_MS));
    }
    return value.get<std::int64_t>();
}

// POST /admin/sessions {"site"?}: a live login, handed back as the browser
// state document a session file holds.
void post_session(SimContext& context, const Request& req, Response& res) {
    const Json body = object_body(req);
    Site site = Site::Creator;
    if (body.contains("site")) {
        if (!body["site"].is_string())
            throw BadRequest("\"site\" must be text");
        site = site_of_key(body["site"].get<std::string>());
        // A site without a session cookie name has no login that could be opened, so it is refused
        // before the state is touched.
        if (session_cookie_name(site).empty())
            throw BadRequest("\"site\" is creator, douyin or channels");
    }
    auto guard = context.lock();
    SimState& state = context.state();
    const std::string value = state.sites.open_session(site, state.random);
    const Json cookie{{"name", session_cookie_name(site)},
                      {"value", value},
                      {"domain", site_host(site)},
                      {"path", "/"},
                      {"expires", -1},
                      {"httpOnly", true},
                      {"secure", false},
                      {"sameSite", "Lax"}};
    send_json(res, Json{{"cookies", Json::array({cookie})}, {"origins", Json::array()}});
}

void post_scan(SimContext& context, const Request&, Response& res) {
    auto guard = context.lock();
    SiteState& sites = context.state().sites;
    const int scanned = sites.scan(Clock::now());
    send_json(res, Json{{"scanned", scanned}, {"held", sites.scan_held}});
}

void get_login(SimContext& context, const Request&, Response& res) {
    auto guard = context.lock();
    SiteState& sites = context.state().sites;
    Json waiting = Json::array();
    for (const Site site : sites.waiting_logins(Clock::now()))
        waiting.push_back(site_key(site));
    send_json(res, Json{{"waiting", waiting}, {"scan_held", sites.scan_held}});
}

void put_scenario(SimContext& context, const Request& req, Response& res) {
    const Json body = object_body(req);
    if (!body.contains("name") || !body["name"].is_string() ||
        !is_portal_scenario(body["name"].get<std::string>())) {
        throw BadRequest("\"name\" must be one of " + portal_scenario_names());
    }
    // Every setting not given goes back to its default.
    const PortalScenario defaults;
    // The scenario is built aside and stored in one assignment at the end. A bad delay or list
    // throws before that and leaves the running scenario as it was.
    PortalScenario scenario;
    scenario.name = body["name"].get<std::string>();
    scenario.chooser_delay_ms = delay_ms(body, "chooser_delay_ms", defaults.chooser_delay_ms);
    scenario.redirect_after_ms = delay_ms(body, "redirect_after_ms", defaults.redirect_after_ms);
    if (body.contains("held_sessions")) {
        const Json& held = body["held_sessions"];
        const auto is_text = [](const Json& session) { return session.is_string(); };
        // An empty list is accepted and holds no session.
        if (!held.is_array() || !std::all_of(held.begin(), held.end(), is_text)) {
            throw BadRequest("\"held_sessions\" must be a list of texts");
        }
        scenario.held_sessions = held.get<std::vector<std::string>>();
    }
    auto guard = context.lock();
    context.state().sites.scenario = scenario;
    send_json(res, OK);
}

void put_account(SimContext& context, const Request& req, Response& res) {
    const Json body = object_body(req);
    auto guard = context.lock();
    SiteAccount& account = context.state().sites.account;
    try {
        account.update(body);
    } catch (const std::invalid_argument& e) {
        throw BadRequest(e.what());
    }
    // Sent under the same lock as the update, so the reply shows the account before another
    // request can change it.
    send_json(res, account.to_json());
}

}  // namespace

void add_site_admin_routes(httplib::Server& server, SimContext& context) {
    // The handler is captured by value because the routes outlive this function; the context is
    // captured by reference and must outlive the server.
    const auto route = [&context](void (*handler)(SimContext&, const Request&, Response&)) {
        return guarded(
            [&context, handler](const Request& req, Response& res) { handler(context, req, res); });
    };
    // The action runs with the lock already held, so it must not call context.lock() itself: the
    // mutex does not nest.
    const auto with_sites = [&context](auto action) {
        return guarded([&context, action](const Request&, Response& res) {
            auto guard = context.lock();
            send_json(res, action(context.state().sites));
        });
    };

    server.Post("/admin/sessions", route(post_session));
    // Drops the logins of all sites at once, not just the creator portal's.
    server.Delete("/admin/sessions", with_sites([](SiteState& s) {
                      s.sessions.clear();
                      return OK;
                  }));
    server.Post("/admin/login/scan", route(post_scan));
    server.Get("/admin/login", route(get_login));
    server.Get("/admin/account", with_sites([](SiteState& s) { return s.account.to_json(); }));
    server.Put("/admin/account", route(put_account));
    server.Get("/admin/portal", with_sites([](SiteState& s) { return s.portal_report(); }));
    // Clears what was recorded but keeps notes, logins and the scenario. Upload ids are positions
    // in `uploads`, so they start again from 0 and an id handed out earlier no longer names its
    // file.
    server.Delete("/admin/portal", with_sites([](SiteState& s) {
                      s.uploads = Json::array();
                      s.clicks = Json::array();
                      s.events = Json::array();
                      s.confirmations = 0;
                      return OK;
                  }));
    server.Put("/admin/portal/scenario", route(put_scenario));
}

}  // namespace pelivo::sim
