// Pelivo's entry point. The program takes no arguments.
#include <cstdlib>
#include <exception>
#include <iostream>

#include <QApplication>

#include "app/connect_window.h"
#include "app/runtime.h"
#include "app/startup.h"
#include "common/log.h"
#include "desktop/main_window.h"
#include "desktop/palette.h"
#include "engine/worker.h"
#include "state/config.h"

namespace {

using namespace pelivo;

// Account login comes with the engine's `login_account`; until then every
// login answers that it is not there yet.
desktop::LoginFn make_login(engine::Worker& /*worker*/) {
    // return [&worker](std::string platform, desktop::MessageFn on_message) {
    //     worker.login_account(std::move(platform), std::move(on_message));
    // };
    return [](std::string /*platform*/, desktop::MessageFn on_message) {
        log::warning("登录功能尚未就绪");
        if (on_message) {
            on_message("error", "登录功能尚未就绪");
        }
    };
}

int run_program() {
    // 1. The application log.
    try {
        app::_setup_logging();
    } catch (const std::exception& e) {
        // Without its log the program still runs; the records go to stderr.
        std::cerr << "cannot open agent.log: " << e.what() << '\n';
    }
    // 2. The shipped browser.
    app::_setup_browsers_path();
    // 3. The one Config; it also makes cookies/ and tmp/.
    state::Config cfg;
    log::add_secret(cfg.device_token);

    app::StartupHooks startup;
    // 4. A staged update. Wired with the updater (src/update, linked by
    //    pelivo_app); until then nothing staged is applied:
    //    startup.apply_pending_update = [] { return update::apply_pending_update(); };
    //    startup.self_restart = [] { update::self_restart(); };
    startup.pair = [](state::Config& config) { return app::show_connect_window(config); };
    // 5, 6. Token check and pairing gate.
    if (app::_start_up(cfg, startup) != app::StartOutcome::paired) {
        return 0;
    }

    app::RuntimeHooks runtime;
    runtime.make_login = make_login;
    // The automatic check at start (assembly step 8) and the tray's "检查更新".
    // Wired with the updater; until then no check runs:
    // runtime.check_update = [](const state::Config& c, app::NotifyFn notify, bool by_hand) {
    //     update::_check_update(c, notify, by_hand);
    // };
    return app::_run(cfg, runtime);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pelivo"));
    // Hiding the main window must not end the program: only "退出" does.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setFont(pelivo::desktop::ui_font(9));

    const int status = run_program();
    pelivo::log::flush();
    // Detached threads (worker jobs, tray actions) may still run: end here
    // rather than unwind static objects under them.
    std::_Exit(status);
}
