#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "automation/failure_evidence.h"

// The evidence of failed runs kept for the operator: one folder per failure
// under failures/ in the application directory, named
// "{task id}_{YYYYmmdd-HHMMSS}", with screenshot.png (when the page could be
// pictured) and report.txt. Only the newest 30 are kept; each is readable by
// its owner alone.
//
// Thread safety: the pure functions anywhere; the writing runs on a helper
// thread and serialises itself.
namespace pelivo::engine {

inline constexpr std::size_t KEPT_FAILURE_FOLDERS = 30;
inline constexpr const char* SCREENSHOT_FILE = "screenshot.png";
inline constexpr const char* REPORT_FILE = "report.txt";

// failures/ in the application directory.
std::filesystem::path failures_dir();

// A path as UTF-8 text, for log lines.
std::string path_text(const std::filesystem::path& path);

// "{prefix}_{YYYYmmdd-HHMMSS}" at the local time of `when`.
std::string failure_folder_name(std::string_view prefix,
                                std::chrono::system_clock::time_point when);

// What report.txt holds: the address, the step trail, the failure text and,
// without a picture, why. Values of address parameters that look like
// credentials (token, key, cookie, session, ...) and every occurrence of a
// string of `secrets` are masked.
struct FailureReport {
    std::string url;
    std::vector<std::string> steps;
    std::string failure;
    std::string missing;  // why there is no screenshot; empty when there is one
};
std::string failure_report_text(const FailureReport& report,
                                const std::vector<std::string>& secrets = {});

// `address` with the values of its credential-like query and fragment
// parameters replaced by "***".
std::string masked_address(std::string_view address);

// Of the folder names in `names`, those to delete so that the newest `keep`
// of them remain, oldest first. Age is read from the name's time stamp;
// names without one are no failure folders and are never chosen.
std::vector<std::string> failure_folders_beyond(std::vector<std::string> names, std::size_t keep);

// Writes `folder` (owner-only, under failures_dir()) with the picture of
// `evidence` and `report_text`, then deletes the oldest failure folders
// beyond KEPT_FAILURE_FOLDERS. Throws on a failure to write. Any thread.
void write_failure_folder(const std::filesystem::path& folder,
                          const automation::FailureEvidence& evidence,
                          const std::string& report_text);

// write_failure_folder on `pool`; returns at once. A failure goes to `log` as
// one line; nothing else comes of it.
void keep_failure_folder(boost::asio::thread_pool& pool, std::filesystem::path folder,
                         automation::FailureEvidence evidence, std::string report_text,
                         std::function<void(const std::string&)> log);

}  // namespace pelivo::engine
