#include "common/flavour.h"

#include "common/path_text.h"

#include <atomic>
#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace pelivo::common {
namespace {

// -1: not yet known, 0: development, 1: packaged. Written once (or by tests
// before any other thread runs), read from every thread.
std::atomic<int> g_packaged{-1};

}  // namespace

std::filesystem::path executable_path() {
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
#endif
}

bool is_packaged() {
#ifdef PELIVO_PACKAGED_BUILD
    return true;
#else
    int known = g_packaged.load();
    if (known < 0) {
        std::error_code ec;
        auto exe = executable_path();
        known = !exe.empty() && std::filesystem::exists(exe.parent_path() / PACKAGED_MARKER, ec);
        g_packaged.store(known);
    }
    return known == 1;
#endif
}

std::optional<std::string> dev_env(const char* name) {
    if (is_packaged()) {
        return std::nullopt;
    }
    return env_utf8(name);
}

void set_packaged_for_testing(std::optional<bool> packaged) {
    g_packaged.store(packaged ? int(*packaged) : -1);
}

}  // namespace pelivo::common
