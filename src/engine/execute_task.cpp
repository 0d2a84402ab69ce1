// Publish-task execution: from a pending task to a published note or a
// failure report. Runs on the worker's loop; downloads and conversions go to
// the helper pool, one image after the other.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "automation/driver/errors.h"
#include "automation/publisher/publisher.h"
#include "common/async.h"
#include "common/error.h"
#include "common/path_text.h"
#include "common/text.h"
#include "engine/failure_folders.h"
#include "engine/image_files.h"
#include "engine/publish_jobs.h"
#include "engine/publish_log.h"
#include "engine/replay_publish.h"
#include "engine/step_trail.h"
#include "engine/texts.h"
#include "state/accounts.h"
#include "state/paths.h"
#include "state/platforms.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace pelivo::engine {
namespace {

fs::path utf8_path(const std::string& text) {
    return common::utf8_to_path(text);
}

constexpr std::size_t TITLE_CHARS = 20;
constexpr std::size_t QUOTED_ADDRESS_CHARS = 60;
constexpr std::size_t SUCCESS_TRAIL_STEPS = 12, SUCCESS_TRAIL_WIDTH = 60;
constexpr std::size_t FAILURE_TRAIL_STEPS = 8, FAILURE_TRAIL_WIDTH = 40;

}  // namespace

// Every file a task may have put into tmp/: its downloads and their JPEGs.
// A helper that finishes after its task was cancelled and cleaned up
// removes what it wrote itself, so a time-out leaves nothing behind.
//
// Thread safety: helpers and the loop share it under the mutex.
class TaskFiles {
  public:
    void add(const fs::path& file) {
        std::lock_guard lock(mutex_);
        files_.push_back(file);
    }

    // Called by a helper once it has written `file`.
    void settle(const fs::path& file) {
        std::lock_guard lock(mutex_);
        if (abandoned_) {
            std::error_code ec;
            fs::remove(file, ec);
        }
    }

    bool abandoned() {
        std::lock_guard lock(mutex_);
        return abandoned_;
    }

    // Deletes every file; a file that cannot be deleted stays without a word.
    void remove_all() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        for (const auto& file : files_) {
            std::error_code ec;
            fs::remove(file, ec);
        }
        files_.clear();
    }

  private:
    std::mutex mutex_;
    bool abandoned_ = false;
    std::vector<fs::path> files_;
};

