#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/json.h"

namespace pelivo::sim {

// Users' profile pages on the simulated main site (/user/profile/{id}), as a
// competitor's page looks to a logged-in visitor, and the site's listing of a
// user's posted notes (/api/sns/web/v1/user_posted).

// How a profile page shows its notes.
enum class ProfileScenario {
    Notes,              // the notes tab, its cards linking to /explore/{id} (cover and title)
    PostedApi,          // cards that are no links; the listing also serves this profile's page
                        // when the request names no user
    Tab,                // opens on the private 收藏 tab; the notes load once 笔记 is clicked
    LoginRedirect,      // 302 to /login?redirectPath=<the profile's address, percent-encoded>
    LoginRedirectUser,  // 302 to /login?redirectPath=/user/profile/{id} (the path as it is)
};

std::optional<ProfileScenario> profile_scenario_of(std::string_view name);
std::string_view profile_scenario_name(ProfileScenario scenario);

struct ProfileNote {
    std::string id;
    std::optional<std::string> title;  // nullopt: the listing gives no display_title
    std::string xsec_token;
};

struct Profile {
    ProfileScenario scenario = ProfileScenario::Notes;
    std::string nickname = "竞品观察号";
    std::int64_t feed_delay_ms = 0;  // how long the listing takes to answer
    std::vector<ProfileNote> notes;  // newest first, as the page lists them
    std::int64_t visits = 0;         // GETs of the page

    // The link a card points at: /explore/{id}?xsec_token=...&xsec_source=pc_user,
    // the id percent-encoded as a page script's encodeURIComponent does it.
    static std::string note_link(const ProfileNote& note);

    Json report(const std::string& id) const;
    // The profile an admin describes: {"scenario"?, "nickname"?,
    // "feed_delay_ms"?, "notes"?: [{"id", "title"?, "xsec_token"?}]}.
    // Throws std::invalid_argument with a message for the admin.
    static Profile from_admin(const Json& body);
    // What a profile nobody configured shows: twelve notes made from its id.
    static Profile made_up(const std::string& id);
};

// A request for the posted-notes listing, as the admin reads it back.
struct PostedRequest {
    std::optional<std::string> user_id;  // the `user_id` parameter
    std::string referer;
    std::int64_t num = 0;
    bool web_session = false;           // the request carried a web_session cookie
    std::optional<std::string> served;  // the profile whose notes it got

    Json to_json() const;
};

struct ProfileStore {
    std::map<std::string, Profile> profiles;  // by user id
    std::vector<PostedRequest> posted_requests;

    Json report() const;
};

// A user id as the pages and the admin take it: 1 to 64 letters, digits, "_" or "-".
bool is_profile_id(std::string_view id);

// encodeURIComponent of a page script.
std::string encode_uri_component(std::string_view text);

}  // namespace pelivo::sim
