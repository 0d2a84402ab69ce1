/*
 * Keeps the simulated sites' state: which host and key belong to which site, the account shown,
 * the open logins and the QR-style wait for a scan. A login page gets a ticket from new_ticket()
 * and then calls poll() until a scan() reaches it; open_session() and has_session() keep the
 * resulting logins apart by site. Tickets, scan numbers and the held scan are shared by those
 * calls, which first drop pages that stopped polling, so time must be passed in from one steady
 * clock. Nothing here takes a lock, so callers must serialize access.
 */
#include "sim/site_state.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace pelivo::sim {
namespace {

struct SiteName {
    Site site;
    std::string_view host;
    std::string_view key;
};

// The array size is written out, so it has to change with the list. A size larger than the list
// would leave a blank entry whose empty host and key match empty input.
constexpr std::array<SiteName, 4> SITES{{
    {Site::Creator, "creator.sim.localhost", "creator"},
    {Site::Main, "www.sim.localhost", "main"},
    {Site::Douyin, "douyin.sim.localhost", "douyin"},
    {Site::Channels, "channels.sim.localhost", "channels"},
}};

// Names are matched exactly, case included. The count must equal the number of names, or a blank
// entry would make the empty string a valid scenario.
constexpr std::array<std::string_view, 16> SCENARIOS{"normal",
                                                     "auto_chooser",
                                                     "no_upload_button",
                                                     "upload_too_large",
                                                     "publish_disabled",
                                                     "blocked",
                                                     "stay",
                                                     "login_after_click",
                                                     "confirm_dialog",
                                                     "success_stay",
                                                     "expired",
                                                     "to_note_manager",
                                                     "role_button",
                                                     "text_button",
                                                     "hidden_failure_hint",
                                                     "note_manager_down"};

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a signed char above 127 would give.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "Host: name:port" without the port; "[::1]:port" keeps its brackets.
std::string_view without_port(std::string_view host) {
    if (!host.empty() && host.front() == '[')
        return host.substr(
            0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    // "localhost:8080" becomes "localhost", and a host with no colon comes back whole. The result
    // is a view into the argument, so it lives only as long as that text does.
    const auto colon = host.rfind(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

std::string text_or_throw(const Json& value, const char* key) {
    if (!value.is_string())
        throw std::invalid_argument(std::string("\"") + key + "\" must be text");
    return value.get<std::string>();
}

}  // namespace

std::string_view site_host(Site site) {
    for (const auto& entry : SITES) {
        if (entry.site == site)
            return entry.host;
    }
    return {};
}

// The port goes first, so that a trailing dot is at the end when it is looked for:
// "Creator.sim.localhost.:8080" becomes "creator.sim.localhost." and then matches Creator. Just
// one dot is removed, and an unlisted host gives Site::None.
Site site_of_host(std::string_view host_header) {
    std::string host = lower(without_port(host_header));
    if (!host.empty() && host.back() == '.')
        host.pop_back();  // "creator.sim.localhost." names the same host
    for (const auto& entry : SITES) {
        if (entry.host == host)
            return entry.site;
    }
    return Site::None;
}

std::string_view site_key(Site site) {
    for (const auto& entry : SITES) {
        if (entry.site == site)
            return entry.key;
    }
    return {};
}

Site site_of_key(std::string_view key) {
    for (const auto& entry : SITES) {
        if (entry.key == key)
            return entry.site;
    }
    return Site::None;
}

// Douyin and Channels share one cookie name, so the name alone does not tell them apart;
// has_session() compares the site stored with the value. An empty result means the site has no
// session cookie here.
std::string_view session_cookie_name(Site site) {
    switch (site) {
        case Site::Creator:
            return "creator_session";
        case Site::Douyin:
        case Site::Channels:
            return "sessionid";
        case Site::Main:
        case Site::None:
            break;
    }
    return {};
}

bool is_portal_scenario(std::string_view name) {
    return std::find(SCENARIOS.begin(), SCENARIOS.end(), name) != SCENARIOS.end();
}

std::string portal_scenario_names() {
    std::string names;
    for (const std::string_view name : SCENARIOS) {
        if (!names.empty())
            names += ", ";
        names += name;
    }
    return names;
}

// Built once on the first call and kept until the program ends, so the reference stays valid.
// SiteAccount::update() accepts just these strings, compared character by character.
const std::vector<std::string>& nickname_layouts() {
    static const std::vector<std::string> layouts{"div.user-name", "span.nickname", ".account-name",
                                                  "div.sidebar-header span",
                                                  "div[class*=\"user\"] span[class*=\"name\"]"};
    return layouts;
}

// Uses the same key names that update() reads, with null for an optional that is not set, which
// update() in turn takes as "clear it".
Json SiteAccount::to_json() const {
    const auto or_null = [](const std::optional<std::string>& value) {
        return value ? Json(*value) : Json(nullptr);
    };
    return Json{{"nickname", nickname},
                {"nickname_selector", or_null(nickname_selector)},
                {"user_id", user_id},
                {"state_global", or_null(state_global)},
                {"web_session", or_null(web_session)},
                {"home_delay_ms", home_delay_ms}};
}

void SiteAccount::update(const Json& changes) {
    if (!changes.is_object())
        throw std::invalid_argument("expected a JSON object");
    // Changes go into a copy that replaces the account after the last key has passed. A bad third
    // key therefore leaves the first two unapplied too, and keys left out keep their values.
    SiteAccount next = *this;
    for (const auto& [key, value] : changes.items()) {
        if (key == "nickname") {
            next.nickname = text_or_throw(value, "nickname");
        } else if (key == "nickname_selector") {
            if (value.is_null()) {
                next.nickname_selector.reset();
                continue;
            }
            const std::string layout = text_or_throw(value, "nickname_selector");
            const auto& layouts = nickname_layouts();
            if (std::find(layouts.begin(), layouts.end(), layout) == layouts.end())
                throw std::invalid_argument("no nickname layout \"" + layout + "\"");
            next.nickname_selector = layout;
        } else if (key == "user_id") {
            if (!value.is_null() && !value.is_string() && !value.is_number_integer())
                throw std::invalid_argument("\"user_id\" must be text, a whole number or null");
            // Kept as the JSON value itself, so 42 and "42" stay distinct when to_json() writes
            // them out.
            next.user_id = value;
        } else if (key == "state_global") {
            if (value.is_null()) {
                next.state_global.reset();
                continue;
            }
            const std::string name = text_or_throw(value, "state_global");
            if (name != "__INITIAL_STATE__" && name != "_ROUTER_DATA")
                throw std::invalid_argument(
                    "\"state_global\" is __INITIAL_STATE__ or _ROUTER_DATA");
            next.state_global = name;
        } else if (key == "web_session") {
            if (value.is_null()) {
                next.web_session.reset();
                continue;
            }
            const std::string cookie = text_or_throw(value, "web_session");
            // It goes into a Set-Cookie header as it is.
            if (cookie.find_first_of(";,\r\n\t ") != std::string::npos)
                throw std::invalid_argument("\"web_session\" must not hold ; , or blanks");
            next.web_session = cookie;
        } else if (key == "home_delay_ms") {
            if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
                value.get<std::int64_t>() > MAX_HOME_DELAY_MS) {
                throw std::invalid_argument(
                    "\"home_delay_ms\" must be whole milliseconds from 0 to " +
                    std::to_string(MAX_HOME_DELAY_MS));
            }
            next.home_delay_ms = value.get<std::int64_t>();
        } else {
            throw std::invalid_argument("unknown key \"" + key + "\"");
        }
    }
    *this = std::move(next);
}

// `alphabet` must not be empty: size() - 1 would wrap to a huge index. The generator is the
// caller's and advances with each character drawn.
std::string random_text(std::mt19937_64& random, std::size_t length, std::string_view alphabet) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < length; ++i)
        out.push_back(alphabet[pick(random)]);
    return out;
}

