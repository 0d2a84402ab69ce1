#include "app/startup.h"

#include <cstdlib>
#include <filesystem>

#include "common/log.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace pelivo::app {

void _setup_logging() {
    fs::create_directories(state::app_dir());
    log::open_log(state::app_dir() / "agent.log");
}

void _setup_browsers_path() {
    std::error_code ec;
    const fs::path browsers = state::app_dir() / "ms-playwright";
    if (!fs::is_directory(browsers, ec)) {
        return;
    }
    const fs::path full = fs::absolute(browsers, ec);
#ifdef _WIN32
    _wputenv_s(L"PLAYWRIGHT_BROWSERS_PATH", full.c_str());
#else
    ::setenv("PLAYWRIGHT_BROWSERS_PATH", full.c_str(), 1);
#endif
}

}  // namespace pelivo::app
