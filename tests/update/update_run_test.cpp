/*
 * Runs update checks against the simulated back-end and compares the notifications they give, in
 * order and word for word, with the expected ones. A test publishes a version, runs the check by
 * hand or automatically, then looks at the restart count, the marker file, the downloads or the
 * log. The check itself is real; only the restart is replaced by a hook, so the test process
 * survives a staged update.
 */
#include "update/update_run.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/log.h"
#include "common/temp_home.h"
#include "support/operator_texts.h"
#include "support/sim_fixture.h"
#include "update/marker.h"
#include "update_test_support.h"

namespace pelivo::update {
namespace {

using namespace testing;
namespace texts = test::texts;
using Notes = std::vector<std::pair<std::string, std::string>>;

// These texts are tied to the fixture: publish() offers 1.3.0 and SetUp runs 1.2.0. A change to
// either version has to be made here too.
const std::pair<std::string, std::string> FOUND = {"发现新版本", "发现新版本 v1.3.0，开始自动升级"};
const std::pair<std::string, std::string> STARTING = {"开始升级", "正在升级到 v1.3.0…"};
const std::pair<std::string, std::string> STAGED = {"升级完成", "即将重启以应用新版本"};
const std::pair<std::string, std::string> NOT_STAGED = {
    "升级提示", "升级未执行（开发模式/下载失败），详见日志"};
const std::pair<std::string, std::string> UNREACHABLE = {
    "检查更新", "无法连接服务器（请确认网络或服务器地址正确）"};
const std::pair<std::string, std::string> UP_TO_DATE = {"检查更新", "当前已是最新版本 v1.2.0"};

// One update run as the tray starts it, against pelivo-sim, in a packaged
// installation in a temporary folder; the restart is only counted. Public,
// so that table cases can arrange it.
class CheckUpdateRun : public test::SimTest {
  public:
    // Also called by the table test before each run, so it must put back whatever a case may
    // change: address, token, program file and restart hook.
    void SetUp() override {
        SimTest::SetUp();
        cfg_.server_url = sim().base_url();
        cfg_.device_token = sim().create_token();
        write_bytes(dir_ / "pelivo.exe", "old program");
        hooks_.options.app_dir = dir_.path();
        hooks_.options.executable = dir_ / "pelivo.exe";
        hooks_.options.current_version = "1.2.0";
        // publish() sends an MD5 but no signature, so these runs go without a public key.
        hooks_.options.public_key.clear();
        hooks_.restart = [this] { ++restarts_; };
    }

    // Publishes version 1.3.0 with `bytes` at its address (nothing served when empty).
    void publish(const std::string& bytes, bool forced = false) {
        Json latest = {{"version", "1.3.0"},
                       {"url", sim().base_url() + "/files/pelivo-1.3.0.exe"},
                       {"md5", md5_hex(bytes.empty() ? "x" : bytes)},
                       {"force", forced ? 1 : 0}};
        // With empty `bytes` no file is put, but the reply still carries a digest, that of "x". It
        // matches neither an empty body nor "new program", so the download cannot pass the check.
        if (!bytes.empty()) {
            sim().put_file("pelivo-1.3.0.exe", bytes, "application/octet-stream");
        }
        sim().admin_put("replies/version", latest);
    }

    // Does one check and returns its notifications in the order given. The count and the marker
    // are cleared first, so what a test reads afterwards comes from this run alone.
    Notes run(bool by_hand) {
        Notes notes;
        restarts_ = 0;
        fs::remove(dir_ / MARKER_FILE);
        _check_update(
            cfg_,
            [&notes](const std::string& title, const std::string& text) {
                notes.emplace_back(title, text);
            },
            by_hand, hooks_);
        return notes;
    }