namespace {

// An address with control characters (a NUL cuts it short on the way to
// the HTTP library) is not fetched at all.
bool fetchable(const std::string& address) {
    if (address.empty()) {
        return false;
    }
    for (unsigned char c : address) {
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// The address as failure texts quote it: its first 60 characters, with
// control characters (a NUL, a line break) shown as U+FFFD so that the text
// stays one printable line for the back-end and the operator.
std::string quoted(const std::string& address) {
    std::string cut = common::utf8_cut(address, QUOTED_ADDRESS_CHARS);
    std::string out;
    for (unsigned char c : cut) {
        if (c < 0x20 || c == 0x7F) {
            out += "\xEF\xBF\xBD";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// How a log line names the folder of a failure's evidence.
std::string evidence_suffix(const fs::path& folder) {
    return " | 现场: " + path_text(folder);
}

asio::awaitable<void> remove_task_files(asio::thread_pool& pool, std::shared_ptr<TaskFiles> files) {
    auto remove = [files] { files->remove_all(); };
    co_await common::on_pool(pool, remove);
}

asio::awaitable<PublishResult> publish_builtin(PublishRequest request) {
    co_return co_await automation::publisher::publish_xhs(std::move(request));
}

// Every image downloaded and converted, in the task's order: the JPEGs.
// Throws with the operator's text for the first image that fails.
asio::awaitable<std::vector<fs::path>> prepare_images(std::shared_ptr<const net::ApiClient> api,
                                                      asio::thread_pool& pool, std::int64_t task_id,
                                                      std::vector<std::string> addresses,
                                                      std::shared_ptr<TaskFiles> files) {
    std::vector<fs::path> images;
    const fs::path tmp = state::tmp_dir();
    auto make_tmp = [tmp] { fs::create_directories(tmp); };
    co_await common::on_pool(pool, make_tmp);
    for (std::size_t idx = 0; idx < addresses.size(); ++idx) {
        const std::string& address = addresses[idx];
        const fs::path target =
            tmp / utf8_path("t" + std::to_string(task_id) + "_" + std::to_string(idx) + "_" +
                            _safe_filename(address, idx));
        files->add(target);
        files->add(jpg_path_for(target));

        bool downloaded = false;
        if (fetchable(address)) {
            auto download = [api, address, target, files] {
                bool ok = !files->abandoned() && api->download_image(address, target);
                files->settle(target);
                return ok;
            };
            downloaded = co_await common::on_pool(pool, download);
        }
        if (!downloaded) {
            throw Error(texts::DOWNLOAD_FAILED + quoted(address));
        }
        auto convert = [target, files] {
            fs::path jpg = files->abandoned() ? fs::path() : _ensure_jpg(target);
            if (!jpg.empty()) {
                files->settle(jpg);
            }
            return jpg;
        };
        fs::path converted = co_await common::on_pool(pool, convert);
        if (converted.empty()) {
            throw Error(texts::BAD_IMAGE + quoted(address));
        }
        images.push_back(converted);
    }
    co_return images;
}

}  // namespace

PublishPath builtin_publish_path() {
    return publish_builtin;
}

asio::awaitable<void> PublishJobs::_execute(net::Task task) {
    const std::int64_t task_id = task.number.value_or(0);
    if (task_id == 0) {
        co_return;
    }
    _outputs.log("开始发布任务 #" + std::to_string(task_id) + "：" +
                 common::utf8_cut(task.title, TITLE_CHARS));

    // Lowered however the execution ends, cancellation included.
    struct Counted {
        explicit Counted(std::atomic<int>& c) : count(c) { ++count; }
        ~Counted() { --count; }
        std::atomic<int>& count;
    } counted(_publishing);

    co_await _execute_inner(std::move(task));
}

asio::awaitable<void> PublishJobs::_execute_inner(net::Task task) {
    const std::int64_t account_id = task.account_id;
    std::optional<Json> record;
    if (account_id != 0) {
        auto find = [account_id] { return state::find_account_by_platform_id(account_id); };
        record = co_await common::on_pool(_pool, find);
    }
    if (!record) {
        _report_outcome(task, net::ReportStatus::failed, texts::NO_LOCAL_ACCOUNT);
        co_return;
    }

    // The publisher writes the session back to this file.
    auto session = state::session_file_of(*record);
    bool session_present = false;
    if (session) {
        auto check = [file = *session] {
            std::error_code ec;
            return fs::is_regular_file(file, ec);
        };
        session_present = co_await common::on_pool(_pool, check);
    }
    if (!session_present) {
        _report_outcome(task, net::ReportStatus::failed, texts::SESSION_MISSING);
        co_return;
    }

    if (task.images.empty()) {
        _report_outcome(task, net::ReportStatus::failed, texts::NO_IMAGES);
        co_return;
    }

    auto files = std::make_shared<TaskFiles>();
    auto cleanup = [this, files] { return remove_task_files(_pool, files); };
    co_await common::with_cleanup(_publish_prepared(std::move(task), *session, files), cleanup);
}

asio::awaitable<void> PublishJobs::_publish_prepared(net::Task task, fs::path session_file,
                                                     std::shared_ptr<TaskFiles> files) {
    const std::int64_t task_id = task.number.value_or(0);

    auto prepared =
        co_await common::attempt(prepare_images(_api, _pool, task_id, task.images, files));
    if (prepared.failure) {
        co_await remove_task_files(_pool, files);
        _report_outcome(task, net::ReportStatus::failed,
                        automation::driver::failure_text(prepared.failure));
        co_return;
    }
    std::vector<fs::path> images = std::move(*prepared.value);

    // Publishing: a recorded flow for the platform takes precedence over the
    // built-in publisher, which only knows the creator portal.
    const std::string platform = state::normalize_platform_key(task.platform);
    PublishRequest request;
    request.task_id = task_id;
    request.platform = platform;
    request.session_file = std::move(session_file);
    request.title = task.title;
    request.content = task.content;
    request.topics = task.topics;
    request.images = std::move(images);
    request.config = _config_cache;
    request.browsers = _browsers;
    // A run cancelled by the time limit hands over what its page showed
    // before its browser closes; the time-out itself is reported by the guard.
    request.on_cancelled = [this, task_id](PublishResult partial) {
        if (!partial.evidence) {
            return;
        }
        const fs::path folder = _keep_evidence(task_id, texts::TIMED_OUT, partial);
        _outputs.log("❌ 任务 #" + std::to_string(task_id) + " " + texts::TIMED_OUT +
                     evidence_suffix(folder));
    };

    const std::size_t flow_steps = co_await recorded_flow_steps(_api, _pool, platform);
    PublishResult result;
    if (flow_steps > 0) {
        const std::string number = "#" + std::to_string(task_id);
        _outputs.log("🎥 任务 " + number + " 使用录制流程发布（" + platform + "，" +
                     std::to_string(flow_steps) + " 步）");
        std::function<void()> on_wait = [this, number] {
            _outputs.log("⏳ 任务 " + number +
                         " 等待另一个录制流程发布结束（回放共用一个浏览器配置目录）");
        };
        PublishPath path = _replay_path ? _replay_path : replay_publish_path(_api, _pool);
        result = co_await replay_in_turn(std::move(path), std::move(request), on_wait);
    } else if (platform != "xhs") {
        _report_outcome(task, net::ReportStatus::failed,
                        texts::NO_FLOW_BEFORE + platform + texts::NO_FLOW_AFTER);
        co_return;
    } else {
        result = co_await _publish_path(std::move(request));
    }

    _deliver(task, std::move(result));
}

fs::path PublishJobs::_keep_evidence(std::int64_t task_id, const std::string& failure,
                                     const PublishResult& result) {
    const automation::FailureEvidence& evidence = *result.evidence;
    const fs::path folder =
        failures_dir() /
        utf8_path(failure_folder_name(std::to_string(task_id), std::chrono::system_clock::now()));
    const std::string report =
        failure_report_text({evidence.url, result.steps, failure, evidence.missing}, {_api->token});
    const Outputs* outputs = &_outputs;
    keep_failure_folder(_pool, folder, evidence, report,
                        [outputs](const std::string& line) { outputs->log(line); });
    return folder;
}

void PublishJobs::_deliver(const net::Task& task, PublishResult result) {
    const std::string number = "#" + std::to_string(task.number.value_or(0));
    const std::string& title = task.title;
    if (result.ok) {
        _report_outcome(task, net::ReportStatus::done, {}, result.note_url);
        append_publish_log("✅ 任务 " + number + " 发布成功 note_url=" + result.note_url);
        if (!result.steps.empty()) {
            append_publish_log("   步骤: " +
                               step_trail(result.steps, SUCCESS_TRAIL_STEPS, SUCCESS_TRAIL_WIDTH));
        }
        _outputs.log("✅ 任务 " + number + " 发布成功");
        _outputs.notify(texts::NOTIFY_SUCCESS_TITLE,
                        "「" + common::utf8_cut(title, TITLE_CHARS) + "」已发布到小红书");
        _outputs.task(texts::TASK_RECORD_TITLE, texts::STATUS_SUCCESS, title);
        return;
    }
    const std::string error = result.error.empty() ? texts::PUBLISH_FAILED : result.error;
    std::string detail = error;
    if (!result.steps.empty()) {
        detail += " | 步骤: " + step_trail(result.steps, FAILURE_TRAIL_STEPS, FAILURE_TRAIL_WIDTH);
    }
    _report_outcome(task, net::ReportStatus::failed, detail);
    append_publish_log("❌ 任务 " + number + " 发布失败：" + detail);
    fs::path folder;
    if (result.evidence) {
        folder = _keep_evidence(task.number.value_or(0), error, result);
    }
    _outputs.log("❌ 任务 " + number + " 发布失败：" + detail +
                 (folder.empty() ? std::string() : evidence_suffix(folder)));
    _outputs.task(texts::TASK_RECORD_TITLE, texts::STATUS_FAILURE, error, folder);
}

}  // namespace pelivo::engine
