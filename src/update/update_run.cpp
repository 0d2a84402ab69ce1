/*
 * Carries one update run from the question to the back-end through staging to the restart, and
 * turns its outcome into balloons and log entries. ineffective_update is the other half of the
 * loop: it reads what the last restart applied, and its answer, passed on as
 * hooks.ineffective_version, keeps an automatic run from staging that version again.
 */
#include "update/update_run.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "common/atomic_file.h"
#include "common/log.h"
#include "common/text.h"
#include "update/check.h"
#include "update/installer.h"
#include "update/restart.h"
#include "update/version.h"

namespace pelivo::update {
namespace {

constexpr const char* CHECK_TITLE = "检查更新";

// Equal when neither is newer, so different spellings match: "1.4" and "1.4.0-beta" both read as
// 1.4.0.
bool same_version(std::string_view a, std::string_view b) {
    return !_version_gt(a, b) && !_version_gt(b, a);
}

}  // namespace

std::string ineffective_update(const UpdateOptions& options) {
    const std::filesystem::path record = options.resolved_app_dir() / APPLIED_VERSION_FILE;
    std::error_code ec;
    if (!std::filesystem::exists(record, ec)) {
        return {};
    }
    std::string applied;
    try {
        applied = common::trim(common::read_file(record));
    } catch (const std::exception&) {
        // Unreadable: nothing is known, and it is removed all the same.
    }
    // Removed before the comparison, so that the next start does not judge the same update again.
    std::filesystem::remove(record, ec);
    // With 1.4.0 applied, a program still at 1.3.0 returns "1.4.0"; one at 1.4.0 or above returns
    // nothing.
    if (applied.empty() || !_version_gt(applied, options.current_version)) {
        return {};
    }
    return applied;
}

void _check_update(const state::Config& cfg, const Notify& notify, bool by_hand,
                   const UpdateRunHooks& hooks) {
    const auto show = [&notify](const std::string& title, const std::string& text) {
        if (notify) {
            notify(title, text);
        }
    };
    if (!cfg.connected()) {
        return;
    }
    try {
        const auto& options = hooks.options;
        const auto info = check_update(cfg.server_url, cfg.device_token, options.current_version);
        if (!info) {
            if (by_hand) {
                show(CHECK_TITLE, "无法连接服务器（请确认网络或服务器地址正确）");
            }
            return;
        }
        if (!info->need) {
            if (by_hand) {
                show(CHECK_TITLE, "当前已是最新版本 v" + options.current_version);
            }
            return;
        }
        // Just the version that had no effect is held back: after 1.4.0 failed to take, 1.4.1 is
        // staged as usual.
        if (!by_hand && !hooks.ineffective_version.empty() &&
            same_version(info->latest, hooks.ineffective_version)) {
            const std::string text = "升级未生效：新版本 v" + info->latest + " 启动后仍为 v" +
                                     options.current_version + "，已停止自动升级，可手动检查更新";
            log::warning(text);
            show("升级提示", text);
            return;
        }
        // A nonzero force_update drops this first balloon; the rest of the run is the same.
        if (info->force_update == 0) {
            show("发现新版本", "发现新版本 v" + info->latest + "，开始自动升级");
        }
        show("开始升级", "正在升级到 v" + info->latest + "…");
        const bool staged = download_and_install(
            *info,
            [](std::string_view, std::string_view text) {
                log::info("update: " + std::string(text));
            },
            options);
        if (!staged) {
            show("升级提示", "升级未执行（开发模式/下载失败），详见日志");
            return;
        }
        show("升级完成", "即将重启以应用新版本");
        if (hooks.restart) {
            hooks.restart();
        } else {
            self_restart();
        }
    } catch (const std::exception& e) {
        log::error("检查更新异常", e);
        if (by_hand) {
            // The catch (...) further down does not cover this handler, so without its own try a
            // throwing notify would leave the function.
            try {
                show(CHECK_TITLE, std::string("检查失败：") + e.what());
            } catch (...) {
                // Nobody is left to tell.
            }
        }
    } catch (...) {
        log::error("检查更新异常");
    }
}

}  // namespace pelivo::update
