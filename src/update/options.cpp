/*
 * Fills in the program's own folder and executable where the options leave them empty, and makes
 * either path absolute against the current directory.
 */
#include "update/options.h"

#include "update/restart.h"

namespace pelivo::update {

std::string configured_public_key() {
    return PELIVO_UPDATE_PUBLIC_KEY;
}

std::filesystem::path UpdateOptions::resolved_app_dir() const {
    return std::filesystem::absolute(app_dir.empty() ? state::app_dir() : app_dir);
}

std::filesystem::path UpdateOptions::resolved_executable() const {
    return std::filesystem::absolute(executable.empty() ? started_executable() : executable);
}

}  // namespace pelivo::update
