/*
 * Unpacks zip packages made by the test into a folder and checks that nothing lands elsewhere,
 * then searches folder trees for a program. The fixture keeps two sibling folders: root, which
 * holds the extraction folder, and elsewhere, which holds a known file and the package. A test
 * builds its package with zip_of, passes it to extract_zip, and compares both siblings with
 * expect_nothing_outside. Names that climb with .. are cleaned and accepted, whereas links,
 * ambiguous names and exceeded limits end in a thrown Error.
 */
#include "update/archive.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "update_test_support.h"

namespace pelivo::update {
namespace {

using namespace testing;
using Files = std::vector<std::pair<std::string, std::string>>;

class ExtractZip : public ::testing::Test {
  protected:
    // `root` holds only the extraction folder, so anything written outside it shows.
    void SetUp() override {
        fs::create_directories(folder());
        fs::create_directories(dir_ / "elsewhere");
        write_bytes(outside_file(), "untouched");
    }
    fs::path folder() const { return dir_ / "root" / "update_extract"; }
    // This is where ../../elsewhere/victim.txt would lead from folder(): two steps up from
    // root/update_extract is dir_.
    fs::path outside_file() const { return dir_ / "elsewhere" / "victim.txt"; }
    // Each call overwrites the same pkg.zip, so a path returned earlier refers to the newest
    // package.
    fs::path zip_of(const std::vector<ZipEntry>& entries) const {
        write_bytes(dir_ / "elsewhere" / "pkg.zip", make_zip(entries));
        return dir_ / "elsewhere" / "pkg.zip";
    }
    // Looks for a changed file, for a new entry beside the extraction folder and for a new file in
    // elsewhere. pkg.zip is compared with its own content, so only its presence counts, and it
    // must have been written before this is called.
    void expect_nothing_outside() const {
        EXPECT_EQ(read_bytes(outside_file()), "untouched");
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_ / "root")) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"update_extract"});
        EXPECT_EQ(tree_of(dir_ / "elsewhere"),
                  (Files{{"pkg.zip", read_bytes(dir_ / "elsewhere" / "pkg.zip")},
                         {"victim.txt", "untouched"}}));
    }

    TempDir dir_;
};

TEST_F(ExtractZip, UnpacksFoldersAndFiles) {
    // An entry ending in / is a folder. The browser file has no folder entries of its own, so its
    // parent folders have to be created from its name.
    extract_zip(zip_of({{"pelivo.exe", "EXE"},
                        {"driver/", ""},
                        {"driver/node.exe", "NODE"},
                        {"resources/stealth.min.js", "js"},
                        {"ms-playwright/chromium-1/chrome-win64/chrome.exe", "CHROME"}}),
                folder());
    EXPECT_EQ(tree_of(folder()),
              (Files{{"driver/node.exe", "NODE"},
                     {"ms-playwright/chromium-1/chrome-win64/chrome.exe", "CHROME"},
                     {"pelivo.exe", "EXE"},
                     {"resources/stealth.min.js", "js"}}));
    // The two extracted files must carry the same modification time. Comparing them with each
    // other avoids fixing the time itself in the test.
    EXPECT_EQ(fs::last_write_time(folder() / "pelivo.exe").time_since_epoch(),
              fs::last_write_time(folder() / "driver" / "node.exe").time_since_epoch());
}

TEST_F(ExtractZip, EscapingNamesLandInside) {
    // Drive, leading slash and .. are dropped, not resolved: a/../../up.txt keeps its a and
    // becomes a/up.txt. The last name therefore creates a new elsewhere folder inside the
    // extraction folder and leaves the real one alone.
    extract_zip(zip_of({{"../escape.txt", "1"},
                        {"/abs.txt", "2"},
                        {"C:/drive.txt", "3"},
                        {"a/../../up.txt", "4"},
                        {"../../elsewhere/victim.txt", "overwritten"}}),
                folder());
    EXPECT_EQ(tree_of(folder()), (Files{{"a/up.txt", "4"},
                                        {"abs.txt", "2"},
                                        {"drive.txt", "3"},
                                        {"elsewhere/victim.txt", "overwritten"},
                                        {"escape.txt", "1"}}));
    expect_nothing_outside();
}

