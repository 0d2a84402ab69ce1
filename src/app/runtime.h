#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "desktop/main_window.h"

namespace pelivo::state {
class Config;
}
namespace pelivo::engine {
class Worker;
}

// The second half of every start: the worker, the tray and the main window
// put together and run until "退出".
namespace pelivo::app {

// The main window once it is made; empty before. Written on the UI thread,
// read by the worker's task-record relay and the tray's threads.
using MainWindowHolder = std::atomic<desktop::MainWindow*>;

using NotifyFn = std::function<void(const std::string& title, const std::string& text)>;

struct RuntimeHooks {
    // The worker's account login (platform key, message function).
    std::function<desktop::LoginFn(engine::Worker& worker)> make_login;
    // One update run: the settings, where its notifications go, and whether
    // the operator asked for it. Empty: no update is ever looked for.
    std::function<void(const state::Config& cfg, NotifyFn notify, bool by_hand)> check_update;
};

// The task-record relay: the worker calls it from its thread. Records that
// come before the window exists are dropped. Any thread.
void _notify_task(const MainWindowHolder& holder, const std::string& title,
                  const std::string& status, const std::string& text,
                  const std::filesystem::path& evidence = {});

// Brings the main window to the front, once it has been made. Any thread.
void show_main_window(const MainWindowHolder& holder);

// "退出": asks the worker to stop, ends the UI loop, and ends the process
// 100 ms later in case the loop is still running then. UI thread.
void _do_exit(engine::Worker* worker);

// Opens the application directory in the desktop's file browser. Any thread.
void _open_dir();

// Loads, off the UI thread, what the first task would otherwise wait for.
void _preload();

// How long a restart after an update waits for the UI thread to show the
// notifications posted before it.
inline constexpr std::chrono::milliseconds UPDATE_NOTICE_WAIT{5000};

// The restart after a staged update. "升级完成" is posted to the UI thread
// just before, and the process ends with the restart: first the UI thread
// handles everything posted to it so far (the tray hands the balloon to the
// desktop), waited for at most `bound`, then `restart` runs. From a thread
// other than the UI thread; on the UI thread nothing posted could be handled
// while it waits, so it restarts at once.
void _restart_after_notices(const std::function<void()>& restart,
                            std::chrono::milliseconds bound = UPDATE_NOTICE_WAIT);

// Builds and runs the program until "退出" ends the UI loop; returns the
// process's exit status. The pieces it makes are never destroyed: the
// process ends under them (detached threads may still be using them). `cfg`
// must live as long: the worker and the update runs read it to the end.
int _run(state::Config& cfg, const RuntimeHooks& hooks);

}  // namespace pelivo::app
