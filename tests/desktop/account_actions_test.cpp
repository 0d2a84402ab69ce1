/*
 * Drives the main window's account actions and checks both what the user sees and what is left on
 * disk after choosing a platform, logging in, re-authorising or deleting. The window's login hook
 * is replaced by a recorder, so no real login runs, and answers to message boxes are queued before
 * the action that asks for them. Where a step depends on queued events, deliver() stands between
 * it and its checks. The last fixture adds a simulated back-end to see what a deletion reports to
 * it.
 */
#include <filesystem>
#include <set>
#include <thread>

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include "common/atomic_file.h"
#include "desktop/cards.h"
#include "desktop/platform_chooser.h"
#include "desktop/window_fixture.h"
#include "engine/worker.h"
#include "state/accounts.h"
#include "support/sim_fixture.h"

namespace pelivo::desktop {
namespace {

using test::deliver;
using test::WindowTest;

// One captured call of the login hook. The callback is kept but not invoked here; tests feed
// messages to the window directly.
struct LoginCall {
    std::string platform;
    MessageFn on_message;
};

class AccountActions : public WindowTest {
  protected:
    MainWindow& open_with_login(engine::Worker* worker = nullptr) {
        MainWindow& w = open(worker);
        // Stores the request instead of opening a login, so a test can check that one was asked
        // for, how often and for which platform.
        w.login = [this](std::string platform, MessageFn on_message) {
            logins.push_back({std::move(platform), std::move(on_message)});
        };
        return w;
    }
    std::vector<LoginCall> logins;
};

// The expected corner is the owner's corner plus half the difference in size, with each axis
// clamped at zero. In the first case x is 100 + (680 - 340) / 2 = 270 and y is 50 + (780 - 360) /
// 2 = 260. In the last, x comes to -300 + 25 = -275 and becomes 0, while y stays 10 + 25 = 35.
TEST(ChooserPlacement, CentredOverTheOwnerNeverNegative) {
    const struct {
        QRect owner;
        QSize dialog;
        QPoint at;
    } cases[] = {
        {{100, 50, 680, 780}, {340, 360}, {270, 260}},
        {{0, 0, 680, 780}, {341, 361}, {169, 209}},  // halves rounded down
        {{0, 0, 200, 100}, {340, 360}, {0, 0}},      // would be negative
        {{-300, 10, 100, 100}, {50, 50}, {0, 35}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(centered_position(c.owner, c.dialog), c.at);
    }
}

TEST_F(AccountActions, ChoosingAPlatformStartsItsLogin) {
    MainWindow& w = open_with_login();
    QDialog* dialog = w._show_platform_dialog();
    EXPECT_EQ(dialog->windowTitle(), "选择平台");
    EXPECT_EQ(dialog->size(), QSize(340, 360));
    // Placed by the size the dialog asked for while it was empty (nothing),
    // not by the size set on it: its corner sits at the window's centre.
    const QRect owner = w.root()->geometry();
    EXPECT_EQ(dialog->pos(), owner.topLeft() + QPoint(owner.width() / 2, owner.height() / 2));
    // A QPointer turns null when its object is destroyed, so the check after the click shows that
    // the dialog was deleted and not merely hidden.
    QPointer<QDialog> alive(dialog);

    const auto cards = dialog->findChildren<ClickableCard*>("choice");
    // Fatal on a mismatch, since cards[1] below would read past the end of a shorter list.
    ASSERT_EQ(cards.size(), 3);
    QTest::mouseClick(cards[1], Qt::LeftButton);  // 抖音
    deliver();
    EXPECT_TRUE(alive.isNull());
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].platform, "douyin");
    EXPECT_EQ(w.status_text(), "正在打开登录窗口…");
    ASSERT_FALSE(w.task_records().empty());
    EXPECT_EQ(w.task_records().front().title, "扫码登录");
    EXPECT_EQ(w.task_records().front().status, "发布中");
    EXPECT_EQ(w.task_records().front().msg, "等待抖音扫码...");
}

// What a dialog looks like at the moment it is first shown.
class FirstShow : public QObject {
  public:
    // Filtering on the application needs no pointer to the dialog, which does not exist yet when
    // the filter is installed.
    FirstShow() { qApp->installEventFilter(this); }
    ~FirstShow() override { qApp->removeEventFilter(this); }

