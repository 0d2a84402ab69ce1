// The whole road of an update through real processes: a packaged program
// stages a new version of itself, restarts, applies it at its next start and
// restarts into the new version.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "common/flavour.h"
#include "common/json.h"
#include "support/operator_texts.h"
#include "support/sim_fixture.h"
#include "update/options.h"
#include "update_test_support.h"

// posix_spawn takes the child's environment as an argument. POSIX leaves it to the program to
// declare `environ`, so it is declared here and the probe inherits the test's environment.
extern char** environ;

namespace pelivo::update {
namespace {

using namespace testing;

// Lays out a folder as a packaged installation, with the old probe as the program, and lets real
// processes work in it. Apart from exit statuses, a test sees only what they leave behind:
// agent.log, the program file and the files beside it. gtest builds a new fixture for each test,
// so every test gets a folder of its own.
class Restart : public test::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // A copy, because the update replaces the program in place, while UPDATE_PROBE_V1 must
        // stay unchanged to be compared with later.
        fs::copy_file(UPDATE_PROBE_V1, program());
        write_bytes(dir_ / common::PACKAGED_MARKER, "");
        common::write_json_file(dir_ / "config.json", Json{{"server_url", sim().base_url()},
                                                           {"device_token", sim().create_token()},
                                                           {"nickname", "测试"}});
    }

    fs::path program() const { return dir_ / "pelivo"; }
    std::string log_text() const { return read_bytes(dir_ / "agent.log"); }

