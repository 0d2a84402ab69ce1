/*
 * Runs one round of image recognition: it asks the back-end for pending tasks, then takes them one
 * after another through download, model call and report. poll_vision_tasks drives the round and
 * run_vision_task handles a single task; blocking work is handed to helper threads through
 * on_helper, so the coroutines only wait. Expected failures are reported where they occur, while
 * exceptions travel up to the poll loop, which reports them as well. Cancellation is passed on to
 * the caller and not reported as a task failure.
 */
#include "vision/vision.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "automation/driver/errors.h"
#include "common/error.h"
#include "common/log.h"
#include "common/path_text.h"
#include "state/accounts.h"
#include "state/paths.h"
#include "vision/blocking.h"
#include "vision/image_fetch.h"
#include "vision/model_call.h"
#include "vision/prompt.h"
#include "vision/texts.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace pelivo::vision {
namespace {

constexpr int STATUS_DONE = 2;
constexpr int STATUS_FAILED = 3;

using automation::driver::rethrow_if_cancelled;

std::string task_label(const VisionTask& task) {
    return "vision task " + std::to_string(task.task_id);
}

// The session file that the first account record names, whatever its
// platform; only a plain file name inside cookies/ is taken.
std::optional<fs::path> first_session(const fs::path& cookies_dir) {
    const Json accounts = state::load_accounts();
    if (accounts.empty()) {
        return std::nullopt;
    }
    // "a.json" becomes cookies_dir / "a.json", while "../a.json" is refused for its slash. An
    // empty name or "." would name the directory itself, and a NUL would cut the path short in
    // system calls.
    const std::string name = common::text_or(accounts.front(), "cookie");
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return cookies_dir / common::utf8_to_path(name);
}

bool session_exists(const fs::path& path) {
    std::error_code ec;
    // With the error_code overload a failed lookup counts as "no session" and does not throw.
    return fs::is_regular_file(path, ec);
}

// Sends one vision report from a helper thread. The texts lose the task's
// model key wherever it might appear. Callers name the awaitable before
// awaiting it: g++ 12 destroys temporaries of a co_await expression twice.
asio::awaitable<void> send_report(VisionContext ctx, std::int64_t id, std::string key, int status,
                                  std::string result, std::string prompt, std::string error) {
    // The lambda owns redacted copies of the texts, so the helper thread needs nothing from this
    // coroutine's frame. A key under 4 characters leaves the texts unchanged, as redact skips it.
    auto send = [api = ctx.api, id, status, result = redact(std::move(result), key),
                 prompt = redact(std::move(prompt), key), error = redact(std::move(error), key)] {
        api->vision_report(id, status, result, prompt, error);
    };
    co_await on_helper(ctx.helpers, send);
}

// A plain function and not a coroutine: the fields of ctx and task are copied into send_report's
// own parameters during the call, so the awaitable returned does not depend on the two references.
asio::awaitable<void> report(const VisionContext& ctx, const VisionTask& task, int status,
                             std::string result, std::string prompt, std::string error) {
    return send_report(ctx, task.task_id, task.vision_config.api_key, status, std::move(result),
                       std::move(prompt), std::move(error));
}

}  // namespace

VisionPaths VisionPaths::of_application() {
    return VisionPaths{state::app_dir(), state::cookies_dir(), state::tmp_dir()};
}