    pelivo::testing::TempHome home_;  // before the Config, which reads its folder
    state::Config cfg_;
    TempDir dir_;
    UpdateRunHooks hooks_;
    int restarts_ = 0;
    // Without the packaged flavour nothing is staged, as DevelopmentBuildNeverStages shows.
    PackagedFlavour packaged_;
};

// The two kinds of run differ only when there is nothing to install: by hand the user is told why,
// automatically the check stays silent. Once a newer version is found both say the same, and a
// forced one skips the FOUND notice.
TEST_F(CheckUpdateRun, NotificationsByHandAndAutomatic) {
    struct Case {
        const char* what;
        // Runs after SetUp, so it changes only what the case is about.
        std::function<void(CheckUpdateRun&)> setup;
        Notes by_hand;
        Notes automatic;
        int restarts;
    };
    const Case cases[] = {
        {"not connected", [](CheckUpdateRun& t) { t.cfg_.device_token.clear(); }, {}, {}, 0},
        {"server unreachable",
         [](CheckUpdateRun& t) { t.cfg_.server_url = "http://127.0.0.1:1"; },
         {UNREACHABLE},
         {},
         0},
        {"token refused",
         [](CheckUpdateRun& t) { t.cfg_.device_token = "wrong"; },
         {UNREACHABLE},
         {},
         0},
        {"up to date",
         [](CheckUpdateRun&) {
             sim().admin_put("replies/version", {{"version", "1.2.0"}});
         },
         {UP_TO_DATE},
         {},
         0},
        {"newer, staged",
         [](CheckUpdateRun& t) { t.publish("new program"); },
         {FOUND, STARTING, STAGED},
         {FOUND, STARTING, STAGED},
         1},
        {"forced, staged",
         [](CheckUpdateRun& t) { t.publish("new program", true); },
         {STARTING, STAGED},
         {STARTING, STAGED},
         1},
        {"newer, download fails",
         [](CheckUpdateRun& t) { t.publish(""); },
         {FOUND, STARTING, NOT_STAGED},
         {FOUND, STARTING, NOT_STAGED},
         0},
        {"forced, download fails",
         [](CheckUpdateRun& t) { t.publish("", true); },
         {STARTING, NOT_STAGED},
         {STARTING, NOT_STAGED},
         0},
    };
    for (const auto& c : cases) {
        for (const bool by_hand : {true, false}) {
            // Sixteen runs share this one fixture; without a new SetUp a token cleared or an
            // address broken by one case would spoil the next.
            SetUp();
            c.setup(*this);
            EXPECT_EQ(run(by_hand), by_hand ? c.by_hand : c.automatic)
                << c.what << (by_hand ? " by hand" : "");
            EXPECT_EQ(restarts_, c.restarts) << c.what << (by_hand ? " by hand" : "");
        }
    }
}

// The restart before this start applied 1.3.0, yet 1.2.0 still runs.
TEST_F(CheckUpdateRun, AVersionThatDidNotTakeEffectIsNotStagedAgainAutomatically) {
    // Opened before the run, so that the warning lands in a file the test can read.
    log::open_log(dir_ / "agent.log");
    hooks_.ineffective_version = "1.3.0";
    publish("new program");
    const std::pair<std::string, std::string> ineffective = {
        texts::UPDATE_HINT_TITLE, std::string(texts::UPDATE_INEFFECTIVE_BEFORE) + "1.3.0" +
                                      texts::UPDATE_INEFFECTIVE_MIDDLE + "1.2.0" +
                                      texts::UPDATE_INEFFECTIVE_AFTER};

    // The hint takes the place of FOUND and STARTING: the version is recognised before anything is
    // announced or downloaded.
    EXPECT_EQ(run(false), (Notes{ineffective}));
    EXPECT_EQ(restarts_, 0);
    EXPECT_FALSE(fs::exists(dir_ / MARKER_FILE));
    EXPECT_TRUE(sim().admin_get("downloads").empty());
    // Flushed first, so that lines still held back are in the file when it is read.
    log::flush();
    EXPECT_NE(read_bytes(dir_ / "agent.log").find(" WARNING " + ineffective.second),
              std::string::npos);

    // By hand it is tried all the same.
    EXPECT_EQ(run(true), (Notes{FOUND, STARTING, STAGED}));
    // run() resets the count, so this is one restart for this run, not a total.
    EXPECT_EQ(restarts_, 1);

    // Another version is another chance.
    sim().admin_put("replies/version", {{"version", "1.3.1"},
                                        {"url", sim().base_url() + "/files/pelivo-1.3.0.exe"},
                                        {"md5", md5_hex("new program")}});
    // Built from the text parts because FOUND and STARTING name 1.3.0; STAGED names no version and
    // fits as it is. The address still ends in 1.3.0.exe, since only the version in the reply
    // decides.
    EXPECT_EQ(run(false), (Notes{{texts::NEW_VERSION_TITLE, std::string(texts::NEW_VERSION_BEFORE) +
                                                                "1.3.1" + texts::NEW_VERSION_AFTER},
                                 {texts::UPDATE_START_TITLE, std::string(texts::UPDATING_BEFORE) +
                                                                 "1.3.1" + texts::UPDATING_AFTER},
                                 STAGED}));
    EXPECT_EQ(restarts_, 1);
}

TEST_F(CheckUpdateRun, TheAppliedVersionIsReadOnceAndOnlyAnOlderRunningOneCounts) {
    // A result is expected only where the running version is older than the recorded one. Spaces
    // and newlines around the record do not count, and "1.3" equals "1.3.0", so that update did
    // take effect.
    const struct {
        const char* record;  // nullptr: none
        const char* running;
        std::string ineffective;
    } cases[] = {
        {"1.3.0", "1.2.0", "1.3.0"},  // still the old program
        {" 1.3.0\n", "1.2.0", "1.3.0"},
        {"1.3.0", "1.3.0", ""},  // it took effect
        {"1.3", "1.3.0", ""},
        {"1.1.0", "1.2.0", ""},  // the back-end went back
        {"", "1.2.0", ""},
        {nullptr, "1.2.0", ""},
    };
    for (const auto& c : cases) {
        const std::string what = c.record ? c.record : "(none)";
        // An empty record is still written as a file; only nullptr means that there is none.
        if (c.record) {
            write_bytes(dir_ / "update_applied.txt", c.record);
        }
        UpdateOptions options = hooks_.options;
        options.current_version = c.running;
        EXPECT_EQ(ineffective_update(options), c.ineffective) << what;
        EXPECT_FALSE(fs::exists(dir_ / "update_applied.txt")) << what;
        // The first call removed the record, so the hint cannot come back at every start.
        EXPECT_EQ(ineffective_update(options), "") << what << ": a second time";
    }
}

TEST_F(CheckUpdateRun, DevelopmentBuildNeverStages) {
    // Set after the fixture's packaged_, so this value holds for the test. Its destructor goes
    // back to detection, not to packaged, so no packaged run may follow it in the same test.
    PackagedFlavour development(false);
    publish("new program");
    EXPECT_EQ(run(true), (Notes{FOUND, STARTING, NOT_STAGED}));
    EXPECT_EQ(restarts_, 0);
    EXPECT_FALSE(fs::exists(dir_ / MARKER_FILE));
}

TEST_F(CheckUpdateRun, UnexpectedFailureIsLoggedAndToldOnlyByHand) {
    log::open_log(dir_ / "agent.log");
    publish("new program");
    // Thrown after staging, when the three usual notifications are already out. That is why both
    // runs below contain STAGED, and only the one by hand adds the error.
    hooks_.restart = [] { throw std::runtime_error("无法启动新进程"); };

    EXPECT_EQ(run(false), (Notes{FOUND, STARTING, STAGED}));
    EXPECT_EQ(run(true),
              (Notes{FOUND, STARTING, STAGED, {"检查更新", "检查失败：无法启动新进程"}}));

    log::flush();
    const std::string log_text = read_bytes(dir_ / "agent.log");
    EXPECT_NE(log_text.find(" INFO update: 正在下载新版本…"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find(" INFO update: 下载完成，即将重启完成升级…"), std::string::npos)
        << log_text;
    // The automatic run hides the failure from the user, so the log is the only place to find it.
    EXPECT_NE(log_text.find(" ERROR 检查更新异常"), std::string::npos) << log_text;
}

}  // namespace
}  // namespace pelivo::update
