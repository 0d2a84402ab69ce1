#pragma once

#include <functional>
#include <string>

#include "state/config.h"
#include "update/options.h"

namespace pelivo::update {

// A tray balloon: title, text.
using Notify = std::function<void(const std::string& title, const std::string& text)>;

struct UpdateRunHooks {
    // Called once an update is staged; empty: self_restart, which ends the process.
    std::function<void()> restart;
    UpdateOptions options;
    // A version the last restart applied without effect (see
    // ineffective_update): an automatic run does not stage it again, so a
    // package that does not replace the program cannot restart it for ever.
    // A run by hand still tries. Empty: none.
    std::string ineffective_version;
};

// The version that the restart before this start applied, when the program
// still runs an older one (the package did not replace it, or the back-end
// named a version above the package's); empty when no update was applied or
// it took effect. Reads the record and removes it, so it speaks once.
std::string ineffective_update(const UpdateOptions& options = {});

// One complete update run: asks the back-end, downloads and stages a newer
// version and restarts into it, telling the operator through `notify`.
// `by_hand` says the operator asked for it; an automatic run stays silent
// about failed checks and about being up to date, and does not stage
// `hooks.ineffective_version` again (it says so instead). Never throws; the
// details go to the application log.
//
// Runs on a background thread (it blocks for the whole download), never on
// the UI thread; `notify` is called on that thread.
void _check_update(const state::Config& cfg, const Notify& notify, bool by_hand,
                   const UpdateRunHooks& hooks = {});

}  // namespace pelivo::update
