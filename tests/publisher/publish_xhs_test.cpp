// A publish run against pelivo-sim's creator portal in a real Chromium: one
// case per way the portal's publish page can answer.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "automation/driver/driver_process.h"
#include "automation/publisher/publisher.h"
#include "automation/support/test_loop.h"
#include "common/json.h"
#include "common/pause.h"
#include "state/platforms.h"
#include "support/operator_texts.h"
#include "support/processes.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;

namespace pelivo::automation::publisher {
namespace {

namespace texts = test::texts;
using Strings = std::vector<std::string>;

std::string upload_line(int images) {
    return texts::STEP_UPLOAD_BEFORE + std::to_string(images) + texts::STEP_UPLOAD_AFTER;
}
std::string quoted(const char* before, const std::string& text) {
    return before + text + texts::CLOSING_QUOTE;
}
std::string attempt_failed(int attempt, const std::string& error = {}) {
    return texts::STEP_ATTEMPT_FAILED_BEFORE + std::to_string(attempt) +
           texts::STEP_ATTEMPT_FAILED_AFTER + error;
}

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
    Strings absent_lines = {};   // step lines it must not have logged
    bool linked = true;          // a run that succeeds ends with the newest note's link
    std::string last_line = {};  // the last step line begins with this
};

// Parameterised failures name the case, not its bytes.
void PrintTo(const ScenarioCase& c, std::ostream* out) {
    *out << c.name;
}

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

// Every process this binary started (driver, browser) has ended.
void expect_no_process_left() {
    for (int pid : test::processes_left()) {
        ADD_FAILURE() << "process " << pid << " outlived the run";
    }
}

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
    if (!c.last_line.empty()) {
        ASSERT_FALSE(result.steps.empty());
        EXPECT_EQ(result.steps.back().rfind(c.last_line, 0), 0u) << result.steps.back();
    }
    EXPECT_EQ(saved_, c.saved);
    if (result.ok && c.linked) {
        // The link always ends up absolute on the main site, and names the new note.
        EXPECT_EQ(result.note_url.rfind(sim().site_origin() + "/explore/", 0), 0u)
            << result.note_url;
        const Json notes = sim().portal()["notes"];
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(result.note_url, notes[0]["url"]);
    } else if (result.ok) {
        EXPECT_EQ(result.note_url, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Portal, PublishScenario,
    ::testing::Values(
        ScenarioCase{"no_images",
                     "normal",
                     texts::NO_IMAGES,
                     {},
                     false,
                     Json(),
                     false,
                     {texts::STEP_LAUNCH}},
        ScenarioCase{"auto_chooser",
                     "auto_chooser",
                     "",
                     {texts::STEP_UPLOADED, quoted(texts::STEP_SUCCESS_TEXT, "发布成功")},
                     true},
        ScenarioCase{"no_upload_button",
                     "no_upload_button",
                     "",
                     {texts::STEP_UPLOADED, texts::STEP_RECOVERED},
                     true},
        ScenarioCase{"upload_too_large",
                     "upload_too_large",
                     texts::UPLOAD_PROMPT_FAILED,
                     {upload_line(2)},
                     false,
                     Json(),
                     true,
                     {texts::STEP_UPLOADED}},
        // Only the first prompt in the page counts: a hidden one before the
        // visible "文件过大" leaves the wait to run out.
        ScenarioCase{"hidden_failure_hint",
                     "hidden_failure_hint",
                     texts::UPLOAD_TIMEOUT,
                     {upload_line(2)},
                     false,
                     Json(),
                     true,
                     {texts::STEP_UPLOADED}},
        ScenarioCase{"publish_disabled",
                     "publish_disabled",
                     texts::NOT_CONFIRMED,
                     {texts::STEP_BUTTON_FOUND},
                     false},
        ScenarioCase{"blocked",
                     "blocked",
                     std::string(texts::PUBLISH_BLOCKED) + "内容违规",
                     {quoted(texts::STEP_BLOCKING_TEXT, "内容违规")},
                     false,
                     Json(),
                     true,
                     {attempt_failed(1)}},
        ScenarioCase{"stay",
                     "stay",
                     texts::STAYED_IN_PLACE,
                     {texts::STEP_STAYED, attempt_failed(1, texts::STAYED_IN_PLACE),
                      attempt_failed(3, texts::STAYED_IN_PLACE)},
                     false},
        ScenarioCase{"login_after_click",
                     "login_after_click",
                     texts::LOGIN_AFTER_CLICK,
                     {attempt_failed(3, texts::LOGIN_AFTER_CLICK)},
                     false},
        ScenarioCase{"confirm_dialog",
                     "confirm_dialog",
                     "",
                     {quoted(texts::STEP_CONFIRM_DIALOG, "确认发布")},
                     true},
        ScenarioCase{"success_stay",
                     "success_stay",
                     "",
                     {quoted(texts::STEP_SUCCESS_TEXT, "发布成功"), texts::STEP_RECOVERY,
                      texts::STEP_RECOVERED},
                     true},
        // The note manager's own address is no note: the link comes from its list.
        ScenarioCase{"to_note_manager",
                     "to_note_manager",
                     "",
                     {texts::STEP_URL_LEFT, texts::STEP_RECOVERY, texts::STEP_RECOVERED},
                     true},
        // A control only a search by role finds: its text holds no "发布".
        ScenarioCase{"role_button",
                     "role_button",
                     "",
                     {texts::STEP_UPLOADED, texts::STEP_BUTTON_FOUND,
                      quoted(texts::STEP_SUCCESS_TEXT, "发布成功")},
                     true},
        // A control only a search by text finds: no role, no selector of the list.
        ScenarioCase{"text_button",
                     "text_button",
                     "",
                     {texts::STEP_UPLOADED, texts::STEP_BUTTON_FOUND,
                      quoted(texts::STEP_SUCCESS_TEXT, "发布成功")},
                     true},
        // The note went out; only its link could not be found.
        ScenarioCase{"note_manager_down",
                     "note_manager_down",
                     "",
                     {quoted(texts::STEP_SUCCESS_TEXT, "发布成功"), texts::STEP_RECOVERY},
                     true,
                     Json(),
                     true,
                     {texts::STEP_RECOVERED},
                     false,
                     texts::STEP_RECOVERY_FAILED},
        ScenarioCase{"expired",
                     "expired",
                     texts::LOGIN_EXPIRED,
                     {texts::STEP_OPEN_PAGE},
                     false,
                     Json(),
                     true,
                     {upload_line(2)}}),
    [](const auto& info) { return std::string(info.param.name); });

// The ordinary page end to end: what the page received is what the task held.
TEST_F(PublishScenario, NormalPageReceivesImagesTitleBodyAndTags) {
    sim().set_portal_scenario("normal");
    const auto result = publish(ScenarioCase{"normal", "normal", ""});

    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(saved_);
    EXPECT_EQ(result.steps.front(), texts::STEP_LAUNCH);
    for (const std::string& line :
         {std::string(texts::STEP_CONFIRM_TAB), upload_line(2), std::string(texts::STEP_UPLOADED),
          std::string(texts::STEP_TITLE_FILLED),
          texts::STEP_BODY_FILLED_BEFORE + std::string("2") + texts::STEP_BODY_FILLED_AFTER,
          std::string(texts::STEP_BUTTON_FOUND)}) {
        EXPECT_TRUE(has_line(result.steps, line)) << line;
    }
    EXPECT_FALSE(has_line(result.steps, texts::STEP_IMAGE_PAGE_OPENED))
        << "the configured address shows the image tab already";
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
    EXPECT_FALSE(has_line(result.steps, texts::STEP_TITLE_FILLED));
    const Json portal = sim().portal();
    ASSERT_EQ(portal["clicks"].size(), 1u);
    EXPECT_EQ(portal["clicks"][0]["title"], "");
    EXPECT_EQ(portal["clicks"][0]["body"], "正文\n\n#a #b ");
}

// A configured publish address that opens the video tab: the run goes on to
// the built-in image-publish address and publishes there.
TEST_F(PublishScenario, AnAddressWithoutTheImageTargetIsReplacedByTheImagePage) {
    sim().set_portal_scenario("normal");
    const std::string configured = sim().creator_origin() + "/publish/publish?from=menu";
    const auto result = publish(ScenarioCase{
        "video_tab", "normal", "", {}, false, Json{{"creator_image_url", configured}}});

    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(has_line(result.steps, texts::STEP_OPEN_PAGE + configured));
    EXPECT_TRUE(has_line(result.steps, texts::STEP_IMAGE_PAGE_OPENED));
    EXPECT_TRUE(has_line(result.steps, texts::STEP_UPLOADED));
    const Json portal = sim().portal();
    ASSERT_EQ(portal["clicks"].size(), 1u);
    EXPECT_EQ(portal["clicks"][0]["images"], (Json{"a.jpg", "b.jpg"}));
    EXPECT_EQ(result.note_url, portal["notes"][0]["url"]);
}

// A session file whose state the driver refuses when it makes the context:
// the run fails like any other failure, with the driver's text and the steps
// so far, and leaves no browser behind.
TEST_F(PublishScenario, ASessionTheDriverRefusesEndsTheRunWithItsText) {
    sim().set_portal_scenario("normal");
    Json session = sim().portal_session();
    session["cookies"][0]["sameSite"] = "Sometimes";
    common::write_json_file(session_file_, session, common::FileAccess::OwnerOnly);

    const auto result = publish(ScenarioCase{"refused_session", "normal", ""});

    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("sameSite"), std::string::npos) << result.error;
    EXPECT_EQ(result.steps, (Strings{texts::STEP_LAUNCH}));
    EXPECT_FALSE(saved_);
    EXPECT_TRUE(sim().portal()["clicks"].empty());
    expect_no_process_left();
}

}  // namespace
}  // namespace pelivo::automation::publisher
