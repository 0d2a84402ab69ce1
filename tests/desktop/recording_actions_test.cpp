// The main window's recording actions: the chooser in "record" mode, the
// check for a bound account, starting and stopping, and the window kept in
// front of the recording browser from start to stop.
#include <string>
#include <thread>
#include <vector>

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include "desktop/cards.h"
#include "desktop/window_fixture.h"

namespace pelivo::desktop {
namespace {

using test::deliver;
using test::WindowTest;

const QString PLEASE_LOG_IN_TITLE = "请先登录";
// The box's text for a platform named `name`, as the operator reads it.
QString please_log_in(const QString& name) {
    // The platform's name goes in twice. For a platform without a display name it is the raw key.
    return "录制前请先登录" + name + "账号。\n\n步骤：点「🔐 登录账号」→ 选" + name +
           " → 扫码/手机号登录。\n登录后 cookie 会保存，之后录制/发布不会再要求登录。";
}

// Gives the window record and stop functions that merely note the call and keep the message
// function. No browser starts; a test plays the worker by calling the kept function later, from a
// thread of its own.
class RecordingActions : public WindowTest {
  protected:
    MainWindow& open_with_recording() {
        MainWindow& w = open();
        w.record = [this](std::string platform, MessageFn on_message) {
            recorded.push_back(platform);
            record_messages = std::move(on_message);
        };
        w.stop_record = [this](MessageFn on_message) {
            ++stops;
            stop_messages = std::move(on_message);
        };
        return w;
    }
    void click_quick(MainWindow& w, int index) {
        QuickActionCard* card = w.widgets().quick[index];
        // The click goes through the window's handle, so Qt picks the widget under the card's
        // centre as it would for a pointer.
        QTest::mouseClick(w.root()->windowHandle(), Qt::LeftButton, {},
                          card->mapTo(w.root(), card->rect().center()));
    }
    // Reads the window flag, since the real stacking order is up to the window system.
    static bool above(MainWindow& w) {
        return w.root()->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    }
    std::vector<std::string> recorded;
    // Set only once the window has called `record`, so a test must start a recording before using
    // it; the same holds for stop_messages and a stop.
    MessageFn record_messages;
    int stops = 0;
    MessageFn stop_messages;
};

TEST_F(RecordingActions, TheRecordCardOpensTheChooserInRecordMode) {
    MainWindow& w = open_with_recording();
    click_quick(w, 1);  // 录制发布流程
    QDialog* dialog = nullptr;
    // The click returns no dialog, so it is looked up among the top-level widgets. The visibility
    // check skips dialogs that are closed but not yet deleted.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<QDialog*>(top); d && d->isVisible()) {
            dialog = d;
        }
    }
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "选择平台");
    QStringList texts;
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        texts << label->text();
    }
    // Joining the labels checks wording, order and number in one comparison, and std::string lets
    // GoogleTest print a mismatch readably.
    EXPECT_EQ(texts.join(" | ").toStdString(),
              QStringList({"选择要录制的平台", "选择平台后自动打开发布页，手动操作一遍即可",
                           "📕 小红书", "扫码登录，自动发布", "🎵 抖音", "扫码登录，自动发布",
                           "📺 视频号", "扫码登录，自动发布"})
                  .join(" | ")
                  .toStdString());
    dialog->close();
}

TEST_F(RecordingActions, RecordingNeedsAnAccountOfThePlatform) {
    // Neither account belongs to a platform asked for below; the first has no platform key at all.
    write_accounts(R"([{"platform_account_id": 1, "name": "甲", "cookie": "xhs_1.json"},
                       {"platform_account_id": 2, "name": "乙", "platform": "xhs"}])");
    MainWindow& w = open_with_recording();
    const struct {
        // kuaishou has no display name, so the box must show the key itself.
        std::string key;
        QString name;
    } cases[] = {{"douyin", "抖音"}, {"wechat", "视频号"}, {"kuaishou", "kuaishou"}};
    for (const auto& c : cases) {
        MessageBox::set_next_answer(MessageBox::Answer::ok);
        // QPointer turns null when the dialog is destroyed. After deliver() has run the deferred
        // deletions, isNull() therefore proves that it was deleted and not just hidden.
        QPointer<QDialog> dialog(w._show_platform_dialog(ChooserMode::record));
        w._start_record(c.key, dialog);
        deliver();
        EXPECT_TRUE(dialog.isNull()) << c.key;
        const auto shown = MessageBox::take_shown();
        ASSERT_EQ(shown.size(), 1u) << c.key;
        EXPECT_EQ(shown[0].kind, MessageBox::Kind::information);
        EXPECT_EQ(shown[0].title, PLEASE_LOG_IN_TITLE);
        EXPECT_EQ(shown[0].text.toStdString(), please_log_in(c.name).toStdString());
    }
    // The account check comes before everything else: no call to `record`, no window in front, no
    // task record.
    EXPECT_TRUE(recorded.empty());
    EXPECT_FALSE(above(w));
    EXPECT_TRUE(w.task_records().empty());
}

