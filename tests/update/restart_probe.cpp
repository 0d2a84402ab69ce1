// A stand-in for the desktop program in the restart test: it starts like
// Pelivo does (apply a staged update, restart into it), then runs one
// automatic update check, and logs its version at every step. Built twice,
// with PROBE_VERSION "1.0.0" and "2.0.0".
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "common/log.h"
#include "state/config.h"
#include "state/paths.h"
#include "update/apply.h"
#include "update/restart.h"
#include "update/update_run.h"

int main() {
    using namespace pelivo;
    try {
        log::open_log(state::app_dir() / "agent.log");
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    log::info("probe v" PROBE_VERSION " 启动");

    update::UpdateOptions options;
    options.current_version = PROBE_VERSION;
    if (update::apply_pending_update(options)) {
        log::info("probe v" PROBE_VERSION " 已应用升级，重启");
        update::self_restart();
    }

    state::Config cfg;
    update::UpdateRunHooks hooks;
    hooks.options = options;
    hooks.ineffective_version = update::ineffective_update(options);
    // The program runs its automatic check on a thread of its own; so does this.
    std::thread check([&] {
        update::_check_update(
            cfg,
            [](const std::string& title, const std::string& text) {
                log::info("notify: " + title + " / " + text);
            },
            false, hooks);
    });
    check.join();
    log::info("probe v" PROBE_VERSION " 结束");
    log::flush();
    return 0;
}