    bool seen = false;
    int cards = 0;
    QStringList texts;
    QPoint at;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<QDialog*>(watched);
        // Only the first Show of a dialog is recorded. Without the flag a second one would append
        // the label texts again and overwrite the position.
        if (!seen && dialog && event->type() == QEvent::Show) {
            seen = true;
            cards = static_cast<int>(dialog->findChildren<ClickableCard*>("choice").size());
            for (QLabel* label : dialog->findChildren<QLabel*>()) {
                texts << label->text();
            }
            at = dialog->pos();
        }
        // False passes the event on, so watching does not change how the dialog is shown.
        return false;
    }
};

// Label texts in the order findChildren() is expected to return them: two heading lines, then a
// name and a hint for each of the three platforms.
const QStringList CHOOSER_TEXTS = {
    "选择要登录的平台", "三平台均支持扫码登录", "📕 小红书", "扫码登录，自动发布",
    "🎵 抖音",           "扫码登录，自动发布",   "📺 视频号", "扫码登录，自动发布",
};

TEST_F(AccountActions, TheChooserIsShownWholeAndInItsPlace) {
    MainWindow& w = open_with_login();
    // Must exist before the dialog is opened, because the Show event arrives inside the next call.
    // Cards or labels added only after show() would be absent from what it recorded.
    FirstShow first;
    QDialog* dialog = w._show_platform_dialog();
    ASSERT_TRUE(first.seen);
    EXPECT_EQ(first.cards, 3);
    EXPECT_EQ(first.texts.join(" | ").toStdString(), CHOOSER_TEXTS.join(" | ").toStdString());
    EXPECT_EQ(first.at, dialog->pos());  // not moved once shown
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(AccountActions, TheChooserIsPaintedWithItsTexts) {
    MainWindow& w = open_with_login();
    QDialog* dialog = w._show_platform_dialog();
    // Before the window is exposed there may be nothing of it on the screen to grab.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    deliver();
    // What the window system received, not a fresh rendering of the widgets.
    const QImage shot = dialog->screen()->grabWindow(dialog->winId()).toImage();
    // A failed grab gives a null image of size 0 x 0 and ends the test here. The pixel reads below
    // also need one image pixel for each dialog coordinate.
    ASSERT_EQ(shot.size(), QSize(340, 360));
    // Gathers the distinct pixel values of an area. QRect's bottom() and right() are the last row
    // and column inside it, hence <= in both loops.
    const auto colours_in = [&shot](const QRect& area) {
        std::set<QRgb> colours;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                colours.insert(shot.pixel(x, y));
            }
        }
        return colours;
    };
    // A window that was shown but left unpainted would be flat, with hardly more than one colour.
    EXPECT_GT(colours_in(shot.rect()).size(), 10u);
    EXPECT_EQ(shot.pixelColor(3, 3), QColor("#ffffff"));  // the dialog's background

    QStringList texts;
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        texts << label->text();
        EXPECT_TRUE(label->isVisible()) << label->text().toStdString();
        // A label's own position is relative to its parent widget, so its corner is mapped into
        // dialog coordinates, which are also those of the screenshot.
        const QRect where(label->mapTo(dialog, QPoint(0, 0)), label->size());
        // Guards the pixel reads that follow, which are valid only inside the image.
        ASSERT_TRUE(shot.rect().contains(where)) << label->text().toStdString();
        // Ink on the label's background: its text was drawn.
        EXPECT_GT(colours_in(where).size(), 1u) << label->text().toStdString();
    }
    EXPECT_EQ(texts.join(" | ").toStdString(), CHOOSER_TEXTS.join(" | ").toStdString());
}

