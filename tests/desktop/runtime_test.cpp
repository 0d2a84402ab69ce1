#include "app/runtime.h"

#include <thread>

#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include "common/temp_home.h"
#include "desktop/qt_support.h"
#include "state/config.h"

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
}

}  // namespace
}  // namespace pelivo::app
