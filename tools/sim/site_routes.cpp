/*
 * Serves the simulated sites, chosen by Host name, ahead of the server's ordinary routes. The
 * pre-routing handler turns a request into a Visit and serve_site passes it to that site's page
 * function; POSTs from the pages go on to ordinary routes, where their bodies are read. A login
 * page creates a ticket and polls it, and a confirmed poll opens the session that logged_in later
 * looks for. Uploads, clicks and notes collect in SiteState. Functions given a SimContext take its
 * lock themselves, so callers must not hold it; those given a SiteState expect it held.
 */
#include "sim/site_routes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/http_util.h"
#include "sim/pages.h"
#include "sim/profile_pages.h"
#include "sim/upload_pages.h"

namespace pelivo::sim {
namespace {

using httplib::Request;
using httplib::Response;

constexpr std::string_view DOUYIN_UPLOAD_PATH = "/creator-micro/content/upload";
constexpr std::string_view CHANNELS_POST_PATH = "/platform/post/create";
// The Channels post form, a micro app that the post page loads into a frame.
constexpr std::string_view CHANNELS_FORM_PATH = "/platform/post/form";
constexpr std::string_view PORTAL_TITLE = "小红书创作服务平台";

// Cookies the main site keeps for a year, as the real one does.
constexpr std::string_view YEAR = "; Max-Age=31536000";

// One request to a site: which one, the port it was addressed at, its cookies.
struct Visit {
    Site site = Site::None;
    std::string port;  // ":PORT" as the Host header gave it, or ""
    // Kept in the order sent, repeated names included: cookie() gives the first of a name, while
    // logged_in and end_sessions go through all of them.
    std::vector<std::pair<std::string, std::string>> cookies;

    // Reuses the port of the current request, so a link to another site leads back to this same
    // server: with ":8123" the result ends in ":8123".
    std::string origin(Site other) const {
        return "http://" + std::string(site_host(other)) + port;
    }
    // Null when the cookie is absent, which differs from a cookie sent with an empty value. The
    // pointer refers into this Visit and must not outlive it.
    const std::string* cookie(std::string_view name) const {
        for (const auto& [key, value] : cookies) {
            if (key == name)
                return &value;
        }
        return nullptr;
    }
};

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// ":8123" from "creator.sim.localhost:8123"; "" when there is no plain port.
std::string port_of(std::string_view host) {
    // A port's colon comes after any closing bracket: "[::1]:8123" gives ":8123", while in "[::1]"
    // the last colon lies inside the brackets and the result is empty.
    const auto colon = host.rfind(':');
    const auto bracket = host.rfind(']');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        return {};
    }
    const std::string_view digits = host.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return {};
    }
    return ":" + std::string(digits);
}

