#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

// Which Chromium a job launches, and with which switches the environment
// needs.
//
// A packaged build ships its browser in `ms-playwright/` of the application
// directory, one folder per revision (`chromium-<n>`), and looks it up in one
// of two ways: the fixed path of revision 1234, or a scan for the first
// complete revision folder. A development build leaves the choice to the
// facility, which here means PELIVO_CHROMIUM, then /usr/bin/chromium, then
// the driver's own default.
namespace pelivo::automation {

inline constexpr const char* SHIPPED_BROWSER_FOLDER = "ms-playwright";
inline constexpr const char* FIXED_REVISION_FOLDER = "chromium-1234";

// The executable inside a revision folder: chrome-win64/chrome.exe on Windows
// (the shipped layout); chrome-linux/chrome elsewhere.
std::filesystem::path executable_in_revision();

// The one path the fixed-path lookup tries.
std::filesystem::path fixed_path_candidate(const std::filesystem::path& app_dir);
// That path when the file exists.
std::optional<std::filesystem::path> fixed_path_lookup(const std::filesystem::path& app_dir);
// The executable of the first revision folder, in plain character order of
// the folder names, that holds one; nullopt when there is none (or no folder).
std::optional<std::filesystem::path> folder_scan_lookup(const std::filesystem::path& app_dir);

// The failure texts of the two lookups, with paths in the system's form.
std::string missing_browser_file_text(const std::filesystem::path& path);
std::string missing_browser_folder_text(const std::filesystem::path& folder);

// A packaged build lacks the browser a job needs; no browser was started.
class BrowserMissingError : public pelivo::Error {
  public:
    using pelivo::Error::Error;
};

enum class ExecutableRule {
    FixedPath,             // packaged: the fixed path or BrowserMissingError (file text)
    FolderScan,            // packaged: the scan or BrowserMissingError (folder text)
    FolderScanOrFacility,  // both builds: the scan, else the facility's choice, silently
    Facility,              // the facility's choice
};

// The executable to launch under `rule`; nullopt leaves the choice to the
// driver. Throws BrowserMissingError as the rule says.
std::optional<std::filesystem::path> choose_executable(ExecutableRule rule,
                                                       const std::filesystem::path& app_dir);

// The facility's choice in a development build: PELIVO_CHROMIUM, then
// /usr/bin/chromium when present; nullopt (the driver's default) otherwise
// and in packaged builds.
std::optional<std::filesystem::path> development_browser();

// `switches` plus, in development builds only, those this machine needs and
// the list lacks: --no-sandbox when running as root, and quiet start-up
// (no background networking, component updates, sync or first-run pages).
std::vector<std::string> with_environment_switches(std::vector<std::string> switches);

}  // namespace pelivo::automation
