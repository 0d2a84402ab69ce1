// The publish config: the back-end's configuration over our defaults, the
// feature flags, and the tags taken from a task's topics.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/publisher/click_publish.h"
#include "automation/publisher/page_operations.h"
#include "automation/publisher/publish_config.h"
#include "common/error.h"

namespace pelivo::automation::publisher {
namespace {

using Strings = std::vector<std::string>;

// Reads the expected list from the defaults themselves, so a changed default selector needs no
// edit in these tests.
Strings default_list(const char* key) {
    return DEFAULT_CONFIG()["selectors"][key].get<Strings>();
}

// One back-end configuration and what the run should read from it. The member defaults describe an
// unchanged result, so a case names only what it expects to differ.
struct MergeCase {
    const char* name;
    std::optional<Json> server_config;
    std::optional<Strings> publish_button = std::nullopt;  // nullopt: the default list
    std::optional<Strings> title_editor = std::nullopt;
    bool fill_title = true;
    bool fill_textbox = true;
};

class MergeConfig : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeConfig, GivesTheListsAndFlagsTheRunReads) {
    const auto& c = GetParam();
    // An absent configuration is passed as JSON null, so the "absent" and "null" cases reach the
    // merge as the same value.
    const Json merged = _merge_config(c.server_config.value_or(Json()));
    const auto settings = read_publish_settings(merged);

