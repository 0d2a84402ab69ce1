#pragma once

#include <functional>

namespace pelivo::state {
class Config;
}

// The first half of every start: what happens before the background
// machinery exists.
namespace pelivo::app {

// Opens agent.log in the application directory for appending.
void _setup_logging();

// Points the browser driver at the shipped browser: when the application
// directory holds `ms-playwright/`, PLAYWRIGHT_BROWSERS_PATH names it.
void _setup_browsers_path();

// A saved token is checked with `ping`. Only a refusal by the back-end (an
// envelope whose `code` is not 200) clears token and nickname, keeps the
// address and saves. When the back-end cannot be reached or its reply cannot
// be read, the pairing is kept (a WARNING says so): an ordinary boot starts
// before the network is up. Throws only when the cleared settings cannot be
// written.
void _check_token(state::Config& cfg);

struct StartupHooks {
    // Applies an update staged by an earlier run; true means one was applied
    // and the program must restart. Empty: nothing staged is looked at.
    std::function<bool()> apply_pending_update;
    // Starts the program anew and ends this process.
    std::function<void()> self_restart;
    // The pairing window; true once paired and saved.
    std::function<bool(state::Config&)> pair;
};

enum class StartOutcome {
    paired,      // connected: the runtime goes on
    cancelled,   // the pairing window was closed: the program ends
    restarting,  // an update was applied: the process ends through a restart
};

// Start-up after the log, the browser path and the Config exist: a staged
// update, the token check and the pairing gate, in this order.
StartOutcome _start_up(state::Config& cfg, const StartupHooks& hooks);

}  // namespace pelivo::app