// Info, error and success each add a record and replace the status line; the other words leave
// both alone. The 60-character text shows the cuts: the status line keeps 50 characters for info
// and 40 after the prefix for error, while the record holds all 60.
TEST_F(AccountActions, MessagesFromAnyThreadShowByStatusWord) {
    const std::string long_text(60, 'x');
    const struct {
        std::string status, text;
        bool record;
        std::string title, record_status;
        QString status_line;
    } cases[] = {
        {"info", long_text, true, "助手", "发布中", QString(50, 'x')},
        {"error", long_text, true, "扫码登录", "失败", "登录失败：" + QString(40, 'x')},
        {"error", "二维码已过期", true, "扫码登录", "失败", "登录失败：二维码已过期"},
        {"success", "已绑定「甜品店」", true, "扫码登录", "成功", "登录成功"},
        {"waiting", "请扫码", false, "", "", "进行中"},
        {"done", "", false, "", "", "进行中"},
        {"whatever", "?", false, "", "", "进行中"},
    };
    for (const auto& c : cases) {
        MainWindow& w = open_with_login();
        w._login_message_ui("info", "进行中");  // a status line to keep or replace
        // Counted after the info message above, because that one adds a record of its own.
        const std::size_t before = w.task_records().size();
        // The message is sent from a thread other than the window's. Joining it first ensures that
        // the message is out before deliver() runs, and keeps the captured references valid for as
        // long as the thread uses them.
        std::thread sender([&] { w._on_login_message(c.status, c.text); });
        sender.join();
        deliver();
        EXPECT_EQ(w.status_text(), c.status_line) << c.status;
        if (c.record) {
            ASSERT_EQ(w.task_records().size(), before + 1) << c.status;
            // New records go to the front of the list, so front() is the one this message added.
            EXPECT_EQ(w.task_records().front().title, c.title);
            EXPECT_EQ(w.task_records().front().status, c.record_status);
            EXPECT_EQ(w.task_records().front().msg, c.text);  // whole, uncut
        } else {
            EXPECT_EQ(w.task_records().size(), before) << c.status;
        }
    }
}

TEST_F(AccountActions, LoginSuccessRefreshesTheAccounts) {
    MainWindow& w = open_with_login();
    // Written after the window has opened, so the count can become 1 only if the success message
    // makes the window read the accounts again.
    write_accounts(R"([{"platform_account_id": 9, "name": "新号", "platform": "xhs"}])");
    w._login_message_ui("success", "已绑定");
    EXPECT_EQ(w.widgets().accounts_count->text(), "1");
    EXPECT_EQ(w.status_text(), "登录成功");
}

TEST_F(AccountActions, ReauthorisingAsksFirstThenLogsInXhs) {
    write_accounts(R"([{"platform_account_id": 1, "name": "甜品店", "platform": "xhs"}])");
    MainWindow& w = open_with_login();
    const Json account = state::load_accounts()[0];

    // The answer is queued before the call because the question is asked and answered inside it.
    MessageBox::set_next_answer(MessageBox::Answer::no);
    w._reauthorize_account(account);
    EXPECT_TRUE(logins.empty());

    MessageBox::set_next_answer(MessageBox::Answer::yes);
    w._reauthorize_account(account);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].platform, "xhs");
    EXPECT_EQ(w.task_records().front().msg, "正在重新授权「甜品店」...");
    // Returns the declined question at index 0 and the accepted one at index 1, and empties the
    // list: the warning further down is again at index 0.
    const auto shown = MessageBox::take_shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].title, "重新授权");
    EXPECT_EQ(shown[1].text, "将重新扫码登录账号「甜品店」，覆盖原授权。\n\n确定继续吗？");

    cfg->device_token.clear();  // not connected: a warning, no question
    MessageBox::set_next_answer(MessageBox::Answer::ok);
    w._reauthorize_account(account);
    // Still the one login from the accepted question.
    EXPECT_EQ(logins.size(), 1u);
    EXPECT_EQ(MessageBox::take_shown().at(0).text, "请先连接服务器");
}

