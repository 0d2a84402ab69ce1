/*
 * Downloads an update, checks it and stages it for the next start; nothing is replaced here.
 * download_and_install clears an earlier staging, then hands over to the package or the executable
 * path, which both run fetch, verify and stage in that order. The marker is written last, so it
 * names only files that passed the checks. One mutex covers a run from the clearing to the marker,
 * since runs share fixed work file names. Failures reach the user through Reporter and the caller
 * as false.
 */
#include "update/installer.h"

#include <functional>
#include <mutex>
#include <string>
#include <system_error>

#include "common/atomic_file.h"
#include "common/flavour.h"
#include "common/log.h"
#include "common/text.h"
#include "net/http.h"
#include "update/archive.h"
#include "update/digest.h"
#include "update/marker.h"

namespace fs = std::filesystem;

namespace pelivo::update {
namespace {

std::mutex g_run_mutex;  // held by the run that owns the work files

// Passes messages to the caller's callback, which may be empty. It holds a reference only, so the
// callback must outlive it; here both last for one download_and_install call.
class Reporter {
  public:
    explicit Reporter(const UpdateMessage& callback) : callback_(callback) {}

    void info(const std::string& text) const { say("info", text); }
    void error(const std::string& text) const { say("error", text); }

  private:
    void say(std::string_view level, const std::string& text) const {
        if (!callback_) {
            return;
        }
        try {
            callback_(level, text);
        } catch (...) {
            // The caller's display trouble must not change the outcome.
        }
    }

