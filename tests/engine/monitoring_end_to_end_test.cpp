// A competitor the back-end lists as due is scraped by the schedule in a
// headless Chromium on pelivo-sim's profile page, its notes reach the
// back-end's `report`, and later rounds leave it alone.

#include <cstdlib>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "engine_fixture.h"
#include "state/paths.h"
#include "state/platforms.h"

using namespace std::chrono_literals;

namespace pelivo::test {
namespace {

// The main site's login of the sim's account.
const std::string WEB_SESSION = "040069b5f1c2d3e4a5b6c7d8e9f0a1b2";

class MonitoringEndToEnd : public EngineTest {
  protected:
    void SetUp() override {
        for (const auto& [name, value] : sim().origin_env()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        state::reset_origins_for_testing();
        EngineTest::SetUp();
    }

    // An account whose session holds the main site's login.
    void add_logged_in_account() {
        add_account(1, "xhs_1.json", /*create_session_file=*/false);
        Json session = sim().site_session("creator");
        session["cookies"].push_back(Json{{"name", "web_session"},
                                          {"value", WEB_SESSION},
                                          {"domain", "www.sim.localhost"},
                                          {"path", "/"},
                                          {"expires", -1},
                                          {"httpOnly", true},
                                          {"secure", false},
                                          {"sameSite", "Lax"}});
        common::write_json_file(state::cookies_dir() / "xhs_1.json", session,
                                common::FileAccess::OwnerOnly);
    }
};

TEST_F(MonitoringEndToEnd, ADueCompetitorIsScrapedReportedAndNotScrapedAgainWithinTheCooldown) {
    add_logged_in_account();
    const std::string profile_id = "5f00000000000000000000e2";
    const Json profile = sim().put_profile(
        profile_id,
        Json{{"scenario", "notes"},
             {"notes", Json::array({Json{{"id", "64aa01"}, {"title", "春日穿搭"}},
                                    Json{{"id", "64aa02"}, {"title", "周末去哪儿"}}})}});
    sim().admin_put(
        "replies/monitor_pending",
        Json{{"due",
              Json::array({Json{{"id", 31},
                                {"name", "对手甲"},
                                {"url", sim().site_origin() + "/user/profile/" + profile_id}}})}});
    common::ManualClock clock;
    engine::Worker::Options o = options();
    o.clock = &clock;
    engine::Worker& worker = make_worker(o);
    worker.start_in_thread();

    const std::string closing = "📊 本轮自动监控完成（1 个对手，间隔 6 小时）";
    ASSERT_TRUE(wait_until([&] { return out_.count_log(closing) == 1; }, 180s));
    EXPECT_EQ(out_.count_log("📊 对手「对手甲」抓取完成"), 1u);

    const Json reports = sim().admin_get("state")["reports"];
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["competitor_id"], "31");
    const Json notes = reports[0]["notes"];
    ASSERT_EQ(notes.size(), 4u);  // cover and title link of each card, in page order
    const std::string link1 = sim().site_origin() + profile["notes"][0]["link"].get<std::string>();
    EXPECT_EQ(notes[0], (Json{{"note_id", "64aa01"}, {"title", ""}, {"url", link1}}));
    EXPECT_EQ(notes[1], (Json{{"note_id", "64aa01"}, {"title", "春日穿搭"}, {"url", link1}}));
    EXPECT_EQ(notes[3]["title"], "周末去哪儿");

    // Still listed as due: the next rounds ask, but do not scrape it again.
    const std::size_t asked = request_count("monitor_pending");
    ASSERT_TRUE(wait_until([&] { return request_count("monitor_pending") >= asked + 3; }));
    worker.stop();
    ASSERT_TRUE(wait_until([&] { return !worker.is_running(); }));
    EXPECT_EQ(sim().admin_get("state")["reports"].size(), 1u);
    EXPECT_EQ(sim().profile(profile_id)["visits"], 1);
}

}  // namespace
}  // namespace pelivo::test