// Records are matched by id alone. Of the ids 7, 8 and 7 only 8 remains, although the second 7
// belongs to another platform, and the session file of account 8 stays.
TEST_F(AccountActions, DeletingRemovesRecordsOfThatIdAndTheSessionFile) {
    write_accounts(R"([
      {"platform_account_id": 7, "name": "甜品店", "platform": "xhs", "cookie": "xhs_7.json"},
      {"platform_account_id": 8, "name": "别的号", "platform": "xhs", "cookie": "xhs_8.json"},
      {"platform_account_id": 7, "name": "同号", "platform": "douyin", "cookie": "douyin_7.json"}
    ])");
    common::write_file_atomic(home / "cookies" / "xhs_7.json", "{}");
    common::write_file_atomic(home / "cookies" / "xhs_8.json", "{}");
    MainWindow& w = open_with_login();
    ASSERT_EQ(rows().size(), 3u);

    // Answers are used in the order the boxes appear: yes for the question, ok for the closing
    // notice.
    MessageBox::set_next_answer(MessageBox::Answer::yes);
    MessageBox::set_next_answer(MessageBox::Answer::ok);
    w._delete_account(state::load_accounts()[0]);
    deliver();

    const Json left = state::load_accounts();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["name"], "别的号");
    EXPECT_FALSE(std::filesystem::exists(home / "cookies" / "xhs_7.json"));
    EXPECT_TRUE(std::filesystem::exists(home / "cookies" / "xhs_8.json"));
    EXPECT_EQ(rows().size(), 1u);
    const auto shown = MessageBox::take_shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, "确定删除账号「甜品店」？\n将同时删除本地登录凭证。");
    EXPECT_EQ(shown[1].kind, MessageBox::Kind::information);
    EXPECT_EQ(shown[1].title, "完成");
    EXPECT_EQ(shown[1].text, "账号「甜品店」已删除");
}

// An account can be deleted without a session file, a name or an id; a missing name is replaced by
// a general wording in both boxes. In the third case the record without an id goes and the one
// with id 5 stays, so a missing id does not match an existing one.
TEST_F(AccountActions, DeletingCasesThatMustNotGoWrong) {
    const struct {
        const char* what;
        std::string accounts;
        std::string question_name;  // the name in the question and the answer
        std::size_t left;
    } cases[] = {
        {"session file missing",
         R"([{"platform_account_id": 3, "name": "甲", "platform": "xhs", "cookie": "xhs_3.json"}])",
         "甲", 0},
        {"no name",
         R"([{"platform_account_id": 4, "platform": "douyin", "cookie": "douyin_4.json"}])",
         "该账号", 0},
        {"no id, no cookie", R"([{"name": "乙"}, {"platform_account_id": 5, "name": "丙"}])", "乙",
         1},
        {"cookie naming a path",
         R"([{"platform_account_id": 6, "name": "丁", "cookie": "../config.json"}])", "丁", 0},
    };
    for (const auto& c : cases) {
        write_accounts(c.accounts);
        // Seen from the cookies directory, "../config.json" names exactly this file. It is created
        // for every case and must survive, so a cookie entry cannot make a deletion reach outside
        // that directory.
        common::write_file_atomic(home / "config.json", "{}");
        MainWindow& w = open_with_login();
        MessageBox::set_next_answer(MessageBox::Answer::yes);
        MessageBox::set_next_answer(MessageBox::Answer::ok);
        w._delete_account(state::load_accounts()[0]);
        EXPECT_EQ(state::load_accounts().size(), c.left) << c.what;
        EXPECT_TRUE(std::filesystem::exists(home / "config.json")) << c.what;
        // Taking the boxes also clears them, which keeps the count of two valid for each round of
        // the loop.
        const auto shown = MessageBox::take_shown();
        ASSERT_EQ(shown.size(), 2u) << c.what;
        EXPECT_EQ(shown[0].text, QString::fromStdString("确定删除账号「" + c.question_name +
                                                        "」？\n将同时删除本地登录凭证。"));
        EXPECT_EQ(shown[1].title, "完成") << c.what;
        EXPECT_EQ(shown[1].text, QString::fromStdString("账号「" + c.question_name + "」已删除"));
    }
}

