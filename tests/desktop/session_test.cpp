// The desktop program from start to exit on a real (virtual) display: the
// scripted operator pairs through the window, a task the back-end lists is
// published through the simulated portal and shows up in the main window,
// and "退出" ends the process with status 0.
#include <cstdlib>
#include <filesystem>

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
        if (!home_.empty() && !HasFailure()) fs::remove_all(home_, ec);
    }

    fs::path home_;
};

TEST_F(DesktopSession, PairPublishSeeTheRecordAndQuit) {
    // An account bound earlier, with a live portal login.
    common::write_json_file(home_ / "accounts.json",
                            Json::array({Json{{"platform_account_id", 31},
                                              {"name", "运营小号"},
                                              {"platform", "xhs"},
                                              {"cookie", "xhs_31.json"}}}));
    common::write_json_file(home_ / "cookies" / "xhs_31.json", sim().portal_session(),
                            common::FileAccess::OwnerOnly);
    QImage cover(40, 30, QImage::Format_RGB32);
    cover.fill(QColor(255, 71, 87));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    cover.save(&buffer, "PNG");
    sim().put_file("cover.png", png.toStdString(), "image/png");
    sim().admin_post("tasks", Json{{"task_id", 601},
                                   {"title", "桌面端到端"},
                                   {"content", "从配对到退出"},
                                   {"topics", "#demo"},
                                   {"account", {{"id", 31}}},
                                   {"images", {"/files/cover.png"}}});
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
    const bool finished = program.waitForFinished(300000);
    if (!finished) program.kill();
    const QString out = QString::fromUtf8(program.readAllStandardOutput());
    ASSERT_TRUE(finished) << out.toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << out.toStdString();

    // The milestones, without the publisher's "[publish] …" step lines.
    QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    lines.removeIf([](const QString& line) { return line.startsWith("[publish] "); });
    ASSERT_EQ(lines.size(), 4) << out.toStdString();
    EXPECT_EQ(lines[0], "pairing submitted");
    EXPECT_EQ(lines[1], "main window shown");
    EXPECT_TRUE(lines[2].startsWith("task record: ✅ 任务发布 - 成功")) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].contains("桌面端到端")) << lines[2].toStdString();
    EXPECT_EQ(lines[3], "quitting");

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
