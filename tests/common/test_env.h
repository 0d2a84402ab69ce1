#pragma once

#include <cstdlib>
#include <string>

#include "common/path_text.h"

// Environment variables for tests, UTF-8 on every platform (Windows keeps
// them as UTF-16; its narrow calls would go through the ANSI code page).
namespace pelivo::testing {

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
    ::_wputenv_s(common::utf8_to_wide(name).c_str(), common::utf8_to_wide(value).c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
    ::_wputenv_s(common::utf8_to_wide(name).c_str(), L"");  // an empty value removes it
#else
    ::unsetenv(name);
#endif
}

}  // namespace pelivo::testing
