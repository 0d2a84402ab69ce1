/*
 * Checks the two text forms of JSON, indented for files and on one line for the wire, and the two
 * lenient readers for whole numbers and text, which answer with nothing or a fallback where a
 * value does not fit.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace pelivo::common {
namespace {

TEST(FileJson, IndentsTwoKeepsOrderAndChineseNoFinalNewline) {
    Json doc = Json::object();
    doc["server_url"] = "https://a.cn";
    doc["device_token"] = "t";
    doc["nickname"] = "运营小王";
    doc["list"] = Json::array({1, Json::object()});
    // An empty object stays {} on its line, while a filled list gets one line per element.
    EXPECT_EQ(to_file_json(doc),
              "{\n  \"server_url\": \"https://a.cn\",\n  \"device_token\": \"t\",\n  \"nickname\": "
              "\"运营小王\",\n"
              "  \"list\": [\n    1,\n    {}\n  ]\n}");
}

TEST(WireJson, OneLinePythonStyle) {
    Json steps =
        Json::parse(R"([{"type":"click","text":"发布"},{"n":1.5,"ok":true,"x":null,"e":[]}])");
    EXPECT_EQ(to_wire_json(steps),
              R"([{"type": "click", "text": "发布"}, {"n": 1.5, "ok": true, "x": null, "e": []}])");
    // The newline inside the text is written as an escape, so the result remains a single line.
    EXPECT_EQ(to_wire_json(Json::parse(R"({"q":"a\"b\n"})")), R"({"q": "a\"b\n"})");
}

TEST(WholeNumber, AcceptsNumbersAndDecimalText) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> expected;
    };
    // The number 12.0 counts as whole, but text must be an integer apart from blanks around it.
    // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer, and gives nothing instead
    // of wrapping to -1.
    const Case cases[] = {
        {"12", 12},       {"\"12\"", 12},
        {"\" 12 \"", 12}, {"-3", -3},
        {"12.0", 12},     {"\"\"", {}},
        {"\"12a\"", {}},  {"\"1.5\"", {}},
        {"null", {}},     {"true", {}},
        {"[1]", {}},      {"{}", {}},
        {"\"abc\"", {}},  {"18446744073709551615", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(as_whole_number(Json::parse(c.json)), c.expected) << c.json;
    }
}

TEST(TextOr, ReadsTextAndFallsBack) {
    Json doc = Json::parse(R"({"a":"x","b":null,"c":5})");
    EXPECT_EQ(text_or(doc, "a"), "x");
    EXPECT_EQ(text_or(doc, "b", "d"), "d");
    // A number is returned as its text, whereas null above counts as missing and takes the
    // fallback.
    EXPECT_EQ(text_or(doc, "c"), "5");
    EXPECT_EQ(text_or(doc, "missing"), "");
    // Anything but an object also gives the fallback; the caller need not check the type first.
    EXPECT_EQ(text_or(Json::array(), "a", "f"), "f");
}

}  // namespace
}  // namespace pelivo::common
