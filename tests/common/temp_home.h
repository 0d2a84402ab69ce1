#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "common/path_text.h"
#include "common/test_env.h"
#include "state/paths.h"
#include "state/platforms.h"

namespace pelivo::testing {

// A fresh application directory for one test: PELIVO_HOME points at it and
// the paths are computed anew; removed again at the end.
class TempHome {
  public:
    TempHome() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("pelivo-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        set_env("PELIVO_HOME", common::path_to_utf8(dir_));
        state::reset_paths_for_testing();
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        unset_env("PELIVO_HOME");
        state::reset_paths_for_testing();
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return dir_; }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

  private:
    std::filesystem::path dir_;
};

}  // namespace pelivo::testing
