#include "app/runtime.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include "common/temp_home.h"
#include "desktop/qt_support.h"
#include "state/config.h"
#include "support/operator_texts.h"

namespace pelivo::app {
namespace {

using test::deliver;

// The worker's task records and the tray's "显示主窗口" reach the window
// only through the holder, from threads of their own.
TEST(MainWindowRelay, RecordsAndShowRequestsWaitForTheWindow) {
    pelivo::testing::TempHome home;
    state::Config cfg;
    MainWindowHolder holder{nullptr};
    const auto from_another_thread = [&] {
        std::thread([&] {
            _notify_task(holder, "任务发布", "成功", "");
            show_main_window(holder);
        }).join();
        deliver();
    };

    from_another_thread();  // no window yet: dropped

    desktop::MainWindow window(cfg, nullptr, nullptr);
    holder.store(&window);
    from_another_thread();  // made, but no top-level window yet: dropped
    EXPECT_TRUE(window.task_records().empty());
    EXPECT_EQ(window.root(), nullptr);

    window._present();
    window.root()->hide();
    from_another_thread();
    ASSERT_EQ(window.task_records().size(), 1u);
    EXPECT_EQ(window.task_records().front().title, "任务发布");
    EXPECT_TRUE(window.widgets().task_text->toPlainText().contains("✅ 任务发布 - 成功"));
    EXPECT_TRUE(window.root()->isVisible());  // brought back by the show request

    // A failed record with the folder of its evidence keeps the folder.
    const std::filesystem::path folder = home.path() / "failures" / "9_20240506-091502";
    std::thread([&] { _notify_task(holder, "任务发布", "失败", "页面变了", folder); }).join();
    deliver();
    ASSERT_EQ(window.task_records().size(), 2u);
    EXPECT_EQ(window.task_records().front().status, "失败");
    EXPECT_EQ(window.task_records().front().evidence, folder);
}

// An update run posts "升级完成" to the UI thread and then restarts, which
// ends the process: the restart waits until the UI thread has handled it.
TEST(UpdateRestart, WaitsUntilTheUiThreadHasHandledTheNotification) {
    QObject tray;                         // lives on the UI thread, as the tray's receiver does
    std::vector<std::string> shown;       // written on the UI thread
    std::vector<std::string> at_restart;  // what had been shown when the restart began
    std::atomic<bool> restarted{false};
    std::thread update_run([&] {
        // What TrayApp::notify does from the update thread.
        QMetaObject::invokeMethod(
            &tray, [&] { shown.emplace_back(test::texts::UPDATE_DONE_TITLE); },
            Qt::QueuedConnection);
        _restart_after_notices(
            [&] {
                at_restart = shown;
                restarted = true;
            },
            std::chrono::minutes(1));
    });
    while (!restarted) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    update_run.join();
    EXPECT_EQ(at_restart, std::vector<std::string>{"升级完成"});
}

TEST(UpdateRestart, AUiThreadThatHandlesNothingHoldsTheRestartOnlyToTheBound) {
    std::atomic<bool> restarted{false};
    // The UI thread is blocked in join the whole time.
    std::thread([&] {
        _restart_after_notices([&] { restarted = true; }, std::chrono::milliseconds(50));
    }).join();
    EXPECT_TRUE(restarted);
    deliver();  // the late call finds nobody waiting, harmlessly
}

}  // namespace
}  // namespace pelivo::app