    // Starts the program and returns at once with its process id. The caller has to pass that id
    // to wait_for, or the ended child stays behind as a zombie.
    pid_t start() const {
        std::string path = program().string();
        // argv needs writable char pointers and a null pointer at its end, hence a local string's
        // data() instead of c_str().
        char* argv[] = {path.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        return pid;
    }
    // Returns the raw wait status, not the exit code. It is 0 only for a normal exit with code 0,
    // so comparing it with 0 also rules out death by a signal.
    static int wait_for(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
    // Waits, within a generous bound, until the log holds `line`.
    bool log_reaches(const std::string& line) const {
        // The steady clock keeps the bound at 60 seconds even if the system time is changed
        // meanwhile.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            // The whole file is read again each round and searched anywhere, so a line logged by
            // an earlier start matches at once. A log that does not exist yet reads as empty and
            // just means another round.
            if (log_text().find(line) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Keeps the messages of INFO lines only. Lines of other levels are dropped, so a test that
    // expects a warning has to search log_text() itself.
    static std::vector<std::string> probe_lines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            // A last line without a newline gives npos: substr then takes the rest, and `start` is
            // set to the end of the text, which ends the loop.
            const std::string line =
                text.substr(start, end == std::string::npos ? end : end - start);
            // Drop the time stamp: "YYYY-MM-DD HH:MM:SS,mmm INFO ".
            if (auto at = line.find(" INFO "); at != std::string::npos) {
                // " INFO " is 6 characters long: "12:00:00,000 INFO probe v1.0.0 启动" becomes
                // "probe v1.0.0 启动".
                lines.push_back(line.substr(at + 6));
            }
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

    TempDir dir_;
};

TEST_F(Restart, StagedUpdateOfItselfRestartsIntoTheNewVersion) {
    const std::string v1 = read_bytes(UPDATE_PROBE_V1);
    const std::string v2 = read_bytes(UPDATE_PROBE_V2);
    sim().put_file("pelivo-2.0.0", v2, "application/octet-stream");
    sim().admin_put("replies/version", {{"version", "2.0.0"},
                                        {"url", sim().base_url() + "/files/pelivo-2.0.0"},
                                        {"md5", md5_hex(v2)}});

    const int status = wait_for(start());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The exit of the spawned process is not taken as the end of the road; the last line of the
    // new version is. The log must be complete before it is compared as a whole.
    ASSERT_TRUE(log_reaches("probe v2.0.0 结束")) << log_text();

    // Three starts: the first stages and restarts, the second applies and restarts, the third runs
    // 2.0.0 and finds nothing newer. "probe v1.0.0 结束" must not appear, as a restart never returns
    // to the rest of main.
    EXPECT_EQ(probe_lines(log_text()), (std::vector<std::string>{
                                           "probe v1.0.0 启动",
                                           "notify: 发现新版本 / 发现新版本 v2.0.0，开始自动升级",
                                           "notify: 开始升级 / 正在升级到 v2.0.0…",
                                           "update: 正在下载新版本…",
                                           "update: 下载完成，即将重启完成升级…",
                                           "notify: 升级完成 / 即将重启以应用新版本",
                                           "probe v1.0.0 启动",
                                           "probe v1.0.0 已应用升级，重启",
                                           "probe v2.0.0 启动",
                                           "probe v2.0.0 结束",
                                       }));
    EXPECT_EQ(read_bytes(program()), v2);
    EXPECT_EQ(read_bytes(dir_ / "pelivo.bak"), v1);
    EXPECT_FALSE(fs::exists(dir_ / MARKER_FILE));
}

// The back-end names 2.0.0, but its package brings a program under another
// name: after the update the same old program starts again. It says so once
// and does not download and restart again and again.
TEST_F(Restart, UpdateThatDoesNotTakeEffectIsNotAppliedAgain) {
    // The program is called "pelivo", so unpacking "Pelivo.exe" adds a file beside it and replaces
    // nothing.
    const std::string package = make_zip({{"Pelivo.exe", "a program under another name"}});
    sim().put_file("pelivo-2.0.0.zip", package, "application/zip");
    sim().admin_put("replies/version", {{"version", "2.0.0"},
                                        {"url", sim().base_url() + "/files/pelivo-2.0.0.zip"},
                                        {"md5", md5_hex(package)}});

    EXPECT_EQ(wait_for(start()), 0);
    const bool ended = log_reaches("probe v1.0.0 结束");
    if (!ended) {
        // Restarting for ever: a back-end that stops offering the update ends it.
        sim().admin_put("replies/version", {{"version", "1.0.0"}});
        log_reaches("probe v1.0.0 结束");
    }
    // Asserted only after the endless restarts had a chance to stop: a fatal failure leaves the
    // test, and the folder would be deleted under a running program.
    ASSERT_TRUE(ended) << log_text();

    const std::string ineffective = std::string(test::texts::UPDATE_INEFFECTIVE_BEFORE) + "2.0.0" +
                                    test::texts::UPDATE_INEFFECTIVE_MIDDLE + "1.0.0" +
                                    test::texts::UPDATE_INEFFECTIVE_AFTER;
    // The third start is offered 2.0.0 again, but answers with the hint and reaches its end
    // instead of downloading.
    EXPECT_EQ(probe_lines(log_text()),
              (std::vector<std::string>{
                  "probe v1.0.0 启动",
                  "notify: 发现新版本 / 发现新版本 v2.0.0，开始自动升级",
                  "notify: 开始升级 / 正在升级到 v2.0.0…",
                  "update: 正在下载新版本（完整包）…",
                  "update: 下载完成，即将重启完成升级…",
                  "notify: 升级完成 / 即将重启以应用新版本",
                  "probe v1.0.0 启动",
                  "probe v1.0.0 已应用升级，重启",
                  "probe v1.0.0 启动",
                  std::string("notify: ") + test::texts::UPDATE_HINT_TITLE + " / " + ineffective,
                  "probe v1.0.0 结束",
              }));
    // The hint is also logged as a warning, which probe_lines leaves out, so the raw log is
    // searched.
    EXPECT_NE(log_text().find(" WARNING " + ineffective), std::string::npos) << log_text();
    EXPECT_EQ(sim().admin_get("downloads").size(), 1u);
    EXPECT_EQ(read_bytes(program()), read_bytes(UPDATE_PROBE_V1));
    EXPECT_EQ(read_bytes(dir_ / "Pelivo.exe"), "a program under another name");
    EXPECT_FALSE(fs::exists(dir_ / "update_applied.txt"));  // told once
}

TEST_F(Restart, KilledWhileStagingLeavesTheOldVersionRunning) {
    // A download that takes minutes: the program is killed in the middle of it.
    sim().admin_put("replies/version", {{"version", "2.0.0"},
                                        {"url", sim().base_url() + "/stream/slow?bytes=1000"},
                                        {"md5", md5_hex(std::string(1000, 'x'))}});
    const pid_t pid = start();
    // Killing earlier could hit the program before it has begun to download, and the test would
    // prove nothing.
    ASSERT_TRUE(log_reaches("update: 正在下载新版本…")) << log_text();
    // SIGKILL cannot be caught, so the program gets no chance to tidy up after itself.
    kill(pid, SIGKILL);
    wait_for(pid);

    // Offering the running version lets the second start end without an update.
    sim().admin_put("replies/version", {{"version", "1.0.0"}});
    EXPECT_EQ(wait_for(start()), 0);
    const auto lines = probe_lines(log_text());
    EXPECT_EQ(lines.back(), "probe v1.0.0 结束");
    // One line per start() call: neither process restarted itself.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "probe v1.0.0 启动"), 2);
    EXPECT_EQ(read_bytes(program()), read_bytes(UPDATE_PROBE_V1));
    EXPECT_FALSE(fs::exists(dir_ / MARKER_FILE));
}

}  // namespace
}  // namespace pelivo::update
