/*
 * Holds the platform catalogue, builds page addresses from its origins and classifies addresses by
 * the text they contain. The catalogue is built once under a mutex, from built-in origins or
 * development overrides, and the accessors return references into it. Address builders and domain
 * tests read the same origins, so an override moves both together.
 */
#include "state/platforms.h"

#include <memory>
#include <mutex>

#include "common/flavour.h"
#include "common/text.h"

namespace pelivo::state {
namespace {

using common::contains;

struct Catalogue {
    std::string xhs_creator_origin;
    std::string xhs_site_origin;
    std::string xhs_domain;
    std::string xhs_domain_label;
    std::string douyin_creator_origin;
    std::string channels_origin;
    std::vector<Platform> platforms;
};

// An unset or empty variable selects the fallback. Trailing slashes are stripped from an override
// because the paths appended later begin with one.
std::string origin(const char* variable, const char* fallback) {
    auto value = common::dev_env(variable);
    if (!value || value->empty()) {
        return fallback;
    }
    return std::string(common::strip_trailing(*value, '/'));
}

std::shared_ptr<const Catalogue> build() {
    auto c = std::make_shared<Catalogue>();
    c->xhs_creator_origin = origin("PELIVO_XHS_CREATOR_ORIGIN", "https://creator.xiaohongshu.com");
    c->xhs_site_origin = origin("PELIVO_XHS_SITE_ORIGIN", "https://www.xiaohongshu.com");
    c->xhs_domain = origin("PELIVO_XHS_DOMAIN", "xiaohongshu.com");
    c->xhs_domain_label = origin("PELIVO_XHS_DOMAIN_LABEL", "xiaohongshu");
    c->douyin_creator_origin = origin("PELIVO_DOUYIN_CREATOR_ORIGIN", "https://creator.douyin.com");
    c->channels_origin = origin("PELIVO_CHANNELS_ORIGIN", "https://channels.weixin.qq.com");

    const std::string xhs_login = c->xhs_creator_origin + "/login";
    const std::string xhs_publish =
        c->xhs_creator_origin + "/publish/publish?from=menu&target=image";
    const std::string douyin = c->douyin_creator_origin + "/creator-micro/content/upload";
    const std::string channels = c->channels_origin + "/platform/post/create";
    // The xhs entry must stay first: platform_or_xhs falls back to the front of this list. The
    // other two use a single address for both login and publishing.
    c->platforms = {
        {"xhs", "小红书", "📕", xhs_login, xhs_publish, "xhs"},
        {"douyin", "抖音", "🎵", douyin, douyin, "douyin"},
        {"wechat", "视频号", "📺", channels, channels, "wechat"},
    };
    return c;
}

std::mutex g_mutex;                            // guards g_catalogue
std::shared_ptr<const Catalogue> g_catalogue;  // built once; replaced only by tests

// The accessors below return references after their own shared_ptr is gone; the copy in
// g_catalogue is what keeps those references valid.
std::shared_ptr<const Catalogue> catalogue() {
    std::lock_guard lock(g_mutex);
    if (!g_catalogue) {
        g_catalogue = build();
    }
    return g_catalogue;
}

constexpr const char* NOTE_MANAGER_PATH = "/new/note-manager";

// Written as plain ranges so that the result does not depend on the locale and bytes of non-ASCII
// characters are rejected.
bool is_alnum_ascii(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// The catalogue lives until a test resets it; callers copy what they keep.
const std::string& XHS_CREATOR_ORIGIN() {
    return catalogue()->xhs_creator_origin;
}
const std::string& XHS_SITE_ORIGIN() {
    return catalogue()->xhs_site_origin;
}
const std::string& XHS_DOMAIN() {
    return catalogue()->xhs_domain;
}
const std::string& XHS_DOMAIN_LABEL() {
    return catalogue()->xhs_domain_label;
}
const std::string& DOUYIN_CREATOR_ORIGIN() {
    return catalogue()->douyin_creator_origin;
}
const std::string& CHANNELS_ORIGIN() {
    return catalogue()->channels_origin;
}
const std::vector<Platform>& PLATFORMS() {
    return catalogue()->platforms;
}

// The pointer leads into the shared catalogue: do not free it, and do not keep it across a reset.
const Platform* find_platform(std::string_view key) {
    for (const auto& platform : PLATFORMS()) {
        if (platform.key == key) {
            return &platform;
        }
    }
    return nullptr;
}

const Platform& platform_or_xhs(std::string_view key) {
    const Platform* platform = find_platform(key);
    return platform ? *platform : PLATFORMS().front();
}

std::string platform_display_name(std::string_view key) {
    const Platform* platform = find_platform(key);
    return platform ? platform->name : std::string(key);
}

// Only the empty key is mapped; an unknown key passes through unchanged, so the result need not be
// in the catalogue.
std::string normalize_platform_key(std::string_view key) {
    return key.empty() ? "xhs" : std::string(key);
}

std::string xhs_login_url() {
    return XHS_CREATOR_ORIGIN() + "/login";
}
std::string xhs_image_publish_url() {
    return XHS_CREATOR_ORIGIN() + "/publish/publish?from=menu&target=image";
}
std::string xhs_home_url() {
    return XHS_CREATOR_ORIGIN() + "/new/home";
}
std::string xhs_note_manager_url() {
    return XHS_CREATOR_ORIGIN() + NOTE_MANAGER_PATH;
}
std::string xhs_site_home_url() {
    return XHS_SITE_ORIGIN();
}
std::string xhs_site_referer() {
    return XHS_SITE_ORIGIN() + "/";
}
std::string xhs_site_link(std::string_view path) {
    return XHS_SITE_ORIGIN() + std::string(path);
}
std::string xhs_note_url(std::string_view note_id) {
    return XHS_SITE_ORIGIN() + "/explore/" + std::string(note_id);
}
std::string competitor_example_url() {
    return XHS_SITE_ORIGIN() + "/user/profile/5fxxxxxx...";
}

bool is_competitor_profile_url(std::string_view url) {
    return !url.empty() && contains(url, XHS_DOMAIN()) && contains(url, "/user/profile/");
}

bool is_note_link(std::string_view url) {
    // The portal may move on to its note manager after the click; that page
    // lists the notes but is none of them, however much "note" its address holds.
    if (contains(url, NOTE_MANAGER_PATH)) {
        return false;
    }
    // Both parts are needed: the domain, and one of the three words anywhere in the address. The
    // bare word "note" would also match the note manager's path, which is why that page is ruled
    // out first.
    return contains(url, XHS_DOMAIN()) &&
           (contains(url, "explore") || contains(url, "discovery") || contains(url, "note"));
}

// Unlike is_note_link, this does not check the domain, and "note" alone is not enough.
bool is_replay_note_url(std::string_view url) {
    return contains(url, "explore") || contains(url, "discovery");
}

// The slashes around "note" keep links to /new/note-manager from matching, since a hyphen follows
// the word there.
bool is_note_manager_candidate(std::string_view href) {
    return contains(href, "explore") || contains(href, "discovery") || contains(href, "/note/");
}

// For "/explore/65ab?x=1" the marker is found at 0 and is 9 long, so begin is 9; the scan stops at
// "?" with end at 13 and returns "65ab". The marker may also sit further along, as in a full
// address.
std::optional<std::string> note_id_from_profile_link(std::string_view href) {
    constexpr std::string_view marker = "/explore/";
    auto pos = href.find(marker);
    if (pos == std::string_view::npos) {
        return std::nullopt;
    }
    auto begin = pos + marker.size();
    auto end = begin;
    while (end < href.size() && is_alnum_ascii(href[end])) {
        ++end;
    }
    // Nothing usable follows the marker, as in "/explore/?x=1", so there is no id rather than an
    // empty one.
    if (end == begin) {
        return std::nullopt;
    }
    return std::string(href.substr(begin, end - begin));
}

// Tests the label rather than the full domain, so a leading dot, a subdomain or another ending
// still matches.
bool is_xhs_cookie_domain(std::string_view domain) {
    return contains(domain, XHS_DOMAIN_LABEL());
}

// Lower-casing makes "/Login" count as still logging in; login_expired, which compares case as is,
// would not match that address.
bool login_finished(std::string_view main_frame_url) {
    return !contains(common::to_lower_ascii(main_frame_url), "login");
}

// An address holding both words counts as not expired, for example a publish page with "login" in
// its query.
bool publish_login_expired_on_open(std::string_view url) {
    return contains(url, "login") && !contains(url, "/publish");
}

bool needs_image_publish_page(std::string_view url) {
    return !contains(url, "target=image");
}

bool login_expired(std::string_view url) {
    return contains(url, "login");
}

// The whole creator address must appear unbroken: extra parameters after it are fine, but the same
// parameters in another order count as having left.
bool left_publish_page(std::string_view url, std::string_view creator_image_url) {
    return !contains(url, creator_image_url);
}

// A "login" inside a profile or note address does not count, because "/user" or "/explore" in the
// address overrides it.
bool competitor_login_expired(std::string_view url) {
    return contains(url, "login") && !contains(url, "/user") && !contains(url, "/explore");
}

// Only a leading double slash is completed; a path with a single slash stays relative.
std::string complete_protocol_relative(std::string_view url) {
    return url.starts_with("//") ? "https:" + std::string(url) : std::string(url);
}

// References and pointers taken from the catalogue earlier dangle after this unless something else
// still owns it; the next access builds a new one.
void reset_origins_for_testing() {
    std::lock_guard lock(g_mutex);
    g_catalogue.reset();
}

}  // namespace pelivo::state