TEST_F(RecordingActions, TheWindowStaysInFrontFromStartUntilStop) {
    write_accounts(R"([{"platform_account_id": 7, "name": "抖音号", "platform": "douyin"}])");
    MainWindow& w = open_with_recording();
    QDialog* dialog = w._show_platform_dialog(ChooserMode::record);
    const auto cards = dialog->findChildren<ClickableCard*>("choice");
    // Guards the index below; the second card is 抖音.
    ASSERT_EQ(cards.size(), 3);
    QTest::mouseClick(cards[1], Qt::LeftButton);  // 抖音
    deliver();

    EXPECT_TRUE(MessageBox::take_shown().empty());
    ASSERT_EQ(recorded, std::vector<std::string>{"douyin"});
    EXPECT_EQ(w.status_text(), "正在打开录制浏览器…");
    ASSERT_FALSE(w.task_records().empty());
    EXPECT_EQ(w.task_records().front().title, "录制流程");
    EXPECT_EQ(w.task_records().front().status, "发布中");
    // The record's text carries the key "douyin", not the display name.
    EXPECT_EQ(w.task_records().front().msg, "请手动完成一次douyin发布操作…");
    EXPECT_TRUE(above(w));
    // In Qt, changing a widget's window flags hides it until it is shown again, so being visible
    // has to be checked along with the flag.
    EXPECT_TRUE(w.root()->isVisible());

    // The recording's lines come from its own thread and show as "info".
    std::thread([this] {
        // The thread is joined before deliver(), so the line is sure to be in the UI thread's
        // queue by then.
        record_messages("info", "🔴 录制中（抖音）：请手动完成一次发布操作");
    }).join();
    deliver();
    EXPECT_EQ(w.task_records().front().title, "助手");
    EXPECT_TRUE(above(w)) << "only the stop lets the window go";

    click_quick(w, 2);  // 停止录制并保存
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(w.status_text(), "正在保存录制流程…");
    // The window gives up its place in front at the press itself, before the worker has answered.
    EXPECT_FALSE(above(w));
    EXPECT_TRUE(w.root()->isVisible());
    std::thread([this] { stop_messages("info", "当前没有进行中的录制"); }).join();
    deliver();
    EXPECT_EQ(w.task_records().front().msg, "当前没有进行中的录制");
    // The worker's answer replaces the saving text on the status line as well as entering the
    // records.
    EXPECT_EQ(w.status_text(), "当前没有进行中的录制");
}

TEST_F(RecordingActions, WithoutAWorkerOnlyTheStatusLineChanges) {
    write_accounts(R"([{"platform_account_id": 7, "name": "号", "platform": "wechat"}])");
    MainWindow& w = open();  // no recording functions
    // The account check passes here, and a null dialog is accepted. Without a `record` function
    // the status text changes, but no task record is made.
    w._start_record("wechat", nullptr);
    EXPECT_EQ(w.status_text(), "正在打开录制浏览器…");
    EXPECT_TRUE(w.task_records().empty());
    w._on_stop_record();
    EXPECT_EQ(w.status_text(), "正在打开录制浏览器…") << "stopping does nothing";
}

TEST_F(RecordingActions, RecordCardWarnsWhenNotConnected) {
    cfg->device_token.clear();
    MainWindow& w = open_with_recording();
    MessageBox::set_next_answer(MessageBox::Answer::ok);
    click_quick(w, 1);
    const auto shown = MessageBox::take_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "提示");
    EXPECT_EQ(shown[0].text, "请先连接服务器");
    // Stopping asks no connection: the engine answers when nothing records.
    click_quick(w, 2);
    // The second click reaches the stop function although the token is empty, unlike the record
    // card, which warned.
    EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace pelivo::desktop