TEST_F(ExtractZip, RefusesLinksAndNamesWindowsWouldMisread) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
    };
    // The third string of an entry is its link target. A link is refused even when it points
    // inside the folder, and one refused entry fails the whole package.
    const Case cases[] = {
        {"link pointing outside", {{"out", "", "../../elsewhere"}}},
        {"file written through a link",
         {{"out", "", "../../elsewhere"}, {"out/victim.txt", "overwritten"}}},
        {"absolute link", {{"passwd", "", "/etc/passwd"}}},
        {"link inside the folder", {{"a.txt", "x"}, {"b.txt", "", "a.txt"}}},
        {"drive-relative name", {{"C:victim.txt", "x"}}},
        {"network path", {{"\\\\server\\share\\x.exe", "x"}}},
        {"device name", {{"CON", "x"}}},
        {"alternate stream", {{"pelivo.exe:payload", "x"}}},
        {"trailing dot", {{"pelivo.exe.", "x"}}},
    };
    for (const auto& c : cases) {
        // Entries ahead of the refused one may already be on disk, so the folder is emptied for
        // each row. The checks below ask for no links and nothing outside, not for an empty
        // folder.
        fs::remove_all(folder());
        fs::create_directories(folder());
        EXPECT_THROW(extract_zip(zip_of(c.entries), folder()), Error) << c.what;
        for (const auto& entry : fs::recursive_directory_iterator(folder())) {
            EXPECT_FALSE(entry.is_symlink()) << c.what << ": " << entry.path();
        }
        expect_nothing_outside();
    }
}

// Both limits are inclusive. The contents add up to 60 + 40 = 100 bytes in 3 entries, which just
// fits; lowering either limit by one throws. The folder c/ has no bytes but counts as an entry.
TEST_F(ExtractZip, StopsAtTheEntryAndSizeLimits) {
    const auto zip = zip_of({{"a", std::string(60, 'a')}, {"b", std::string(40, 'b')}, {"c/", ""}});
    EXPECT_NO_THROW(extract_zip(zip, folder(), {.max_bytes = 100, .max_entries = 3}));
    EXPECT_THROW(extract_zip(zip, folder(), {.max_bytes = 99, .max_entries = 3}), Error);
    EXPECT_THROW(extract_zip(zip, folder(), {.max_bytes = 100, .max_entries = 2}), Error);
}

TEST_F(ExtractZip, NotAZip) {
    // Starts with the two letters of a real zip, so looking at those alone would not be enough to
    // refuse it.
    write_bytes(dir_ / "elsewhere" / "pkg.zip", "PK but not really");
    EXPECT_THROW(extract_zip(dir_ / "elsewhere" / "pkg.zip", folder()), Error);
}

TEST(FindFirstExe, TopFolderFirstThenDepthFirst) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        const char* found;
    };
    // The extension matches in capitals too, as Agent.EXE shows. A folder called fake.exe is not a
    // match, and a folder without a program does not end the search.
    const Case cases[] = {
        {"top beats sub-folder", {"bin/tool.exe", "readme.txt", "pelivo.exe"}, "pelivo.exe"},
        {"only nested", {"a/b/c/Agent.EXE", "a/readme.txt"}, "a/b/c/Agent.EXE"},
        {"deeper before sibling's nothing", {"x/y/deep.exe", "x/notes.txt"}, "x/y/deep.exe"},
        {"none", {"readme.txt", "lib/qt.dll", "exe/"}, ""},
        {"a folder named like one", {"fake.exe/readme.txt"}, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& name : c.files) {
            if (name.ends_with("/")) {
                fs::create_directories(dir / name);
            } else {
                write_bytes(dir / name, "x");
            }
        }
        const fs::path found = find_first_exe(dir.path());
        // An empty path means nothing was found. Otherwise the path is made relative and written
        // with forward slashes, so the same rows hold on every platform.
        EXPECT_EQ(found.empty() ? "" : found.lexically_relative(dir.path()).generic_string(),
                  c.found)
            << c.what;
    }
}

}  // namespace
}  // namespace pelivo::update