asio::awaitable<void> run_vision_task(VisionContext ctx, VisionTask task, fs::path session_file) {
    log::add_secret(task.vision_config.api_key);
    // Thrown and not reported here: poll_vision_tasks catches it and sends the failure report with
    // the UNEXPECTED prefix.
    if (!task.problem.empty()) {
        throw Error(task.problem);
    }
    if (task.images.empty()) {
        auto sent = report(ctx, task, STATUS_FAILED, {}, {}, texts::NO_IMAGES);
        co_await std::move(sent);
        co_return;
    }
    log::vision::info(task_label(task) + ": downloading " + std::to_string(task.images.size()) +
                      " images");
    auto fetch = _download_images(ctx, task.images, session_file);
    std::vector<fs::path> files = co_await std::move(fetch);
    // A partial download is good enough: with 3 addresses and 1 file fetched, the model is asked
    // about that one. Only an empty list fails the task.
    if (files.empty()) {
        log::vision::warning(task_label(task) + ": no images downloaded");
        auto sent = report(ctx, task, STATUS_FAILED, {}, {}, texts::DOWNLOAD_FAILED);
        co_await std::move(sent);
        co_return;
    }

    log::vision::info(task_label(task) + ": calling qwen-vl with " + std::to_string(files.size()) +
                      " images");
    // The helper deletes the files itself once the call is over, however it
    // ended: even a cancelled step cannot leave them behind.
    auto call = [config = task.vision_config, files, instruction = task.instruction] {
        // The guard refers to the lambda's own copy of the list and is destroyed after the return
        // value is built, so the files exist for as long as the call reads them.
        struct Remove {
            const std::vector<fs::path>& files;
            ~Remove() {
                for (const auto& file : files) {
                    // A destructor must not throw, so a file that cannot be removed is passed over
                    // and the rest are still tried.
                    std::error_code ec;
                    fs::remove(file, ec);
                }
            }
        } remove{files};
        return _call_qwen_vl(config.api_base, config.api_key, config.model, files, instruction);
    };
    const ModelResult result = co_await on_helper(ctx.helpers, call);

    if (!result.ok) {
        log::vision::warning(task_label(task) + ": qwen-vl failed: " + result.error);
        auto sent =
            report(ctx, task, STATUS_FAILED, {}, {},
                   result.error.empty() ? std::string(texts::RECOGNITION_FAILED) : result.error);
        co_await std::move(sent);
        co_return;
    }
    // A missing prompt is no failure: the task is reported as done with the full answer and an
    // empty prompt.
    auto sent = report(ctx, task, STATUS_DONE, result.text, _extract_en_prompt(result.text), {});
    co_await std::move(sent);
}

asio::awaitable<void> poll_vision_tasks(VisionContext ctx) {
    VisionPending pending;
    {
        std::exception_ptr failure;
        try {
            auto ask = [api = ctx.api] { return api->vision_pending(); };
            const Json data = co_await on_helper(ctx.helpers, ask);
            pending = parse_vision_pending(data);
        } catch (const Error& e) {
            // A reply that cannot be read is worth a line; an unreachable back-end is not.
            if (dynamic_cast<const net::ApiError*>(&e) == nullptr) {
                log::vision::warning(std::string("vision_pending: ") + e.what());
            }
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Cancellation leaves by exception; after any other failure the round simply ends,
            // with no task touched.
            rethrow_if_cancelled(failure);
            co_return;
        }
    }
    for (const auto& line : pending.skipped) {
        log::vision::warning("vision_pending: " + line + ", skipped");
    }
    if (pending.tasks.empty()) {
        co_return;
    }
    // The keys are registered before the first task starts, so lines logged during one task are
    // already covered for the keys of later ones.
    for (const auto& task : pending.tasks) {
        log::add_secret(task.vision_config.api_key);
    }

    // Looked up once and used for the whole round. Without a value, the loop below reports each
    // task as not logged in.
    std::optional<fs::path> session;
    {
        std::exception_ptr failure;
        try {
            auto find = [cookies = ctx.paths.cookies_dir] { return first_session(cookies); };
            session = co_await on_helper(ctx.helpers, find);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            rethrow_if_cancelled(failure);
            co_return;
        }
    }

    for (auto& task : pending.tasks) {
        std::exception_ptr failure;
        try {
            bool logged_in = false;
            if (session) {
                // Checked again for each task because the file can vanish during a round: if it
                // goes after the first of three tasks, the other two are reported as not logged
                // in.
                auto check = [path = *session] { return session_exists(path); };
                logged_in = co_await on_helper(ctx.helpers, check);
            }
            if (logged_in) {
                auto run = run_vision_task(ctx, task, *session);
                co_await std::move(run);
            } else {
                auto sent = report(ctx, task, STATUS_FAILED, {}, {}, texts::NOT_LOGGED_IN);
                co_await std::move(sent);
            }
        } catch (...) {
            // The exception is only stored here because co_await is not allowed inside a catch
            // block, and the report below needs it. A report that failed inside run_vision_task
            // also lands here and leads to one more attempt.
            failure = std::current_exception();
        }
        if (!failure) {
            continue;
        }
        rethrow_if_cancelled(failure);
        // Redacted here because the text goes to the log first; send_report does the same again
        // for the copy it sends.
        const std::string text =
            redact(texts::UNEXPECTED + automation::driver::failure_text(failure, "unknown failure"),
                   task.vision_config.api_key);
        log::vision::warning(task_label(task) + ": " + text);
        std::exception_ptr report_failure;
        try {
            auto sent = report(ctx, task, STATUS_FAILED, {}, {}, text);
            co_await std::move(sent);
        } catch (...) {
            report_failure = std::current_exception();
        }
        if (report_failure) {
            // The back-end cannot be told; the tasks left wait for the next round.
            rethrow_if_cancelled(report_failure);
            co_return;
        }
    }
}

}  // namespace pelivo::vision