std::string SiteState::open_session(Site site, std::mt19937_64& random) {
    std::string value;
    // Drawing again on a clash keeps an existing login from being reassigned to another site by
    // the assignment below.
    do {
        value = random_text(random, 32, "0123456789abcdef");
    } while (sessions.count(value) != 0);
    sessions[value] = site;
    return value;
}

bool SiteState::has_session(Site site, const std::string& value) const {
    const auto it = sessions.find(value);
    return it != sessions.end() && it->second == site;
}

std::string SiteState::new_ticket(Site site, std::chrono::steady_clock::time_point now,
                                  std::mt19937_64& random) {
    forget_closed_pages(now);
    std::string id;
    do {
        id = random_text(random, 24, "0123456789abcdef");
    } while (tickets.count(id) != 0);
    tickets[id] = LoginTicket{site, now, 0};
    return id;
}

// An unknown id gets a fresh ticket instead of an error, so a page that was dropped for being
// silent can resume. If such a page held the last share of a scan, the cleanup puts that scan on
// hold, the ticket is created anew and takes it, and this same call returns Confirmed.
LoginPoll SiteState::poll(const std::string& id, Site site,
                          std::chrono::steady_clock::time_point now) {
    forget_closed_pages(now);
    auto it = tickets.find(id);
    if (it == tickets.end())
        it = tickets.emplace(id, LoginTicket{site, now, 0}).first;
    LoginTicket& ticket = it->second;
    // Returning before last_seen is updated means that polls from the wrong site do not keep a
    // ticket alive.
    if (ticket.site != site)
        return LoginPoll::OtherSite;
    ticket.last_seen = now;
    // A held scan goes to the first unscanned page that polls, whatever its site, and is then used
    // up.
    if (ticket.scan == 0 && scan_held) {
        ticket.scan = ++scans;
        scan_held = false;
    }
    if (ticket.scan == 0)
        return LoginPoll::Waiting;
    // One page taking the scan settles it, so the count goes even if other pages share it. Those
    // still get Confirmed from their own ticket's scan number, and their closing no longer puts
    // the scan on hold.
    untaken_scans.erase(ticket.scan);
    tickets.erase(it);
    return LoginPoll::Confirmed;
}

