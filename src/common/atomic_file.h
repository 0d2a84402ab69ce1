#pragma once

#include <filesystem>
#include <string_view>

namespace pelivo::common {

enum class FileAccess {
    Default,    // what the process's umask gives
    OwnerOnly,  // read and write for the current user alone (tokens, sessions)
};

// Replaces `target` whole: the bytes go to a temporary file beside it, are
// flushed to disk and renamed over the target, so a reader sees the old or the
// new content and never half of either. Missing parent folders are created.
// Throws std::filesystem::filesystem_error (or pelivo::Error) on failure; the
// target is then untouched and no temporary file or descriptor is left behind.
// On Windows a replace that another program's handle holds up is retried for
// about a second.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       FileAccess access = FileAccess::Default);

// Restricts an existing file to its owner (0600 here, an owner-only ACL on Windows).
void make_owner_only(const std::filesystem::path& path);
// Restricts an existing folder to its owner (0700 here; on Windows an
// owner-only ACL that what it holds inherits).
void make_folder_owner_only(const std::filesystem::path& folder);

// Reads a whole file; throws on failure. The file stays open to a
// concurrent write_file_atomic() meanwhile (on Windows it is opened shared
// for deletion, which a rename over it needs).
std::string read_file(const std::filesystem::path& path);

}  // namespace pelivo::common
