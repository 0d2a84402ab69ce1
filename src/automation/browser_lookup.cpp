/*
 * Picks the browser executable for a launch and completes its switch list. choose_executable is
 * the entry point: it branches on the rule and on whether the build is packaged, then calls the
 * lookups. Those report absence as nullopt, and only choose_executable turns that into
 * BrowserMissingError, so nullopt from it means that no path was chosen. Nothing is cached here:
 * each lookup tests the disk again.
 */
#include "automation/browser_lookup.h"

#include <algorithm>
#include <system_error>

#include "common/flavour.h"
#include "common/path_text.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace pelivo::automation {
namespace {

// The error_code overload makes a missing or unreadable path count as "no file" instead of
// throwing.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string system_form(fs::path path) {
    return common::path_to_utf8(path.make_preferred());
}

}  // namespace

fs::path executable_in_revision() {
#ifdef _WIN32
    return fs::path("chrome-win64") / "chrome.exe";
#else
    return fs::path("chrome-linux") / "chrome";
#endif
}

fs::path fixed_path_candidate(const fs::path& app_dir) {
    return app_dir / SHIPPED_BROWSER_FOLDER / FIXED_REVISION_FOLDER / executable_in_revision();
}

std::optional<fs::path> fixed_path_lookup(const fs::path& app_dir) {
    auto candidate = fixed_path_candidate(app_dir);
    if (is_file(candidate)) {
        return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> folder_scan_lookup(const fs::path& app_dir) {
    const auto folder = app_dir / SHIPPED_BROWSER_FOLDER;
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder sets `ec` at construction, so the loop body never runs and the result is
    // nullopt. If a later step fails, the names gathered so far are still tried.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(common::path_to_utf8(it->path().filename()));
    }
    // Plain character order: chromium-1000 comes before chromium-999.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        // rfind with position 0 matches only at the start of the name, so "old-chromium-5" is
        // skipped.
        if (name.rfind("chromium-", 0) != 0) {
            continue;
        }
        auto executable = folder / common::utf8_to_path(name) / executable_in_revision();
        // A revision folder without its executable doesn't end the search: if chromium-1000 lacks
        // the file, chromium-999 is tried next.
        if (is_file(executable)) {
            return executable;
        }
    }
    return std::nullopt;
}

std::string missing_browser_file_text(const fs::path& path) {
    return "浏览器文件缺失: " + system_form(path);
}

std::string missing_browser_folder_text(const fs::path& folder) {
    return "浏览器内核缺失: " + system_form(folder) + "（请确认 dist 包含 ms-playwright 目录）";
}

std::optional<fs::path> development_browser() {
    if (common::is_packaged()) {
        return std::nullopt;
    }
    // A variable that is set but empty counts as unset. A non-empty value is returned without
    // checking that the file exists.
    if (auto chosen = common::dev_env("PELIVO_CHROMIUM"); chosen && !chosen->empty()) {
        return common::utf8_to_path(*chosen);
    }
#ifndef _WIN32
    if (is_file("/usr/bin/chromium")) {
        return fs::path("/usr/bin/chromium");
    }
#endif
    return std::nullopt;
}

std::optional<fs::path> choose_executable(ExecutableRule rule, const fs::path& app_dir) {
    const bool packaged = common::is_packaged();
    switch (rule) {
        case ExecutableRule::FixedPath:
            if (!packaged) {
                return development_browser();
            }
            if (auto found = fixed_path_lookup(app_dir)) {
                return found;
            }
            throw BrowserMissingError(missing_browser_file_text(fixed_path_candidate(app_dir)));
        case ExecutableRule::FolderScan:
            if (!packaged) {
                return development_browser();
            }
            if (auto found = folder_scan_lookup(app_dir)) {
                return found;
            }
            throw BrowserMissingError(
                missing_browser_folder_text(app_dir / SHIPPED_BROWSER_FOLDER));
        case ExecutableRule::FolderScanOrFacility:
            try {
                if (auto found = folder_scan_lookup(app_dir)) {
                    return found;
                }
            } catch (const std::exception&) {
                // Whatever went wrong, the facility chooses; the recording goes on.
            }
            // In a packaged build this yields nullopt, so a failed scan under this rule never
            // raises BrowserMissingError.
            return development_browser();
        case ExecutableRule::Facility:
            return development_browser();
    }
    // Reached only if `rule` holds a value outside the enumerators, since each case above returns
    // or throws.
    return development_browser();
}

std::vector<std::string> with_environment_switches(std::vector<std::string> switches) {
    if (common::is_packaged()) {
        return switches;
    }
    std::vector<std::string> needed;
#ifndef _WIN32
    if (::geteuid() == 0) {
        needed.push_back("--no-sandbox");  // Chromium refuses to run as root with its sandbox
    }
#endif
    // The development machines have no way out but the package mirrors: keep
    // Chromium from reaching for Google's services at every start.
    for (const char* quiet : {"--disable-background-networking", "--disable-component-update",
                              "--disable-sync", "--no-first-run"}) {
        needed.push_back(quiet);
    }
    for (auto& wanted : needed) {
        // Whole strings are compared, so a switch the caller already passed isn't added twice.
        // Missing ones go after the caller's own, whose order stays as it was.
        if (std::find(switches.begin(), switches.end(), wanted) == switches.end()) {
            switches.push_back(std::move(wanted));
        }
    }
    return switches;
}

}  // namespace pelivo::automation