void SiteState::forget_closed_pages(std::chrono::steady_clock::time_point now) {
    for (auto it = tickets.begin(); it != tickets.end();) {
        // A page last seen exactly LOGIN_PAGE_GONE_AFTER ago still counts as open.
        if (now - it->second.last_seen <= LOGIN_PAGE_GONE_AFTER) {
            ++it;
            continue;
        }
        // The last open page a scan went to has closed without taking it:
        // the operator scanned, so the next page gets it.
        const auto untaken = untaken_scans.find(it->second.scan);
        // With two pages scanned the count is 2: the first to close makes it 1, the second makes
        // it 0 and the scan is held again. Unscanned tickets carry 0, which is never a key because
        // numbers are taken with ++scans.
        if (untaken != untaken_scans.end() && --untaken->second == 0) {
            untaken_scans.erase(untaken);
            scan_held = true;
        }
        it = tickets.erase(it);
    }
}

// Gives one entry per waiting page, so a site with two open login pages appears twice.
std::vector<Site> SiteState::waiting_logins(std::chrono::steady_clock::time_point now) {
    forget_closed_pages(now);
    std::vector<Site> sites;
    for (const auto& [id, ticket] : tickets) {
        if (ticket.scan == 0)
            sites.push_back(ticket.site);
    }
    return sites;
}

// One scan reaches all waiting pages of all sites under a single number, and the return value is
// how many. With none waiting it returns 0 and the scan is held; the hold is a flag, so two such
// scans in a row still serve one page.
int SiteState::scan(std::chrono::steady_clock::time_point now) {
    forget_closed_pages(now);
    const std::uint64_t id = ++scans;
    int scanned = 0;
    for (auto& [ticket_id, ticket] : tickets) {
        if (ticket.scan == 0) {
            ticket.scan = id;
            ++scanned;
        }
    }
    if (scanned > 0) {
        untaken_scans[id] = scanned;
    } else {
        scan_held = true;
    }
    return scanned;
}

Json SiteState::portal_report() const {
    return Json{{"scenario",
                 {{"name", scenario.name},
                  {"chooser_delay_ms", scenario.chooser_delay_ms},
                  {"redirect_after_ms", scenario.redirect_after_ms},
                  {"held_sessions", scenario.held_sessions}}},
                {"uploads", uploads},
                {"clicks", clicks},
                {"confirmations", confirmations},
                {"notes", notes},
                {"events", events}};
}

}  // namespace pelivo::sim
