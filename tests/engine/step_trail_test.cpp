/*
 * Checks how step texts are cut by characters and joined with " → ", and how a publish log line is
 * stamped and stored. The trail tests take the joined text apart again with split, to check the
 * number, length and ending of the pieces. The log file test runs in a scratch home folder that
 * its fixture puts into PELIVO_HOME beforehand and deletes afterwards. That variable belongs to
 * the whole process, so it is unset again too.
 */
#include "engine/step_trail.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "engine/publish_log.h"
#include "state/paths.h"

namespace fs = std::filesystem;
using namespace pelivo::engine;

namespace {

// Keeps empty pieces: text without the separator, even empty text, comes back as one piece. The
// separator must not be empty, as find would then match at start again and again.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos;
         start = at + separator.size()) {
        parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

TEST(Utf8Tail, KeepsTheLastCharactersNotBytes) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string expected;
    };
    // 点击发布按钮 is 6 characters in 18 bytes, so its last 2 take 6 bytes; counting bytes would cut
    // into 钮.
    const std::vector<Case> cases = {
        {"abcdef", 3, "def"}, {"abc", 10, "abc"},
        {"", 5, ""},          {"点击发布按钮", 2, "按钮"},
        {"a点b", 2, "点b"},   {"x\xff\xfe", 2, "\xff\xfe"},  // broken bytes count one each
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_tail(c.text, c.n), c.expected) << c.text;
    }
}

TEST(StepTrail, SuccessTrailHoldsTheLastTwelveStepsOfSixtyCharacters) {
    std::vector<std::string> steps;
    for (int i = 1; i <= 15; ++i) {
        steps.push_back("步骤" + std::to_string(i) + "：" + std::string(70, 'x') +
                        std::to_string(i));
    }
    auto parts = split(step_trail(steps, 12, 60), " → ");
    ASSERT_EQ(parts.size(), 12u);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        EXPECT_EQ(pelivo::common::utf8_length(parts[k]), 60u);
        // The x in front tells step 4 from step 14, since both end in 4.
        EXPECT_TRUE(parts[k].ends_with("x" + std::to_string(k + 4))) << parts[k];  // steps 4 to 15
    }
}

TEST(StepTrail, FailureTrailHoldsAtMostEightStepsOfFortyCharacters) {
    std::vector<std::string> few = {"打开发布页", "上传图片 3 张"};
    EXPECT_EQ(step_trail(few, 8, 40), "打开发布页 → 上传图片 3 张");

    std::vector<std::string> many;
    for (int i = 0; i < 20; ++i)
        many.push_back(std::string(50, 'a' + i % 26) + "填写标题");
    // Each step has 54 characters, so the last 40 are 36 letters and the 4 Chinese characters, 48
    // bytes in all.
    auto parts = split(step_trail(many, 8, 40), " → ");
    ASSERT_EQ(parts.size(), 8u);
    for (const auto& part : parts) {
        EXPECT_EQ(pelivo::common::utf8_length(part), 40u);
        EXPECT_TRUE(part.ends_with("填写标题"));
    }
    EXPECT_EQ(step_trail({}, 8, 40), "");
}

TEST(PublishLog, LineCarriesTheLocalTimeInBrackets) {
    std::tm when{};
    // tm counts years from 1900 and months from 0, so 4 is May. mktime reads the fields as local
    // time, so the expected text does not depend on the machine's zone.
    when.tm_year = 2024 - 1900;
    when.tm_mon = 4;
    when.tm_mday = 1;
    when.tm_hour = 9;
    when.tm_min = 3;
    when.tm_sec = 7;
    when.tm_isdst = -1;
    auto point = std::chrono::system_clock::from_time_t(std::mktime(&when));
    EXPECT_EQ(publish_log_line(point, "✅ 任务 #7 发布成功 note_url="),
              "[2024-05-01 09:03:07] ✅ 任务 #7 发布成功 note_url=");
}

class PublishLogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("pelivo_publish_log_" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_);
        ::setenv("PELIVO_HOME", home_.c_str(), 1);
        pelivo::state::reset_paths_for_testing();
    }
    void TearDown() override {
        ::unsetenv("PELIVO_HOME");
        pelivo::state::reset_paths_for_testing();
        fs::remove_all(home_);
    }
    // A file that cannot be opened gives no lines, so the size checks also catch a missing log.
    static std::vector<std::string> lines(const fs::path& file) {
        std::ifstream in(file);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    fs::path home_;
};

TEST_F(PublishLogFile, AppendsUnderReleaseNewOrBesideItWhenTheFolderCannotBeMade) {
    append_publish_log("第一行");
    append_publish_log("第二行");
    const std::regex stamped(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] .*)");
    auto written = lines(home_ / "resources" / "release_new" / "publish_log.txt");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_TRUE(std::regex_match(written[0], stamped));
    EXPECT_TRUE(written[1].ends_with("] 第二行"));

    // A file where the folder should be: the log moves up, and nothing throws.
    fs::remove_all(home_ / "resources" / "release_new");
    // The temporary stream closes at the end of the statement, so the blocking file is in place
    // before the next append.
    std::ofstream(home_ / "resources" / "release_new") << "in the way";
    append_publish_log("第三行");
    auto beside = lines(home_ / "resources" / "publish_log.txt");
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_TRUE(beside[0].ends_with("] 第三行"));
}

}  // namespace
