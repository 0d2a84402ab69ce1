#pragma once

#include <filesystem>
#include <string>

// Where the program keeps its files.
//
// Packaged build: the application directory is the executable's folder and
// the resource directory its `resources/` sub-folder (the shipped layout).
// Development build: both come from the source tree (the root and its
// `resources/` folder), or from PELIVO_HOME (then `$PELIVO_HOME/resources`).
//
// The paths are fixed the first time they are asked for.
namespace pelivo::state {

inline constexpr const char* APP_VERSION = PELIVO_VERSION;

std::filesystem::path app_dir();
std::filesystem::path resource_dir();
// Resource directory + `name`.
std::filesystem::path resource_path(const std::string& name);

std::filesystem::path config_path();    // config.json
std::filesystem::path cookies_dir();    // cookies/
std::filesystem::path tmp_dir();        // tmp/
std::filesystem::path accounts_path();  // accounts.json
std::filesystem::path settings_path();  // settings.json

// Creates cookies/ and tmp/ with any missing parents.
void _ensure_dirs();

// Tests only: compute the paths again from the environment and flavour of now.
void reset_paths_for_testing();

}  // namespace pelivo::state
