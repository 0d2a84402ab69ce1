/*
 * Builds profiles from admin JSON or, for ids nobody configured, from a hash of the id, and turns
 * profiles and logged listing requests back into JSON. Faulty input is reported as
 * std::invalid_argument with a message meant for the sender. Nothing here takes a lock, so callers
 * working on the shared store must hold it themselves. The id check and the percent-encoding are
 * shared with the code that builds the pages' addresses.
 */
#include "sim/profile_state.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "sim/site_routes.h"

namespace pelivo::sim {
namespace {

// Longer than any scrape waits for a page to go quiet, short enough to catch a typo.
constexpr std::int64_t MAX_FEED_DELAY_MS = 60000;
constexpr std::size_t MAX_NOTES = 500;

struct ScenarioName {
    ProfileScenario scenario;
    std::string_view name;
};

// Used for lookups in both directions, so a new scenario needs a row here. The error text in
// from_admin lists the names by hand and has to follow.
constexpr ScenarioName SCENARIOS[] = {
    {ProfileScenario::Notes, "notes"},
    {ProfileScenario::PostedApi, "posted_api"},
    {ProfileScenario::Tab, "tab"},
    {ProfileScenario::LoginRedirect, "login_redirect"},
    {ProfileScenario::LoginRedirectUser, "login_redirect_user"},
};

// Titles of the notes an unconfigured profile shows.
constexpr const char* MADE_UP_TITLES[] = {
    "秋天第一杯奶茶｜在家也能做的焦糖奶茶",
    "通勤穿搭一周不重样👗小个子也能穿出气场",
    "租房改造｜500元让出租屋大变样",
    "新手养绿萝必看！3个技巧让叶子油亮",
    "周末去哪儿｜城市近郊露营地合集",
    "减脂餐这样吃，一个月瘦了8斤",
    "考研上岸经验分享：时间规划篇",
    "小众香水推荐｜清冷木质调",
    "手机摄影技巧：逆光人像这样拍",
    "低成本宿舍好物清单📦",
    "猫咪第一次洗澡全过程记录",
    "读书笔记｜《被讨厌的勇气》",
};

// Only an absent key gives the fallback; a key that is present with null or a number is an error.
std::string text_of(const Json& body, const char* key, std::string fallback) {
    if (!body.contains(key))
        return fallback;
    if (!body[key].is_string())
        throw std::invalid_argument(std::string("\"") + key + "\" must be text");
    return body[key].get<std::string>();
}

ProfileNote note_from_admin(const Json& entry, std::size_t index) {
    if (!entry.is_object())
        throw std::invalid_argument("every note must be an object");
    ProfileNote note;
    if (!entry.contains("id") || !entry["id"].is_string() || entry["id"].get<std::string>().empty())
        throw std::invalid_argument("every note needs an \"id\" (non-empty text)");
    note.id = entry["id"].get<std::string>();
    // An absent title and a null one both leave it unset, while "" is kept as a title of its own.
    if (entry.contains("title") && !entry["title"].is_null()) {
        if (!entry["title"].is_string())
            throw std::invalid_argument("a note's \"title\" must be text or null");
        note.title = entry["title"].get<std::string>();
    }
    // The position makes default tokens differ within a profile: index 0 gives "ABxs1000" and
    // index 7 gives "ABxs1007".
    note.xsec_token = text_of(entry, "xsec_token", "ABxs" + std::to_string(1000 + index));
    return note;
}

}  // namespace

std::optional<ProfileScenario> profile_scenario_of(std::string_view name) {
    for (const auto& entry : SCENARIOS) {
        if (entry.name == name)
            return entry.scenario;
    }
    return std::nullopt;
}

std::string_view profile_scenario_name(ProfileScenario scenario) {
    for (const auto& entry : SCENARIOS) {
        if (entry.scenario == scenario)
            return entry.name;
    }
    // Reached only for a value without a row in the table.
    return "notes";
}

// Works on the bytes of the text and leaves the same characters alone as JavaScript's
// encodeURIComponent. "/" is 0x2F, so its halves 2 and 15 give "%2F"; a two-byte UTF-8 letter
// becomes two such groups.
std::string encode_uri_component(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would be invalid input for isalnum and would give
    // a wrong index into HEX.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' ||
            c == '*' || c == '\'' || c == '(' || c == ')') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// Addresses and redirects put accepted ids in without encoding them. Widening this set would mean
// adding encoding there.
bool is_profile_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-';
    });
}

