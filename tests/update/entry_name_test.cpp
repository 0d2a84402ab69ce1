/*
 * Checks how the name of a zip entry becomes a relative path inside the extraction folder.
 * clean_entry_name has three outcomes: a cleaned name with forward slashes, an empty name when
 * cleaning leaves nothing, and nullopt when the name is refused. The first table covers the first
 * two, the second covers refusals.
 */
#include "update/entry_name.h"

#include <gtest/gtest.h>

namespace pelivo::update {
namespace {

TEST(CleanEntryName, KeepsNamesInsideTheFolder) {
    struct Case {
        const char* raw;
        const char* clean;
    };
    // Parts are filtered, not resolved, so a/../../b.txt keeps its a. A drive is dropped when a
    // slash follows it; without the slash the name is refused, as the next test shows.
    const Case cases[] = {
        {"pelivo.exe", "pelivo.exe"},
        {"driver/node.exe", "driver/node.exe"},
        {"中文/说明.txt", "中文/说明.txt"},
        {"../evil.txt", "evil.txt"},
        {"a/../../b.txt", "a/b.txt"},
        {"./a/./b", "a/b"},
        {"/etc/cron.d/x", "etc/cron.d/x"},
        {"\\windows\\x.dll", "windows/x.dll"},
        {"C:/Windows/x.dll", "Windows/x.dll"},
        {"c:\\x.exe", "x.exe"},
        {"dir/", "dir"},
        {"..\\..\\up.txt", "up.txt"},
        {"CONFIG.SYS", "CONFIG.SYS"},  // only the exact device names are reserved
        {"COM10", "COM10"},
        {"console.log", "console.log"},
        {"../", ""},
        {"/", ""},
    };
    for (const auto& c : cases) {
        auto clean = clean_entry_name(c.raw);
        // An empty string is still a value, so "../" and "/" pass this check.
        ASSERT_TRUE(clean.has_value()) << c.raw;
        EXPECT_EQ(*clean, c.clean) << c.raw;
    }
}

TEST(CleanEntryName, RefusesNamesWindowsWouldMisread) {
    // The rules apply to folder parts as well as to the last one. Device names match in any case,
    // with or without an extension, even with a blank before the dot.
    const char* refused[] = {
        "C:x.exe",  // relative to drive C's current folder
        "c:",
        "\\\\server\\share\\x.exe",  // network path
        "//server/share/x.exe",
        "\\\\?\\C:\\x.exe",
        "a:b",  // alternate data stream
        "pelivo.exe:payload",
        "dir/x:y/z",
        "CON",
        "con.txt",
        "dir/NUL",
        "lpt1.log",
        "Com9",
        "AUX .txt",
        "name.",
        "name ",
        "dir./x",
        "a<b",
        "a|b",
        "a?b",
        "a*b",
        "a\"b",
        "a\x01"
        "b",
    };
    for (const char* raw : refused) {
        EXPECT_FALSE(clean_entry_name(raw).has_value()) << raw;
    }
}

}  // namespace
}  // namespace pelivo::update
