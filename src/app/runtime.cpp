#include "app/runtime.h"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <QApplication>
#include <QBuffer>
#include <QImageReader>
#include <QThread>
#include <QTimer>

#include "common/background.h"
#include "common/log.h"
#include "desktop/open_folder.h"
#include "desktop/tray_app.h"
#include "engine/worker.h"
#include "state/config.h"
#include "state/paths.h"

namespace pelivo::app {
namespace {

// What the running program is made of. Allocated once and deliberately
// never freed: the process ends with std::_Exit while detached threads may
// still reach into it.
struct Runtime {
    explicit Runtime(const state::Config& cfg) : worker(cfg) {}
    engine::Worker worker;
    desktop::TrayApp tray;
    MainWindowHolder holder{nullptr};
};

}  // namespace

void _notify_task(const MainWindowHolder& holder, const std::string& title,
                  const std::string& status, const std::string& text,
                  const std::filesystem::path& evidence) {
    try {
        desktop::MainWindow* window = holder.load();
        if (!window || !window->has_root()) {
            return;
        }
        window->post_task_record(title, status, text, evidence);
    } catch (...) {
    }
}

void show_main_window(const MainWindowHolder& holder) {
    desktop::MainWindow* window = holder.load();
    // Before the window is made there is nothing to bring back: it shows
    // itself as soon as it exists.
    if (window && window->has_root()) {
        window->post_show();
    }
}

void _do_exit(engine::Worker* worker) {
    try {
        if (worker) {
            worker->stop();
        }
    } catch (...) {
    }
    const bool posted = QMetaObject::invokeMethod(
        qApp,
        [] {
            QTimer::singleShot(100, qApp, [] { std::_Exit(0); });
            QCoreApplication::quit();
        },
        Qt::QueuedConnection);
    if (!posted) {
        std::_Exit(0);
    }
}

void _open_dir() {
    desktop::open_folder(state::app_dir());
}

void _preload() {
    common::run_detached([] {
        // The image readers of the formats tasks bring (the PNG one is
        // built in): their plugins load on first use. Only these, not every
        // format Qt knows, which would stay resident.
        for (const char* format : {"jpeg", "webp", "gif"}) {
            QBuffer nothing;
            QImageReader reader(&nothing, format);
            // Without data a reader would go on to try every other format.
            reader.setAutoDetectImageFormat(false);
            reader.canRead();
        }
    });
}

void _restart_after_notices(const std::function<void()>& restart, std::chrono::milliseconds bound) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        // Shared with the posted call, which may run after this wait gave up.
        struct Handled {
            std::mutex mutex;
            std::condition_variable changed;
            bool done = false;
        };
        auto handled = std::make_shared<Handled>();
        // Posted events of one thread are handled in the order they were
        // posted: once this one runs, the notifications before it have been.
        const bool posted = QMetaObject::invokeMethod(
            app,
            [handled] {
                std::lock_guard lock(handled->mutex);
                handled->done = true;
                handled->changed.notify_all();
            },
            Qt::QueuedConnection);
        if (posted) {
            std::unique_lock lock(handled->mutex);
            handled->changed.wait_for(lock, bound, [&] { return handled->done; });
        }
    }
    restart();
}

int _run(state::Config& cfg, const RuntimeHooks& hooks) {
    // 1. The worker, from the settings as they are now.
    auto* runtime = new Runtime(cfg);
    engine::Worker& worker = runtime->worker;
    desktop::TrayApp& tray = runtime->tray;
    MainWindowHolder& holder = runtime->holder;

    // 2. Warm-up.
    _preload();

    // 3. The tray exists already (not started); the holder is empty.
    // 4. The worker's three outputs.
    worker.set_callbacks(
        [&tray](const std::string& title, const std::string& text) { tray.notify(title, text); },
        [](const std::string& text) { log::info(text); },
        [&holder](const std::string& title, const std::string& status, const std::string& text) {
            _notify_task(holder, title, status, text);
        });
    worker.set_evidence_record_callback(
        [&holder](const std::string& title, const std::string& status, const std::string& text,
                  const std::filesystem::path& evidence) {
            _notify_task(holder, title, status, text, evidence);
        });

    // 5. The tray's actions.
    desktop::LoginFn login = hooks.make_login ? hooks.make_login(worker) : desktop::LoginFn();
    tray.on_login = [login] {
        if (login) {
            login("xhs", nullptr);
        }
    };
    tray.on_open_dir = [] { _open_dir(); };
    NotifyFn notify = [&tray](const std::string& title, const std::string& text) {
        tray.notify(title, text);
    };
    tray.on_check_update = [&cfg, notify, check = hooks.check_update] {
        if (check) {
            check(cfg, notify, true);
        }
    };
    tray.on_exit = [&worker] { _do_exit(&worker); };

    // 6. The worker thread.
    worker.start_in_thread();

    // 7.
    log::info(std::string("客户端 v") + state::APP_VERSION + " 启动，worker 线程已运行");

    // 8. One automatic update check, which stays silent unless there is news.
    if (hooks.check_update) {
        common::run_detached(
            [&cfg, notify, check = hooks.check_update] { check(cfg, notify, false); });
    }

    // 9. The main window, into the holder.
    auto* window = new desktop::MainWindow(cfg, &worker, &tray);
    window->login = login;
    window->record = [&worker](std::string platform, desktop::MessageFn on_message) {
        worker.record_flow(std::move(platform), std::move(on_message));
    };
    window->stop_record = [&worker](desktop::MessageFn on_message) {
        worker.stop_record_flow(engine::DEFAULT_FLOW_NAME, std::move(on_message));
    };
    holder.store(window);

    // 10, 11. The tray's "显示主窗口", then the tray itself.
    tray.on_show_window = [&holder] { show_main_window(holder); };
    tray.start();

    // 12. The UI loop, until "退出".
    window->show();
    return 0;
}

}  // namespace pelivo::app
