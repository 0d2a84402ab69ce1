/*
 * Drives the main window's tool actions (publish mode, competitor scrape, closing to the tray,
 * update check, program folder, tutorial and the evidence button) and checks what the operator
 * would see. Hooks replace the outside effects, so a scrape or an opened folder is merely noted,
 * and message boxes take answers queued beforehand and are read back afterwards. Work from other
 * threads reaches the window only when a test calls deliver(), which also lets closed dialogs be
 * deleted. One group of tests puts a real worker behind the window with its scraper replaced.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include "common/atomic_file.h"
#include "desktop/cards.h"
#include "desktop/tray_app.h"
#include "desktop/tutorial_dialog.h"
#include "desktop/window_fixture.h"
#include "engine/worker.h"
#include "state/paths.h"
#include "state/settings.h"
#include "support/operator_texts.h"
#include "support/sim_fixture.h"

namespace pelivo::desktop {
namespace {

namespace fs = std::filesystem;
namespace texts = test::texts;
using test::deliver;
using test::WindowTest;

// One scrape the window asked for. Keeping on_message lets a test play the scraper later, from a
// thread of its own choosing.
struct ScrapeCall {
    std::string url;
    std::int64_t competitor_id;
    MessageFn on_message;
};

class ToolActions : public WindowTest {
  protected:
    // Builds a window with its hooks in place before it is shown. The new window replaces the
    // previous one, so a reference from an earlier call must not be used after the next call.
    MainWindow& open_tools(engine::Worker* worker = nullptr, TrayApp* tray = nullptr) {
        window = std::make_unique<MainWindow>(*cfg, worker, tray);
        // Background work goes through the fixture's threads, so a test can count what was started
        // and join it before looking at results.
        window->set_spawn_for_testing(threads.spawn());
        window->set_now_for_testing([this] { return now; });
        MainWindow::ToolHooks hooks;
        // Reads the flag when the window asks, not when the hook is set, so a test can change
        // publishing while the window is open.
        hooks.publishing = [this] { return publishing.load(); };
        // Nothing is fetched: the call is stored, and the scrape stays under way for as long as
        // the test sends no messages.
        hooks.scrape = [this](std::string url, std::int64_t id, MessageFn on_message) {
            scrapes.push_back({std::move(url), id, std::move(on_message)});
        };
        hooks.open_folder = [this](const fs::path& folder) { opened.push_back(folder); };
        window->set_tool_hooks_for_testing(std::move(hooks));
        window->_present();
        return *window;
    }

    // A worker that is never started: the window only asks whether it exists.
    engine::Worker& idle_worker() {
        // Made on first use and then kept, so tests that open several windows in a loop pass the
        // same worker to each.
        if (!worker) {
            worker = std::make_unique<engine::Worker>(*cfg);
        }
        return *worker;
    }

    std::atomic<bool> publishing{false};
    std::vector<ScrapeCall> scrapes;
    std::vector<fs::path> opened;
    std::unique_ptr<engine::Worker> worker;
};

const char* const QUESTION_BEFORE = "当前发布模式：";
const char* const QUESTION_MIDDLE =
    "\n\n🔹 无头模式：后台静默发布，不弹浏览器窗口，速度快。\n"
    "   缺点：可能被小红书风控识别（少数账号会遇到登录失效/验证）。\n\n"
    "🔹 有头模式：弹出浏览器窗口可见操作，稳定不易风控。\n"
    "   缺点：弹窗打扰，速度稍慢。\n\n是否切换到";

// Builds the whole expected question. The current mode is passed with its "（当前）" suffix and the
// next one without it, so the two arguments cannot be swapped unnoticed.
QString mode_question(const std::string& mode, const std::string& next) {
    return QString::fromStdString(QUESTION_BEFORE + mode + QUESTION_MIDDLE + next + "？");
}

// --- publish mode ---

TEST_F(ToolActions, PublishModeSwitchesAndSaysSo) {
    // The rows cover both directions and a refusal. Without a settings file the mode is the
    // visible browser, so the first switch goes to headless.
    const struct {
        const char* what;
        const char* settings;  // nullptr: no settings.json
        MessageBox::Answer answer;
        std::string mode, next;
        bool headless_after;
        const char* status_line;  // nullptr: unchanged
    } cases[] = {
        {"default, yes", nullptr, MessageBox::Answer::yes, "有头模式（当前）", "无头模式", true,
         "发布模式：无头模式"},
        {"headless, yes", R"({"publish_headless": true, "kept": 1})", MessageBox::Answer::yes,
         "无头模式（当前）", "有头模式", false, "发布模式：有头模式"},
        {"default, no", nullptr, MessageBox::Answer::no, "有头模式（当前）", "无头模式", false,
         nullptr},
    };
    for (const auto& c : cases) {
        // All rows share one home; a file written by the row before would otherwise decide the
        // mode this row starts in.
        fs::remove(home / "settings.json");
        if (c.settings) {
            common::write_file_atomic(home / "settings.json", c.settings);
        }
        MainWindow& w = open_tools();
        const QString before = w.status_text();
        MessageBox::set_next_answer(c.answer);
        // A yes brings a second box, the confirmation, which needs an answer of its own. A no ends
        // after the question, so no further answer is queued.
        if (c.answer == MessageBox::Answer::yes) {
            MessageBox::set_next_answer(MessageBox::Answer::ok);
        }
        w._on_publish_mode();

        const auto shown = MessageBox::take_shown();
        ASSERT_FALSE(shown.empty()) << c.what;
        EXPECT_EQ(shown[0].kind, MessageBox::Kind::question);
        EXPECT_EQ(shown[0].title, "发布模式");
        EXPECT_EQ(shown[0].text, mode_question(c.mode, c.next)) << c.what;
        // Asks the settings code rather than the window, which shows that the choice was stored
        // and not just displayed.
        EXPECT_EQ(state::get_publish_headless(), c.headless_after) << c.what;
        if (c.status_line) {
            ASSERT_EQ(shown.size(), 2u) << c.what;
            EXPECT_EQ(shown[1].kind, MessageBox::Kind::information);
            EXPECT_EQ(shown[1].title, "已切换");
            EXPECT_EQ(shown[1].text,
                      QString::fromStdString("已切换到" + c.next + "，下次发布生效"));
            EXPECT_EQ(w.status_text(), c.status_line) << c.what;
            EXPECT_EQ(w.widgets().status_line->text(), c.status_line);
        } else {
            EXPECT_EQ(shown.size(), 1u) << c.what;
            // A no must leave no trace: the status line is as before, and the missing settings
            // file has not been created with the default in it.
            EXPECT_EQ(w.status_text(), before) << c.what;
            EXPECT_FALSE(fs::exists(home / "settings.json")) << c.what;
        }
        if (c.settings) {
            // The other keys of the file are kept.
            EXPECT_NE(common::read_file(home / "settings.json").find("\"kept\": 1"),
                      std::string::npos);
        }
    }
}

// The message about the mode is temporary. The next refresh writes the connection state and
// nickname over it.
TEST_F(ToolActions, PublishModeStatusLineGivesWayToTheNextRefresh) {
    MainWindow& w = open_tools();
    MessageBox::set_next_answer(MessageBox::Answer::yes);
    MessageBox::set_next_answer(MessageBox::Answer::ok);
    w._on_publish_mode();
    EXPECT_EQ(w.status_text(), "发布模式：无头模式");
    w._refresh_data();
    EXPECT_EQ(w.status_text(), "已连接 (运营小王)");
}

TEST_F(ToolActions, DamagedSettingsStillSayTheSwitchButKeepTheOldMode) {
    // The text breaks off after a comma, so it is not valid JSON. The file must come through the
    // switch byte for byte, and reading the mode must still give the visible browser.
    const std::string damaged = R"({"publish_headless": false,)";
    common::write_file_atomic(home / "settings.json", damaged);
    MainWindow& w = open_tools();
    MessageBox::set_next_answer(MessageBox::Answer::yes);
    MessageBox::set_next_answer(MessageBox::Answer::ok);
    w._on_publish_mode();

    // take_shown() also empties the list, which is why the question asked further down is again at
    // position 0.
    const auto shown = MessageBox::take_shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].title, "已切换");
    EXPECT_EQ(shown[1].text, "已切换到无头模式，下次发布生效");
    EXPECT_EQ(common::read_file(home / "settings.json"), damaged);
    EXPECT_FALSE(state::get_publish_headless());

    // The next question still names the old mode.
    MessageBox::set_next_answer(MessageBox::Answer::no);
    w._on_publish_mode();
    EXPECT_EQ(MessageBox::take_shown().at(0).text, mode_question("有头模式（当前）", "无头模式"));
}

// --- competitor scrape by hand ---

QDialog* open_monitor(MainWindow& w) {
    // Null when the window refuses to open the dialog; the caller must test for that, since the
    // checks on size and flags here are then skipped.
    QDialog* dialog = w._on_monitor();
    if (dialog) {
        EXPECT_EQ(dialog->windowTitle(), "对手监控");
        EXPECT_EQ(dialog->size(), QSize(460, 210));
        EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());  // not resizable
        EXPECT_FALSE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_FALSE(dialog->isModal());
    }
    return dialog;
}

// Types an address and presses the start button. An ASSERT in here leaves this helper only, not
// the test that called it. The final deliver() lets an accepted dialog disappear, so callers may
// test their QPointer straight afterwards.
void type_and_start(QDialog* dialog, const QString& text) {
    auto* entry = dialog->findChild<QLineEdit*>("competitorUrl");
    ASSERT_NE(entry, nullptr);
    entry->setText(text);
    auto* start = dialog->findChild<QPushButton*>("startScrape");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->text(), "开始抓取");
    QTest::mouseClick(start, Qt::LeftButton);
    deliver();
}

// A refused address must leave the dialog open with the text as typed and start nothing. An
// accepted one is trimmed, closes the dialog and adds a running record at once, before the scraper
// has said anything.
TEST_F(ToolActions, CompetitorAddressesAreTestedBeforeAnyScrape) {
    const QString refusal = "请输入完整的小红书主页链接（含 /user/profile/ 和一串ID）";
    const struct {
        const char* what;
        QString typed;
        std::string started;  // empty: refused
    } cases[] = {
        {"short share link", "http://xhslink.com/a/Ab3dEf9", ""},
        {"other domain", "https://www.example.com/user/profile/5f1a2b3c0000000001006a7e", ""},
        {"no profile path", "https://www.xiaohongshu.com/explore/65f0c1a2000000001203b8e4", ""},
        {"blank", "   ", ""},
        {"valid, blanks around",
         "  https://www.xiaohongshu.com/user/profile/5f1a2b3c0000000001006a7e \n",
         "https://www.xiaohongshu.com/user/profile/5f1a2b3c0000000001006a7e"},
    };
    for (const auto& c : cases) {
        MainWindow& w = open_tools(&idle_worker());
        scrapes.clear();
        // A QPointer turns null when its dialog is deleted. That is how the rows tell a closed and
        // deleted dialog from one that is still waiting for input.
        QPointer<QDialog> dialog = open_monitor(w);
        ASSERT_FALSE(dialog.isNull()) << c.what;
        MessageBox::set_next_answer(MessageBox::Answer::ok);
        type_and_start(dialog, c.typed);
        const auto shown = MessageBox::take_shown();
        if (c.started.empty()) {
            ASSERT_EQ(shown.size(), 1u) << c.what;
            EXPECT_EQ(shown[0].kind, MessageBox::Kind::warning);
            EXPECT_EQ(shown[0].title, "提示");
            EXPECT_EQ(shown[0].text, refusal);
            ASSERT_FALSE(dialog.isNull()) << c.what;
            EXPECT_TRUE(dialog->isVisible()) << c.what;
            EXPECT_EQ(dialog->findChild<QLineEdit*>("competitorUrl")->text(), c.typed);
            EXPECT_TRUE(scrapes.empty()) << c.what;
            EXPECT_TRUE(w.task_records().empty()) << c.what;
            dialog->close();
        } else {
            EXPECT_TRUE(shown.empty()) << c.what;
            EXPECT_TRUE(dialog.isNull()) << c.what;
            ASSERT_EQ(scrapes.size(), 1u) << c.what;
            EXPECT_EQ(scrapes[0].url, c.started);
            // An address typed by hand carries the id 0.
            EXPECT_EQ(scrapes[0].competitor_id, 0);
            ASSERT_EQ(w.task_records().size(), 1u);
            EXPECT_EQ(w.task_records().front().title, "对手监控");
            EXPECT_EQ(w.task_records().front().status, texts::STATUS_RUNNING);
            EXPECT_EQ(w.task_records().front().msg, "抓取中...");
        }
        deliver();
    }
}

TEST_F(ToolActions, CompetitorDialogShowsItsTextsAndExample) {
    MainWindow& w = open_tools(&idle_worker());
    QDialog* dialog = open_monitor(w);
    ASSERT_NE(dialog, nullptr);
    QStringList labels;
    // findChildren returns the labels in the order they were added to the dialog, so the
    // comparison below also fixes their order.
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        labels << label->text();
    }
    EXPECT_EQ(labels, QStringList({"粘贴对手的小红书主页完整链接:",
                                   "👉 在手机小红书打开对手主页 → 右上角分享 → 复制链接\n"
                                   "从网页端「对标账号」添加的对手会由管家自动定时抓取"}));
    auto* entry = dialog->findChild<QLineEdit*>("competitorUrl");
    EXPECT_EQ(entry->text(), "");
    EXPECT_EQ(entry->placeholderText(),
              "示例: https://www.xiaohongshu.com/user/profile/5fxxxxxx...");
    // Placed by the size the empty dialog asked for (nothing), like the chooser.
    const QRect owner = w.root()->geometry();
    // With a size of zero there is nothing to subtract, so the dialog's top left corner lands on
    // the middle of the window: for an owner 800 wide, 400 to the right of its left edge.
    EXPECT_EQ(dialog->pos(), owner.topLeft() + QPoint(owner.width() / 2, owner.height() / 2));
}

// The two conditions fail differently. Without a token the operator gets a hint and no dialog;
// without a worker the dialog opens and takes the address, but no scrape and no record follow.
TEST_F(ToolActions, CompetitorScrapeNeedsAConnectionAndAWorker) {
    cfg->device_token.clear();
    MainWindow& offline = open_tools(&idle_worker());
    MessageBox::set_next_answer(MessageBox::Answer::ok);
    EXPECT_EQ(offline._on_monitor(), nullptr);
    const auto shown = MessageBox::take_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "提示");
    EXPECT_EQ(shown[0].text, texts::NOT_CONNECTED_HINT);
    EXPECT_TRUE(offline.root()->findChildren<QDialog*>().empty());

    // Both windows share cfg, so the token has to be back before the second one is opened, or it
    // would stop at the first condition again.
    cfg->device_token = "tok-123";
    MainWindow& alone = open_tools(nullptr);
    QPointer<QDialog> dialog = open_monitor(alone);
    ASSERT_FALSE(dialog.isNull());
    type_and_start(dialog, "https://www.xiaohongshu.com/user/profile/5f1a2b3c0000000001006a7e");
    EXPECT_TRUE(dialog.isNull());  // accepted and closed, but nothing to start it
    EXPECT_TRUE(scrapes.empty());
    EXPECT_TRUE(alone.task_records().empty());
}

// What the scraper and then the worker send for a scrape by hand, in order.
struct ScrapeRun {
    // Names the row in failure output; messages holds the (status, text) pairs handed to the
    // callback, first to last.
    const char* what;
    std::vector<std::pair<std::string, std::string>> messages;
    // Records, newest first, as (status, text); and the "完成" boxes in order.
    std::vector<std::pair<std::string, std::string>> records;
    std::vector<std::string> boxes;
};

// "done" becomes a success record and a box, "error" a failure record without a box, and other
// words nothing. With nothing found, the "done" for 0 notes therefore still shows a box, and the
// error after it only adds a record.
TEST_F(ToolActions, ScrapeMessagesBecomeRecordsAndBoxes) {
    const std::string found_12 =
        std::string(texts::SCRAPE_FOUND_BEFORE) + "12" + texts::SCRAPE_FOUND_AFTER;
    const std::string found_0 =
        std::string(texts::SCRAPE_FOUND_BEFORE) + "0" + texts::SCRAPE_FOUND_AFTER;
    const ScrapeRun runs[] = {
        {"twelve notes",
         {{"waiting", texts::SCRAPE_OPENING}, {"done", found_12}, {"done", "完成，共 12 篇"}},
         {{"成功", "完成，共 12 篇"}, {"成功", "抓取到 12 篇笔记"}},
         {"抓取到 12 篇笔记", "完成，共 12 篇"}},
        {"nothing found",
         {{"waiting", texts::SCRAPE_OPENING},
          {"done", found_0},
          {"error", texts::SCRAPE_NOTHING_FOUND}},
         {{"失败", "未抓取到笔记（页面结构可能已变化）"}, {"成功", "抓取到 0 篇笔记"}},
         {"抓取到 0 篇笔记"}},
        {"other words", {{"info", "x"}, {"success", "y"}, {"waiting", "z"}}, {}, {}},
    };
    for (const auto& run : runs) {
        MainWindow& w = open_tools(&idle_worker());
        // Starts the scrape directly, without the dialog. This adds the "抓取中..." record, which is
        // the single one present before any message is handled.
        w._start_scrape("https://www.xiaohongshu.com/user/profile/5f1a2b3c0000000001006a7e",
                        nullptr);
        ASSERT_EQ(scrapes.size(), 1u);
        // A copy, because clearing scrapes on the next line destroys the stored callback.
        const MessageFn on_message = scrapes[0].on_message;
        scrapes.clear();
        // Sends from another thread, as a worker would. The callback may only queue its message;
        // if it changed the records itself, the count right after the join would already be
        // higher.
        std::thread sender([&] {
            for (const auto& [status, text] : run.messages) {
                on_message(status, text);
            }
        });
        sender.join();
        EXPECT_EQ(w.task_records().size(), 1u) << run.what;  // nothing before the UI thread runs
        deliver();

        std::vector<std::pair<std::string, std::string>> records;
        for (const auto& record : w.task_records()) {
            // Leaves out the record made by the start itself, so the rows list only what the
            // messages produced.
            if (record.msg != "抓取中...") {
                EXPECT_EQ(record.title, "对手监控");
                records.emplace_back(record.status, record.msg);
            }
        }
        EXPECT_EQ(records, run.records) << run.what;
        std::vector<std::string> boxes;
        for (const auto& box : MessageBox::take_shown()) {
            EXPECT_EQ(box.kind, MessageBox::Kind::information);
            EXPECT_EQ(box.title, "完成");
            boxes.push_back(box.text.toStdString());
        }
        EXPECT_EQ(boxes, run.boxes) << run.what;
    }
}

// The window object exists here but was never presented. A message arriving that early is dropped,
// not kept for later: even after deliver() there is no record and no box.
TEST_F(ToolActions, ScrapeMessagesBeforeTheWindowExistsAreDropped) {
    window = std::make_unique<MainWindow>(*cfg, nullptr, nullptr);
    window->_on_scrape_message("done", "抓取到 3 篇笔记");
    deliver();
    EXPECT_TRUE(window->task_records().empty());
    EXPECT_TRUE(MessageBox::take_shown().empty());
}

// The same through a running worker: the window's own scrape start, the
// worker's job and its closing message, with the scraper replaced.
class ScrapeThroughTheWorker : public ToolActions {
  protected:
    // The worker is real here, so it gets the simulator's address and a token that the simulator
    // issued. The token is created after the reset, so it belongs to the state the worker will
    // meet.
    void SetUp() override {
        ToolActions::SetUp();
        test::SimFixture::instance().reset();
        cfg->server_url = test::SimFixture::instance().base_url();
        cfg->device_token = test::SimFixture::instance().create_token("运营小王");
    }

    // Hands the UI thread what the worker posted until `count` records are
    // there, or 30 seconds have passed.
    static bool wait_for_records(const MainWindow& w, std::size_t count) {
        // Sleeping alone would never add a record, because the worker's messages wait until
        // deliver() hands them to the window on this thread. The steady clock keeps the limit
        // independent of changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (w.task_records().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            deliver();
        }
        return true;
    }
};

// The scraper sends its two messages and returns an outcome; the closing message is the worker's.
// An empty error gives "完成，共 12 篇", while a filled one is passed on as the failure text.
TEST_F(ScrapeThroughTheWorker, RecordsAndBoxesFollowTheScrape) {
    const struct {
        std::size_t notes;
        std::string error;
        std::vector<std::pair<std::string, std::string>> records;  // newest first
        std::vector<std::string> boxes;
    } cases[] = {
        {12,
         "",
         {{"成功", "完成，共 12 篇"}, {"成功", "抓取到 12 篇笔记"}},
         {"抓取到 12 篇笔记", "完成，共 12 篇"}},
        {0,
         texts::SCRAPE_NOTHING_FOUND,
         {{"失败", "未抓取到笔记（页面结构可能已变化）"}, {"成功", "抓取到 0 篇笔记"}},
         {"抓取到 0 篇笔记"}},
    };
    const std::string url = "https://www.xiaohongshu.com/user/profile/5f1a2b3c0000000001006a7e";
    for (const auto& c : cases) {
        auto worker = std::make_unique<engine::Worker>(*cfg);
        const auto nothing = []() -> boost::asio::awaitable<void> { co_return; };
        // Replaces the steps of the worker's regular round with coroutines that finish at once, so
        // the scrape is the only job with anything to report.
        worker->set_round_steps_for_testing(nothing, nothing);
        std::mutex mutex;
        std::vector<std::pair<std::string, std::int64_t>> calls;
        // What the scraper itself says before its outcome goes to the worker.
        worker->set_scraper_for_testing(
            [&, notes = c.notes, error = c.error](
                std::string address, std::int64_t id,
                engine::MessageFn on_message) -> boost::asio::awaitable<engine::ScrapeOutcome> {
                {
                    // The scraper runs on the worker's thread, while calls belongs to the test,
                    // hence the lock. The lambda refers to both by reference, so the worker must
                    // be gone before the row ends.
                    std::lock_guard lock(mutex);
                    calls.emplace_back(address, id);
                }
                on_message("waiting", texts::SCRAPE_OPENING);
                on_message("done", std::string(texts::SCRAPE_FOUND_BEFORE) + std::to_string(notes) +
                                       texts::SCRAPE_FOUND_AFTER);
                co_return engine::ScrapeOutcome{notes, error};
            });
        // Started only after the steps and the scraper have been replaced, so the thread never
        // sees the real ones.
        worker->start_in_thread();

        window = std::make_unique<MainWindow>(*cfg, worker.get(), nullptr);
        window->_present();
        QDialog* dialog = window->_on_monitor();
        ASSERT_NE(dialog, nullptr);
        type_and_start(dialog, QString::fromStdString(url));
        // Three records are due in both rows: the running one from the start, the scraper's count
        // and the worker's closing message.
        ASSERT_TRUE(wait_for_records(*window, 3)) << c.notes;
        std::vector<std::pair<std::string, std::string>> records;
        for (const auto& record : window->task_records()) {
            EXPECT_EQ(record.title, "对手监控");
            records.emplace_back(record.status, record.msg);
        }
        // The window holds a pointer to the worker, so it goes first. The worker follows before
        // calls is read, since that read takes no lock.
        window.reset();
        worker.reset();

        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, url);
        EXPECT_EQ(calls[0].second, 0);
        ASSERT_EQ(records.size(), 3u);
        // Records are newest first, so the one from the start is at the back. It is checked there
        // and removed, which leaves the two that the table lists.
        EXPECT_EQ(records.back(), std::make_pair(std::string("发布中"), std::string("抓取中...")));
        records.pop_back();
        EXPECT_EQ(records, c.records) << c.notes;
        std::vector<std::string> boxes;
        for (const auto& box : MessageBox::take_shown()) {
            EXPECT_EQ(box.title, "完成");
            boxes.push_back(box.text.toStdString());
        }
        EXPECT_EQ(boxes, c.boxes) << c.notes;
    }
}

// --- closing ---

TEST_F(ToolActions, ClosingWhilePublishingAsksFirst) {
    const QString question =
        "⚠️ "
        "当前正在发布小红书笔记！\n\n此时关闭客户端可能导致发布中断或重复发布。\n\n"
        "是否仍要最小化到托盘？（发布不会中断，但请勿退出程序）";
    // A worker is passed because the question depends on one being there, not only on the
    // publishing flag.
    MainWindow& w = open_tools(&idle_worker());
    publishing = true;

    MessageBox::set_next_answer(MessageBox::Answer::no);
    // Closes the widget itself, so the test covers the way from the window's close event to the
    // question. A no must cancel that event and leave the window visible.
    w.root()->close();  // the window's own close button
    EXPECT_TRUE(w.root()->isVisible());
    auto shown = MessageBox::take_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, MessageBox::Kind::question);
    EXPECT_TRUE(shown[0].warning_icon);
    EXPECT_EQ(shown[0].title, "正在发布");
    EXPECT_EQ(shown[0].text, question);

    MessageBox::set_next_answer(MessageBox::Answer::yes);
    w.root()->close();
    // A yes hides the window and nothing more; the same window is presented again below.
    EXPECT_FALSE(w.root()->isVisible());
    EXPECT_EQ(MessageBox::take_shown().size(), 1u);

    // Brought back and closed with nothing under way: no question.
    w._present();
    publishing = false;
    w._on_close();
    EXPECT_FALSE(w.root()->isVisible());
    EXPECT_TRUE(MessageBox::take_shown().empty());
}

// The publishing flag alone is not enough: with no worker the window hides at once, without a
// question.
TEST_F(ToolActions, ClosingWithoutAWorkerNeverAsks) {
    MainWindow& w = open_tools(nullptr);
    publishing = true;
    w._on_close();
    EXPECT_FALSE(w.root()->isVisible());
    EXPECT_TRUE(MessageBox::take_shown().empty());
}

// Collects tray tips instead of showing them. The function it returns points back to this object,
// so the object must outlive the tray; the tests declare it first for that reason.
struct Balloons {
    std::vector<std::pair<QString, QString>> shown;
    TrayApp::Balloon fn() {
        return
            [this](const QString& title, const QString& text) { shown.emplace_back(title, text); };
    }
};

TEST_F(ToolActions, TheTrayTipComesOnlyAtTheFirstClose) {
    Balloons balloons;
    TrayApp tray(detached_spawn(), balloons.fn());
    tray.start();
    MainWindow& w = open_tools(nullptr, &tray);
    // Three rounds of showing and closing give one tip, so the window remembers that it has
    // already told the operator.
    for (int i = 0; i < 3; ++i) {
        w._present();
        w.root()->close();
        deliver();
        EXPECT_FALSE(w.root()->isVisible());
    }
    ASSERT_EQ(balloons.shown.size(), 1u);
    EXPECT_EQ(balloons.shown[0].first, "Pelivo");
    EXPECT_EQ(balloons.shown[0].second, "程序已最小化到托盘，右键图标可退出");
}

TEST_F(ToolActions, ATipDroppedBeforeTheTrayIconIsNotSentLater) {
    Balloons balloons;
    TrayApp tray(detached_spawn(), balloons.fn());
    MainWindow& w = open_tools(nullptr, &tray);
    // This close comes before the tray has started. The tip is lost but still counts as given, so
    // neither starting the tray nor the second close brings it back.
    w._on_close();
    deliver();
    tray.start();
    w._present();
    w._on_close();
    deliver();
    EXPECT_TRUE(balloons.shown.empty());
}

// --- update check and program folder ---

TEST_F(ToolActions, UpdateRunsTheTrayCheckInTheBackground) {
    TrayApp tray(detached_spawn(), [](const QString&, const QString&) {});
    std::atomic<bool> ran_elsewhere{false};
    const auto ui_thread = std::this_thread::get_id();
    // Stays false both when the check never runs and when it runs on the UI thread, so the one
    // flag catches either mistake.
    tray.on_check_update = [&] { ran_elsewhere = std::this_thread::get_id() != ui_thread; };
    MainWindow& w = open_tools(nullptr, &tray);
    w._on_update();
    EXPECT_EQ(w.status_text(), "正在检查更新…");
    EXPECT_EQ(threads.started(), 1u);
    // The check may still be running after _on_update() returns; joining makes sure the flag has
    // its final value before it is read.
    threads.join();
    EXPECT_TRUE(ran_elsewhere);
}

// A missing tray and a tray with no check installed are treated alike: the status line answers at
// once and no thread is started.
TEST_F(ToolActions, UpdateWithoutACheckSaysUpToDate) {
    TrayApp no_check(detached_spawn(), [](const QString&, const QString&) {});
    TrayApp* trays[] = {nullptr, &no_check};
    for (TrayApp* tray : trays) {
        MainWindow& w = open_tools(nullptr, tray);
        w._on_update();
        EXPECT_EQ(w.status_text(), "已是最新版本");
        EXPECT_EQ(threads.started(), 0u);
    }
}

TEST_F(ToolActions, OpenDirOpensTheApplicationDirectory) {
    MainWindow& w = open_tools();
    w._on_open_dir();
    ASSERT_EQ(opened.size(), 1u);
    // Compares the directories themselves rather than their spelling, so a symbolic link or a
    // different form of the path still matches.
    EXPECT_TRUE(fs::equivalent(opened[0], home.path()));
}

// Ties positions 3 to 7 of the quick cards to their actions, so reordering the cards breaks this
// test. The window has no tray, which is why the update card reports the latest version
// immediately.
TEST_F(ToolActions, TheToolCardsRunTheirActions) {
    MainWindow& w = open_tools(&idle_worker());
    const auto click = [&](int index) {
        QTest::mouseClick(w.widgets().quick[index], Qt::LeftButton);
        deliver();
    };
    click(3);
    EXPECT_EQ(w.status_text(), "已是最新版本");
    click(4);
    EXPECT_EQ(opened.size(), 1u);
    // Queued before the click, because the question is asked and answered while the click is being
    // handled.
    MessageBox::set_next_answer(MessageBox::Answer::no);
    click(5);
    EXPECT_EQ(MessageBox::take_shown().at(0).title, "发布模式");
    click(6);
    EXPECT_EQ(w.root()->findChildren<QDialog*>("competitor").size(), 1);
    click(7);
    EXPECT_EQ(w.root()->findChildren<QDialog*>("tutorial").size(), 1);
}

// --- tutorial ---

TEST(WheelSteps, WholeNotchesNegated) {
    // One notch is 120 units, and a turn towards the user is negative, so the sign is flipped to
    // make scrolling down positive. Parts of a notch are cut off towards zero: -250 gives 2 and
    // -119 gives 0.
    const struct {
        int delta, steps;
    } cases[] = {{120, -1}, {-120, 1}, {240, -2}, {-360, 3}, {60, 0}, {-119, 0}, {-250, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(wheel_steps(c.delta), c.steps) << c.delta;
    }
}

// The positions matter: the colour table in the test below refers to entries by index, for example
// 6 for the "✍️" heading and 16 for "💡". Inserting a line moves every index after it.
const QStringList TUTORIAL_TEXTS = {
    "🎯 录制是什么？",
    "录制 = 你手动操作一遍小红书/抖音/视频号的发布流程，系统记住每一步。之后发布任务时，"
    "系统自动重放这些步骤。",
    "📋 录制完整流程",
    "① 点「🎥 录制发布流程」→ 选平台 → 浏览器打开发布页",
    "② 手动操作：选发布图文 → 上传图片 → 填标题 → 填正文 → 点发布",
    "③ 回到助手，点「⏹️ 停止录制并保存」",
    "✍️ 关键：标题和正文怎么写？",
    "标题框输入：  TITLE_HERE",
    "正文框输入：  CONTENT_HERE",
    "（必须完全一致，包括下划线。回放时自动替换成草稿的真实标题和正文）",
    "话题随便写，如 #测试",
    "图片随便传一张占位（回放时换成草稿真实图片）",
    "❌ 录错了怎么办？",
    "方案1：重新录一遍（同平台后录的覆盖之前的，最后录的为准）",
    "方案2：停止录制 → 再点录制 → 从头操作",
    "各平台独立存储，互不影响",
    "💡 占位符说明（点击复制）",
    "TITLE_HERE  → 回放时替换成草稿标题",
    "CONTENT_HERE → 回放时替换成草稿正文",
    "IMAGES_HERE  → 回放时替换成草稿图片",
    "录制时输入其他内容，回放时保持原样（不会替换）",
    "⚠️ 录制时标题框和正文框必须填上面两个占位符（完全一致）",
    "⏱️ 有时间限制吗？",
    "没有。慢慢操作即可，系统只记录有效操作（点击/输入/上传）。",
};

// The colour a label's style sheet gives it.
QString colour_of(const QLabel* label) {
    // Takes what stands between the first "color: " and the next semicolon; the 7 is the length of
    // that search text. The sheet must contain both, as in "color: #6366f1;", which gives
    // "#6366f1".
    const QString sheet = label->styleSheet();
    const auto from = sheet.indexOf("color: ") + 7;
    return sheet.mid(from, sheet.indexOf(';', from) - from);
}

TEST_F(ToolActions, TheTutorialShowsItsSectionsInOrder) {
    MainWindow& w = open_tools();
    QDialog* dialog = w._on_tutorial();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "📖 录制教程");
    EXPECT_EQ(dialog->size(), QSize(560, 620));
    EXPECT_NE(dialog->minimumSize(), dialog->maximumSize());  // resizable
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(dialog->isModal());
    EXPECT_TRUE(dialog->isVisible());

    QStringList shown;
    QStringList colours;
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        shown << label->text();
        colours << colour_of(label);
    }
    // Joined into one string each, so a failure shows the differing lines of text rather than two
    // lists.
    EXPECT_EQ(shown.join("\n").toStdString(), TUTORIAL_TEXTS.join("\n").toStdString());
    const struct {
        int index;
        const char* colour;
    } headings[] = {{0, "#6366f1"},  {2, "#6366f1"},  {6, "#16a34a"},  {12, "#dc2626"},
                    {16, "#b45309"}, {21, "#dc2626"}, {22, "#6366f1"}, {1, "#1f2333"}};
    // Stops the test if a label is missing or extra, since the indexes in the table would then
    // point at the wrong label or past the end.
    ASSERT_EQ(colours.size(), TUTORIAL_TEXTS.size());
    for (const auto& h : headings) {
        EXPECT_EQ(colours[h.index], h.colour) << h.index;
    }

    QStringList buttons;
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        buttons << button->text();
    }
    EXPECT_EQ(buttons, QStringList({"📋 TITLE_HERE", "📋 CONTENT_HERE", "知道了"}));
    auto* understood = dialog->findChild<QPushButton*>("understood");
    EXPECT_EQ(understood->property("buttonStyle").toString(), "Primary");

    QPointer<QDialog> alive(dialog);
    QTest::mouseClick(understood, Qt::LeftButton);
    deliver();
    EXPECT_TRUE(alive.isNull());
}

TEST_F(ToolActions, TheTitleCopyButtonCopiesExactlyItsWordForAMoment) {
    MainWindow& w = open_tools();
    QDialog* dialog = w._on_tutorial();
    // Puts known other text on the clipboard first, so a button that copies nothing cannot pass
    // thanks to what was there before.
    QGuiApplication::clipboard()->setText("something else");
    QPushButton* title = dialog->findChildren<QPushButton*>("copyButton").at(0);
    QPushButton* content = dialog->findChildren<QPushButton*>("copyButton").at(1);

    QTest::mouseClick(title, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "TITLE_HERE");
    EXPECT_EQ(title->text(), "✅ 已复制 TITLE_HERE");
    EXPECT_EQ(content->text(), "📋 CONTENT_HERE");

    // The label comes back when its 1500 ms timer fires, not before.
    auto* relabel = title->findChild<QTimer*>("relabel");
    ASSERT_NE(relabel, nullptr);
    EXPECT_TRUE(relabel->isActive());
    EXPECT_TRUE(relabel->isSingleShot());
    EXPECT_EQ(relabel->interval(), 1500);
    // Runs what is pending without waiting out the timer, to show that the changed label does not
    // fall back early.
    deliver();
    EXPECT_EQ(title->text(), "✅ 已复制 TITLE_HERE");
    // Sends the timer its own timeout event instead of waiting 1.5 seconds. QTimer compares the
    // id, and being single-shot it stops itself before it signals, which is why it is inactive
    // afterwards.
    QTimerEvent fired(relabel->timerId());
    QCoreApplication::sendEvent(relabel, &fired);
    EXPECT_EQ(title->text(), "📋 TITLE_HERE");
    EXPECT_FALSE(relabel->isActive());

    QTest::mouseClick(content, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "CONTENT_HERE");
    EXPECT_EQ(content->text(), "✅ 已复制 CONTENT_HERE");
}

// What the window system received for each dialog, not a fresh rendering
// of its widgets: a dialog shown before its content was built may stay black.
TEST_F(ToolActions, BothDialogsArePainted) {
    MainWindow& w = open_tools(&idle_worker());
    QDialog* dialogs[] = {w._on_tutorial(), w._on_monitor()};
    for (QDialog* dialog : dialogs) {
        ASSERT_NE(dialog, nullptr);
        // The window system has to show the dialog before its pixels can be read; a grab taken
        // earlier could hold anything.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        deliver();
        const QImage shot = dialog->screen()->grabWindow(dialog->winId()).toImage();
        // The loops and the corner check count in pixels, so the shot must have the dialog's own
        // size, which holds at a scale factor of 1.
        ASSERT_EQ(shot.size(), dialog->size()) << dialog->objectName().toStdString();
        EXPECT_EQ(shot.pixelColor(3, 3), QColor("#ffffff")) << dialog->objectName().toStdString();
        std::set<QRgb> colours;
        // Looking at every second pixel in both directions is enough here: a dialog left blank has
        // a single colour, while drawn text and buttons bring well over ten.
        for (int y = 0; y < shot.height(); y += 2) {
            for (int x = 0; x < shot.width(); x += 2) {
                colours.insert(shot.pixel(x, y));
            }
        }
        EXPECT_GT(colours.size(), 10u) << dialog->objectName().toStdString();
    }
}

// A wheel turn as the window system delivers it: to the window, then on to
// the widget under the pointer.
void turn_wheel(QWidget* over, int delta) {
    // The event goes to the native window, not to the widget, so it takes Qt's usual route to the
    // widget under the pointer. The widget's window must therefore have been shown, or there is no
    // handle.
    QWindow* window = over->window()->windowHandle();
    ASSERT_NE(window, nullptr);
    const QPointF at = over->mapTo(over->window(), QPoint(over->width() / 2, over->height() / 2));
    // Only the angle delta is set, in the units of wheel_steps. Both positions are the middle of
    // the widget, once within its window and once on the screen.
    QWheelEvent turn(at, over->mapToGlobal(QPointF(over->width() / 2.0, over->height() / 2.0)),
                     QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                     false);
    QCoreApplication::sendEvent(window, &turn);
}

TEST_F(ToolActions, TheWheelOverTheMainWindowScrollsTheTutorial) {
    MainWindow& w = open_tools();
    for (int i = 0; i < 60; ++i) {
        // More lines than the task area can show, so its own scrolling can be observed as well.
        w.add_task_record("任务发布", "成功");  // something for the task area to scroll
    }
    QPointer<QDialog> dialog = w._on_tutorial();
    dialog->resize(560, 320);  // well short of its content
    deliver();
    auto* area = dialog->findChild<QScrollArea*>("tutorialArea");
    QScrollBar* bar = area->verticalScrollBar();
    // The test scrolls down as far as three steps. With less room the bar would stop at its
    // maximum and the exact values below would no longer hold.
    ASSERT_GT(bar->maximum(), 3 * area->viewport()->height() / 10)
        << "content fits: nothing to scroll";
    // One notch moves a tenth of the visible height, rounded down: a viewport 300 high gives steps
    // of 30.
    const int step = area->viewport()->height() / 10;
    ASSERT_GT(step, 0);
    EXPECT_EQ(bar->value(), 0);

    QScrollBar* tasks = w.widgets().task_text->verticalScrollBar();
    const int tasks_before = tasks->value();
    turn_wheel(w.widgets().task_text->viewport(), -120);  // towards the user: down
    // From here the position is counted in steps: -120 leads to 1, -240 to 3, half a notch changes
    // nothing, +120 goes back to 2, and the last turn over the tutorial itself ends at 3.
    EXPECT_EQ(bar->value(), step);
    EXPECT_NE(tasks->value(), tasks_before);  // the area under the pointer scrolls too
    turn_wheel(w.widgets().quick[0], -240);
    EXPECT_EQ(bar->value(), 3 * step);
    turn_wheel(w.widgets().quick[0], 60);  // less than a notch
    EXPECT_EQ(bar->value(), 3 * step);
    turn_wheel(w.widgets().quick[0], 120);
    EXPECT_EQ(bar->value(), 2 * step);
    // Over the tutorial itself it scrolls once, not twice.
    turn_wheel(area->viewport(), -120);
    EXPECT_EQ(bar->value(), 3 * step);

    // Gone with the dialog.
    QPointer<QObject> relay = dialog->findChild<QObject*>("wheelRelay");
    // The relay is a child of the dialog and has to be deleted with it. The turn sent at the end
    // would otherwise reach a relay whose scroll area no longer exists.
    ASSERT_FALSE(relay.isNull());
    dialog->close();
    deliver();
    EXPECT_TRUE(dialog.isNull());
    EXPECT_TRUE(relay.isNull());
    turn_wheel(w.widgets().quick[0], -120);
}

// A failed publish whose page was kept offers "查看现场", which opens its
// folder; records without evidence offer nothing.
TEST_F(ToolActions, AFailedRecordWithEvidenceOpensItsFolder) {
    MainWindow& w = open_tools();
    QPushButton* view = w.widgets().evidence_button;
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->text(), "查看现场");
    // Asks whether the button would be visible within the window, so the answer does not depend on
    // the window itself being on the screen.
    EXPECT_FALSE(view->isVisibleTo(w.root()));

    const fs::path older = home / "failures" / "11_20240506-091000";
    const fs::path newer = home / "failures" / "12_20240506-091500";
    w.add_task_record("任务发布", "失败", "发布按钮不可点击");  // no evidence
    EXPECT_FALSE(view->isVisibleTo(w.root()));
    w.add_task_record("任务发布", "失败", "发布按钮不可点击", older);
    // Posted records are queued for the UI thread. Without the deliver() that follows, the success
    // added next would enter the list first and the order of the lines would change.
    w.post_task_record("任务发布", "失败", "页面变了", newer);  // from the worker's thread
    deliver();
    w.add_task_record("任务发布", "成功", "https://note");
    // The newest record is a success without evidence, yet the button stays. It belongs to the
    // newest record that has a folder, so the click below opens newer and not older.
    ASSERT_TRUE(view->isVisibleTo(w.root()));
    // The record line reads as it always did.
    EXPECT_TRUE(
        task_text().startsWith("[09:15:02] ✅ 任务发布 - 成功 (https://note)\n"
                               "[09:15:02] ❌ 任务发布 - 失败 (页面变了)\n"));

    QTest::mouseClick(view, Qt::LeftButton);
    EXPECT_EQ(opened, (std::vector<fs::path>{newer}));

    // Each line's menu offers it for its own record: line by line, top first.
    const std::vector<fs::path> by_line = {{}, newer, older, {}, {}};
    for (int line = 0; line < static_cast<int>(by_line.size()); ++line) {
        EXPECT_EQ(w._evidence_on_line(line), by_line[line]) << line;
    }
}

}  // namespace
}  // namespace pelivo::desktop
