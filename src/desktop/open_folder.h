#pragma once

#include <filesystem>

namespace pelivo::desktop {

// Opens `folder` in the desktop's file browser: the shell's default action
// on Windows, xdg-open elsewhere. Failures are ignored. Any thread.
void open_folder(const std::filesystem::path& folder);

}  // namespace pelivo::desktop
