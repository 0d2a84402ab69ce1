// The failure folders as files: names, what report.txt says, and how many
// are kept.
#include "engine/failure_folders.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/temp_home.h"

namespace fs = std::filesystem;
using namespace pelivo::engine;

namespace {

using Names = std::vector<std::string>;

// The moment is built from local calendar fields, so the expected name holds in whatever time zone
// the test runs.
TEST(FailureFolderName, IsTheTaskIdAndTheLocalTimeToTheSecond) {
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so 2026 is stored as 126 and March as 2.
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;  // March
    local.tm_mday = 5;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    // A negative value lets mktime work out whether daylight saving applies. The zero from the
    // initialiser would claim standard time and could shift the hour.
    local.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
    EXPECT_EQ(failure_folder_name("512", when), "512_20260305-070809");
}

// The expected lists are compared in order, so the function must return the oldest folder first
// and not just the right set.
TEST(FailureFoldersBeyond, ChoosesTheOldestByTheirTimeStampAndNothingElse) {
    struct Case {
        const char* name;
        Names names;
        std::size_t keep;
        Names expected;
    };
    // In the second case, with keep = 1, the stamps order the names as 10_20260101, 9_20260102,
    // 3_20260103; the last stays and the first two are returned. In the last case keep is 0, so
    // each well-formed name is due, yet the four with a short stamp, a letter in the stamp or a
    // trailing character are left out.
    const std::vector<Case> cases = {
        {"within the limit", {"1_20260101-000000", "2_20260101-000001"}, 2, {}},
        {"the oldest goes first, whatever the task id",
         {"9_20260102-000000", "10_20260101-120000", "3_20260103-000000"},
         1,
         {"10_20260101-120000", "9_20260102-000000"}},
        {"the same second: by name",
         {"b_20260101-000000", "a_20260101-000000", "c_20260101-000001"},
         1,
         {"a_20260101-000000", "b_20260101-000000"}},
        {"other folders are never chosen",
         {"notes", "1_2026", "x_20260101-00000Z", "_20260101-000000x", "5_20250101-000000"},
         0,
         {"5_20250101-000000"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_folders_beyond(c.names, c.keep), c.expected) << c.name;
    }
}

TEST(MaskedAddress, HidesCredentialValuesOnly) {
    struct Case {
        const char* address;
        const char* expected;
    };
    // A masked value ends at the next & or #, so later parameters and the fragment stay readable.
    // Names match in mixed case (Access_Key) and after a # as well as after a ?, while redirect=/x
    // shows that ordinary values are kept.
    const std::vector<Case> cases = {
        {"http://creator.sim.localhost:8080/publish/publish?from=menu",
         "http://creator.sim.localhost:8080/publish/publish?from=menu"},
        {"https://a.example/login?redirect=/x&token=abc123&Access_Key=k9",
         "https://a.example/login?redirect=/x&token=***&Access_Key=***"},
        {"https://a.example/cb#session_id=s1&tab=2", "https://a.example/cb#session_id=***&tab=2"},
        {"https://a.example/?xsec_token=t#x", "https://a.example/?xsec_token=***#x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(masked_address(c.address), c.expected) << c.address;
    }
}

// Two ways of masking are at work: the token parameter in the address is one masked_address
// recognises by name, while the bare DEVTOKEN in the third step can be found only through the list
// of secrets passed in.
TEST(FailureReportText, NamesAddressStepsAndFailureButNoSecret) {
    FailureReport report;
    report.url = "http://creator.sim.localhost/publish?token=DEVTOKEN";
    report.steps = {"启动浏览器", "打开发布页：http://creator.sim.localhost/publish",
                    "找到发布按钮 DEVTOKEN"};
    report.failure = "发布按钮不可点击";
    const std::string text = failure_report_text(report, {"DEVTOKEN"});
    EXPECT_NE(text.find("http://creator.sim.localhost/publish?token=***"), std::string::npos)
        << text;
    EXPECT_NE(text.find("发布按钮不可点击"), std::string::npos) << text;
    // Steps are numbered from 1 in the order they were taken, so the third entry of the vector
    // appears as "3.".
    EXPECT_NE(text.find("1. 启动浏览器"), std::string::npos) << text;
    EXPECT_NE(text.find("3. 找到发布按钮 ***"), std::string::npos) << text;
    EXPECT_NE(text.find("screenshot.png"), std::string::npos) << text;
    EXPECT_EQ(text.find("DEVTOKEN"), std::string::npos) << text;

    // Once a reason for the missing picture is set, the report gives that reason and no longer
    // mentions screenshot.png, so it never points to a file that was not written.
    report.missing = "页面已关闭";
    const std::string without = failure_report_text(report);
    EXPECT_NE(without.find("页面已关闭"), std::string::npos) << without;
    EXPECT_EQ(without.find("screenshot.png"), std::string::npos) << without;
}

TEST(WriteFailureFolder, WritesOwnerOnlyFilesAndKeepsTheNewestThirty) {
    pelivo::testing::TempHome home;
    // The temporary home must exist before this call, because the path returned lies under it.
    const fs::path failures = failures_dir();
    EXPECT_EQ(failures, home.path() / "failures");
    // 30 older failures and a folder of the operator's own.
    for (int i = 0; i < 30; ++i) {
        char name[32];
        // The index goes into both id and seconds, giving 100_20250101-000000 to
        // 129_20250101-000029. All thirty are older than the folder written below, and the first
        // is the one due to go.
        std::snprintf(name, sizeof name, "%d_20250101-0000%02d", 100 + i, i);
        fs::create_directories(failures / name);
    }
    // The name has no id and time stamp, so the clean-up must neither count nor remove it.
    fs::create_directories(failures / "mine");

    // A hex escape runs on for as long as hex digits follow; the P ends it, so the first byte is
    // 0x89. It also makes the data something other than plain text, which must come back
    // unchanged.
    pelivo::automation::FailureEvidence evidence{"http://x.localhost/p", "\x89PNG-bytes", ""};
    const fs::path folder = failures / "7_20260101-000000";
    // The new folder is the 31st with a stamp, so this one call has to write the files and also
    // remove 100_20250101-000000.
    write_failure_folder(folder, evidence, "报告");

    EXPECT_EQ(pelivo::common::read_file(folder / "screenshot.png"), "\x89PNG-bytes");
    EXPECT_EQ(pelivo::common::read_file(folder / "report.txt"), "报告");
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // Files get 0600, while the folder has 0700 because a directory needs the execute bit to be
    // entered.
    EXPECT_EQ(fs::status(folder / "report.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(failures / "100_20250101-000000")) << "the oldest goes";
    EXPECT_TRUE(fs::exists(failures / "101_20250101-000001"));
    EXPECT_TRUE(fs::exists(failures / "mine"));
    // The comparison adds 1 for each entry other than "mine", so the total is the number of
    // failure folders.
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(failures))
        kept += entry.path().filename() != "mine";
    EXPECT_EQ(kept, KEPT_FAILURE_FOLDERS);

    // Evidence without a picture leaves the report alone.
    const fs::path bare = failures / "8_20260101-000001";
    write_failure_folder(bare, {"http://x.localhost/p", "", "页面已关闭"}, "报告");
    EXPECT_FALSE(fs::exists(bare / "screenshot.png"));
    EXPECT_TRUE(fs::exists(bare / "report.txt"));
}

}  // namespace
