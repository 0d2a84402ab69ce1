// The desktop program from start to exit on a real (virtual) display: the
// scripted operator pairs through the window and binds an account from the
// tray (the sim "scans" the QR code); a task the back-end then lists for that
// account is published through the simulated portal and shows up in the main
// window, and "退出" ends the process with status 0.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <QBuffer>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;

namespace pelivo::test {
namespace {

class DesktopSession : public SimTest {
  protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs a display: run under xvfb-run";
        }
        SimTest::SetUp();
        home_ = fs::temp_directory_path() / ("pelivo-session-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_ / "cookies");
        fs::create_directories(home_ / "resources");
        fs::copy_file(fs::path(PELIVO_SOURCE_DIR) / "resources" / "stealth.min.js",
                      home_ / "resources" / "stealth.min.js");
    }
    void TearDown() override {
        std::error_code ec;
        if (!home_.empty() && !HasFailure())
            fs::remove_all(home_, ec);
    }

    fs::path home_;
};

TEST_F(DesktopSession, PairBindPublishSeeTheRecordAndQuit) {
    QImage cover(40, 30, QImage::Format_RGB32);
    cover.fill(QColor(255, 71, 87));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    cover.save(&buffer, "PNG");
    sim().put_file("cover.png", png.toStdString(), "image/png");
    const std::string code = sim().create_code("运营小王");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PELIVO_HOME", QString::fromStdString(home_.string()));
    for (const auto& [name, value] : sim().origin_env()) {
        env.insert(QString::fromStdString(name), QString::fromStdString(value));
    }
    env.insert("PELIVO_TIME_SCALE", "0.2");
    env.insert("QT_QPA_PLATFORM", "xcb");
    // Typed as a person might: a slash too many, the code in lower case.
    env.insert("PELIVO_SCRIPT_SERVER", QString::fromStdString(sim().base_url() + "/"));
    env.insert("PELIVO_SCRIPT_CODE", QString::fromStdString(code).toLower());

    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(SCRIPTED_SESSION_PATH), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    // The back-end's and the phone's part while the program runs: scan the
    // code once a login page waits, list a task once the account is bound.
    bool scanned = false;
    bool listed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    bool finished = false;
    while (!(finished = program.waitForFinished(200)) && std::chrono::steady_clock::now() < until) {
        if (!scanned && !sim().admin_get("login")["waiting"].empty()) {
            sim().scan_login();
            scanned = true;
        }
        // Bound means recorded on this machine, not only at the back-end.
        const auto bound = listed ? std::nullopt : common::read_json_file(home_ / "accounts.json");
        if (bound && bound->is_array() && !bound->empty()) {
            sim().admin_post("tasks",
                             Json{{"task_id", 601},
                                  {"title", "桌面端到端"},
                                  {"content", "从配对到退出"},
                                  {"topics", "#demo"},
                                  {"account", {{"id", (*bound)[0]["platform_account_id"]}}},
                                  {"images", {"/files/cover.png"}}});
            listed = true;
        }
    }
    if (!finished)
        program.kill();
    EXPECT_TRUE(scanned && listed);
    const QString out = QString::fromUtf8(program.readAllStandardOutput());
    ASSERT_TRUE(finished) << out.toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << out.toStdString();

    // The milestones, without the publisher's "[publish] …" step lines.
    QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    lines.removeIf([](const QString& line) { return line.startsWith("[publish] "); });
    ASSERT_EQ(lines.size(), 5) << out.toStdString();
    EXPECT_EQ(lines[0], "pairing submitted");
    EXPECT_EQ(lines[1], "main window shown");
    EXPECT_EQ(lines[2], "login started");
    EXPECT_TRUE(lines[3].startsWith("task record: ✅ 任务发布 - 成功")) << lines[3].toStdString();
    EXPECT_TRUE(lines[3].contains("桌面端到端")) << lines[3].toStdString();
    EXPECT_EQ(lines[4], "quitting");

    // The binding: one account, its session file owner-only.
    const auto accounts = common::read_json_file(home_ / "accounts.json");
    ASSERT_TRUE(accounts.has_value());
    ASSERT_EQ(accounts->size(), 1u);
    const std::string session_name = (*accounts)[0]["cookie"].get<std::string>();
    EXPECT_EQ((fs::status(home_ / "cookies" / session_name).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);

    const auto config = common::read_json_file(home_ / "config.json");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ((*config)["server_url"], sim().base_url());
    const Json results = sim().requests("result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["fields"]["task_id"], "601");
    EXPECT_EQ(results[0]["fields"]["status"], "2");
    const Json notes = sim().portal()["notes"];
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(results[0]["fields"]["note_url"], notes[0]["url"]);
}

}  // namespace
}  // namespace pelivo::test
