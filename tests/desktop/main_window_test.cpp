/*
 * Drives the main window through its own methods and mouse events, and compares its widgets with
 * the configuration, the accounts file and the task records behind them. A test fills cfg or calls
 * write_accounts(), gets the window from open(), and reads the result back with rows() or
 * task_text(). Changes made while the window is open need _refresh_data() and, for rows, a
 * deliver() so that the event queue is worked off. Records take their time from the fixture's
 * `now`, which a test can move across midnight.
 */
#include "desktop/main_window.h"

#include <QEnterEvent>
#include <QTest>

#include "desktop/cards.h"
#include "desktop/palette.h"
#include "desktop/window_fixture.h"

namespace pelivo::desktop {
namespace {

using test::WindowTest;

TEST_F(WindowTest, StatusCardShowsConnectionAndServer) {
    const struct {
        std::string server_url, token, nickname;
        QString status, dot_colour, server;
    } cases[] = {
        {"https://pelivo.example.cn", "t", "运营小王", "已连接 (运营小王)", SUCCESS,
         "服务器  pelivo.example.cn"},
        {"http://10.0.0.5:8080", "t", "", "已连接 (未知用户)", SUCCESS, "服务器  10.0.0.5:8080"},
        {"https://a.cn/x/https://b", "t", "n", "已连接 (n)", SUCCESS, "服务器  a.cn/x/b"},
        {"https://pelivo.example.cn", "", "n", "未连接", DOT_OFFLINE, "服务器  pelivo.example.cn"},
        {"", "", "", "未连接", DOT_OFFLINE, "服务器  未设置"},
    };
    for (const auto& c : cases) {
        // All three fields are set before open(), so the window shows this row's values from the
        // start.
        cfg->server_url = c.server_url;
        cfg->device_token = c.token;
        cfg->nickname = c.nickname;
        MainWindow& w = open();
        EXPECT_EQ(w.status_text(), c.status) << c.server_url;
        EXPECT_EQ(w.widgets().status_line->text(), c.status);
        EXPECT_TRUE(w.widgets().status_dot->styleSheet().contains(c.dot_colour)) << c.server_url;
        EXPECT_EQ(w.widgets().server_line->text(), c.server);
    }
}

TEST_F(WindowTest, AccountRowsPerPlatform) {
    write_accounts(R"([
      {"platform_account_id": 1, "name": "甜品店", "platform": "xhs", "cookie": "xhs_1.json"},
      {"platform_account_id": 2, "name": "抖音号", "platform": "douyin", "cookie": "douyin_2.json"},
      {"platform_account_id": 3, "name": "视频号", "platform": "wechat"},
      {"platform_account_id": 4, "name": "快手", "platform": "kuaishou"},
      {"platform_account_id": 5, "cookie": "xhs_5.json"},
      {"platform_account_id": 6, "name": "", "platform": "xhs"}
    ])");
    MainWindow& w = open();
    // A row without a platform ends as 小红书 with re-authorising, while the unknown kuaishou gets
    // the same label but only the delete button. A missing name reads 未知, yet an empty one stays
    // empty. Rows without a cookie still show 已登录.
    const std::vector<QStringList> expected = {
        {"📕 小红书", "甜品店", "✅ 已登录", "[重新授权]", "[删除]"},
        {"🎵 抖音", "抖音号", "✅ 已登录", "[删除]"},
        {"📺 视频号", "视频号", "✅ 已登录", "[删除]"},
        {"📕 小红书", "快手", "✅ 已登录", "[删除]"},  // unknown platform: no re-authorising
        {"📕 小红书", "未知", "✅ 已登录", "[重新授权]", "[删除]"},
        {"📕 小红书", "", "✅ 已登录", "[重新授权]", "[删除]"},
    };
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(w.widgets().accounts_count->text(), "6");
}

TEST_F(WindowTest, NoAccountsOrUnreadableFileShowsTheHint) {
    // The first pass writes nothing; the second writes JSON that breaks off in the middle. Both
    // must end in the same empty list.
    for (const char* content : {"", "[{\"name\": \"半个文件\""}) {
        if (*content) {
            write_accounts(content);
        }
        MainWindow& w = open();
        EXPECT_TRUE(rows().empty());
        EXPECT_EQ(w.widgets().accounts_count->text(), "0");
        const auto hints = w.widgets().account_list->findChildren<QLabel*>();
        // Exactly one label means that the hint is all the list contains, with no remains of a row
        // beside it.
        ASSERT_EQ(hints.size(), 1);
        EXPECT_EQ(hints[0]->text(), "暂无绑定账号，点击上方「登录账号」扫码绑定");
    }
}

TEST_F(WindowTest, RefreshFollowsTheFileAndKeepsUnchangedRows) {
    MainWindow& w = open();
    write_accounts(R"([{"platform_account_id": 1, "name": "甜品店", "platform": "xhs"}])");
    w._refresh_data();
    test::deliver();  // rows added to a shown window appear once the loop turns
    ASSERT_EQ(rows().size(), 1u);
    // The address is kept to compare identity: equal text would not show whether the row had been
    // rebuilt.
    QWidget* row = w.widgets().account_list->findChild<QWidget*>("accountRow");
    w._refresh_data();  // nothing changed: the same row stays
    EXPECT_EQ(w.widgets().account_list->findChild<QWidget*>("accountRow"), row);
    write_accounts("[]");
    w._refresh_data();
    // deliver() also runs deferred deletions, so a row handed to deleteLater is really gone before
    // rows() looks.
    test::deliver();
    EXPECT_TRUE(rows().empty());
}

TEST_F(WindowTest, CountersFromTheRecords) {
    MainWindow& w = open();
    // Moves the clock back a day for one record, which then must not count as published today.
    now = now.addDays(-1);
    w.add_task_record("任务发布", "成功");  // yesterday, before midnight
    now = now.addDays(1);
    w.add_task_record("任务发布", "成功");
    w.add_task_record("任务发布", "成功");
    w.add_task_record("扫码登录", "成功");  // a login is not a publication
    w.add_task_record("任务发布", "待发布");
    w.add_task_record("录制流程", "发布中");
    w._refresh_data();
    // Of the four successes, yesterday's and the login fall out, which leaves 2. Of the 待发布
    // publication and the 发布中 recording, one counts as pending.
    EXPECT_EQ(w.widgets().published_today->text(), "2");
    EXPECT_EQ(w.widgets().pending->text(), "1");
}

TEST_F(WindowTest, TaskAreaKeepsEveryLineNewestFirstWhileTheListStopsAtFifty) {
    MainWindow& w = open();
    for (int i = 1; i <= 51; ++i) {
        // The 51st record has no message, so its line must end without brackets, while the others
        // end in "(ok)".
        w.add_task_record("任务" + std::to_string(i), "成功", i == 51 ? "" : "ok");
    }
    EXPECT_EQ(w.task_records().size(), 50u);
    // With 51 records and room for 50, the oldest, 任务1, has dropped out and 任务2 is last. The text
    // area is not cut and still has all 51 lines.
    EXPECT_EQ(w.task_records().back().title, "任务2");
    const QStringList lines = task_text().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 51);
    EXPECT_EQ(lines.first(), "[09:15:02] ✅ 任务51 - 成功");
    EXPECT_EQ(lines.last(), "[09:15:02] ✅ 任务1 - 成功 (ok)");
}