std::vector<std::pair<std::string, std::string>> parse_cookies(const Request& req) {
    std::vector<std::pair<std::string, std::string>> cookies;
    // Clients may send several Cookie headers; each is "a=1; b=2".
    const std::size_t count = req.get_header_value_count("Cookie");
    for (std::size_t i = 0; i < count; ++i) {
        const std::string header = req.get_header_value("Cookie", i);
        std::string_view rest = header;
        while (!rest.empty()) {
            // When no ";" is left, `end` is npos: substr takes all that remains, and `rest`
            // becomes empty, which ends the loop.
            const auto end = rest.find(';');
            const std::string_view pair = trim(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // The first "=" splits the pair, so "t=ab==" keeps "ab==" as its value. "flag" and
            // "=x" have no name to file under and are skipped; "a=" is kept with an empty value.
            const auto equals = pair.find('=');
            if (equals == std::string_view::npos || equals == 0)
                continue;
            cookies.emplace_back(std::string(trim(pair.substr(0, equals))),
                                 std::string(trim(pair.substr(equals + 1))));
        }
    }
    return cookies;
}

Visit visit_of(const Request& req, Site site) {
    return Visit{site, port_of(req.get_header_value("Host")), parse_cookies(req)};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty, since it would then match without end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Both kinds of quotes are escaped too, so the result also fits inside an attribute value.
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

// JSON to place inside <script>: "<", ">" and "&" only occur within strings
// there, and as escapes they cannot close the script or open a comment.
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

std::string render(std::string_view file, std::string_view title, const Json& data) {
    std::string page(page_file(file));
    replace_all(page, "{{STYLE}}", page_file("site.css"));
    replace_all(page, "{{TITLE}}", html_text(title));
    // The data goes in last, so a note's text that happens to contain a mark such as {{STYLE}} or
    // {{TITLE}} reaches the page unchanged.
    replace_all(page, "{{DATA}}", script_json(data));
    return page;
}

void send_page(Response& res, const std::string& html, int status = 200) {
    res.status = status;
    // Login and scenario decide what an address shows, so a stored copy could bring back a page
    // from before a login or a scenario change.
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
}

// A page whose head arrives at once and whose body follows only after
// `delay_ms`: the browser gets there, but the page does not finish loading
// meanwhile. The wait runs after the handler, outside the sim's lock, and
// ends early when the sim stops.
void send_stalled_page(SimContext& context, Response& res, const std::string& html,
                       std::int64_t delay_ms) {
    // The provider below runs after this function has returned and `html` may be gone, so it
    // shares ownership of its own copy.
    auto body = std::make_shared<const std::string>(html);
    // Without a "<body>" find gives npos, which min turns into the full size; the whole page then
    // counts as head and goes out without a wait.
    const std::size_t split = std::min(body->find("<body>"), body->size());
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content_provider(body->size(), "text/html; charset=utf-8",
                             [&context, body, split, delay_ms](std::size_t offset, std::size_t,
                                                               httplib::DataSink& sink) {
                                 // httplib calls the provider again with the offset reached so
                                 // far. For 1000 bytes with "<body>" at 300, the first call writes
                                 // bytes 0 to 299; the second starts at 300, waits, and writes the
                                 // rest.
                                 if (offset < split) {
                                     return sink.write(body->data() + offset, split - offset);
                                 }
                                 if (!context.pause_for(static_cast<double>(delay_ms) / 1000.0))
                                     return false;
                                 return sink.write(body->data() + offset, body->size() - offset);
                             });
}

void send_not_found(Response& res) {
    send_page(res, render("not_found.html", "页面不存在", Json::object()), 404);
}

void redirect(Response& res, const std::string& path) {
    res.set_redirect(path, 302);
    res.set_header("Cache-Control", "no-store");
}

// `attributes` must bring its own leading "; ": name "a1", value "x" and YEAR give "a1=x; Path=/;
// Max-Age=31536000; SameSite=Lax". httplib's set_header adds a header instead of replacing one, so
// a reply can set several cookies.
void set_cookie(Response& res, std::string_view name, std::string_view value,
                std::string_view attributes = {}) {
    res.set_header("Set-Cookie", std::string(name) + "=" + std::string(value) + "; Path=/" +
                                     std::string(attributes) + "; SameSite=Lax");
}

// The creator-portal login cookie the visitor sent, or "".
std::string creator_session(const Visit& visit) {
    const std::string* value = visit.cookie(session_cookie_name(Site::Creator));
    return value ? *value : std::string();
}

// The visitor's publish page is held disabled.
bool held(const SiteState& sites, const Visit& visit) {
    // Compares the first creator cookie with the scenario's list, text for text; whether that
    // session is still live plays no part.
    const auto& sessions = sites.scenario.held_sessions;
    return std::find(sessions.begin(), sessions.end(), creator_session(visit)) != sessions.end();
}

// The visitor holds a live login to `site`.
bool logged_in(const SiteState& sites, const Visit& visit, Site site) {
    const std::string_view name = session_cookie_name(site);
    // One live session is enough. The search goes past dead values because a browser may send an
    // old cookie of the same name ahead of the current one.
    for (const auto& [key, value] : visit.cookies) {
        if (key == name && sites.has_session(site, value))
            return true;
    }
    return false;
}

// Ends every login to `site` that the visitor's cookies carry.
void end_sessions(SiteState& sites, const Visit& visit, Site site) {
    const std::string_view name = session_cookie_name(site);
    for (const auto& [key, value] : visit.cookies) {
        // Sessions of all sites share one container, so the site is checked first; a value that
        // belongs to another site's login stays.
        if (key == name && sites.has_session(site, value))
            sites.sessions.erase(value);
    }
}

// ---- login pages --------------------------------------------------------

struct LoginLook {
    std::string_view title;
    std::string_view brand;
    std::string_view hint;
    std::string_view slogan;
};

// The views refer to string literals, so the result stays valid after the return. Sites other than
// Douyin and Channels get the creator portal's texts. upload_site_page also takes its page titles
// from here.
LoginLook login_look(Site site) {
    switch (site) {
        case Site::Douyin:
            return {"抖音创作者中心", "抖音创作者中心", "请使用抖音 App 扫码登录",
                    "登录后即可上传视频、管理作品"};
        case Site::Channels:
            return {"视频号助手", "视频号助手", "请使用微信扫码登录",
                    "登录后即可发表视频、管理动态"};
        default:
            return {"登录 - 小红书创作服务平台", PORTAL_TITLE, "请使用小红书 App 扫码登录",
                    "登录后即可发布笔记、管理作品、查看数据"};
    }
}

// A login page with a fresh QR code. `after`: where the page goes once the
// scan is confirmed; empty: it reloads itself.
void send_login_page(SimContext& context, Response& res, Site site, const std::string& after) {
    std::string ticket;
    {
        // The block gives the lock back before the page is rendered. The mutex does not nest, so a
        // caller must have released its own lock first, as creator_page does after its login
        // check.
        auto guard = context.lock();
        SimState& state = context.state();
        ticket = state.sites.new_ticket(site, Clock::now(), state.random);
    }
    const LoginLook look = login_look(site);
    const Json data{{"ticket", ticket},
                    {"brand", look.brand},
                    {"hint", look.hint},
                    {"slogan", look.slogan},
                    {"after", after.empty() ? Json(nullptr) : Json(after)}};
    send_page(res, render("qr_login.html", look.title, data));
}

// Keeps an empty, overlong or oddly spelled ticket from reaching the site state: 1 to 64 letters
// and digits pass.
bool is_ticket(const std::string& text) {
    return !text.empty() && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// GET /__sim/login/poll?ticket=T: what a waiting login page asks every few
// hundred milliseconds. Once scanned, the reply carries the login cookies.
void poll_login(SimContext& context, const Visit& visit, const Request& req, Response& res) {
    const std::string ticket = req.get_param_value("ticket");
    if (!is_ticket(ticket)) {
        send_json(res, Json{{"error", "no ticket"}}, 400);
        return;
    }
    auto guard = context.lock();
    SimState& state = context.state();
    SiteState& sites = state.sites;
    // The visited site goes along with the ticket, so a code shown by one site cannot log a
    // visitor in to another.
    switch (sites.poll(ticket, visit.site, Clock::now())) {
        case LoginPoll::OtherSite:
            send_json(res, Json{{"error", "ticket of another site"}}, 404);
            return;
        case LoginPoll::Waiting:
            send_json(res, Json{{"status", "waiting"}});
            return;
        case LoginPoll::Confirmed:
            break;
    }
    // The session is opened under the same lock as the poll that found the scan confirmed, and
    // this reply is what brings it to the browser.
    const std::string session = sites.open_session(visit.site, state.random);
    // HttpOnly keeps the login out of reach of page scripts. It has no Max-Age, so it lasts as
    // long as the browser session, unlike the cookies set with YEAR.
    set_cookie(res, session_cookie_name(visit.site), session, "; HttpOnly");
    // The portal's login also leaves the web_session that both Xiaohongshu
    // sites share, as the real one does.
    if (visit.site == Site::Creator && sites.account.web_session)
        set_cookie(res, "web_session", *sites.account.web_session, YEAR);
    send_json(res, Json{{"status", "confirmed"}});
}

// ---- creator portal -----------------------------------------------------

Json home_data(const SiteAccount& account) {
    Json user_info = Json::object();
    // A null id leaves the key out altogether, so the page state has no userId instead of one that
    // is null.
    if (!account.user_id.is_null())
        user_info["userId"] = account.user_id;
    user_info["nickname"] = account.nickname;
    user_info["avatar"] = "";
    // An unset option goes out as null, which the page can tell from an empty text.
    const auto or_null = [](const std::optional<std::string>& value) {
        return value ? Json(*value) : Json(nullptr);
    };
    return Json{{"nickname", account.nickname},
                {"nickname_selector", or_null(account.nickname_selector)},
                {"state_global", or_null(account.state_global)},
                {"state", {{"user", {{"loggedIn", true}, {"userInfo", user_info}}}}}};
}

Json note_manager_data(const SiteState& sites, const Visit& visit) {
    // The success_stay scenario lists notes by relative links.
    const bool relative = sites.scenario.name == "success_stay";
    Json notes = Json::array();
    // portal_publish appends notes, so walking backwards lists the newest first.
    for (auto it = sites.notes.rbegin(); it != sites.notes.rend(); ++it) {
        const std::string path = "/explore/" + (*it)["id"].get<std::string>();
        // For id "ab12" the link is "/explore/ab12" in success_stay; otherwise the main site's
        // origin, with this request's port, stands in front.
        notes.push_back(Json{{"title", (*it)["title"]},
                             {"link", relative ? path : visit.origin(Site::Main) + path}});
    }
    return Json{{"notes", notes}};
}

void creator_page(SimContext& context, const Visit& visit, const Request& req, Response& res) {
    const std::string& path = req.path;
    if (path == "/") {
        redirect(res, "/new/home");
        return;
    }
    if (path == "/login") {
        bool known = false;
        {
            // Held for the check alone, because send_login_page takes the lock again.
            auto guard = context.lock();
            known = logged_in(context.state().sites, visit, Site::Creator);
        }
        if (known) {
            redirect(res, "/new/home");
        } else {
            send_login_page(context, res, Site::Creator, "/new/home");
        }
        return;
    }
    // Unknown addresses are sorted out before the login check, so a visitor without a login gets a
    // 404 for them and not a redirect to /login.
    if (path != "/new/home" && path != "/publish/publish" && path != "/new/note-manager") {
        send_not_found(res);
        return;
    }

    // Held to the end, so the login check, the scenario and the recorded event all see one state.
    auto guard = context.lock();
    SiteState& sites = context.state().sites;
    // Must come before the login check: opening the publish page ends the login, and the check
    // then sends the visitor to /login. The home page alone does not trigger this.
    if (path == "/publish/publish" && sites.scenario.name == "expired")
        end_sessions(sites, visit, Site::Creator);
    if (!logged_in(sites, visit, Site::Creator)) {
        redirect(res, "/login");
        return;
    }
    if (path == "/new/note-manager" && sites.scenario.name == "note_manager_down") {
        // Round and round until the browser gives up on the page.
        redirect(res, "/new/note-manager");
        return;
    }
    if (path == "/new/home") {
        const std::string page =
            render("creator_home.html", PORTAL_TITLE, home_data(sites.account));
        // A stalled page can be sent from under the lock, because this call merely sets up the
        // body and the waiting happens once the handler has returned.
        if (sites.account.home_delay_ms > 0) {
            send_stalled_page(context, res, page, sites.account.home_delay_ms);
        } else {
            send_page(res, page);
        }
    } else if (path == "/publish/publish") {
        // Recorded after the login check, so a visit that was redirected to /login leaves no
        // "open" event.
        sites.events.push_back(Json{{"event", "open"}, {"session", creator_session(visit)}});
        const Json data{{"scenario", sites.scenario.name},
                        {"chooser_delay_ms", sites.scenario.chooser_delay_ms},
                        {"redirect_after_ms", sites.scenario.redirect_after_ms},
                        {"image_tab", req.get_param_value("target") == "image"},
                        {"held", held(sites, visit)}};
        send_page(res, render("creator_publish.html", PORTAL_TITLE, data));
    } else {
        send_page(res, render("creator_note_manager.html", PORTAL_TITLE,
                              note_manager_data(sites, visit)));
    }
}

// POST /__sim/portal/upload?name=&type=&via=, the file's bytes as the body.
void portal_upload(SimContext& context, const Visit& visit, const Request& req, Response& res) {
    // Hashed before the lock is taken: a body can be many megabytes, and other requests would have
    // to wait meanwhile.
    const std::string digest = sha256_hex(req.body);
    auto guard = context.lock();
    SiteState& sites = context.state().sites;
    if (!logged_in(sites, visit, Site::Creator)) {
        send_json(res, Json{{"error", "登录已过期，请重新登录"}}, 401);
        return;
    }
    const bool accepted =
        sites.scenario.name != "upload_too_large" && sites.scenario.name != "hidden_failure_hint";
    // Refused uploads are recorded too, marked as not accepted, so the admin can see the attempt
    // and portal_publish can leave them out.
    sites.uploads.push_back(Json{{"name", req.get_param_value("name")},
                                 {"size", req.body.size()},
                                 {"sha256", digest},
                                 {"content_type", req.get_param_value("type")},
                                 {"via", req.get_param_value("via")},
                                 {"accepted", accepted}});
    if (!accepted) {
        send_json(res, Json{{"error", "文件过大，请上传 32MB 以内的图片"}}, 413);
        return;
    }
    // The id is the position in `uploads`, which portal_publish uses to find the file. Entries
    // must therefore not be removed singly: that would shift the ids pages already hold.
    send_json(res, Json{{"id", sites.uploads.size() - 1}});
}

std::string text_field(const Json& body, const char* key) {
    // A missing field and one that is not text both count as empty, so a note can be published
    // without a title.
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// POST /__sim/portal/publish {"title", "body", "images": [upload ids],
// "confirmed"}: a click on the publish button (or on 确认发布 when
// "confirmed"). The reply tells the page what happens next.
void portal_publish(SimContext& context, const Visit& visit, const Request& req, Response& res) {
    const Json body = parse_json_body(req);
    if (!body.is_object())
        throw BadRequest("expected a JSON object");
    const std::string title = text_field(body, "title");
    const std::string text = text_field(body, "body");
    // The JSON value true is what counts; the text "true" or a missing field makes this an
    // ordinary click.
    const bool confirmed = body.value("confirmed", Json(false)) == Json(true);

    auto guard = context.lock();
    SimState& state = context.state();
    SiteState& sites = state.sites;
    // Checked before anything is recorded, so a click without a live login appears neither in
    // `clicks` nor in `events`.
    if (!logged_in(sites, visit, Site::Creator)) {
        send_json(res, Json{{"outcome", "login"}}, 401);
        return;
    }
    Json images = Json::array();
    if (const auto it = body.find("images"); it != body.end() && it->is_array()) {
        for (const auto& id : *it) {
            // The order of the tests keeps the index in range. Ids that are unknown or belong to a
            // refused upload are dropped without an error: if upload 0 was refused and 1 accepted,
            // [0, 1, 7] yields the name of upload 1.
            if (id.is_number_unsigned() && id.get<std::size_t>() < sites.uploads.size() &&
                sites.uploads[id.get<std::size_t>()]["accepted"] == true) {
                images.push_back(sites.uploads[id.get<std::size_t>()]["name"]);
            }
        }
    }
    // The second step of a confirmation dialog is counted apart, so a run through confirm_dialog
    // shows one click and one confirmation, not two clicks.
    if (confirmed) {
        ++sites.confirmations;
    } else {
        sites.clicks.push_back(Json{{"title", title},
                                    {"body", text},
                                    {"images", images},
                                    {"session", creator_session(visit)}});
        sites.events.push_back(Json{{"event", "click"}, {"session", creator_session(visit)}});
    }

    const std::string& scenario = sites.scenario.name;
    // The scenarios branch off after the recording above, so a click that ends blocked or without
    // effect is still visible to the admin.
    if (scenario == "blocked") {
        send_json(res, Json{{"outcome", "blocked"}, {"message", "内容违规，请修改后重试"}});
        return;
    }
    if (scenario == "stay") {
        send_json(res, Json{{"outcome", "stay"}});
        return;
    }
    if (scenario == "login_after_click") {
        // The next request with this cookie fails logged_in, while the click just recorded keeps
        // the session it came from.
        end_sessions(sites, visit, Site::Creator);
        send_json(res, Json{{"outcome", "login"}});
        return;
    }
    // The first POST creates no note and makes the page ask; the second, with "confirmed", passes
    // this test and publishes below.
    if (scenario == "confirm_dialog" && !confirmed) {
        send_json(res, Json{{"outcome", "confirm"}});
        return;
    }
    std::string id;
    // Draws again until no note has the id, since find_note returns the first match and a second
    // note with the same id could not be reached.
    do {
        id = random_text(state.random, 24, "0123456789abcdef");
    } while (std::any_of(sites.notes.begin(), sites.notes.end(),
                         [&id](const Json& note) { return note["id"] == id; }));
    // From here on the note is listed by the note manager and the main site's home page and opens
    // under its /explore/ address.
    sites.notes.push_back(Json{{"id", id},
                               {"title", title},
                               {"body", text},
                               {"images", images},
                               {"url", visit.origin(Site::Main) + "/explore/" + id}});
    send_json(res, Json{{"outcome", "published"},
                        {"note_id", id},
                        {"stay", scenario == "success_stay" || scenario == "note_manager_down"},
                        {"redirect_after_ms", sites.scenario.redirect_after_ms}});
}

// ---- main site ----------------------------------------------------------

const Json* find_note(const SiteState& sites, std::string_view id) {
    // The pointer refers into `notes`, so it is good while the lock is held and no note is added
    // or removed.
    for (const auto& note : sites.notes) {
        if (note["id"] == id)
            return &note;
    }
    return nullptr;
}

void main_site_page(SimContext& context, const Visit& visit, const Request& req, Response& res) {
    const std::string& path = req.path;
    auto guard = context.lock();
    SimState& state = context.state();
    const SiteState& sites = state.sites;
    if (path == "/") {
        // The site's own cookies, as a first visit leaves them.
        for (const char* name : {"a1", "webId"}) {
            // A visitor who already has the cookie keeps its value. The shared random generator is
            // used here, which is one reason the lock must be held.
            if (!visit.cookie(name))
                set_cookie(res, name, random_text(state.random, 32, "0123456789abcdef"), YEAR);
        }
        // Sent on each visit to the home page as long as the account has a value, replacing what
        // the browser held.
        if (sites.account.web_session)
            set_cookie(res, "web_session", *sites.account.web_session, YEAR);
        set_cookie(res, "xsecappid", "xhs-pc-web", YEAR);
        Json notes = Json::array();
        for (auto it = sites.notes.rbegin(); it != sites.notes.rend(); ++it) {
            notes.push_back(Json{{"title", (*it)["title"]},
                                 {"link", "/explore/" + (*it)["id"].get<std::string>()}});
        }
        send_page(res, render("site_home.html", "小红书 - 你的生活指南", Json{{"notes", notes}}));
        return;
    }
    constexpr std::string_view NOTE_PREFIX = "/explore/";
    // rfind with position 0 tests for a prefix. What follows must equal a note's id exactly:
    // "/explore/ab12" looks for "ab12", and "/explore/ab12/" finds nothing and ends in the 404
    // below.
    if (path.rfind(NOTE_PREFIX, 0) == 0) {
        if (const Json* note =
                find_note(sites, std::string_view(path).substr(NOTE_PREFIX.size()))) {
            const std::string title = (*note)["title"].get<std::string>();
            // A note without a title shows the site's name alone, not a title that begins with the
            // separator.
            send_page(res, render("site_note.html", title.empty() ? "小红书" : title + " - 小红书",
                                  Json{{"title", title},
                                       {"body", (*note)["body"]},
                                       {"author", sites.account.nickname}}));
            return;
        }
    }
    send_not_found(res);
}

// ---- Douyin and Channels ------------------------------------------------

// Their login address is the upload page itself: without a login it shows
// the QR code, and after the scan it reloads with the login in place. With a
// login it is the publish form (Channels: a page that loads the form into a
// frame, from CHANNELS_FORM_PATH).
void upload_site_page(SimContext& context, const Visit& visit, const Request& req, Response& res) {
    // serve_site calls this for Douyin and Channels alone, so anything but Douyin can be taken for
    // Channels.
    const std::string_view home =
        visit.site == Site::Douyin ? DOUYIN_UPLOAD_PATH : CHANNELS_POST_PATH;
    if (req.path == "/") {
        redirect(res, std::string(home));
        return;
    }
    // The frame's address goes through the same login check as the page around it, so without a
    // login it shows a QR code too.
    const bool form = visit.site == Site::Channels && req.path == CHANNELS_FORM_PATH;
    if (req.path != home && !form) {
        send_not_found(res);
        return;
    }
    bool known = false;
    {
        auto guard = context.lock();
        // The answer is copied out and the lock released, because send_login_page takes it again.
        known = logged_in(context.state().sites, visit, visit.site);
    }
    if (!known) {
        // With no address to go to, the page reloads itself after the scan and this function then
        // takes the logged-in branch.
        send_login_page(context, res, visit.site, {});
        return;
    }
    const LoginLook look = login_look(visit.site);
    const std::string_view file = visit.site == Site::Douyin ? "douyin_upload.html"
                                  : form                     ? "channels_post_form.html"
                                                             : "channels_post_create.html";
    send_page(res, render(file, look.title, Json::object()));
}

// ---- dispatch -----------------------------------------------------------

// Requests with a body that the pages themselves send; these go through
// httplib's routing so that the body is read first.
bool is_page_endpoint(const std::string& path) {
    return path == "/__sim/portal/upload" || path == "/__sim/portal/publish" ||
           is_upload_page_endpoint(path);
}

void serve_site(SimContext& context, const Visit& visit, const Request& req, Response& res) {
    // POSTs to the page endpoints were passed on before this point, so any other method that
    // arrives here has no use on a site and gets a 405.
    if (req.method != "GET" && req.method != "HEAD") {
        send_page(res, render("not_found.html", "页面不存在", Json::object()), 405);
        return;
    }
    // The pages' own polling addresses are handled before the site switch, where the page
    // functions would answer them with a 404.
    if (req.path == "/__sim/login/poll" && visit.site != Site::Main) {
        poll_login(context, visit, req, res);
        return;
    }
    if (req.path == "/__sim/portal/held" && visit.site == Site::Creator) {
        auto guard = context.lock();
        send_json(res, Json{{"held", held(context.state().sites, visit)}});
        return;
    }
    switch (visit.site) {
        case Site::Creator:
            creator_page(context, visit, req, res);
            return;
        case Site::Main:
            // Profile pages and the notes listing get the first chance at the request; true means
            // the reply is already filled in.
            if (serve_profile_site(context, req, res))
                return;
            main_site_page(context, visit, req, res);
            return;
        case Site::Douyin:
        case Site::Channels:
            upload_site_page(context, visit, req, res);
            return;
        case Site::None:
            // The pre-routing handler passes requests without a site on, so this case is here to
            // cover the whole enum and ends in the 404.
            break;
    }
    send_not_found(res);
}

bool carries_body(const Request& req) {
    // A chunked body has no Content-Length, so Transfer-Encoding is tested as well.
    // "Content-Length: 0" leaves nothing on the connection and does not count.
    const std::string length = req.get_header_value("Content-Length");
    return req.has_header("Transfer-Encoding") || (!length.empty() && length != "0");
}

}  // namespace

// The same test as logged_in for code that has the bare request. It reads the session table, so
// the caller must hold the context's lock.
bool has_site_login(const SiteState& sites, const httplib::Request& req, Site site) {
    return logged_in(sites, visit_of(req, site), site);
}

std::string sha256_hex(const std::string& bytes) {
    // EVP_MAX_MD_SIZE has room for any digest OpenSSL makes; `size` comes back as 32 for SHA-256,
    // which gives 64 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0x4f becomes "4f".
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

void add_site_routes(httplib::Server& server, SimContext& context) {
    // Runs before httplib's own routing, and before it reads a body.
    server.set_pre_routing_handler([&context](const Request& req, Response& res) {
        // A host that is none of the sites goes on to the ordinary routes, such as the admin
        // interface. The agent API is let through under any host name.
        const Site site = site_of_host(req.get_header_value("Host"));
        if (site == Site::None || req.path == "/agent_api.php")
            return httplib::Server::HandlerResponse::Unhandled;
        // Unhandled lets httplib read the body and then find the POST route; handled here, the
        // handler would see an empty body.
        if (req.method == "POST" && is_page_endpoint(req.path))
            return httplib::Server::HandlerResponse::Unhandled;
        // This handler runs outside guarded(), which wraps the ordinary routes, so it turns
        // exceptions into a 500 itself.
        try {
            serve_site(context, visit_of(req, site), req, res);
        } catch (const std::exception& e) {
            res.status = 500;
            res.set_content(std::string("internal error: ") + e.what(),
                            "text/plain; charset=utf-8");
        } catch (...) {
            res.status = 500;
            res.set_content("internal error", "text/plain; charset=utf-8");
        }
        // The body was never read, so this connection cannot carry another request.
        if (carries_body(req))
            res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    });

    const auto page_endpoint =
        [&context](void (*handler)(SimContext&, const Visit&, const Request&, Response&)) {
            return guarded([&context, handler](const Request& req, Response& res) {
                // Ordinary routes match the path under any host name, so the site is checked again
                // here; the same POST sent to another site or to the bare address gets a 404.
                const Site site = site_of_host(req.get_header_value("Host"));
                if (site != Site::Creator)
                    throw BadRequest("no route for " + req.method + " " + req.path, 404);
                handler(context, visit_of(req, site), req, res);
            });
        };
    server.Post("/__sim/portal/upload", page_endpoint(portal_upload));
    server.Post("/__sim/portal/publish", page_endpoint(portal_publish));
}

}  // namespace pelivo::sim
