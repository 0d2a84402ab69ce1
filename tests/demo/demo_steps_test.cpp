// The README's demo, step by step, as a new user runs it: pelivo-sim as a
// process of its own on a free port, the program in a fresh application
// directory pointed at the simulated sites (as scripts/demo sets it up), the
// pairing and the login typed and clicked in the windows by the scripted
// operator, and the real scripts/demo-sim for the scan, the task and the
// notes. Needs a display: run under xvfb-run.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

const QString CODE = QStringLiteral("DEMO42");
const std::string TITLE = "我的第一篇笔记";

struct ScriptRun {
    int status = -1;
    std::string out;
};

class DemoSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs a display: run under xvfb-run";
        }
        home_ = fs::temp_directory_path() / ("pelivo-demo-steps-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_ / "resources");
        fs::copy_file(fs::path(PELIVO_SOURCE_DIR) / "resources" / "stealth.min.js",
                      home_ / "resources" / "stealth.min.js");

        // pelivo-sim picks a free port and names it on its first line.
        sim_.setProcessChannelMode(QProcess::MergedChannels);
        sim_.start(QStringLiteral(PELIVO_SIM_PATH), {"--port", "0", "--code", CODE});
        ASSERT_TRUE(sim_.waitForStarted(10000));
        ASSERT_TRUE(sim_.waitForReadyRead(10000));
        const QString first = QString::fromUtf8(sim_.readLine()).trimmed();
        const QString prefix = QStringLiteral("pelivo-sim listening on http://127.0.0.1:");
        ASSERT_TRUE(first.startsWith(prefix)) << first.toStdString();
        port_ = first.mid(prefix.size());
    }

    void TearDown() override {
        for (QProcess* process : {&program_, &sim_}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000))
                    process->kill();
                process->waitForFinished(5000);
            }
        }
        std::error_code ec;
        if (!home_.empty() && !HasFailure())
            fs::remove_all(home_, ec);
    }

    // What scripts/demo gives the program.
    QProcessEnvironment demo_environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString port = port_;
        env.insert("PELIVO_HOME", QString::fromStdString(home_.string()));
        env.insert("PELIVO_XHS_CREATOR_ORIGIN", "http://creator.sim.localhost:" + port);
        env.insert("PELIVO_XHS_SITE_ORIGIN", "http://www.sim.localhost:" + port);
        env.insert("PELIVO_XHS_DOMAIN", "sim.localhost");
        env.insert("PELIVO_XHS_DOMAIN_LABEL", "sim");
        env.insert("PELIVO_DOUYIN_CREATOR_ORIGIN", "http://douyin.sim.localhost:" + port);
        env.insert("PELIVO_CHANNELS_ORIGIN", "http://channels.sim.localhost:" + port);
        env.remove("PELIVO_TIME_SCALE");
        env.insert("QT_QPA_PLATFORM", "xcb");
        return env;
    }

    // scripts/demo-sim with the demo's port, as the README has it typed.
    ScriptRun demo_sim(const QStringList& arguments) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PELIVO_DEMO_PORT", port_);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(PELIVO_SOURCE_DIR "/scripts/demo-sim"), arguments);
        ScriptRun run;
        if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit) {
            run.status = process.exitCode();
        }
        run.out = process.readAll().toStdString();
        return run;
    }

    // The program's milestone lines so far (stdout; stderr passes through).
    QStringList milestones() {
        output_ += QString::fromUtf8(program_.readAllStandardOutput());
        QStringList lines = output_.split('\n', Qt::SkipEmptyParts);
        lines.removeIf([](const QString& line) { return line.startsWith("[publish] "); });
        return lines;
    }

    // Waits for `done` while the program runs, at most until `deadline_`.
    bool wait_for(const std::function<bool()>& done) {
        while (Clock::now() < deadline_) {
            if (done())
                return true;
            if (program_.state() == QProcess::NotRunning)
                return done();
            program_.waitForReadyRead(200);
        }
        return false;
    }

    fs::path home_;
    QString port_;
    QProcess sim_;
    QProcess program_;
    QString output_;
    Clock::time_point deadline_ = Clock::now() + std::chrono::minutes(6);
};

