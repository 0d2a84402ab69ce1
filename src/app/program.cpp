// The program's start-up sequence and assembly, shared by the `pelivo`
// executable and the scripted end-to-end run.
#include "app/program.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <QApplication>

#include "app/connect_window.h"
#include "app/runtime.h"
#include "app/startup.h"
#include "common/log.h"
#include "desktop/main_window.h"
#include "desktop/palette.h"
#include "engine/worker.h"
#include "state/config.h"
#include "update/apply.h"
#include "update/restart.h"
#include "update/update_run.h"

namespace pelivo::app {
namespace {

// Account login: the worker runs it as a job on its loop and reports
// through the window's message callback.
desktop::LoginFn make_login(engine::Worker& worker) {
    return [&worker](std::string platform, desktop::MessageFn on_message) {
        worker.login_account(std::move(platform), std::move(on_message));
    };
}

int run_program() {
    // 1. The application log.
    try {
        _setup_logging();
    } catch (const std::exception& e) {
        // Without its log the program still runs; the records go to stderr.
        std::cerr << "cannot open agent.log: " << e.what() << '\n';
    }
    // 2. The shipped browser.
    _setup_browsers_path();
    // 3. The one Config; it also makes cookies/ and tmp/. Never freed: the
    //    worker, the update runs and the tray's threads read it until the
    //    process ends under them (std::_Exit after the UI loop).
    state::Config& cfg = *new state::Config;
    log::add_secret(cfg.device_token);

    StartupHooks startup;
    // 4. A staged update is applied before anything else runs, then the
    //    program restarts into it.
    startup.apply_pending_update = [] { return update::apply_pending_update(); };
    startup.self_restart = [] { update::self_restart(); };
    startup.pair = [](state::Config& config) { return show_connect_window(config); };
    // 5, 6. Token check and pairing gate.
    if (_start_up(cfg, startup) != StartOutcome::paired) {
        return 0;
    }

    // An update applied at the restart before this start that left this
    // version running must not be staged again and again.
    const std::string ineffective = update::ineffective_update();

    RuntimeHooks runtime;
    runtime.make_login = make_login;
    // The automatic check at start and the tray's "检查更新"; both run on
    // threads of their own.
    runtime.check_update = [ineffective](const state::Config& c, NotifyFn notify, bool by_hand) {
        update::UpdateRunHooks hooks;
        hooks.ineffective_version = ineffective;
        // "升级完成" reaches the desktop before the process ends.
        hooks.restart = [] { _restart_after_notices([] { update::self_restart(); }); };
        update::_check_update(c, notify, by_hand, hooks);
    };
    return _run(cfg, runtime);
}

}  // namespace

void program_main(int argc, char** argv, const std::function<void()>& on_started) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pelivo"));
    // Hiding the main window must not end the program: only "退出" does.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setFont(desktop::ui_font(9));
    if (on_started) {
        on_started();
    }

    const int status = run_program();
    log::flush();
    // Detached threads (worker jobs, tray actions) may still run: end here
    // rather than unwind static objects under them.
    std::_Exit(status);
}

}  // namespace pelivo::app
