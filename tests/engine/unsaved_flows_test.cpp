// Recorded flows the back-end did not take: kept in a local file, sent again
// by a later polling round, and the file gone once the back-end has them.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/atomic_file.h"
#include "engine/unsaved_flows.h"
#include "engine_fixture.h"

namespace fs = std::filesystem;

namespace pelivo::test {
namespace {

// Builds one-step flows and makes the sim refuse saves, so a test can decide which attempt fails
// and then compare the back-end's flows with the files kept under home_.
class UnsavedFlows : public EngineTest {
  protected:
    static engine::RecordedFlow flow(const std::string& platform, const std::string& text) {
        engine::RecordedFlow f;
        f.platform = platform;
        f.name = "发布流程";
        f.start_url = "http://douyin.sim.localhost/creator-micro/content/upload";
        f.steps = Json::array(
            {Json{{"type", "click"}, {"target", Json{{"tag", "button"}, {"text", text}}}}});
        return f;
    }
    // Makes the sim turn down the next count save_flow requests; the one after them is accepted.
    void refuse_saves(int count) {
        sim().admin_post("faults", Json{{"action", "save_flow"},
                                        {"kind", "refuse"},
                                        {"msg", "数据库繁忙"},
                                        {"count", count}});
    }
    Json flows() { return sim().admin_get("state")["flows"]; }
};

TEST_F(UnsavedFlows, RefusedFlowIsKeptOwnerOnlyAndALaterRoundSendsIt) {
    // The worker is not started yet, so no round can resend the flow while the kept file is being
    // checked.
    engine::Worker& worker = make_worker();
    refuse_saves(1);
    const auto outcome = engine::save_or_keep_flow(*worker.api, flow("douyin", "发布"));
    EXPECT_FALSE(outcome.saved);
    EXPECT_EQ(outcome.error, "数据库繁忙");
    const fs::path kept = home_ / "unsaved_flows" / "douyin.json";
    EXPECT_EQ(outcome.kept_file, kept);
    struct stat info {};
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    // The mask drops the file type bits; 0600 leaves read and write to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(common::read_file(kept),
              "{\n  \"platform\": \"douyin\",\n  \"name\": \"发布流程\",\n"
              "  \"start_url\": \"http://douyin.sim.localhost/creator-micro/content/upload\",\n"
              "  \"steps\": [\n    {\n      \"type\": \"click\",\n      \"target\": {\n"
              "        \"tag\": \"button\",\n        \"text\": \"发布\"\n      }\n    }\n  ]\n}");
    EXPECT_TRUE(flows().empty());

    // The sim accepts again: the next connected round sends it and the file goes.
    worker.start_in_thread();
    // The file goes only once the back-end has taken the flow, so flows() can be read right after
    // without a wait.
    ASSERT_TRUE(wait_until([&] { return !fs::exists(kept); }));
    const Json saved = flows()["douyin"];
    EXPECT_EQ(saved["name"], "发布流程");
    EXPECT_EQ(saved["steps"][0]["target"]["text"], "发布");
    // One refused save and one accepted resend.
    EXPECT_EQ(sim().requests("save_flow").size(), 2u);
    EXPECT_GE(out_.count_log("[录制] 之前未能保存的录制流程已补传（douyin，1 步）"), 1u);
}

TEST_F(UnsavedFlows, RoundsKeepTryingWhileTheBackEndRefuses) {
    engine::Worker& worker = make_worker();
    refuse_saves(3);  // the first save and two rounds' tries
    engine::save_or_keep_flow(*worker.api, flow("wechat", "发表"));
    worker.start_in_thread();
    ASSERT_TRUE(wait_until([&] { return flows().contains("wechat"); }));
    // The sim can hold the flow before the worker has removed its file, so this needs a wait of
    // its own.
    EXPECT_TRUE(wait_until([&] { return !engine::has_unsaved_flows(); }));
    // Three refusals and the attempt that got through.
    EXPECT_EQ(sim().requests("save_flow").size(), 4u);
}

TEST_F(UnsavedFlows, ANewerSavedFlowSupersedesTheKeptOne) {
    engine::Worker& worker = make_worker();
    refuse_saves(1);
    engine::save_or_keep_flow(*worker.api, flow("douyin", "旧的"));
    ASSERT_TRUE(engine::has_unsaved_flows());
    // The single refusal is used up, so this save succeeds and removes the file kept for the same
    // platform. Otherwise a later resend would put 旧的 over 新的.
    const auto outcome = engine::save_or_keep_flow(*worker.api, flow("douyin", "新的"));
    EXPECT_TRUE(outcome.saved);
    EXPECT_FALSE(engine::has_unsaved_flows()) << "the older flow must not land after the newer";
    EXPECT_TRUE(engine::resend_unsaved_flows(*worker.api).empty());
    EXPECT_EQ(flows()["douyin"]["steps"][0]["target"]["text"], "新的");
}

TEST_F(UnsavedFlows, KeysAreSpeltIntoPlainFileNames) {
    const fs::path folder = home_ / "unsaved_flows";
    EXPECT_EQ(engine::unsaved_flow_file("kuaishou"), folder / "kuaishou.json");
    // The dots and the slash become %2E and %2F, so the key cannot lead out of the folder; 视 below
    // is spelt as its three UTF-8 bytes.
    EXPECT_EQ(engine::unsaved_flow_file("../x"), folder / "%2E%2E%2Fx.json");
    EXPECT_EQ(engine::unsaved_flow_file("视"), folder / "%E8%A7%86.json");
}

TEST_F(UnsavedFlows, AnUnreadableKeptFileIsSetAsideNotSent) {
    engine::Worker& worker = make_worker();
    fs::create_directories(home_ / "unsaved_flows");
    common::write_file_atomic(home_ / "unsaved_flows" / "douyin.json", "{not json");
    EXPECT_TRUE(engine::resend_unsaved_flows(*worker.api).empty());
    // Under its new name the file no longer counts as an unsaved flow, though its content stays on
    // disk.
    EXPECT_FALSE(engine::has_unsaved_flows());
    EXPECT_TRUE(fs::exists(home_ / "unsaved_flows" / "douyin.json.unreadable"));
    EXPECT_EQ(sim().requests("save_flow").size(), 0u);
}

}  // namespace
}  // namespace pelivo::test
