/*
 * Checks the two readers of a saved browser session against files on disk. For the same bad file
 * load_session_state() throws while read_session_cookies() returns nullopt, and a well-formed file
 * comes back with its entries unaltered.
 */
#include "automation/session_file.h"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "common/error.h"

namespace fs = std::filesystem;

namespace pelivo::automation {
namespace {

TEST(SessionFile, UnusableFilesFailLoadingAndYieldNoCookies) {
    auto dir =
        fs::temp_directory_path() / ("pelivo-session-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
    };
    const Case cases[] = {
        {"missing.json", nullptr},
        {"garbage.json", "{\"cookies\": ["},
        {"list.json", "[1, 2]"},
        {"cookies-not-a-list.json", "{\"cookies\": {\"a\": 1}}"},
    };
    for (const auto& c : cases) {
        auto path = dir / c.name;
        // A null content skips the write, so that path does not exist. The other cases fail on
        // syntax, on the top-level type and on the type of "cookies".
        if (c.content) {
            // The temporary stream is destroyed at the end of the statement, which flushes and
            // closes the file before it is read.
            std::ofstream(path) << c.content;
        }
        EXPECT_THROW(load_session_state(path), pelivo::Error) << c.name;
        EXPECT_EQ(read_session_cookies(path), std::nullopt) << c.name;
    }

    auto good = dir / "good.json";
    std::ofstream(good)
        << R"({"cookies": [{"name": "a", "value": "1", "domain": ".x.com", "extra": true}],
                               "origins": []})";
    EXPECT_EQ(load_session_state(good)["cookies"][0]["extra"], true)
        << "entries pass through unchanged";
    EXPECT_EQ(read_session_cookies(good)->size(), 1u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pelivo::automation
