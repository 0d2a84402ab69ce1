#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/browser_lookup.h"
#include "automation/driver/types.h"

// The six fixed ways a job starts its browser and its context. Data only:
// BrowserSession::open() acts on them, the jobs decide when to save.
namespace pelivo::automation {

enum class Profile { Login, Publish, Scrape, Record, Replay, ImageFetch };

enum class BrowserMode {
    Headed,
    Headless,
    HeadlessBySetting,  // headless when settings.json says publish_headless, headed otherwise
};

enum class StateLoaded {
    Nothing,                    // a fresh context
    SessionFile,                // the job's session file as the context's state (required)
    SessionFileWhenGiven,       // the same when the job has one, else nothing
    SessionCookiesIntoProfile,  // only the file's cookies, added to the persistent profile's own
};

enum class InitScripts {
    None,
    StealthOnContext,  // stealth.min.js on the context, before the first page
    WebdriverOnPage,   // navigator.webdriver hidden, on the page before the first navigation
    AddedByRecording,  // the capture script, which the recording adds itself
};

enum class StateSaved {
    ToCallerPath,       // once the login succeeded; a failure is the login's
    AfterPublish,       // after the publish click is confirmed; failures ignored
    AfterNotesRead,     // after the notes are read, none found included; failures ignored
    WholeProfileState,  // the persistent profile's whole state after the replay; failures ignored
    Never,
};

struct LaunchProfile {
    Profile profile;
    std::string_view name;
    BrowserMode mode;
    std::vector<std::string> switches;  // in this order
    std::optional<double> slow_mo_ms;
    ExecutableRule executable;
    bool persistent = false;  // the shared replay profile folder instead of a new context
    std::optional<driver::Size> viewport;
    std::optional<std::vector<std::string>>
        permissions;  // an empty list grants nothing, explicitly
    std::optional<std::string> user_agent;
    StateLoaded state_loaded;
    InitScripts init_scripts;
    StateSaved state_saved;
};

const LaunchProfile& launch_profile(Profile profile);

// The persistent profile folder every replay shares.
std::filesystem::path replay_profile_dir(const std::filesystem::path& app_dir);

// What the driver is asked for: the profile's mode and switches (plus the
// environment's, see with_environment_switches), slow motion and executable.
driver::LaunchOptions launch_options(const LaunchProfile& profile,
                                     std::optional<std::filesystem::path> executable,
                                     bool publish_headless);
driver::ContextOptions context_options(const LaunchProfile& profile);

}  // namespace pelivo::automation
