/*
 * Checks the tray icon's drawing, its menu, the threads its callbacks run on, and the path a
 * notification takes to the screen. The tests call start() before they use the menu or the icon.
 * They then trigger menu actions by position, which stands in for a user's clicks. Callbacks bump
 * counters or set flags that are read once the spawned threads have been joined or, for
 * notifications, once deliver() has run on the UI thread.
 */
#include "desktop/tray_app.h"

#include <atomic>
#include <thread>
#include <vector>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include "desktop/qt_support.h"

namespace pelivo::desktop {
namespace {

using test::deliver;
using test::JoiningSpawn;

TEST(TrayIcon, RedRoundedSquareOnWhiteWithWhiteCharacters) {
    const QImage icon = TrayApp::_make_icon();
    // Stops the test on a wrong size, since the coordinates below only make sense in a 64 by 64
    // image.
    ASSERT_EQ(icon.size(), QSize(64, 64));
    const QRgb white = qRgb(255, 255, 255);
    const QRgb red = qRgb(255, 71, 87);
    const struct {
        int x, y;
        QRgb colour;
    } pixels[] = {
        // Around the square.
        {0, 0, white},
        {63, 0, white},
        {0, 63, white},
        {63, 63, white},
        {3, 32, white},
        {61, 32, white},
        {32, 3, white},
        {32, 61, white},
        // The corners are rounded off with a radius of 14.
        {4, 4, white},
        {60, 60, white},
        {60, 4, white},
        {4, 60, white},
        // The square spans pixels 4 to 60 in both directions.
        {4, 32, red},
        {60, 32, red},
        {32, 4, red},
        {32, 60, red},
        {8, 8, red},
        {56, 56, red},
        // Below the characters.
        {32, 56, red},
    };
    for (const auto& p : pixels) {
        EXPECT_EQ(icon.pixel(p.x, p.y), p.colour) << p.x << "," << p.y;
    }
    // White strokes of "红" in the left half and of "书" in the right half.
    const auto white_in = [&](int x0, int x1) {
        // These rows lie well inside the red square, so a pure white pixel here must come from a
        // character and not from the background. The match is exact, so a blended edge pixel does
        // not count.
        for (int y = 20; y < 40; ++y) {
            for (int x = x0; x < x1; ++x) {
                if (icon.pixel(x, y) == white) {
                    return true;
                }
            }
        }
        return false;
    };
    EXPECT_TRUE(white_in(16, 32));
    EXPECT_TRUE(white_in(34, 50));
}

TEST(TrayApp, MenuHasFiveItemsWithShowWindowAsDefault) {
    TrayApp tray;
    tray.start();
    ASSERT_NE(tray.menu(), nullptr);
    QStringList labels;
    for (QAction* action : tray.menu()->actions()) {
        labels << action->text();
    }
    // The order matters as much as the text, because other tests trigger actions by index: 0, 1, 3
    // and 4. A separator would show up as an extra entry with empty text and fail the comparison.
    EXPECT_EQ(labels,
              (QStringList{"显示主窗口", "登录小红书账号", "打开程序目录", "检查更新", "退出"}));
    EXPECT_EQ(tray.menu()->defaultAction()->text(), "显示主窗口");
    ASSERT_NE(tray.icon(), nullptr);
    EXPECT_EQ(tray.icon()->toolTip(), "Pelivo");
    EXPECT_EQ(tray.icon()->objectName(), "pelivo");
}

TEST(TrayApp, ActionsRunOnThreadsOfTheirOwn) {
    JoiningSpawn threads;
    TrayApp tray(threads.spawn());
    const auto ui_thread = std::this_thread::get_id();
    std::atomic<int> updates{0};
    std::atomic<int> on_ui_thread{0};
    tray.on_check_update = [&] {
        ++updates;
        // Adds 1 only if the callback runs on the test's own thread, so the total must stay 0.
        on_ui_thread += std::this_thread::get_id() == ui_thread;
    };
    std::atomic<int> shows{0};
    tray.on_show_window = [&] { ++shows; };
    tray.start();

    const auto actions = tray.menu()->actions();
    actions[3]->trigger();  // 检查更新, twice in quick succession
    actions[3]->trigger();
    actions[0]->trigger();  // 显示主窗口
    emit tray.icon()->activated(QSystemTrayIcon::DoubleClick);
    actions[1]->trigger();  // 登录小红书账号 without a function: nothing
    // Two update checks, one show from the menu and one from the double click make 4; the login
    // action starts no thread.
    EXPECT_EQ(threads.started(), 4u);
    // The callbacks write to locals by reference, so they must finish before the counters are read
    // and go out of scope.
    threads.join();
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(on_ui_thread, 0);
    EXPECT_EQ(shows, 2);
}

TEST(TrayApp, ExitRunsOnExitInPlaceThenRemovesTheIcon) {
    JoiningSpawn threads;
    TrayApp tray(threads.spawn());
    bool exited = false;
    // A plain bool is enough here because on_exit runs inside trigger(), on the same thread. It
    // records the icon's visibility at that moment, which proves the order.
    tray.on_exit = [&] { exited = tray.icon()->isVisible(); };
    tray.start();
    tray.menu()->actions()[4]->trigger();
    EXPECT_TRUE(exited);  // ran before the icon went
    EXPECT_FALSE(tray.icon()->isVisible());
    EXPECT_EQ(threads.started(), 0u);

    TrayApp bare;  // no on_exit: the icon still goes
    bare.start();
    bare.menu()->actions()[4]->trigger();
    EXPECT_FALSE(bare.icon()->isVisible());
}

TEST(TrayApp, NotificationsFromAnyThreadShowOnTheUiThreadWhileTheIconIsUp) {
    struct Shown {
        QString title, message;
        bool on_ui_thread;
    };
    std::vector<Shown> shown;
    const auto ui_thread = std::this_thread::get_id();
    // The second argument receives what would be shown, so the test can record the text and the
    // calling thread.
    TrayApp tray(detached_spawn(), [&](const QString& title, const QString& message) {
        shown.push_back({title, message, std::this_thread::get_id() == ui_thread});
    });
    tray.notify("早", "before start: dropped");
    // Gives anything queued its chance to run, so an empty list means the message was dropped and
    // not merely pending.
    deliver();
    EXPECT_TRUE(shown.empty());

    tray.start();
    std::thread worker([&] { tray.notify("绑定成功", "已绑定小红书账号「甜品店」"); });
    worker.join();
    EXPECT_TRUE(shown.empty());  // it waits for the UI thread
    deliver();
    // Guards the shown[0] reads below, which would be out of bounds on an empty vector.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "绑定成功");
    EXPECT_EQ(shown[0].message, "已绑定小红书账号「甜品店」");
    EXPECT_TRUE(shown[0].on_ui_thread);

    tray._quit();
    tray.notify("晚", "after exit: dropped");
    deliver();
    // Still the one entry from the worker, so nothing was added after _quit().
    EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
}  // namespace pelivo::desktop
