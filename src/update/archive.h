#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

// Unpacking an update package.
namespace pelivo::update {

struct UnpackLimits {
    std::uint64_t max_bytes = std::uint64_t{2} << 30;  // unpacked data, all entries together
    std::size_t max_entries = 20000;
};

// Extracts every entry of the ZIP file `zip` below `folder`, which must
// exist. Entry names are cleaned or refused (clean_entry_name); links and
// special files are refused; the data actually written, not the sizes the
// archive claims, counts against `limits`. Throws pelivo::Error with the
// reason; what was written up to then stays.
void extract_zip(const std::filesystem::path& zip, const std::filesystem::path& folder,
                 const UnpackLimits& limits = {});

// The first file named "*.exe" (any letter case) below `root`, searching top
// down: a folder's files in listing order first, then its sub-folders, each
// depth first. Empty when there is none. Links are not followed.
std::filesystem::path find_first_exe(const std::filesystem::path& root);

}  // namespace pelivo::update
