// A build made for shipping is packaged by construction: no marker file
// beside it and no test switch turns it into a development build (which
// would look for the build machine's source tree and honour PELIVO_*).
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/flavour.h"

namespace pelivo::common {
namespace {

TEST(ShippedFlavour, IsPackagedWithoutMarkerAndIgnoresDevelopmentVariables) {
    std::error_code ec;
    ASSERT_FALSE(std::filesystem::exists(executable_path().parent_path() / PACKAGED_MARKER, ec));
    EXPECT_TRUE(is_packaged());
    set_packaged_for_testing(false);
    EXPECT_TRUE(is_packaged());
    set_packaged_for_testing(std::nullopt);

#ifdef _WIN32
    _putenv_s("PELIVO_HOME", "elsewhere");
#else
    ::setenv("PELIVO_HOME", "elsewhere", 1);
#endif
    EXPECT_EQ(dev_env("PELIVO_HOME"), std::nullopt);
}

}  // namespace
}  // namespace pelivo::common
