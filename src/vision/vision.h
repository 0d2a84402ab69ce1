#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "automation/driver/driver_process.h"
#include "net/api.h"
#include "vision/vision_task.h"

// Image recognition: the vision step of every polling round. It asks the
// back-end for pending vision tasks and runs them one after another: fetch
// the images with a logged-in session, send them to the model, report the
// analysis and the English prompt in it.
//
// Threads: the coroutines run on the caller's loop (the worker's); every
// blocking call (back-end requests, downloads, files, the model call) goes to
// the helper threads in `helpers` while the loop goes on with other jobs.
namespace pelivo::vision {

// Where the program's files are.
struct VisionPaths {
    std::filesystem::path app_dir;      // for the browser lookup
    std::filesystem::path cookies_dir;  // session files, named by accounts.json
    std::filesystem::path tmp_dir;      // fetched images, deleted after each task

    // The application's own folders (state/paths.h).
    static VisionPaths of_application();
};

// What the vision step needs from the Worker.
struct VisionContext {
    std::shared_ptr<const net::ApiClient> api;
    // Helper threads for blocking calls (the worker's pool executor).
    boost::asio::any_io_executor helpers;
    VisionPaths paths = VisionPaths::of_application();
    // Another browser driver than the located one (tests).
    std::optional<automation::driver::DriverCommand> driver_command;
};

// The vision step of a polling round (the Worker's `_poll_vision_tasks`).
// The session is that of the first account record in accounts.json, whatever
// its platform. Every task gets one report; without a session each is
// reported "本机未登录小红书账号，无法下载图片识别", and a task whose run
// fails unexpectedly "识别异常：{error}". A failed request for the tasks, or a
// failed report, ends the step quietly. Never throws except for its own
// cancellation.
boost::asio::awaitable<void> poll_vision_tasks(VisionContext ctx);

// One task: fetch its images with `session_file`, call the model, report the
// outcome (status 2 with the analysis and the prompt, or 3 with the failure
// text). The fetched files are deleted once the call is over, however it
// ended. Throws when something else fails (a report that cannot be sent, the
// browser that cannot start); the vision step reports that.
boost::asio::awaitable<void> run_vision_task(VisionContext ctx, VisionTask task,
                                             std::filesystem::path session_file);

}  // namespace pelivo::vision