    const UpdateMessage& callback_;
};

// Fetches `url` into `file`; the failure text, or empty on success.
std::string fetch(const std::string& url, const fs::path& file, std::chrono::seconds timeout,
                  const UpdateOptions& options, std::size_t piece_size) {
    net::HttpRequest request;
    request.url = url;
    request.buffer_size = piece_size;
    request.timeout = timeout;
    request.min_progress = options.min_progress;
    request.max_body = static_cast<std::size_t>(options.max_download);
    request.follow_redirects = true;
    const net::HttpResponse response = net::http_download(request, file);
    // No response means the transfer itself failed, so this has to come before the status is
    // looked at.
    if (!response) {
        return response.error;
    }
    if (response.status >= 400) {
        // Only an error status fails here: a 203 or 206 body is the file all
        // the same, and the digest judges what came.
        return "HTTP " + std::to_string(response.status);
    }
    return {};
}

// MD5 first, then the signature when this build has a key. A download that
// fails either is deleted.
bool verify(const fs::path& file, const UpdateInfo& info, const UpdateOptions& options,
            const Reporter& say) {
    std::error_code ec;
    const std::string expected = common::to_lower_ascii(info.md5);
    // Both sides are lower-case, so the comparison ignores the letter case the back-end used. An
    // update announced without an MD5 is refused here, and so is a file that cannot be read, whose
    // digest is empty.
    if (expected.empty() || _md5_of_file(file) != expected) {
        say.error("文件校验失败（MD5 不匹配），已取消升级");
        fs::remove(file, ec);
        return false;
    }
    if (!options.public_key.empty()) {
        // Only explains the failure in the log: verify_file_signature parses the key again and
        // returns false, so a malformed key blocks the update instead of skipping the check.
        if (!parse_public_key(options.public_key)) {
            log::error("升级公钥无效（需要 Base64 的 Ed25519 公钥），无法验证签名");
        }
        if (!verify_file_signature(file, info.sig, options.public_key)) {
            say.error("文件校验失败（签名无效），已取消升级");
            fs::remove(file, ec);
            return false;
        }
    }
    return true;
}

// Writes the staged version, then the marker (`write_marker`): a marker
// never exists without the version it brings.
bool stage(const fs::path& app, const UpdateInfo& info, const std::function<void()>& write_marker,
           const Reporter& say) {
    try {
        common::write_file_atomic(app / STAGED_VERSION_FILE, info.latest);
        write_marker();
        return true;
    } catch (const std::exception&) {
        std::error_code ec;
        // Reached also when the version was written and the marker failed, so no version is left
        // behind on its own. The error code form keeps a failed removal from throwing out of the
        // handler.
        fs::remove(app / STAGED_VERSION_FILE, ec);
        say.error("写入升级标记失败");
        return false;
    }
}

// Fetches the ZIP, verifies it, unpacks it into a fresh folder and stages that folder.
// Verification comes before unpacking, so libarchive never parses a download that failed its
// check.
bool install_package(const UpdateInfo& info, const UpdateOptions& options, const fs::path& app,
                     const fs::path& running, const Reporter& say) {
    say.info("正在下载新版本（完整包）…");
    const fs::path work = app / ZIP_WORK_FILE;
    if (auto error = fetch(info.url, work, options.package_timeout, options, 65536);
        !error.empty()) {
        say.error("下载失败：" + error);
        return false;
    }
    if (!verify(work, info, options, say)) {
        return false;
    }

    const fs::path folder = app / EXTRACT_FOLDER;
    std::error_code ec;
    // Files left by an earlier unpacking would otherwise be copied into place with the new ones,
    // and find_first_exe could return an old program.
    fs::remove_all(folder, ec);
    try {
        fs::create_directories(folder);
        extract_zip(work, folder, options.unpack);
    } catch (const std::exception& e) {
        say.error(std::string("解压失败：") + e.what());
        return false;
    }
    const fs::path new_exe = find_first_exe(folder);
    if (new_exe.empty()) {
        say.error("压缩包内未找到 exe 文件");
        return false;
    }
    // The lambda captures by reference; that holds because stage calls it before returning and
    // does not keep it.
    if (!stage(
            app, info, [&] { write_archive_marker(app / MARKER_FILE, folder, running, new_exe); },
            say)) {
        return false;
    }
    say.info("下载完成，即将重启完成升级…");
    return true;
}

// Needs no unpacking: the marker names the downloaded work file itself, which must therefore stay
// where it is until the next start.
bool install_executable(const UpdateInfo& info, const UpdateOptions& options, const fs::path& app,
                        const fs::path& running, const Reporter& say) {
    say.info("正在下载新版本…");
    const fs::path work = app / EXE_WORK_FILE;
    if (auto error = fetch(info.url, work, options.executable_timeout, options, 8192);
        !error.empty()) {
        say.error("下载失败：" + error);
        return false;
    }
    if (!verify(work, info, options, say)) {
        return false;
    }
    if (!stage(
            app, info, [&] { write_exe_marker(app / MARKER_FILE, work, running); }, say)) {
        return false;
    }
    say.info("下载完成，即将重启完成升级…");
    return true;
}

}  // namespace

bool download_and_install(const UpdateInfo& info, const UpdateMessage& on_message,
                          const UpdateOptions& options) {
    const Reporter say(on_message);
    if (!common::is_packaged()) {
        say.info("发现新版本 " + info.latest + "，开发模式跳过自动替换");
        return false;
    }
    if (info.url.empty()) {
        say.error("服务端未配置下载地址，请到后台填写");
        return false;
    }

    // Held until the return. A second caller waits here through the whole download, then clears
    // what the first one staged and starts over.
    std::lock_guard lock(g_run_mutex);
    const fs::path app = options.resolved_app_dir();
    const fs::path running = options.resolved_executable();
    // A marker from an earlier run would point at the work files this run is
    // about to replace with bytes not yet checked.
    std::error_code ec;
    // A marker that does not exist sets no error, so a first run passes. The marker goes before
    // the version, and if it cannot be removed the version stays too, which keeps the pair whole.
    fs::remove(app / MARKER_FILE, ec);
    if (!ec) {
        fs::remove(app / STAGED_VERSION_FILE, ec);
    }
    if (ec) {
        say.error("写入升级标记失败");
        return false;
    }
    // The end of the address alone picks the form, in any letter case: "App.ZIP" is unpacked,
    // while other endings are taken as a bare executable.
    const bool package = common::to_lower_ascii(info.url).ends_with(".zip");
    return package ? install_package(info, options, app, running, say)
                   : install_executable(info, options, app, running, say);
}

}  // namespace pelivo::update
