/*
 * Asks a simulated server for the latest version and checks how the reply becomes an UpdateInfo.
 * The two helpers first set what the server will answer and then call check_update as version
 * 1.2.0. A reply that can be read gives a result even when no update is needed, with need set to
 * false. A failed request or a malformed reply gives an empty optional, so callers can tell "up to
 * date" from "unknown".
 */
#include "update/check.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/sim_fixture.h"

namespace pelivo::update {
namespace {

class CheckUpdate : public test::SimTest {
  protected:
    void SetUp() override {
        // The base class goes first, before sim() is used to create the token.
        SimTest::SetUp();
        token_ = sim().create_token();
    }
    std::optional<UpdateInfo> check(const Json& latest) {
        sim().admin_put("replies/version", latest);
        // The two slashes added to the base address make each call through this helper also check
        // that trailing slashes do no harm.
        return check_update(sim().base_url() + "//", token_, "1.2.0");
    }
    std::optional<UpdateInfo> check_with_body(const std::string& body, int status = 200) {
        // Earlier faults are deleted first, so the one added next decides the answer. It replaces
        // the whole reply, which lets a test send bodies that are not valid JSON.
        sim().admin_delete("faults");
        sim().admin_post(
            "faults",
            {{"action", "version"}, {"kind", "http_status"}, {"status", status}, {"body", body}});
        return check_update(sim().base_url(), token_, "1.2.0");
    }
    std::string token_;
};

TEST_F(CheckUpdate, ReadsTheLatestVersionObject) {
    // The digest is sent in capitals and expected back in lower case. The other texts must come
    // through unchanged.
    auto info = check({{"version", "1.3.0"},
                       {"url", "https://dl.example/pelivo-1.3.0.exe"},
                       {"md5", "0123456789ABCDEF0123456789ABCDEF"},
                       {"changelog", "修复若干问题"},
                       {"force", 1},
                       {"sig", "c2ln"}});
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->need);
    EXPECT_EQ(info->latest, "1.3.0");
    EXPECT_EQ(info->url, "https://dl.example/pelivo-1.3.0.exe");
    EXPECT_EQ(info->md5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(info->changelog, "修复若干问题");
    EXPECT_EQ(info->force_update, 1);
    EXPECT_EQ(info->sig, "c2ln");

    const Json fields = sim().requests("version").back()["fields"];
    // Comparing the whole field list catches an extra field as well as a missing one. The current
    // version is not among the fields.
    EXPECT_EQ(fields.dump(), Json({{"action", "version"}, {"token", token_}}).dump());
}

TEST_F(CheckUpdate, LatestForms) {
    struct Case {
        const char* what;
        Json latest;
        bool need;
        std::string version;
        std::string url;
        std::int64_t force;
    };
    // The latest version may be an object, bare text, null or empty. The first row sends an
    // address, a digest and force, yet expects them blank, because details are kept only when an
    // update is needed. "v9.0.0" is reported as the latest but does not count as newer than 1.2.0.
    // force may be a number or digits in text, and is 0 when absent.
    const Case cases[] = {
        {"equal version",
         {{"version", "1.2.0"}, {"url", "u"}, {"md5", "m"}, {"force", 1}},
         false,
         "1.2.0",
         "",
         0},
        {"older version", {{"version", "1.1.9"}, {"url", "u"}}, false, "1.1.9", "", 0},
        {"bare newer text", "1.3.0", true, "1.3.0", "", 0},
        {"bare equal text", "1.2.0", false, "1.2.0", "", 0},
        {"empty object", Json::object(), false, "", "", 0},
        {"null", nullptr, false, "", "", 0},
        {"empty text", "", false, "", "", 0},
        {"leading v is not newer", {{"version", "v9.0.0"}, {"url", "u"}}, false, "v9.0.0", "", 0},
        {"force as text", {{"version", "2.0"}, {"url", "u"}, {"force", "2"}}, true, "2.0", "u", 2},
        {"force absent", {{"version", "2.0"}, {"url", "u"}}, true, "2.0", "u", 0},
        {"no url", {{"version", "2.0"}}, true, "2.0", "", 0},
    };
    for (const auto& c : cases) {
        auto info = check(c.latest);
        // Even null or an empty object is a result here, namely that there is nothing newer.
        ASSERT_TRUE(info) << c.what;
        EXPECT_EQ(info->need, c.need) << c.what;
        EXPECT_EQ(info->latest, c.version) << c.what;
        EXPECT_EQ(info->url, c.url) << c.what;
        EXPECT_EQ(info->force_update, c.force) << c.what;
        if (!c.need) {
            EXPECT_EQ(info->md5, "") << c.what;
            EXPECT_EQ(info->changelog, "") << c.what;
        }
    }
}

TEST_F(CheckUpdate, EveryFailureIsNoResult) {
    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    // The rows that name 9.0.0 would announce an update if their one flaw were overlooked, so a
    // reader that is too lenient shows up as a result. The flaw may be the HTTP status, the type
    // of code, the shape of data or the value of force.
    const Case cases[] = {
        {"HTTP 500 even with a good body", R"({"code": 200, "data": {"latest": "9.0.0"}})", 500},
        {"not JSON", "<html>502 Bad Gateway</html>", 200},
        {"refusal", R"({"code": 401, "msg": "设备令牌无效"})", 200},
        {"code as text", R"({"code": "200", "data": {"latest": "9.0.0"}})", 200},
        {"data not an object", R"({"code": 200, "data": ["9.0.0"]})", 200},
        {"force not a whole number",
         R"({"code": 200, "data": {"latest": {"version": "9.0.0", "force": "yes"}}})", 200},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(check_with_body(c.body, c.status).has_value()) << c.what;
    }
    // No server is expected on port 1 of the local machine, so the connection itself fails. That
    // too has to come back as an empty optional and not as an exception.
    EXPECT_FALSE(check_update("http://127.0.0.1:1", token_).has_value()) << "nobody listening";
    EXPECT_FALSE(check_update(sim().base_url(), "wrong-token").has_value()) << "token refused";
}

}  // namespace
}  // namespace pelivo::update
