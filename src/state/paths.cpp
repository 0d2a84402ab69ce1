/*
 * Decides where the application and its resources live and derives the other file locations from
 * that. The first request computes both roots under the mutex and caches them; later calls reuse
 * the cached value until a reset.
 */
#include "state/paths.h"

#include <memory>
#include <mutex>

#include "common/flavour.h"
#include "common/path_text.h"

namespace fs = std::filesystem;

namespace pelivo::state {
namespace {

struct Paths {
    fs::path app;
    fs::path resources;
};

std::mutex g_mutex;                    // guards g_paths
std::shared_ptr<const Paths> g_paths;  // computed once; replaced only by tests

std::shared_ptr<const Paths> compute() {
    auto paths = std::make_shared<Paths>();
    // The packaged case is tested first, so PELIVO_HOME has no effect there. An empty PELIVO_HOME
    // counts as unset.
    if (common::is_packaged()) {
        paths->app = common::executable_path().parent_path();
    } else if (auto home = common::dev_env("PELIVO_HOME"); home && !home->empty()) {
        // Made absolute once, so a later change of working directory does not move the files.
        paths->app = fs::absolute(common::utf8_to_path(*home));
    } else {
        paths->app = fs::path(PELIVO_SOURCE_DIR);
    }
    paths->resources = paths->app / "resources";
    return paths;
}

// Callers get shared ownership, so a reset on another thread cannot free the paths while they are
// being copied out.
std::shared_ptr<const Paths> paths() {
    std::lock_guard lock(g_mutex);
    if (!g_paths) {
        g_paths = compute();
    }
    return g_paths;
}

}  // namespace

fs::path app_dir() {
    return paths()->app;
}
fs::path resource_dir() {
    return paths()->resources;
}
fs::path resource_path(const std::string& name) {
    return paths()->resources / name;
}

fs::path config_path() {
    return app_dir() / "config.json";
}
fs::path cookies_dir() {
    return app_dir() / "cookies";
}
fs::path tmp_dir() {
    return app_dir() / "tmp";
}
fs::path accounts_path() {
    return app_dir() / "accounts.json";
}
fs::path settings_path() {
    return app_dir() / "settings.json";
}

// Directories that already exist are no error; a real failure throws filesystem_error.
void _ensure_dirs() {
    fs::create_directories(cookies_dir());
    fs::create_directories(tmp_dir());
}

void reset_paths_for_testing() {
    std::lock_guard lock(g_mutex);
    g_paths.reset();
}

}  // namespace pelivo::state