TEST_F(DemoSteps, PairBindWithScanQueueWithTaskAndSeeTheNoteWithNotes) {
    program_.setProcessEnvironment([&] {
        QProcessEnvironment env = demo_environment();
        env.insert("PELIVO_SCRIPT_DEMO", "1");
        // Step 1, as printed by the demo.
        env.insert("PELIVO_SCRIPT_SERVER", "http://127.0.0.1:" + port_);
        env.insert("PELIVO_SCRIPT_CODE", CODE);
        return env;
    }());
    program_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program_.start(QStringLiteral(SCRIPTED_SESSION_PATH), {});
    ASSERT_TRUE(program_.waitForStarted(10000));

    // Step 2: 「登录账号」, 小红书, then the scan.
    ASSERT_TRUE(wait_for([&] { return milestones().contains("login started"); }))
        << output_.toStdString();
    const ScriptRun scan = demo_sim({"scan"});
    ASSERT_EQ(scan.status, 0) << scan.out;
    // Bound means recorded on this machine, not only at the back-end.
    ASSERT_TRUE(wait_for([&] {
        std::ifstream in(home_ / "accounts.json");
        const Json accounts = Json::parse(in, nullptr, false);
        return accounts.is_array() && !accounts.empty();
    })) << output_.toStdString();

    // Step 3: the task, published within a round, then the notes.
    const ScriptRun task = demo_sim({"task", QString::fromStdString(TITLE)});
    ASSERT_EQ(task.status, 0) << task.out;
    ScriptRun notes;
    Json report;
    std::string note_url;
    ASSERT_TRUE(wait_for([&] {
        notes = demo_sim({"notes"});
        report = Json();
        note_url.clear();
        for (const QString& line : QString::fromStdString(notes.out).split('\n')) {
            if (line.startsWith(QString::fromStdString(TITLE + " "))) {
                note_url = line.mid(static_cast<int>(QString::fromStdString(TITLE).size()) + 1)
                               .toStdString();
            } else if (line.startsWith("report: ")) {
                report = Json::parse(line.mid(8).toStdString(), nullptr, false);
            }
        }
        return notes.status == 0 && report.is_object();  // Pelivo has reported
    })) << notes.out
        << output_.toStdString();
    EXPECT_FALSE(note_url.empty()) << notes.out;
    ASSERT_EQ(report.value("status", ""), "2") << notes.out;
    EXPECT_EQ(report.value("note_url", ""), note_url) << notes.out;
    EXPECT_EQ(report.value("error_msg", ""), "") << notes.out;
    ASSERT_TRUE(wait_for([&] { return milestones().size() >= 5; })) << output_.toStdString();

    // Step 4: a competitor, scraped and reported by a later round.
    const ScriptRun competitor = demo_sim({"competitor"});
    ASSERT_EQ(competitor.status, 0) << competitor.out;
    const std::string rival_note =
        "competitor 1: 周末咖啡探店 http://www.sim.localhost:" + port_.toStdString() +
        "/explore/64d100000000000000000003";
    ASSERT_TRUE(wait_for([&] {
        notes = demo_sim({"notes"});
        return notes.out.find(rival_note) != std::string::npos;
    })) << notes.out
        << output_.toStdString();
    EXPECT_NE(notes.out.find("competitor 1: 秋冬穿搭｜一衣多穿 "), std::string::npos) << notes.out;

    // Step 5: a vision task, answered by the sim's model and reported.
    const ScriptRun vision = demo_sim({"vision"});
    ASSERT_EQ(vision.status, 0) << vision.out;
    Json analysis;
    ASSERT_TRUE(wait_for([&] {
        notes = demo_sim({"notes"});
        for (const QString& line : QString::fromStdString(notes.out).split('\n')) {
            if (line.startsWith("vision: "))
                analysis = Json::parse(line.mid(8).toStdString(), nullptr, false);
        }
        return analysis.is_object();
    })) << notes.out
        << output_.toStdString();
    EXPECT_EQ(analysis.value("status", ""), "2") << notes.out;
    EXPECT_TRUE(analysis.value("prompt", "").starts_with("A cozy reading corner")) << notes.out;

    // Quit through the tray, as the demo says.
    program_.write("quit\n");
    program_.closeWriteChannel();
    ASSERT_TRUE(program_.waitForFinished(60000)) << output_.toStdString();
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_.exitCode(), 0);

    const QStringList lines = milestones();
    ASSERT_EQ(lines.size(), 6) << output_.toStdString();
    EXPECT_EQ(lines[0], "pairing submitted");
    EXPECT_EQ(lines[1], "main window shown");
    // The platform chooser as the screen shows it.
    EXPECT_EQ(lines[2],
              "chooser: painted, 选择平台: 选择要登录的平台 | 三平台均支持扫码登录 | 📕 小红书 | "
              "扫码登录，自动发布 | 🎵 抖音 | 扫码登录，自动发布 | 📺 视频号 | 扫码登录，自动发布");
    EXPECT_EQ(lines[3], "login started");
    EXPECT_TRUE(lines[4].startsWith("task record: ✅ 任务发布 - 成功")) << lines[4].toStdString();
    EXPECT_TRUE(lines[4].contains(QString::fromStdString(TITLE))) << lines[4].toStdString();
    EXPECT_EQ(lines[5], "quitting");
}

}  // namespace
