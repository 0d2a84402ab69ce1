#include "app/startup.h"

#include <cstdlib>
#include <exception>
#include <filesystem>

#include "common/log.h"
#include "net/api.h"
#include "state/config.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace pelivo::app {

void _setup_logging() {
    fs::create_directories(state::app_dir());
    log::open_log(state::app_dir() / "agent.log");
}

void _setup_browsers_path() {
    std::error_code ec;
    const fs::path browsers = state::app_dir() / "ms-playwright";
    if (!fs::is_directory(browsers, ec)) {
        return;
    }
    const fs::path full = fs::absolute(browsers, ec);
#ifdef _WIN32
    _wputenv_s(L"PLAYWRIGHT_BROWSERS_PATH", full.c_str());
#else
    ::setenv("PLAYWRIGHT_BROWSERS_PATH", full.c_str(), 1);
#endif
}

void _check_token(state::Config& cfg) {
    if (!cfg.connected()) {
        return;
    }
    try {
        net::ApiClient(cfg.server_url, cfg.device_token).ping();
        return;
    } catch (const net::ApiError& e) {
        if (e.kind() != net::ApiError::Kind::refused) {
            // Unreachable, timed out, or a page that is not the back-end's
            // (a captive portal): the network is not up yet, which says
            // nothing about the token. The rounds retry as for any poll.
            log::warning(std::string("服务器暂时无法访问，保留已有连接：") + e.what());
            return;
        }
    } catch (const std::exception& e) {
        // Not an answer from the back-end either.
        log::warning(std::string("服务器暂时无法访问，保留已有连接：") + e.what());
        return;
    } catch (...) {
        log::warning("服务器暂时无法访问，保留已有连接：unknown failure");
        return;
    }
    // The back-end answered and refused the token.
    log::warning("已有令牌失效，需要重新连接");
    cfg.device_token.clear();
    cfg.nickname.clear();
    cfg.save();
}

StartOutcome _start_up(state::Config& cfg, const StartupHooks& hooks) {
    if (hooks.apply_pending_update && hooks.apply_pending_update()) {
        if (hooks.self_restart) {
            hooks.self_restart();
        }
        return StartOutcome::restarting;
    }

    try {
        _check_token(cfg);
    } catch (const std::exception& e) {
        // The token is gone from memory all the same: pairing follows, and
        // its own save tries the file again.
        log::error("保存连接设置失败", e);
    }

    if (!cfg.connected()) {
        if (!hooks.pair || !hooks.pair(cfg)) {
            log::info("用户取消连接，退出");
            return StartOutcome::cancelled;
        }
        log::info("连接成功，token 已保存");
    }
    return StartOutcome::paired;
}

}  // namespace pelivo::app
