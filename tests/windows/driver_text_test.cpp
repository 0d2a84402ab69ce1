// Paths under a user folder that the ANSI code page cannot write (张三) reach
// the driver as the right UTF-8 text: its own location on its command line,
// the profile folder and browser in a launch, the files of an upload.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/driver/connection.h"
#include "automation/driver/driver.h"
#include "automation/driver/element_handle.h"
#include "automation/driver/errors.h"
#include "automation/driver/playwright.h"
#include "common/flavour.h"
#include "common/path_text.h"
#include "state/paths.h"
#include "support/test_loop.h"

namespace fs = std::filesystem;

namespace pelivo::automation::driver {
namespace {

// Builds a throwaway application folder with Chinese names, puts the fake driver in it as
// node.exe, and runs a launch and an upload through the real connection code. The fake driver logs
// its arguments and then each message to record.jsonl, and the test compares that log with UTF-8
// paths once the connection is closed. Environment variables and the path settings belong to the
// whole process, so they are set before the driver is located and cleared at the end.
void set_env(const wchar_t* name, const fs::path& value) {
    ::_wputenv_s(name, value.c_str());
}

// A file that cannot be opened gives an empty list, which the caller must check before taking the
// first entry.
std::vector<Json> read_record(const fs::path& file) {
    std::vector<Json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(Json::parse(line));
    }
    return lines;
}

// Takes the first message with that method. The opening argv line has no method, reads as an empty
// string and is passed over.
Json params_of(const std::vector<Json>& record, const std::string& method) {
    for (const auto& message : record) {
        if (message.value("method", "") == method) {
            return message["params"];
        }
    }
    // ADD_FAILURE is used because the ASSERT macros need a function that returns void.
    ADD_FAILURE() << "the driver never got " << method;
    return Json::object();
}

TEST(WindowsDriverText, ChineseAppFolderReachesTheDriverAsUtf8) {
    const fs::path base =
        fs::temp_directory_path() / ("pelivo-text-" + std::to_string(::GetCurrentProcessId()));
    const std::string base_text = common::path_to_utf8(base);
    // The name is converted explicitly, because a path built from a narrow string on Windows is
    // read in the ANSI code page and would garble 张三.
    const fs::path app = base / common::utf8_to_path("张三") / "Pelivo";
    const fs::path driver_dir = app / "driver";
    fs::create_directories(driver_dir / "package");
    // The copy must run from this folder, since the fake driver writes record.jsonl beside its own
    // executable.
    fs::copy_file(common::executable_path().parent_path() / "windows_fake_driver.exe",
                  driver_dir / "node.exe", fs::copy_options::overwrite_existing);
    std::ofstream(driver_dir / "package" / "cli.js") << "// the fake driver ignores it\n";
    const fs::path image = app / "tmp" / common::utf8_to_path("图片 1.jpg");
    fs::create_directories(image.parent_path());
    std::ofstream(image) << "not really a picture";

    set_env(L"PELIVO_HOME", app);
    set_env(L"PELIVO_NODE", driver_dir / "node.exe");
    set_env(L"PELIVO_DRIVER", driver_dir / "package" / "cli.js");
    common::set_packaged_for_testing(false);
    // Comes after the variables are set, so that app_dir() is worked out from the new PELIVO_HOME.
    state::reset_paths_for_testing();
    ASSERT_EQ(state::app_dir(), app);

    {
        boost::asio::io_context io;
        auto connection = testing::run_on(io, Connection::open(locate_driver()));
        LaunchOptions options;
        options.executable = app / "ms-playwright" / "chromium-1" / "chrome-win64" / "chrome.exe";
        auto chromium = connection->playwright()->chromium();
        // The fake driver answers each launch with an error, so the throw is expected. It records
        // the message before replying, so the paths can still be checked, and chrome.exe need not
        // exist.
        EXPECT_THROW(testing::run_on(
                         io, chromium->launch_persistent_context(
                                 state::app_dir() / "browser_profiles" / "xhs_publish", options)),
                     DriverError);
        // The fake driver announces handle@1 in its greeting, so no page is needed to get a file
        // input.
        auto input = connection->resolve<ElementHandle>(Json{{"guid", "handle@1"}});
        testing::run_on(io, input->set_input_files({image}));
        testing::run_on(io, connection->close());
    }

    const auto record = read_record(driver_dir / "record.jsonl");
    ASSERT_FALSE(record.empty());
    const std::string root = base_text + "\\张三\\Pelivo";
    ASSERT_GE(record[0]["argv"].size(), 3u);
    EXPECT_EQ(record[0]["argv"][1], root + "\\driver\\package\\cli.js");
    EXPECT_EQ(record[0]["argv"][2], "run-driver");
    const Json launch = params_of(record, "launchPersistentContext");
    EXPECT_EQ(launch.value("userDataDir", ""), root + "\\browser_profiles\\xhs_publish");
    EXPECT_EQ(launch.value("executablePath", ""),
              root + "\\ms-playwright\\chromium-1\\chrome-win64\\chrome.exe");
    const Json upload = params_of(record, "setInputFiles");
    ASSERT_TRUE(upload["localPaths"].is_array());
    EXPECT_EQ(upload["localPaths"][0], root + "\\tmp\\图片 1.jpg");

    ::_wputenv_s(L"PELIVO_HOME", L"");
    ::_wputenv_s(L"PELIVO_NODE", L"");
    ::_wputenv_s(L"PELIVO_DRIVER", L"");
    state::reset_paths_for_testing();
    common::set_packaged_for_testing(std::nullopt);
    // With an error code, a file that cannot be deleted does not make the clean-up throw and fail
    // the test.
    std::error_code ignored;
    fs::remove_all(base, ignored);
}

}  // namespace
}  // namespace pelivo::automation::driver
