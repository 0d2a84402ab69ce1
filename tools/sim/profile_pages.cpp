/*
 * Serves profile pages, a login page and a JSON listing of a profile's notes, plus the admin
 * routes that configure them. The profile store in the context's sites state connects these: an
 * admin PUT or the first page visit creates a profile, the page is shown as its scenario says, and
 * the listing answers only for ids already in the store. A listing request for an id neither
 * configured nor visited therefore fails. Handlers hold context.lock() as long as they use the
 * store or a reference into it, and a scripted delay is waited out after releasing it.
 */
#include "sim/profile_pages.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/http_util.h"
#include "sim/pages.h"
#include "sim/profile_state.h"

namespace pelivo::sim {
namespace {

using httplib::Request;
using httplib::Response;

constexpr std::string_view PROFILE_PREFIX = "/user/profile/";
constexpr std::string_view POSTED_PATH = "/api/sns/web/v1/user_posted";
// The listing gives at most this many notes per request, whatever is asked.
constexpr std::int64_t POSTED_PAGE = 30;

// ---- page rendering (the sites' templates: {{STYLE}}, {{TITLE}}, {{DATA}}) ----

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text. If it restarted at the same place, a
    // replacement that contains `from` would be replaced again without end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Works one character at a time, so the "&" of an inserted entity is not escaped again: "a<b"
// becomes "a&lt;b". Both kinds of quotes are covered, so the result also fits inside an attribute
// value.
std::string html_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// JSON inside <script>: "<", ">" and "&" escaped so the text cannot end the script.
std::string script_json(const Json& data) {
    std::string out;
    for (const char c : dump_json(data)) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void send_page(Response& res, std::string_view file, std::string_view title, const Json& data,
               int status = 200) {
    // Copied because the built-in file is a read-only view. The data goes in last, so a marker
    // that happens to stand in a nickname within it stays plain text.
    std::string page(page_file(file));
    replace_all(page, "{{STYLE}}", page_file("site.css"));
    replace_all(page, "{{TITLE}}", html_text(title));
    replace_all(page, "{{DATA}}", script_json(data));
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(page, "text/html; charset=utf-8");
}

void redirect(Response& res, const std::string& target) {
    res.set_redirect(target, 302);
    // Keeps the browser from reusing the answer, so a changed scenario takes effect on the next
    // visit and that visit is counted.
    res.set_header("Cache-Control", "no-store");
}

// Whether the request carries a web_session cookie with a value.
bool has_web_session(const Request& req) {
    // A request may carry several Cookie headers, and each is searched.
    const std::size_t count = req.get_header_value_count("Cookie");
    for (std::size_t i = 0; i < count; ++i) {
        const std::string header = req.get_header_value("Cookie", i);
        std::string_view rest = header;
        while (!rest.empty()) {
            const auto end = rest.find(';');
            // Without a ";" the end is npos, and substr then takes all that is left.
            std::string_view pair = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // Cookies are parted by "; ", so "a=1; web_session=x" gives "a=1" and "
            // web_session=x"; the space has to go before the name is compared.
            while (!pair.empty() && pair.front() == ' ')
                pair.remove_prefix(1);
            // The name must stand at the start, so "my_web_session=x" does not count, and neither
            // does "web_session=" with nothing behind it.
            if (pair.starts_with("web_session=") &&
                pair.size() > std::string_view("web_session=").size())
                return true;
        }
    }
    return false;
}

// The user id of a profile address ("…/user/profile/{id}[/?#…]"), if any.
std::optional<std::string> profile_id_in(std::string_view address) {
    // Looks for the prefix anywhere, so a full address and a bare path both work:
    // "/user/profile/u1?tab=note" gives "u1".
    const auto at = address.find(PROFILE_PREFIX);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view id = address.substr(at + PROFILE_PREFIX.size());
    id = id.substr(0, id.find_first_of("/?#"));
    if (!is_profile_id(id))
        return std::nullopt;
    return std::string(id);
}

// The profile of `id`, made up on its first visit when nobody configured it.
Profile& profile_for(ProfileStore& store, const std::string& id) {
    // Returns a reference into the shared store, so the caller must hold the lock for as long as
    // it uses it.
    auto it = store.profiles.find(id);
    if (it == store.profiles.end())
        it = store.profiles.emplace(id, Profile::made_up(id)).first;
    return it->second;
}

// A few numbers that make the page look lived in, the same on every visit.
Json page_user(const std::string& id, const Profile& profile) {
    // All figures come from this one hash. A seed of 1234567 gives red_id 101234567, 67 follows
    // and 65567 fans. std::hash promises equal results only within one run of the program, so the
    // figures are not values to rely on between runs.
    const std::size_t seed = std::hash<std::string>{}(id);
    return Json{{"id", id},
                {"nickname", profile.nickname},
                {"red_id", std::to_string(100000000 + seed % 900000000)},
                {"desc", "分享日常好物和生活灵感～合作请私信"},
                {"follows", std::to_string(seed % 300)},
                {"fans", std::to_string(1000 + seed % 90000)},
                {"interaction", std::to_string(5000 + seed % 900000)},
                {"notes", profile.notes.size()}};
}

void profile_page(SimContext& context, const Request& req, Response& res) {
    // The caller has already matched the prefix, and this cut depends on that. What follows it
    // must be a bare id: "/user/profile/a/b" leaves "a/b", which fails on the slash.
    const std::string id(std::string_view(req.path).substr(PROFILE_PREFIX.size()));
    // Refused before the store is touched, so a malformed id never creates a profile.
    if (!is_profile_id(id)) {
        send_page(res, "not_found.html", "页面不存在", Json::object(), 404);
        return;
    }
    auto guard = context.lock();
    Profile& profile = profile_for(context.state().sites.profiles, id);
    // Counted before the scenario is looked at, so a visit that ends in a redirect counts as well.
    ++profile.visits;
    switch (profile.scenario) {
        case ProfileScenario::LoginRedirect:
            // The way back, percent-encoded as a whole address.
            redirect(res,
                     "/login?redirectPath=" +
                         encode_uri_component("http://" + req.get_header_value("Host") + req.path));
            return;
        // Gives only the path, and unencoded, unlike the case above. That works because an id
        // holds just letters, digits, "_" and "-", none of which has a meaning in a query.
        case ProfileScenario::LoginRedirectUser:
            redirect(res, "/login?redirectPath=" + req.path);
            return;
        default:
            break;
    }
    // The scenario reaches the page's script through these values: Tab opens on "collect" and
    // PostedApi asks for "plain" cards, while other scenarios get "note" and "links". The num=30
    // in the feed address repeats POSTED_PAGE by hand.
    const Json data{{"user", page_user(id, profile)},
                    {"initial_tab", profile.scenario == ProfileScenario::Tab ? "collect" : "note"},
                    {"cards", profile.scenario == ProfileScenario::PostedApi ? "plain" : "links"},
                    {"feed_url", std::string(POSTED_PATH) + "?num=30&cursor=&user_id=" + id +
                                     "&image_formats=jpg,webp,avif"}};
    send_page(res, "site_profile.html", profile.nickname + " - 小红书 - 你的生活指南", data);
}

// Gives a value from 1 to POSTED_PAGE, which the later cast to an unsigned size relies on. "5"
// gives 5 and "100" gives 30; "", "0", "-3" and "12abc" fall back to 30.
std::int64_t page_size(const Request& req) {
    const std::string num = req.get_param_value("num");
    char* end = nullptr;
    const long long value = std::strtoll(num.c_str(), &end, 10);
    // For an empty text strtoll also stops at the terminating zero, so emptiness needs its own
    // test. A number too large comes back as the greatest long long and is capped below.
    if (num.empty() || *end != '\0' || value <= 0)
        return POSTED_PAGE;
    return std::min<std::int64_t>(value, POSTED_PAGE);
}

Json listed_note(const ProfileNote& note, const std::string& user_id, const Profile& profile) {
    Json entry{{"note_id", note.id}, {"type", "normal"}, {"xsec_token", note.xsec_token}};
    // A note without a title leaves "display_title" out altogether rather than sending null.
    if (note.title)
        entry["display_title"] = *note.title;
    entry["user"] = Json{{"user_id", user_id}, {"nickname", profile.nickname}, {"avatar", ""}};
    entry["interact_info"] = Json{{"liked_count", "128"}, {"sticky", false}};
    entry["cover"] = Json{{"width", 1080}, {"height", 1440}, {"url_default", ""}};
    return entry;
}

// The listing answers for the user it names; for no user, only the page of
// a posted_api profile (taken from the Referer) is served.
void posted_notes(SimContext& context, const Request& req, Response& res) {
    PostedRequest record;
    // An optional, so that a missing parameter differs from an empty one: "user_id=" names a user
    // that cannot be found and does not fall back to the Referer.
    if (req.has_param("user_id"))
        record.user_id = req.get_param_value("user_id");
    record.referer = req.get_header_value("Referer");
    record.num = page_size(req);
    record.web_session = has_web_session(req);

    // The reply and the delay are kept outside the block because they are used once the lock is
    // released.
    Json reply;
    std::int64_t delay_ms = 0;
    {
        auto guard = context.lock();
        ProfileStore& store = context.state().sites.profiles;
        // Points into the store and is valid only under the lock, so whatever is needed later is
        // copied out.
        const Profile* profile = nullptr;
        std::string id;
        if (record.user_id) {
            // Only looks the id up; unlike a page visit, a listing request never creates a
            // profile.
            if (auto found = store.profiles.find(*record.user_id); found != store.profiles.end()) {
                id = found->first;
                profile = &found->second;
            }
        } else if (auto from_page = profile_id_in(record.referer)) {
            if (auto found = store.profiles.find(*from_page);
                found != store.profiles.end() &&
                found->second.scenario == ProfileScenario::PostedApi) {
                id = found->first;
                profile = &found->second;
            }
        }
        // The session is judged first: without the cookie even an unknown user gets -100. In both
        // failing cases `served` stays unset.
        if (!record.web_session) {
            reply = Json{{"code", -100},
                         {"success", false},
                         {"msg", "登录已过期"},
                         {"data", Json::object()}};
        } else if (!profile) {
            reply = Json{
                {"code", -1}, {"success", false}, {"msg", "参数错误"}, {"data", Json::object()}};
        } else {
            record.served = id;
            delay_ms = profile->feed_delay_ms;
            Json notes = Json::array();
            // With 12 notes and num=5, five are listed, the cursor is the fifth note's id and
            // "has_more" is true. A profile without notes gives an empty cursor.
            const auto count =
                std::min<std::size_t>(profile->notes.size(), static_cast<std::size_t>(record.num));
            for (std::size_t i = 0; i < count; ++i)
                notes.push_back(listed_note(profile->notes[i], id, *profile));
            reply = Json{{"code", 0},
                         {"success", true},
                         {"msg", "成功"},
                         {"data",
                          {{"notes", notes},
                           {"cursor", count > 0 ? Json(profile->notes[count - 1].id) : Json("")},
                           {"has_more", profile->notes.size() > count}}}};
        }
        // Logged before the delay, so a waiting request is already visible to the admin. The
        // record is moved away and must not be used after this.
        store.posted_requests.push_back(std::move(record));
    }
    // Waits without the lock, so other requests go on meanwhile. The delay is in milliseconds and
    // pause_for takes seconds: 1500 becomes 1.5.
    if (delay_ms > 0 && !context.pause_for(static_cast<double>(delay_ms) / 1000.0))
        return;
    res.set_header("Cache-Control", "no-store");
    send_json(res, reply);
}

// ---- admin -------------------------------------------------------------------

std::string admin_profile_id(const Request& req) {
    // Reads the first group of the route's pattern, so it suits only routes that capture the id
    // there.
    const std::string id = req.matches[1].str();
    if (!is_profile_id(id))
        throw BadRequest("a profile id is 1 to 64 letters, digits, \"_\" or \"-\"");
    return id;
}

void put_profile(SimContext& context, const Request& req, Response& res) {
    const std::string id = admin_profile_id(req);
    Profile profile;
    // The profile is built before locking, so a bad body leaves a stored one untouched. from_admin
    // reports faults as std::invalid_argument, turned here into the error the routes answer with.
    // An empty body means all defaults.
    try {
        profile = Profile::from_admin(req.body.empty() ? Json::object() : parse_json_body(req));
    } catch (const std::invalid_argument& e) {
        throw BadRequest(e.what());
    }
    auto guard = context.lock();
    Profile& stored = context.state().sites.profiles.profiles[id];
    // Replaces the whole profile instead of merging: fields left out return to their defaults, and
    // the visit count starts afresh.
    stored = std::move(profile);
    send_json(res, stored.report(id));
}

void get_profile(SimContext& context, const Request& req, Response& res) {
    const std::string id = admin_profile_id(req);
    auto guard = context.lock();
    const auto& profiles = context.state().sites.profiles.profiles;
    // Uses find rather than operator[], so that asking about an unknown id does not create it.
    const auto it = profiles.find(id);
    if (it == profiles.end())
        throw BadRequest("no profile " + id + " (neither configured nor visited)", 404);
    send_json(res, it->second.report(id));
}

}  // namespace

bool serve_profile_site(SimContext& context, const Request& req, Response& res) {
    // The profile page matches by prefix, the other two by the exact path. httplib keeps the query
    // out of req.path, so parameters do not disturb the comparison.
    if (req.path.starts_with(PROFILE_PREFIX)) {
        profile_page(context, req, res);
        return true;
    }
    if (req.path == "/login") {
        send_page(res, "site_login.html", "小红书 - 你的生活指南", Json::object());
        return true;
    }
    if (req.path == POSTED_PATH) {
        posted_notes(context, req, res);
        return true;
    }
    return false;
}

void add_profile_admin_routes(httplib::Server& server, SimContext& context) {
    const auto route = [&context](void (*handler)(SimContext&, const Request&, Response&)) {
        return guarded(
            [&context, handler](const Request& req, Response& res) { handler(context, req, res); });
    };
    server.Put(R"(/admin/profiles/([^/]+))", route(put_profile));
    server.Get(R"(/admin/profiles/([^/]+))", route(get_profile));
    // A lambda without captures converts to the function pointer that `route` expects; its own
    // `context` parameter hides the outer one.
    server.Get("/admin/profiles", route([](SimContext& context, const Request&, Response& res) {
                   auto guard = context.lock();
                   send_json(res, context.state().sites.profiles.report());
               }));
    server.Delete("/admin/profiles", route([](SimContext& context, const Request&, Response& res) {
                      auto guard = context.lock();
                      // A fresh store drops the profiles and the logged listing requests in one
                      // step.
                      context.state().sites.profiles = ProfileStore{};
                      send_json(res, Json{{"ok", true}});
                  }));
}

}  // namespace pelivo::sim
