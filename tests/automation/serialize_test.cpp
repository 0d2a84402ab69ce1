/*
 * Checks the translation between plain JSON and the tagged form in which the driver sends values,
 * where a key such as "n" or "s" names the type. Fixed pairs pin down what parse_value returns,
 * and malformed or too deeply nested input must throw. The last test sends JSON through
 * serialize_value and back, which alone would not notice a mistake made alike in both directions.
 */
#include "automation/driver/serialize.h"

#include <cmath>

#include <gtest/gtest.h>

#include "automation/driver/errors.h"

namespace pelivo::automation::driver {
namespace {

struct ParseCase {
    const char* serialized;  // as the driver sends it
    const char* json;        // what the caller gets
};

TEST(ParseValue, MapsEveryDriverFormToJson) {
    const ParseCase cases[] = {
        {R"({"s":"发布"})", R"("发布")"},
        {R"({"n":42})", "42"},
        {R"({"n":1.5})", "1.5"},
        {R"({"b":false})", "false"},
        {R"({"v":"null"})", "null"},
        {R"({"v":"undefined"})", "null"},
        {R"({"v":"NaN"})", "null"},
        {R"({"v":"-Infinity"})", "null"},
        {R"({"d":"1970-01-01T00:00:00.000Z"})", R"("1970-01-01T00:00:00.000Z")"},
        {R"({"u":"http://a/b"})", R"("http://a/b")"},
        {R"({"bi":"12345678901234567890"})", R"("12345678901234567890")"},
        {R"({"r":{"p":"ab+c","f":"gi"}})", R"("/ab+c/gi")"},
        {R"({"e":{"m":"bad","n":"TypeError","s":"at x"}})",
         R"({"name":"TypeError","message":"bad","stack":"at x"})"},
        {R"({"a":[{"n":1},{"s":"a"},{"a":[]}],"id":1})", R"([1,"a",[]])"},
        {R"({"o":[{"k":"b","v":{"n":1}},{"k":"a","v":{"v":"null"}}],"id":1})",
         R"({"b":1,"a":null})"},
        // a cycle: the object refers to itself while being built
        {R"({"o":[{"k":"self","v":{"ref":1}}],"id":1})", R"({"self":null})"},
        // a shared reference to a finished value is a copy of it
        {R"({"a":[{"a":[{"n":7}],"id":2},{"ref":2}],"id":1})", "[[7],[7]]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_value(Json::parse(c.serialized)), Json::parse(c.json)) << c.serialized;
    }
    // Minus zero equals zero in a comparison, so only the sign bit shows that it was kept.
    EXPECT_TRUE(std::signbit(parse_value(Json::parse(R"({"v":"-0"})")).get<double>()));
}

TEST(ParseValue, RefusesWhatIsNoValue) {
    // In turn: a bare number, no tag, an unknown tag, an object entry without its key, and an
    // untagged array element.
    for (const char* bad :
         {"42", R"({})", R"({"zz":1})", R"({"o":[{"v":{"n":1}}]})", R"({"a":[7]})"}) {
        EXPECT_THROW(parse_value(Json::parse(bad)), DriverError) << bad;
    }
    Json deep = Json{{"n", 1}};
    // Wraps the number in 1100 arrays, which must go past the depth parse_value accepts.
    for (int i = 0; i < 1100; ++i) {
        deep = Json{{"a", Json::array({deep})}};
    }
    EXPECT_THROW(parse_value(deep), DriverError);
}

TEST(SerializeValue, JsonComesBackAsItWent) {
    const Json values[] = {Json::parse(R"({"a":[1,"two",null,true,{"x":-2.5}],"中文":"值"})"),
                           Json("s"), Json(nullptr)};
    for (const auto& value : values) {
        EXPECT_EQ(parse_value(serialize_value(value)), value) << value.dump();
    }
    // No argument at all is sent as undefined, wrapped under "value".
    EXPECT_EQ(serialize_argument(std::nullopt)["value"], Json::parse(R"({"v":"undefined"})"));
}

}  // namespace
}  // namespace pelivo::automation::driver
