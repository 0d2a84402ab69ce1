#include "automation/browser_lookup.h"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "automation/launch_profiles.h"
#include "common/flavour.h"

namespace fs = std::filesystem;

namespace pelivo::automation {
namespace {

// A throw-away application directory with an ms-playwright tree in it.
class ShippedBrowserTree : public ::testing::Test {
  protected:
    void SetUp() override {
        app_dir_ =
            fs::temp_directory_path() / ("pelivo-lookup-" + std::to_string(std::random_device{}()));
        fs::create_directories(app_dir_);
    }
    void TearDown() override {
        common::set_packaged_for_testing(std::nullopt);
        fs::remove_all(app_dir_);
    }

    // A revision folder; with or without its executable.
    fs::path revision(const std::string& name, bool complete = true) {
        auto folder = app_dir_ / SHIPPED_BROWSER_FOLDER / name;
        fs::create_directories(folder);
        if (!complete) {
            return {};
        }
        auto executable = folder / executable_in_revision();
        fs::create_directories(executable.parent_path());
        std::ofstream(executable) << "binary";
        return executable;
    }

    fs::path app_dir_;
};

TEST_F(ShippedBrowserTree, FixedPathTakesOnlyRevision1234) {
    revision("chromium-1100");
    EXPECT_EQ(fixed_path_lookup(app_dir_), std::nullopt);
    auto fixed = revision("chromium-1234");
    EXPECT_EQ(fixed_path_lookup(app_dir_), fixed);
}

TEST_F(ShippedBrowserTree, ScanSkipsIncompleteFoldersAndSortsByCharacters) {
    EXPECT_EQ(folder_scan_lookup(app_dir_), std::nullopt);  // no ms-playwright at all
    revision("chromium-1000", /*complete=*/false);
    revision("other-1");
    auto second = revision("chromium-1100");
    revision("chromium-999");  // after chromium-1100 in character order
    EXPECT_EQ(folder_scan_lookup(app_dir_), second);
}

// The lookups as the profiles use them, in both build flavours.
TEST_F(ShippedBrowserTree, ProfilesChooseAsTheBuildFlavourSays) {
    auto other = revision("chromium-1100");
    const auto missing_file =
        "浏览器文件缺失: " +
        fs::path(app_dir_ / "ms-playwright" / "chromium-1234" / executable_in_revision())
            .make_preferred()
            .string();

    common::set_packaged_for_testing(true);
    try {
        choose_executable(ExecutableRule::FixedPath, app_dir_);
        ADD_FAILURE() << "the login must not find a browser";
    } catch (const BrowserMissingError& e) {
        EXPECT_EQ(e.what(), missing_file);
    }
    EXPECT_EQ(choose_executable(ExecutableRule::FolderScan, app_dir_), other);
    EXPECT_EQ(choose_executable(ExecutableRule::FolderScanOrFacility, app_dir_), other);
    EXPECT_EQ(choose_executable(ExecutableRule::Facility, app_dir_), std::nullopt);

    fs::remove_all(app_dir_ / "ms-playwright");
    try {
        choose_executable(ExecutableRule::FolderScan, app_dir_);
        ADD_FAILURE() << "the publisher must not find a browser";
    } catch (const BrowserMissingError& e) {
        EXPECT_EQ(e.what(), "浏览器内核缺失: " +
                                fs::path(app_dir_ / "ms-playwright").make_preferred().string() +
                                "（请确认 dist 包含 ms-playwright 目录）");
    }
    EXPECT_EQ(choose_executable(ExecutableRule::FolderScanOrFacility, app_dir_), std::nullopt);

    // A development build looks only for the recording, and falls back to its own browser.
    other = revision("chromium-1100");
    common::set_packaged_for_testing(false);
    const auto facility = development_browser();
    EXPECT_EQ(choose_executable(ExecutableRule::FixedPath, app_dir_), facility);
    EXPECT_EQ(choose_executable(ExecutableRule::FolderScan, app_dir_), facility);
    EXPECT_EQ(choose_executable(ExecutableRule::FolderScanOrFacility, app_dir_), other);
}

TEST(LaunchOptions, ProfilesKeepTheirSwitchesAndTheEnvironmentAddsOnlyInDevelopment) {
    const auto& publish = launch_profile(Profile::Publish);
    common::set_packaged_for_testing(true);
    auto shipped = launch_options(publish, std::nullopt, /*publish_headless=*/true);
    EXPECT_EQ(shipped.args, publish.switches);
    EXPECT_FALSE(shipped.headless) << "publishing is always headed";
    EXPECT_EQ(shipped.slow_mo_ms, 80.0);

    common::set_packaged_for_testing(false);
    auto developed = launch_options(publish, std::nullopt, false);
    ASSERT_GT(developed.args.size(), publish.switches.size());
    EXPECT_TRUE(
        std::equal(publish.switches.begin(), publish.switches.end(), developed.args.begin()))
        << "the profile's switches come first, in order";
    EXPECT_EQ(std::count(developed.args.begin(), developed.args.end(), "--no-sandbox"), 1);

    const auto& replay = launch_profile(Profile::Replay);
    EXPECT_TRUE(launch_options(replay, std::nullopt, true).headless);
    EXPECT_FALSE(launch_options(replay, std::nullopt, false).headless);
    common::set_packaged_for_testing(std::nullopt);
}

}  // namespace
}  // namespace pelivo::automation
