/*
 * Checks the connection data in config.json and the publishing options in settings.json. A Config
 * object reads its file when constructed and writes it on save(), so a second object shows what
 * was really stored. The settings functions have no object and work on the file itself, so text
 * written between two calls is taken into account. Damaged files read as defaults in both cases
 * and keep their bytes. Each test, or each case in a loop that needs an empty start, has its own
 * TempHome.
 */
#include "state/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/temp_home.h"
#include "state/settings.h"

namespace fs = std::filesystem;

namespace pelivo::state {
namespace {

using common::read_file;
using common::write_file_atomic;

TEST(Config, FirstStartCreatesFoldersAndWritesNothing) {
    testing::TempHome home;
    Config cfg;
    EXPECT_EQ(cfg.server_url, "");
    EXPECT_EQ(cfg.device_token, "");
    EXPECT_EQ(cfg.nickname, "");
    EXPECT_FALSE(cfg.connected());
    EXPECT_TRUE(fs::is_directory(home / "cookies"));
    EXPECT_TRUE(fs::is_directory(home / "tmp"));
    EXPECT_FALSE(fs::exists(home / "config.json"));
}

TEST(Config, SaveWritesExactBytesOwnerOnly) {
    testing::TempHome home;
    Config cfg;
    // The fields are set in the reverse of the order expected in the file, so the order on disk
    // does not depend on the assignments.
    cfg.nickname = "运营小王";
    cfg.device_token = "abc";
    cfg.server_url = "https://pelivo.example";
    cfg.save();
    EXPECT_EQ(read_file(home / "config.json"),
              "{\n  \"server_url\": \"https://pelivo.example\",\n  \"device_token\": \"abc\",\n"
              "  \"nickname\": \"运营小王\"\n}");
    struct stat st {};
    ::stat((home / "config.json").c_str(), &st);
    // The file holds the device token, so group and others get no access. The mask drops the file
    // type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Config again;
    EXPECT_TRUE(again.connected());
    EXPECT_EQ(again.nickname, "运营小王");
}

TEST(Config, PartialOrDamagedFilesReadAsSpecifiedAndStayUntouched) {
    struct Case {
        const char* content;
        const char* server_url;
        bool connected;
    };
    // Being connected takes both an address and a token: the first case has only the address, the
    // last has both. A null nickname reads as empty and does not spoil the rest.
    const Case cases[] = {
        {R"({"server_url": "https://a.cn"})", "https://a.cn", false},
        {"{not json", "", false},
        {"[1, 2]", "", false},
        {R"({"server_url": "https://a.cn", "device_token": "t", "nickname": null})", "https://a.cn",
         true},
    };
    for (const auto& c : cases) {
        testing::TempHome home;
        write_file_atomic(home / "config.json", c.content);
        Config cfg;
        EXPECT_EQ(cfg.server_url, c.server_url) << c.content;
        EXPECT_EQ(cfg.connected(), c.connected) << c.content;
        EXPECT_EQ(cfg.nickname, "") << c.content;
        EXPECT_EQ(read_file(home / "config.json"), c.content);
    }
}

TEST(Settings, PublishModeDefaultsToHeadedAndKeepsOtherKeys) {
    testing::TempHome home;
    EXPECT_FALSE(get_publish_headless());
    set_publish_headless(true);
    EXPECT_TRUE(get_publish_headless());
    EXPECT_EQ(read_file(home / "settings.json"), "{\n  \"publish_headless\": true\n}");

    // The changed key keeps its place between two keys the program does not set here, and their
    // values survive. The layout does not: the whole file is rewritten with an indent of two, so
    // [1] spreads over three lines.
    write_file_atomic(home / "settings.json",
                      R"({"theme": "暗色", "publish_headless": true, "z": [1]})");
    set_publish_headless(false);
    EXPECT_FALSE(get_publish_headless());
    EXPECT_EQ(
        read_file(home / "settings.json"),
        "{\n  \"theme\": \"暗色\",\n  \"publish_headless\": false,\n  \"z\": [\n    1\n  ]\n}");
}

TEST(Settings, MaxParallelPublishIsAWholeNumberOfAtLeastOneOrTheFallback) {
    // Zero, negative numbers, fractions, text and null give the fallback of 4; they are not
    // rounded or converted. A whole number too large for an int is clamped instead: 99999999999
    // becomes 2147483647.
    const std::vector<std::pair<std::string, int>> cases = {
        {"", 4},  // no file
        {R"({"max_parallel_publish": 2})", 2},
        {R"({"max_parallel_publish": 1, "publish_headless": true})", 1},
        {R"({"max_parallel_publish": 20})", 20},
        {R"({"max_parallel_publish": 0})", 4},
        {R"({"max_parallel_publish": -3})", 4},
        {R"({"max_parallel_publish": 2.5})", 4},
        {R"({"max_parallel_publish": "2"})", 4},
        {R"({"max_parallel_publish": null})", 4},
        {R"({"max_parallel_publish": 99999999999})", 2147483647},
        {R"({"publish_headless": true})", 4},
        {"[2]", 4},
        {"{damaged", 4},
    };
    for (const auto& [content, expected] : cases) {
        testing::TempHome home;
        // Empty text stands for an absent file here, not for a file of no bytes.
        if (!content.empty()) {
            write_file_atomic(home / "settings.json", content);
        }
        EXPECT_EQ(get_max_parallel_publish(4), expected) << content;
    }
}

TEST(Settings, DamagedFileReadsHeadedAndIsNeverReplaced) {
    testing::TempHome home;
    for (const char* content : {"{broken", "[true]", "\"x\""}) {
        write_file_atomic(home / "settings.json", content);
        EXPECT_FALSE(get_publish_headless()) << content;
        // With a file that is not a JSON object the call returns normally and drops the change,
        // since storing it would mean replacing what is there.
        set_publish_headless(true);
        EXPECT_EQ(read_file(home / "settings.json"), content);
    }
}

}  // namespace
}  // namespace pelivo::state