    EXPECT_EQ(settings.publish_button, c.publish_button.value_or(default_list("publish_button")));
    EXPECT_EQ(settings.title_editor, c.title_editor.value_or(default_list("title_editor")));
    // No case overrides these two lists, so they must equal the defaults even when a sibling under
    // "selectors" was replaced.
    EXPECT_EQ(settings.upload_button, default_list("upload_button"));
    EXPECT_EQ(settings.textbox_selectors, default_list("textbox_selectors"));
    EXPECT_EQ(settings.fill_title, c.fill_title);
    EXPECT_EQ(settings.fill_textbox, c.fill_textbox);
    EXPECT_EQ(settings.creator_image_url, DEFAULT_CONFIG()["creator_image_url"]);
    // Whatever the back-end sent, the carried keys keep their defaults unless it named them.
    EXPECT_EQ(merged["login_check_url"], DEFAULT_CONFIG()["login_check_url"]);
    EXPECT_EQ(merged["selectors"]["thumbnail_button"], Json::array());
    EXPECT_EQ(merged["features"]["thumbnail"], false);
}

// Lists are replaced whole, not joined: sending "#go" leaves "#go" as the only publish selector,
// and an empty list stays empty instead of falling back to the default. A configuration that is
// not an object, such as a list or text, leaves the defaults in force. The case names become part
// of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeConfig,
    ::testing::Values(
        MergeCase{"absent", std::nullopt}, MergeCase{"null", Json(nullptr)},
        MergeCase{"list", Json::array({1, 2})}, MergeCase{"text", Json("selectors")},
        MergeCase{"empty_object", Json::object()},
        MergeCase{"one_publish_selector", Json{{"selectors", {{"publish_button", {"#go"}}}}},
                  Strings{"#go"}},
        MergeCase{"title_off_only", Json{{"features", {{"title", false}}}}, std::nullopt,
                  std::nullopt, false, true},
        MergeCase{"empty_lists_stay_empty",
                  Json{{"selectors",
                        {{"publish_button", Json::array()}, {"title_editor", Json::array()}}}},
                  Strings{}, Strings{}},
        MergeCase{"extra_keys", Json{{"video", {{"on", true}}}, {"selectors", {{"cover", {"x"}}}}}},
        MergeCase{"textbox_flag_as_zero", Json{{"features", {{"textbox", 0}}}}, std::nullopt,
                  std::nullopt, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeConfigTest, ExtraKeysArriveAndNothingOfTheDefaultsChanges) {
    const Json server{{"video", {{"on", true}}}, {"selectors", {{"publish_button", {"#a"}}}}};
    const Json merged = _merge_config(server);
    EXPECT_EQ(merged["video"], (Json{{"on", true}}));
    // Base keys first, in their order, then the new ones.
    Strings keys;
    // The order matters here: "selectors" keeps its place although the server overrides part of
    // it, and only the unknown "video" goes to the end.
    for (const auto& item : merged.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (Strings{"login_url", "creator_image_url", "selectors", "features",
                             "login_check_url", "video"}));

    // A second run with another configuration starts from untouched defaults.
    const Json second = _merge_config(Json{{"features", {{"textbox", false}}}});
    EXPECT_EQ(second["selectors"]["publish_button"].get<Strings>(), default_list("publish_button"));
    EXPECT_EQ(second.contains("video"), false);
    EXPECT_EQ(read_publish_settings(second).fill_textbox, false);
    // The flag switched off in the merge before must not leak into this one, which would happen if
    // merging wrote into the shared defaults.
    EXPECT_EQ(read_publish_settings(_merge_config(Json())).fill_textbox, true);
}

TEST(JsonDeepMergeTest, MergesObjectsAndReplacesEverythingElse) {
    const Json base{{"a", {{"x", 1}, {"y", {1, 2}}}}, {"b", 2}, {"c", {{"k", 1}}}};
    const Json over{
        {"a", {{"y", {3}}, {"z", nullptr}}}, {"b", {{"now", "object"}}}, {"c", nullptr}};
    // Copies taken before the call show afterwards that neither input was modified.
    const Json base_before = base;
    const Json over_before = over;
    // Only "a" is an object on both sides, so it is merged key by key: x stays 1, y goes from [1,
    // 2] to [3], and z is added. "b" and "c" are replaced outright. A null is stored as a value
    // and does not remove the key, unlike in JSON Merge Patch.
    const Json merged = json_deep_merge(base, over);
    EXPECT_EQ(merged, (Json{{"a", {{"x", 1}, {"y", {3}}, {"z", nullptr}}},
                            {"b", {{"now", "object"}}},
                            {"c", nullptr}}));
    EXPECT_EQ(base, base_before);
    EXPECT_EQ(over, over_before);
}

TEST(FeatureFlagTest, ReadsPresentValuesAsTruthValues) {
    struct Case {
        Json value;
        bool on;
    };
    // Zero, null and anything empty count as off. Content is not interpreted: the text "no" is on
    // because it is not empty, and [0] is on because it has one element.
    const std::vector<Case> cases{{false, false},
                                  {nullptr, false},
                                  {0, false},
                                  {0.0, false},
                                  {"", false},
                                  {Json::array(), false},
                                  {Json::object(), false},
                                  {true, true},
                                  {1, true},
                                  {"no", true},
                                  {Json::array({0}), true},
                                  {-1, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(feature_on(Json{{"title", c.value}}, "title"), c.on) << c.value.dump();
    }
    // A missing flag counts as on, whereas one present as null is off.
    EXPECT_TRUE(feature_on(Json::object(), "title"));
}

TEST(PublishSettingsTest, RefusesConfigsOfTheWrongShape) {
    // The wrong shapes are a section that is not an object, a selector list given as plain text, a
    // selector that is not text, and an address that is a number. Unlike a configuration that is
    // not an object at all, which is ignored, these have to raise an error.
    for (const Json& bad :
         {Json{{"selectors", "x"}}, Json{{"features", Json::array()}},
          Json{{"selectors", {{"publish_button", "button"}}}},
          Json{{"selectors", {{"upload_button", {1}}}}}, Json{{"creator_image_url", 5}}}) {
        EXPECT_THROW(read_publish_settings(_merge_config(bad)), pelivo::Error) << bad.dump();
    }
}

TEST(TagsFromTopicsTest, SplitsAtHashesCommasAndEveryBlankAndKeepsTen) {
    struct Case {
        std::string topics;
        Strings tags;
    };
    // Runs of separators give no empty tags, so "  # ## " yields none, and of twelve topics the
    // first ten are kept in order. The broken bytes E3 80 are the start of the ideographic space
    // E3 80 80, so a splitter that matched only part of the sequence would cut that tag wrongly.
    const std::vector<Case> cases{
        {"", {}},
        {"  # ## ", {}},
        {"#a #b", {"a", "b"}},
        {"#a#b", {"a", "b"}},
        {"a#b  c\td\r\ne\vf\fg", {"a", "b", "c", "d", "e", "f", "g"}},
        {"#旅行\u3000#美食\u00A0#穿搭", {"旅行", "美食", "穿搭"}},
        // The back-end's own form: commas, ASCII or full-width, blanks or not.
        {"探店，美食,旅行", {"探店", "美食", "旅行"}},
        {"#探店， #美食, ,，", {"探店", "美食"}},
        // Every Unicode white space parts topics...
        {"a\u2003b\u2000c\u200Ad\u2009e\u202Ff\u205Fg\u1680h\u0085i\u2028j",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
        {"x\u2029y", {"x", "y"}},
        // ...but a zero-width space is no white space, and a broken byte stays in its tag.
        {"a\u200Bb \xE3\x80x", {"a\u200Bb", "\xE3\x80x"}},
        {"1 2 3 4 5 6 7 8 9 10 11 12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
        {"1,2,3,4,5,6,7,8,9,10,11", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tags_from_topics(c.topics), c.tags) << c.topics;
    }
}

}  // namespace
}  // namespace pelivo::automation::publisher
