#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sim/json.h"
#include "sim/profile_state.h"

namespace pelivo::sim {

// The simulated platform sites, told apart by the request's Host.
enum class Site { None, Creator, Main, Douyin, Channels };

// "creator.sim.localhost" for Site::Creator, "" for Site::None.
std::string_view site_host(Site site);
// The site a Host header names (any port, any letter case); None for every
// other host, including 127.0.0.1 and localhost.
Site site_of_host(std::string_view host_header);
// "creator", "main", "douyin", "channels"; "" for None.
std::string_view site_key(Site site);
Site site_of_key(std::string_view key);
// The cookie that carries a login to `site`: creator_session on the creator
// portal, sessionid on Douyin and Channels; "" for the main site, which
// checks no login.
std::string_view session_cookie_name(Site site);

// What the creator portal's image-publish page does; one per way a publish
// run can end. "normal" publishes, shows 发布成功 and moves on to the note
// manager.
struct PortalScenario {
    std::string name = "normal";
    // auto_chooser: how long after the first user activation the page opens
    // the file chooser by itself (Chromium honours a page's own chooser only
    // within 5 s of a user action).
    std::int64_t chooser_delay_ms = 4000;
    // normal and confirm_dialog: how long the success toast stays before the
    // page goes to the note manager.
    std::int64_t redirect_after_ms = 8000;
    // Logins (creator_session values) whose publish pages keep the publish
    // button disabled, whatever the scenario, until they leave the list: a
    // run held in the page while others go on.
    std::vector<std::string> held_sessions;
};

bool is_portal_scenario(std::string_view name);
// Every scenario name, comma-separated, for the admin's error message.
std::string portal_scenario_names();

// The account the sites show after a login: where /new/home puts the
// nickname, what its global state holds, and the web_session cookie value.
struct SiteAccount {
    std::string nickname = "模拟创作者";
    // One of the home page's nickname layouts; nullopt: no nickname shown.
    std::optional<std::string> nickname_selector = std::string("div.user-name");
    Json user_id = "95270012345";  // text, a number, or null for none
    // "__INITIAL_STATE__" or "_ROUTER_DATA"; nullopt: no global state.
    std::optional<std::string> state_global = std::string("__INITIAL_STATE__");
    // The value of web_session; nullopt: the sites set none.
    std::optional<std::string> web_session = std::string("040069b5f1c2d3e4a5b6c7d8e9f0a1b2");
    // How long /new/home holds back the body of its page: the browser gets
    // there (a login sees the scan go through) but the page does not finish
    // loading meanwhile. The wait ends early when the sim stops.
    std::int64_t home_delay_ms = 0;

    Json to_json() const;
    // Applies the keys present in `changes`; throws std::invalid_argument
    // (with a message for the admin) on a bad value and changes nothing then.
    void update(const Json& changes);
};

// Longer than any login waits for the home page, short enough to catch a typo.
inline constexpr std::int64_t MAX_HOME_DELAY_MS = 600000;

// Every layout the home page can show the nickname in, in the order the
// agent tries them.
const std::vector<std::string>& nickname_layouts();

// A QR code shown on a login page, waiting for the admin's "scan".
struct LoginTicket {
    Site site = Site::None;
    std::chrono::steady_clock::time_point last_seen;
    std::uint64_t scan = 0;  // the scan that confirmed it; 0: not scanned
};

enum class LoginPoll { Waiting, Confirmed, OtherSite };

// What the Douyin or Channels publish form received, for GET /admin/pages/{site}.
struct UploadPageRecord {
    Json uploads = Json::array();    // {"name", "size", "sha256", "content_type"}, in order
    Json publishes = Json::array();  // {"title", "body", "tags", "files"}, one per publish

    Json report() const { return Json{{"uploads", uploads}, {"publishes", publishes}}; }
};

// Everything the simulated sites remember. Part of SimState, so the same
// lock guards it and /admin/reset forgets it.
struct SiteState {
    std::map<std::string, Site> sessions;  // session cookie value → the site it logs into
    PortalScenario scenario;
    SiteAccount account;

    // What the publish page received, for GET /admin/portal.
    Json uploads = Json::array();
    Json clicks = Json::array();
    std::int64_t confirmations = 0;
    Json notes = Json::array();  // published notes, oldest first
    // Publish-page loads and publish clicks, in order, each with the login
    // session it came with: {"event": "open" | "click", "session"}.
    Json events = Json::array();
    std::map<Site, UploadPageRecord> upload_pages;  // Douyin's and Channels' publish forms
    ProfileStore profiles;                          // users' profile pages on the main site

    std::map<std::string, LoginTicket> tickets;  // by ticket id
    bool scan_held = false;                      // a scan that no login page has taken yet
    std::uint64_t scans = 0;
    // Scans given to pages that have not come for them yet, with how many
    // such pages are still open.
    std::map<std::uint64_t, int> untaken_scans;

    // A new session for `site`; returns the cookie value.
    std::string open_session(Site site, std::mt19937_64& random);
    bool has_session(Site site, const std::string& value) const;

    // A login page for `site` showing its QR code: a new ticket.
    std::string new_ticket(Site site, std::chrono::steady_clock::time_point now,
                           std::mt19937_64& random);
    // A login page asking whether its code was scanned. A ticket not known
    // (the sim was reset under the page) starts waiting again. Confirmed
    // ends the ticket; the caller then logs the page in.
    LoginPoll poll(const std::string& ticket, Site site, std::chrono::steady_clock::time_point now);
    // The sites of the login pages still waiting for a scan.
    std::vector<Site> waiting_logins(std::chrono::steady_clock::time_point now);
    // Scans every waiting login page. With none, or when every page it went
    // to closes before taking it, the scan goes to the next page to ask.
    // Returns how many pages were scanned.
    int scan(std::chrono::steady_clock::time_point now);

    Json portal_report() const;

  private:
    void forget_closed_pages(std::chrono::steady_clock::time_point now);
};

// A login page that has not polled for this long is taken to be closed. Pages
// poll every 300 ms, and Chromium lets a background tab's timers run at least
// once a second; a closed page must not take a scan meant for the next one.
inline constexpr std::chrono::seconds LOGIN_PAGE_GONE_AFTER{2};

std::string random_text(std::mt19937_64& random, std::size_t length, std::string_view alphabet);

}  // namespace pelivo::sim