std::string Profile::note_link(const ProfileNote& note) {
    // Both values are encoded, so a configured id such as "a/b" stays one path segment:
    // "/explore/a%2Fb".
    return "/explore/" + encode_uri_component(note.id) +
           "?xsec_token=" + encode_uri_component(note.xsec_token) + "&xsec_source=pc_user";
}

Json Profile::report(const std::string& id) const {
    Json listed = Json::array();
    for (const auto& note : notes) {
        listed.push_back(Json{{"id", note.id},
                              {"title", note.title ? Json(*note.title) : Json(nullptr)},
                              {"xsec_token", note.xsec_token},
                              {"link", note_link(note)}});
    }
    return Json{{"id", id},
                {"path", "/user/profile/" + id},
                {"scenario", profile_scenario_name(scenario)},
                {"nickname", nickname},
                {"feed_delay_ms", feed_delay_ms},
                {"notes", listed},
                {"visits", visits}};
}

// Starts from a default profile and overwrites only what the body names. Any fault throws, so a
// caller never gets a half-filled profile.
Profile Profile::from_admin(const Json& body) {
    if (!body.is_object())
        throw std::invalid_argument("expected a JSON object");
    Profile profile;
    const std::string scenario = text_of(body, "scenario", "notes");
    const auto chosen = profile_scenario_of(scenario);
    if (!chosen) {
        throw std::invalid_argument(
            "\"scenario\" must be one of notes, posted_api, tab, login_redirect, "
            "login_redirect_user");
    }
    profile.scenario = *chosen;
    profile.nickname = text_of(body, "nickname", profile.nickname);
    if (body.contains("feed_delay_ms")) {
        const Json& delay = body["feed_delay_ms"];
        // The type is tested before the value is read, so a text or a fraction gets this message
        // instead of a JSON library exception.
        if (!delay.is_number_integer() || delay.get<std::int64_t>() < 0 ||
            delay.get<std::int64_t>() > MAX_FEED_DELAY_MS) {
            throw std::invalid_argument("\"feed_delay_ms\" must be whole milliseconds from 0 to " +
                                        std::to_string(MAX_FEED_DELAY_MS));
        }
        profile.feed_delay_ms = delay.get<std::int64_t>();
    }
    if (body.contains("notes")) {
        // The length is checked before any entry is read, so an oversized list is refused as a
        // whole.
        if (!body["notes"].is_array() || body["notes"].size() > MAX_NOTES)
            throw std::invalid_argument("\"notes\" must be a list of at most " +
                                        std::to_string(MAX_NOTES));
        for (std::size_t i = 0; i < body["notes"].size(); ++i)
            profile.notes.push_back(note_from_admin(body["notes"][i], i));
    }
    return profile;
}

Profile Profile::made_up(const std::string& id) {
    Profile profile;
    std::size_t index = 0;
    for (const char* title : MADE_UP_TITLES) {
        // For id "u1" this hashes "u1#0", then "u1#1" and so on, so the notes differ from each
        // other but come out the same whenever the id is made up again. The note id takes the
        // first 24 characters of the digest and the token the next 16, so they share none.
        const std::string digest = sha256_hex(id + "#" + std::to_string(index));
        profile.notes.push_back(
            ProfileNote{digest.substr(0, 24), std::string(title), "ABxs" + digest.substr(24, 16)});
        ++index;
    }
    return profile;
}

Json PostedRequest::to_json() const {
    // An unset user_id or served becomes null, which keeps "no user named" apart from an empty
    // name.
    return Json{{"user_id", user_id ? Json(*user_id) : Json(nullptr)},
                {"referer", referer},
                {"num", num},
                {"web_session", web_session},
                {"served", served ? Json(*served) : Json(nullptr)}};
}

Json ProfileStore::report() const {
    // Started as an object so that an empty store reports {} and not null.
    Json all = Json::object();
    for (const auto& [id, profile] : profiles)
        all[id] = profile.report(id);
    Json requests = Json::array();
    for (const auto& request : posted_requests)
        requests.push_back(request.to_json());
    return Json{{"profiles", all}, {"posted_requests", requests}};
}

}  // namespace pelivo::sim