TEST_F(WindowTest, RecordsBeforeTheWindowOnlyEnterTheList) {
    window = std::make_unique<MainWindow>(*cfg, nullptr, nullptr);
    window->add_task_record("任务发布", "成功");
    // Constructing MainWindow makes no top-level window; _present() does. Records added before
    // then are not written into the text area afterwards, so it stays empty although the list has
    // one.
    EXPECT_FALSE(window->has_root());
    window->_present();
    EXPECT_EQ(window->task_records().size(), 1u);
    EXPECT_TRUE(task_text().isEmpty());
}

TEST_F(WindowTest, ClosingHidesAndShowBringsBackTheSameWindow) {
    MainWindow& w = open();
    w.add_task_record("任务发布", "成功");
    QWidget* root = w.root();
    root->close();
    EXPECT_TRUE(root->isHidden());
    // _present() returns false here, where it shows the existing window again. The same root keeps
    // its widgets, so the task line is still there.
    EXPECT_FALSE(w._present());
    EXPECT_EQ(w.root(), root);
    EXPECT_TRUE(root->isVisible());
    EXPECT_EQ(task_text().trimmed(), "[09:15:02] ✅ 任务发布 - 成功");
}

TEST_F(WindowTest, QuickCardHighlightsAndRunsOnAClickAnywhereOnIt) {
    MainWindow& w = open();
    QuickActionCard* card = w.widgets().quick[1];  // 录制发布流程
    int runs = 0;
    card->set_command([&] { ++runs; });

    // The events are sent straight to the card, so the highlight does not depend on where the real
    // pointer is.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(card, &enter);
    EXPECT_TRUE(card->hovered());
    EXPECT_TRUE(card->styleSheet().contains(ACCENT));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(card, &leave);
    EXPECT_FALSE(card->hovered());

    // Through the window, as a pointer would: on the title, on the subtitle,
    // on the card's own padding.
    const auto labels = card->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 3);
    for (QWidget* part : {static_cast<QWidget*>(labels[1]), static_cast<QWidget*>(labels[2]),
                          static_cast<QWidget*>(card)}) {
        // The card's centre could fall on a label, so a point 3 pixels inside its corner is taken
        // to hit the padding.
        const QPoint at = part == card ? QPoint(3, 3) : part->rect().center();
        // Clicking the window's handle lets Qt find the widget under the point, so a label that
        // swallowed the press would show up here. Three runs for three clicks also rule out a
        // click counted twice.
        QTest::mouseClick(w.root()->windowHandle(), Qt::LeftButton, {}, part->mapTo(w.root(), at));
    }
    EXPECT_EQ(runs, 3);
}

TEST_F(WindowTest, LoginCardWarnsWhenNotConnected) {
    cfg->device_token.clear();
    MainWindow& w = open();
    // The answer has to be set before the click, because the box is shown while the click is being
    // handled.
    MessageBox::set_next_answer(MessageBox::Answer::ok);
    QuickActionCard* card = w.widgets().quick[0];
    QTest::mouseClick(w.root()->windowHandle(), Qt::LeftButton, {},
                      card->mapTo(w.root(), card->rect().center()));
    const auto shown = MessageBox::take_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, MessageBox::Kind::warning);
    EXPECT_EQ(shown[0].title, "提示");
    EXPECT_EQ(shown[0].text, "请先连接服务器");
}

}  // namespace
}  // namespace pelivo::desktop
