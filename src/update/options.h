#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "state/paths.h"
#include "update/archive.h"

namespace pelivo::update {

// The Ed25519 public key this build was configured with (CMake cache
// variable PELIVO_UPDATE_PUBLIC_KEY, Base64); empty when none, and then only
// the MD5 digest guards a download.
std::string configured_public_key();

// Where an update run works and how far it may go. The defaults are the
// program's own; tests point them at a temporary layout and shrink the limits.
struct UpdateOptions {
    std::filesystem::path app_dir;     // work files and marker; empty: state::app_dir()
    std::filesystem::path executable;  // the program to replace; empty: the running executable
    std::string current_version = state::APP_VERSION;
    std::string public_key = configured_public_key();

    // Bound the connection attempt and each wait for data, not the whole transfer.
    std::chrono::seconds package_timeout{300};
    std::chrono::seconds executable_timeout{120};
    std::uint64_t max_download = std::uint64_t{512} << 20;
    // A download that moves less than this within one of those limits has
    // stalled too, even if a byte comes now and then.
    std::size_t min_progress = 64 * 1024;
    UnpackLimits unpack;

    // Lets the process that staged the update end and release its files
    // before they are replaced.
    std::chrono::milliseconds settle_delay{1000};

    std::filesystem::path resolved_app_dir() const;
    std::filesystem::path resolved_executable() const;
};

// Files in the application directory.
inline constexpr const char* MARKER_FILE = "update_pending.txt";
inline constexpr const char* EXE_WORK_FILE = "update_tmp.exe";
inline constexpr const char* ZIP_WORK_FILE = "update_tmp.zip";
inline constexpr const char* EXTRACT_FOLDER = "update_extract";
// The version a staged update brings, written beside the marker; applying the
// update renames it to APPLIED_VERSION_FILE, which the next start reads once
// to learn whether the update took effect.
inline constexpr const char* STAGED_VERSION_FILE = "update_version.txt";
inline constexpr const char* APPLIED_VERSION_FILE = "update_applied.txt";

}  // namespace pelivo::update
