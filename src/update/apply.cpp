#include "update/apply.h"

#include <system_error>
#include <thread>

#include "common/flavour.h"
#include "common/log.h"
#include "common/path_text.h"
#include "update/marker.h"

namespace fs = std::filesystem;

namespace pelivo::update {
namespace {

constexpr auto EXEC_BITS = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

fs::path with_suffix(fs::path path, const char* suffix) {
    path += suffix;
    return path;
}

// A replaced program stays runnable: the new file keeps the execute bits of
// the one it replaces (a download or a ZIP from Windows carries none).
void keep_exec_bits(const fs::path& file, fs::perms old_perms) {
    std::error_code ec;
    if ((old_perms & EXEC_BITS) != fs::perms::none) {
        fs::permissions(file, old_perms & EXEC_BITS, fs::perm_options::add, ec);
    }
}

// Puts a copy of `source` at `target`, replacing what is there and keeping the
// modification time. The copy is made beside the target and renamed over it.
// Windows refuses that rename for a running program or a loaded library but
// lets such a file be renamed away, so the old file is then moved to
// "<name>.bak" first (and back, should the second rename fail).
bool replace_file(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    const fs::path staged = with_suffix(target, ".pelivo-new");
    const auto old_perms = fs::symlink_status(target, ec).permissions();
    if (!fs::copy_file(source, staged, fs::copy_options::overwrite_existing, ec) || ec) {
        fs::remove(staged, ec);
        return false;
    }
    if (auto time = fs::last_write_time(source, ec); !ec) {
        fs::last_write_time(staged, time, ec);
    }
    if (old_perms != fs::perms::unknown) {
        keep_exec_bits(staged, old_perms);
    }
    fs::rename(staged, target, ec);
    if (!ec) {
        return true;
    }
    const fs::path backup = with_suffix(target, ".bak");
    fs::remove(backup, ec);
    fs::rename(target, backup, ec);
    if (!ec) {
        fs::rename(staged, target, ec);
        if (!ec) {
            return true;
        }
        fs::rename(backup, target, ec);
    }
    fs::remove(staged, ec);
    return false;
}

bool apply_package(const std::vector<std::string>& lines, const UpdateOptions& options,
                   const fs::path& marker) {
    if (lines.size() < 4) {
        return false;
    }
    const fs::path folder = common::utf8_to_path(lines[1]);
    const fs::path target_root = common::utf8_to_path(lines[2]).parent_path();
    std::error_code ec;
    // The new executable missing means the unpacked tree is not the one that
    // was staged; copying part of it would leave a mixed installation.
    if (!fs::is_directory(folder, ec) || !fs::exists(common::utf8_to_path(lines[3]), ec)) {
        return false;
    }
    std::this_thread::sleep_for(options.settle_delay);

    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) {
            break;
        }
        const fs::path target = target_root / it->path().lexically_relative(folder);
        if (fs::is_directory(status)) {
            fs::create_directories(target, ec);
            if (ec) {
                log::warning("升级：无法创建目录 " + common::path_to_utf8(target) + "：" +
                             ec.message());
                return false;
            }
        } else if (fs::is_regular_file(status) && !replace_file(it->path(), target)) {
            log::warning("升级：跳过无法替换的文件 " + common::path_to_utf8(target));
        }
    }
    if (ec) {
        return false;
    }
    fs::remove_all(folder, ec);
    fs::remove(marker, ec);
    return true;
}

bool apply_executable(const std::vector<std::string>& lines, const UpdateOptions& options,
                      const fs::path& marker) {
    const fs::path new_exe = common::utf8_to_path(lines[0]);
    const fs::path running = common::utf8_to_path(lines[1]);
    std::error_code ec;
    if (!fs::is_regular_file(new_exe, ec)) {
        return false;
    }
    std::this_thread::sleep_for(options.settle_delay);

    const fs::path backup = with_suffix(running, ".bak");
    const auto old_perms = fs::status(running, ec).permissions();
    fs::remove(backup, ec);
    fs::rename(running, backup, ec);
    if (ec) {
        return false;
    }
    fs::rename(new_exe, running, ec);
    if (ec) {
        fs::rename(backup, running, ec);
        return false;
    }
    keep_exec_bits(running, old_perms);
    return fs::remove(marker, ec) && !ec;
}

}  // namespace

bool apply_pending_update(const UpdateOptions& options) {
    try {
        const fs::path marker = options.resolved_app_dir() / MARKER_FILE;
        std::error_code ec;
        if (!common::is_packaged() || !fs::exists(marker, ec)) {
            return false;
        }
        const auto lines = read_marker(marker);
        if (!lines || lines->size() < 2) {
            return false;
        }
        const bool applied = lines->front() == ARCHIVE_WORD
                                 ? apply_package(*lines, options, marker)
                                 : apply_executable(*lines, options, marker);
        if (applied) {
            // The next start compares the version it runs with this one.
            fs::rename(options.resolved_app_dir() / STAGED_VERSION_FILE,
                       options.resolved_app_dir() / APPLIED_VERSION_FILE, ec);
        }
        return applied;
    } catch (const std::exception& e) {
        log::warning(std::string("升级：应用失败：") + e.what());
        return false;
    }
}

}  // namespace pelivo::update
