// A publish run against pelivo-sim's creator portal in a real Chromium: one
// case per way the portal's publish page can answer.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "automation/publisher/publisher.h"
#include "automation/support/test_loop.h"
#include "common/json.h"
#include "common/pause.h"
#include "state/platforms.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;

namespace pelivo::automation::publisher {
namespace {

using Strings = std::vector<std::string>;

// Two small, different images (1 x 1 GIF bytes: the publisher hands files
// over as they are, the page only needs pictures it can show).
std::string pixel(unsigned char red, unsigned char blue) {
    const unsigned char bytes[] = {
        'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, red, 0, blue, 0, 0,   0, '!', 0xF9, 4,
        0,   0,   0,   0,   0,   ',', 0, 0, 0, 0, 1,    0, 1, 0,   0, 2,    2, 'D', 1, 0,   ';'};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

struct ScenarioCase {
    const char* name;
    const char* scenario;
    std::string error = {};  // empty: the run succeeds
    Strings lines = {};      // step lines the run must have logged
    bool saved = false;      // the session file written back
    Json config = Json();    // the back-end's publish config
    bool images = true;
    Strings absent_lines = {};  // step lines it must not have logged
};

class PublishScenario : public test::SimTest, public ::testing::WithParamInterface<ScenarioCase> {
  protected:
    static void SetUpTestSuite() {
        for (const auto& [name, value] : sim().origin_env()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        state::reset_origins_for_testing();
        common::set_time_scale_for_testing(0.05);
    }

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "the publish profile is headed: run under xvfb-run";
        }
        test::SimTest::SetUp();
        dir_ = fs::temp_directory_path() /
               ("pelivo-publish-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_ / "cookies");
        session_file_ = dir_ / "cookies" / "xhs_1.json";
        common::write_json_file(session_file_, sim().portal_session(),
                                common::FileAccess::OwnerOnly);
        for (const auto& [name, bytes] :
             {std::pair{"a.jpg", pixel(0xFF, 0)}, std::pair{"b.jpg", pixel(0, 0xFF)}}) {
            std::ofstream(dir_ / name, std::ios::binary) << bytes;
            images_.push_back(dir_ / name);
        }
    }
    void TearDown() override {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    PublishResult publish(const ScenarioCase& c) {
        const auto written = fs::last_write_time(session_file_);
        auto result = testing::run_on(
            io_,
            publish_xhs(session_file_, "标题一", "正文", "#a #b",
                        c.images ? images_ : std::vector<fs::path>{},
                        c.config.is_null() ? std::nullopt : std::optional<Json>(c.config)),
            std::chrono::seconds{240});
        saved_ = fs::last_write_time(session_file_) != written;
        return result;
    }

    boost::asio::io_context io_;
    fs::path dir_;
    fs::path session_file_;
    std::vector<fs::path> images_;
    bool saved_ = false;
};

bool has_line(const Strings& steps, const std::string& wanted) {
    for (const auto& line : steps) {
        if (line.find(wanted) != std::string::npos)
            return true;
    }
    return false;
}

TEST_P(PublishScenario, EndsAsThePageSays) {
    const auto& c = GetParam();
    sim().set_portal_scenario(c.scenario);
    const auto result = publish(c);

    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.ok, c.error.empty());
    for (const auto& line : c.lines) {
        EXPECT_TRUE(has_line(result.steps, line)) << "missing step: " << line;
    }
    for (const auto& line : c.absent_lines) {
        EXPECT_FALSE(has_line(result.steps, line)) << "unexpected step: " << line;
    }
    EXPECT_EQ(saved_, c.saved);
    if (result.ok) {
        // The link always ends up absolute on the main site.
        EXPECT_EQ(result.note_url.rfind(sim().site_origin() + "/explore/", 0), 0u)
            << result.note_url;
        const Json notes = sim().portal()["notes"];
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(result.note_url.find(notes[0]["id"].get<std::string>()), std::string::npos);
    }
}

const std::string STAY_ERROR =
    "发布后未跳转、未出现成功提示：可能存入了草稿或需要人工确认，请在网页端核实";

INSTANTIATE_TEST_SUITE_P(
    Portal, PublishScenario,
    ::testing::Values(
        ScenarioCase{"no_images",
                     "normal",
                     "笔记没有图片，小红书图文发布必须包含至少一张图片",
                     {},
                     false,
                     Json(),
                     false,
                     {"启动浏览器"}},
        ScenarioCase{"auto_chooser",
                     "auto_chooser",
                     "",
                     {"图片上传完成", "检测到成功提示「发布成功」"},
                     true},
        ScenarioCase{"no_upload_button",
                     "no_upload_button",
                     "",
                     {"图片上传完成", "已抓到最新笔记链接"},
                     true},
        ScenarioCase{"upload_too_large",
                     "upload_too_large",
                     "图片上传失败（页面提示），请检查图片大小/格式",
                     {"上传 2 张图片"},
                     false,
                     Json(),
                     true,
                     {"图片上传完成"}},
        ScenarioCase{"publish_disabled",
                     "publish_disabled",
                     "发布未确认成功",
                     {"找到发布按钮，点击发布"},
                     false},
        ScenarioCase{"blocked",
                     "blocked",
                     "发布被拦截：内容违规",
                     {"检测到失败提示「内容违规」"},
                     false,
                     Json(),
                     true,
                     {"第 1 次点击发布异常"}},
        ScenarioCase{"stay",
                     "stay",
                     STAY_ERROR,
                     {"点击后停留原地且未跳转", "第 1 次点击发布异常：" + STAY_ERROR,
                      "第 3 次点击发布异常：" + STAY_ERROR},
                     false},
        ScenarioCase{"login_after_click",
                     "login_after_click",
                     "发布后跳转到登录页，登录已失效，请重新登录",
                     {"第 3 次点击发布异常：发布后跳转到登录页"},
                     false},
        ScenarioCase{
            "confirm_dialog", "confirm_dialog", "", {"检测到发布确认弹窗，点击「确认发布」"}, true},
        ScenarioCase{"success_stay",
                     "success_stay",
                     "",
                     {"检测到成功提示「发布成功」", "尝试从内容管理页抓取最新笔记链接…",
                      "已抓到最新笔记链接："},
                     true},
        ScenarioCase{"expired",
                     "expired",
                     "登录已失效，请重新登录该账号",
                     {"打开发布页："},
                     false,
                     Json(),
                     true,
                     {"上传 2 张图片"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The ordinary page end to end: what the page received is what the task held.
TEST_F(PublishScenario, NormalPageReceivesImagesTitleBodyAndTags) {
    sim().set_portal_scenario("normal");
    const auto result = publish(ScenarioCase{"normal", "normal", ""});

    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(saved_);
    EXPECT_EQ(result.steps.front(), "启动浏览器（窗口已最小化，不会打扰你）");
    for (const char* line : {"确认进入发布图文…", "上传 2 张图片", "图片上传完成", "标题已填写",
                             "正文已填写（2 个话题）", "找到发布按钮，点击发布"}) {
        EXPECT_TRUE(has_line(result.steps, line)) << line;
    }
    const Json portal = sim().portal();
    ASSERT_EQ(portal["clicks"].size(), 1u);
    EXPECT_EQ(portal["clicks"][0]["title"], "标题一");
    EXPECT_EQ(portal["clicks"][0]["body"], "正文\n\n#a #b ");
    EXPECT_EQ(portal["clicks"][0]["images"], (Json{"a.jpg", "b.jpg"}));
    ASSERT_EQ(portal["uploads"].size(), 2u);
    EXPECT_EQ(portal["uploads"][0]["via"], "upload_button");
    EXPECT_EQ(result.note_url, portal["notes"][0]["url"]);
}

// The back-end turns the title off: only the title is left out.
TEST_F(PublishScenario, TitleFlagOffLeavesTheTitleEmpty) {
    sim().set_portal_scenario("normal");
    const auto result = publish(
        ScenarioCase{"title_off", "normal", "", {}, false, Json{{"features", {{"title", false}}}}});

    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_FALSE(has_line(result.steps, "标题已填写"));
    const Json portal = sim().portal();
    ASSERT_EQ(portal["clicks"].size(), 1u);
    EXPECT_EQ(portal["clicks"][0]["title"], "");
    EXPECT_EQ(portal["clicks"][0]["body"], "正文\n\n#a #b ");
}

}  // namespace
}  // namespace pelivo::automation::publisher