TEST_F(AccountActions, DeletingFromADamagedFileWritesNothing) {
    // The closing bracket of the list is missing, so the file cannot be parsed.
    const std::string damaged =
        R"([{"platform_account_id": 7, "name": "甜品店", "cookie": "xhs_7.json"})";
    // Spelled out separately because the account cannot be loaded from the damaged file.
    const Json account =
        Json::parse(R"({"platform_account_id": 7, "name": "甜品店", "cookie": "xhs_7.json"})");
    write_accounts(damaged);
    common::write_file_atomic(home / "cookies" / "xhs_7.json", "{}");
    MainWindow& w = open_with_login();

    MessageBox::set_next_answer(MessageBox::Answer::yes);
    MessageBox::set_next_answer(MessageBox::Answer::ok);
    w._delete_account(account);

    // The text is compared byte for byte. With the session file also still there, the failure must
    // come before either file is touched; removing the session first would leave an account
    // without its login.
    EXPECT_EQ(common::read_file(home / "accounts.json"), damaged);
    EXPECT_TRUE(std::filesystem::exists(home / "cookies" / "xhs_7.json"));
    const auto shown = MessageBox::take_shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].kind, MessageBox::Kind::critical);
    EXPECT_EQ(shown[1].title, "错误");
    EXPECT_TRUE(shown[1].text.startsWith("删除失败：")) << shown[1].text.toStdString();
}

TEST_F(AccountActions, DeclinedDeletionChangesNothing) {
    const std::string accounts = R"([{"platform_account_id": 7, "name": "甜品店"}])";
    write_accounts(accounts);
    MainWindow& w = open_with_login();
    MessageBox::set_next_answer(MessageBox::Answer::no);
    w._delete_account(state::load_accounts()[0]);
    EXPECT_EQ(common::read_file(home / "accounts.json"), accounts);
    // Declining ends the action with the question alone and no closing notice, so one queued
    // answer is enough.
    EXPECT_EQ(MessageBox::take_shown().size(), 1u);
}

// The same window fixture, with its configuration pointed at the simulated back-end and a device
// token created there.
class AccountDeletionWithBackEnd : public AccountActions {
  protected:
    void SetUp() override {
        // The base set-up runs first so that it cannot overwrite the two settings made below.
        AccountActions::SetUp();
        test::SimFixture::instance().reset();
        cfg->server_url = test::SimFixture::instance().base_url();
        cfg->device_token = test::SimFixture::instance().create_token("运营小王");
    }
};

TEST_F(AccountDeletionWithBackEnd, TellsTheBackEndInTheBackground) {
    write_accounts(
        R"([{"platform_account_id": "42", "name": "甲"}, {"platform_account_id": 0, "name": "乙"}])");
    engine::Worker worker(*cfg);  // never started: only its API client is used
    MainWindow& w = open_with_login(&worker);
    // Each pass deletes whatever record is first in the file: the one with id "42", then, once
    // that is gone, the one with id 0.
    for (int i = 0; i < 2; ++i) {
        MessageBox::set_next_answer(MessageBox::Answer::yes);
        MessageBox::set_next_answer(MessageBox::Answer::ok);
        w._delete_account(state::load_accounts()[0]);
    }
    // Two deletions but one thread: only an account with a real id is reported.
    EXPECT_EQ(threads.started(), 1u);  // id 0 has nothing to tell
    // The request is sent on the background thread, so it has surely arrived only after the join.
    // The join also ends that thread's work before the local worker goes out of scope.
    threads.join();
    const Json calls = test::SimFixture::instance().requests("delete_account");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["fields"]["account_id"], "42");
    EXPECT_TRUE(state::load_accounts().empty());
}

}  // namespace
}  // namespace pelivo::desktop
