#include "common/path_text.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace pelivo::common {
namespace {

// Text that must survive the trip to a path and back unchanged: a user
// folder in Chinese, a character outside the Basic Multilingual Plane (two
// UTF-16 units on Windows), blanks, and plain ASCII.
TEST(PathText, Utf8SurvivesThePathAndBack) {
    const char* cases[] = {
        "C:/Users/张三/Desktop/Pelivo/driver/node.exe",
        "/home/张三/图片 1.jpg",
        "cookies/xhs_小红书😀.json",
        "plain/ascii name.txt",
        "",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(path_to_utf8(utf8_to_path(text)), text);
    }
}

TEST(PathText, PathsJoinAndSplitOnCharactersNotBytes) {
    const auto path = utf8_to_path("张三") / utf8_to_path("图片.jpg");
    EXPECT_EQ(path_to_utf8(path.filename()), "图片.jpg");
    EXPECT_EQ(path_to_utf8(path.parent_path()), "张三");
    EXPECT_EQ(path_to_utf8(path.extension()), ".jpg");
#ifdef _WIN32
    EXPECT_EQ(path.native(), L"\u5f20\u4e09\\\u56fe\u7247.jpg");
    EXPECT_EQ(utf8_to_wide("张三😀"), L"\u5f20\u4e09\U0001F600");
    EXPECT_EQ(wide_to_utf8(L"\u5f20\u4e09\U0001F600"), "张三😀");
#endif
}

TEST(PathText, EnvironmentComesBackAsUtf8) {
#ifdef _WIN32
    ::_wputenv_s(L"PELIVO_PATH_TEXT_TEST", L"C:\\Users\\\u5f20\u4e09");
    EXPECT_EQ(env_utf8("PELIVO_PATH_TEXT_TEST"), "C:\\Users\\张三");
    ::_wputenv_s(L"PELIVO_PATH_TEXT_TEST", L"");
#else
    ::setenv("PELIVO_PATH_TEXT_TEST", "/home/张三", 1);
    EXPECT_EQ(env_utf8("PELIVO_PATH_TEXT_TEST"), "/home/张三");
    ::unsetenv("PELIVO_PATH_TEXT_TEST");
#endif
    EXPECT_EQ(env_utf8("PELIVO_PATH_TEXT_TEST"), std::nullopt);
}

}  // namespace
}  // namespace pelivo::common
