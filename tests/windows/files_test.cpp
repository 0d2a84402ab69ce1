// accounts.json is replaced while another handle reads it: the window reads
// the file every few seconds while the worker may be writing it.
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/windows/handle.h"
#include "state/accounts.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace pelivo::state {
namespace {

TEST(WindowsFiles, AccountsReplacedWhileAnotherHandleReadsIt) {
    const fs::path app = fs::temp_directory_path() /
                         ("pelivo-files-" + std::to_string(::GetCurrentProcessId())) /
                         common::utf8_to_path("张三");
    fs::create_directories(app);
    ::_wputenv_s(L"PELIVO_HOME", app.c_str());
    reset_paths_for_testing();

    save_accounts(Json::array({Json{{"platform", "xhs"}, {"nickname", "旧"}}}));
    // Opened the way our readers open it: shared for reading, writing and deletion.
    common::windows::UniqueHandle reader(
        ::CreateFileW(accounts_path().c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader) << ::GetLastError();

    const Json fresh = Json::array({Json{{"platform", "xhs"}, {"nickname", "新"}}});
    EXPECT_NO_THROW(save_accounts(fresh));
    EXPECT_EQ(load_accounts(), fresh);

    // The reader still reads the whole of what it opened.
    char buffer[256];
    DWORD got = 0;
    ASSERT_TRUE(::ReadFile(reader.get(), buffer, sizeof(buffer), &got, nullptr));
    EXPECT_NE(std::string(buffer, got).find("旧"), std::string::npos);
    reader.reset();

    ::_wputenv_s(L"PELIVO_HOME", L"");
    reset_paths_for_testing();
    std::error_code ignored;
    fs::remove_all(app.parent_path(), ignored);
}

}  // namespace
}  // namespace pelivo::state
