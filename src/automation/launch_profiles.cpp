#include "automation/launch_profiles.h"

#include <array>

namespace pelivo::automation {
namespace {

const std::array<LaunchProfile, 6>& profiles() {
    static const std::array<LaunchProfile, 6> table = {{
        {Profile::Login,
         "login",
         BrowserMode::Headed,
         {"--start-maximized", "--disable-blink-features=AutomationControlled", "--no-sandbox",
          "--disable-dev-shm-usage", "--deny-permission-prompts"},
         50.0,
         ExecutableRule::FixedPath,
         false,
         std::nullopt,
         std::vector<std::string>{},
         std::nullopt,
         StateLoaded::Nothing,
         InitScripts::StealthOnContext,
         StateSaved::ToCallerPath},
        // Always headed, whatever publish_headless says; the window sits off screen.
        {Profile::Publish,
         "publish",
         BrowserMode::Headed,
         {"--window-position=-32000,-32000", "--window-size=1280,800",
          "--disable-blink-features=AutomationControlled", "--no-sandbox",
          "--disable-dev-shm-usage"},
         80.0,
         ExecutableRule::FolderScan,
         false,
         driver::Size{1440, 900},
         std::nullopt,
         std::nullopt,
         StateLoaded::SessionFile,
         InitScripts::StealthOnContext,
         StateSaved::AfterPublish},
        {Profile::Scrape,
         "scrape",
         BrowserMode::Headless,
         {"--disable-blink-features=AutomationControlled", "--no-sandbox",
          "--window-size=1440,900"},
         std::nullopt,
         ExecutableRule::FixedPath,
         false,
         driver::Size{1280, 800},
         std::nullopt,
         std::nullopt,
         StateLoaded::SessionFile,
         InitScripts::StealthOnContext,
         StateSaved::AfterNotesRead},
        {Profile::Record,
         "record",
         BrowserMode::Headed,
         {"--deny-permission-prompts", "--no-sandbox", "--disable-dev-shm-usage"},
         std::nullopt,
         ExecutableRule::FolderScanOrFacility,
         false,
         driver::Size{1440, 900},
         std::vector<std::string>{},
         std::nullopt,
         StateLoaded::SessionFileWhenGiven,
         InitScripts::AddedByRecording,
         StateSaved::Never},
        {Profile::Replay,
         "replay",
         BrowserMode::HeadlessBySetting,
         {"--disable-blink-features=AutomationControlled", "--no-sandbox",
          "--disable-dev-shm-usage", "--deny-permission-prompts", "--window-size=1440,900"},
         std::nullopt,
         ExecutableRule::Facility,
         true,
         driver::Size{1440, 900},
         std::nullopt,
         std::nullopt,
         StateLoaded::SessionCookiesIntoProfile,
         InitScripts::WebdriverOnPage,
         StateSaved::WholeProfileState},
        {Profile::ImageFetch,
         "image-fetch",
         BrowserMode::Headless,
         {"--window-position=-32000,-32000", "--window-size=800,600"},
         std::nullopt,
         ExecutableRule::Facility,
         false,
         std::nullopt,
         std::nullopt,
         std::string(
             "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
             "Chrome/120.0.0.0 Safari/537.36"),
         StateLoaded::SessionFile,
         InitScripts::None,
         StateSaved::Never},
    }};
    return table;
}

}  // namespace

const LaunchProfile& launch_profile(Profile profile) {
    for (const auto& entry : profiles()) {
        if (entry.profile == profile) {
            return entry;
        }
    }
    return profiles().front();
}

std::filesystem::path replay_profile_dir(const std::filesystem::path& app_dir) {
    return app_dir / "browser_profiles" / "xhs_publish";
}

driver::LaunchOptions launch_options(const LaunchProfile& profile,
                                     std::optional<std::filesystem::path> executable,
                                     bool publish_headless) {
    driver::LaunchOptions options;
    options.headless = profile.mode == BrowserMode::Headless ||
                       (profile.mode == BrowserMode::HeadlessBySetting && publish_headless);
    options.args = with_environment_switches(profile.switches);
    options.executable = std::move(executable);
    options.slow_mo_ms = profile.slow_mo_ms;
    return options;
}

driver::ContextOptions context_options(const LaunchProfile& profile) {
    driver::ContextOptions options;
    options.viewport = profile.viewport;
    options.permissions = profile.permissions;
    options.user_agent = profile.user_agent;
    return options;
}

}  // namespace pelivo::automation
