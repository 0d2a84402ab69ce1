#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The three platforms, their site origins and every page address and address
// test the program uses. Development builds may point the six origin names at
// other sites (PELIVO_XHS_CREATOR_ORIGIN and friends), e.g. pelivo-sim.
namespace pelivo::state {

// Site origins: scheme and host, no trailing "/". Fixed on first use.
const std::string& XHS_CREATOR_ORIGIN();
const std::string& XHS_SITE_ORIGIN();
const std::string& XHS_DOMAIN();        // registrable domain, for "contains" tests
const std::string& XHS_DOMAIN_LABEL();  // its first label, for the cookie-domain test
const std::string& DOUYIN_CREATOR_ORIGIN();
const std::string& CHANNELS_ORIGIN();

struct Platform {
    std::string key;  // xhs, douyin, wechat
    std::string name;
    std::string icon;
    std::string login_url;
    std::string publish_url;
    std::string account_type;
};

// The catalogue in its fixed order: xhs, douyin, wechat.
const std::vector<Platform>& PLATFORMS();

// The entry of `key`, or nothing for a key outside the catalogue.
const Platform* find_platform(std::string_view key);
// The entry of `key`, the `xhs` entry for an unknown key (logins, recordings).
const Platform& platform_or_xhs(std::string_view key);
// The display name of `key`, the key itself when unknown (recording dialog).
std::string platform_display_name(std::string_view key);
// An absent or empty key means xhs.
std::string normalize_platform_key(std::string_view key);

// Page addresses.
std::string xhs_login_url();                         // creator portal /login
std::string xhs_image_publish_url();                 // /publish/publish?from=menu&target=image
std::string xhs_home_url();                          // creator portal /new/home
std::string xhs_note_manager_url();                  // /new/note-manager
std::string xhs_site_home_url();                     // main site home
std::string xhs_site_referer();                      // main site + "/"
std::string xhs_site_link(std::string_view path);    // main site + a link beginning "/"
std::string xhs_note_url(std::string_view note_id);  // main site /explore/{id}
std::string competitor_example_url();                // shown in the competitor dialog
inline constexpr const char* USER_POSTED_PATH = "/api/sns/web/v1/user_posted?num=30";

// Address tests: plain, case-sensitive "contains" tests unless said otherwise.
bool is_competitor_profile_url(std::string_view url);
bool is_note_link(std::string_view url);  // publisher's result address; never the note manager
bool is_replay_note_url(std::string_view url);          // page address after a replay
bool is_note_manager_candidate(std::string_view href);  // links on the note manager
// The note id of a profile-page link: the letters and digits after "/explore/".
std::optional<std::string> note_id_from_profile_link(std::string_view href);
bool is_xhs_cookie_domain(std::string_view domain);
bool login_finished(std::string_view main_frame_url);      // lower-cased, no "login"
bool publish_login_expired_on_open(std::string_view url);  // "login", not "/publish"
bool needs_image_publish_page(std::string_view url);       // lacks "target=image"
bool login_expired(std::string_view url);                  // contains "login"
bool left_publish_page(std::string_view url, std::string_view creator_image_url);
bool competitor_login_expired(std::string_view url);
// A protocol-relative address ("//host/...") completed with "https:"; others unchanged.
std::string complete_protocol_relative(std::string_view url);

// Tests only: read the origin overrides again.
void reset_origins_for_testing();

}  // namespace pelivo::state
