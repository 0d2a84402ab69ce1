/*
 * Drives apply_pending_update on a temporary installation and compares the files on disk before
 * and after. The fixture writes the old program and points the options at it; a test then stages
 * work files and a marker, calls apply() and reads the folder back. Success means the new files
 * are in place and the marker is gone. A refusal or a failure must leave the program and the
 * marker as they were. The last test covers reading and writing the marker alone.
 */
#include "update/apply.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "update/marker.h"
#include "update_test_support.h"

namespace pelivo::update {
namespace {

using namespace testing;
using Files = std::vector<std::pair<std::string, std::string>>;

// A packaged installation in a temporary folder: the program, its work files
// and the marker all beside each other, as shipped.
class ApplyPendingUpdate : public ::testing::Test {
  protected:
    // The old program gets an execute bit, which the tests later expect on the file that replaces
    // it. settle_delay is reset with {} in place of the default from UpdateOptions.
    void SetUp() override {
        write_bytes(exe(), "old program");
        fs::permissions(exe(),
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        options_.app_dir = dir_.path();
        options_.executable = exe();
        options_.settle_delay = {};
    }

    fs::path exe() const { return dir_ / "pelivo.exe"; }
    fs::path marker() const { return dir_ / MARKER_FILE; }
    fs::path extract() const { return dir_ / EXTRACT_FOLDER; }
    bool apply() const { return apply_pending_update(options_); }

    TempDir dir_;
    UpdateOptions options_;
    // Held for the whole test, because apply_pending_update does nothing in a development build.
    PackagedFlavour packaged_;
};

TEST_F(ApplyPendingUpdate, ExecutableFormSwapsAndKeepsTheBackup) {
    write_bytes(dir_ / "update_tmp.exe", "new program");
    // An earlier backup is already there. The swap has to replace it, since the backup must hold
    // the program that was running until now.
    write_bytes(dir_ / "pelivo.exe.bak", "an older backup");
    // After the swap the same text is expected in update_applied.txt, and this name is gone.
    write_bytes(dir_ / "update_version.txt", "1.3.0");
    write_exe_marker(marker(), dir_ / "update_tmp.exe", exe());

    ASSERT_TRUE(apply());
    EXPECT_EQ(read_bytes(exe()), "new program");
    EXPECT_EQ(read_bytes(dir_ / "pelivo.exe.bak"), "old program");
    EXPECT_FALSE(fs::exists(dir_ / "update_tmp.exe"));
    EXPECT_FALSE(fs::exists(marker()));
    // The next start learns which version this was.
    EXPECT_FALSE(fs::exists(dir_ / "update_version.txt"));
    EXPECT_EQ(read_bytes(dir_ / "update_applied.txt"), "1.3.0");
    // A downloaded file carries no execute bit; the program must still start.
    EXPECT_NE(fs::status(exe()).permissions() & fs::perms::owner_exec, fs::perms::none);
}

// Files of the unpacked tree land at the same relative path: existing ones are overwritten,
// driver/node is created, and config.json, which the package does not contain, survives.
TEST_F(ApplyPendingUpdate, PackageFormCopiesTheTreeIncludingNewFolders) {
    write_bytes(dir_ / "resources" / "stealth.min.js", "old js");
    write_bytes(dir_ / "config.json", "{}");
    write_bytes(extract() / "pelivo.exe", "new program");
    write_bytes(extract() / "resources" / "stealth.min.js", "new js");
    write_bytes(extract() / "driver" / "node" / "node.exe", "node");
    // Two days older than the new program's own time, so a copy that stamped the file with the
    // current time would fail the comparison below.
    const auto stamp = fs::last_write_time(extract() / "pelivo.exe") - std::chrono::hours(48);
    fs::last_write_time(extract() / "driver" / "node" / "node.exe", stamp);
    write_archive_marker(marker(), extract(), exe(), extract() / "pelivo.exe");

    ASSERT_TRUE(apply());
    // The listing is exact, so it also shows that no marker, no backup and no file of the
    // extraction folder is left over.
    EXPECT_EQ(tree_of(dir_.path()), (Files{{"config.json", "{}"},
                                           {"driver/node/node.exe", "node"},
                                           {"pelivo.exe", "new program"},
                                           {"resources/stealth.min.js", "new js"}}));
    EXPECT_EQ(fs::last_write_time(dir_ / "driver" / "node" / "node.exe"), stamp);
    EXPECT_NE(fs::status(exe()).permissions() & fs::perms::owner_exec, fs::perms::none);
}

// A marker has to be judged in full before the first file is touched. A refusal halfway through
// would show up as a changed tree.
TEST_F(ApplyPendingUpdate, MarkersThatCannotBeAppliedChangeNothing) {
    struct Case {
        const char* what;
        std::string marker;
        bool with_files;  // update_tmp.exe and an unpacked tree exist
    };
    const std::string tmp_exe = (dir_ / "update_tmp.exe").string();
    // The executable form has two lines: new program, running program. The package form has four:
    // ARCHIVE, unpacked folder, running program, new program. A row breaks one of these, by its
    // line count or by a path that does not exist.
    const Case cases[] = {
        {"one line", tmp_exe, true},
        {"empty", "", true},
        {"new executable gone", (dir_ / "gone.exe").string() + "\n" + exe().string(), true},
        {"running executable gone", tmp_exe + "\n" + (dir_ / "gone.exe").string(), true},
        {"package form with three lines", "ARCHIVE\n" + extract().string() + "\n" + exe().string(),
         true},
        {"unpacked folder gone",
         "ARCHIVE\n" + (dir_ / "gone").string() + "\n" + exe().string() + "\n" +
             (dir_ / "gone/pelivo.exe").string(),
         true},
        {"unpacked tree without its executable",
         "ARCHIVE\n" + extract().string() + "\n" + exe().string() + "\n" +
             (extract() / "other.exe").string(),
         true},
        {"work files of an interrupted download, no marker", "", false},
    };
    for (const auto& c : cases) {
        // The tree is rebuilt with the program, the download and the unpacked program all present,
        // so a refusal comes from the marker and not from a missing work file.
        fs::remove_all(dir_.path());
        write_bytes(exe(), "old program");
        write_bytes(dir_ / "update_tmp.exe", "new program");
        write_bytes(extract() / "pelivo.exe", "new program");
        write_bytes(dir_ / "update_version.txt", "1.3.0");  // stays staged
        // Without the flag no marker is written: work files alone must not start an update.
        if (c.with_files) {
            write_bytes(marker(), c.marker);
        }
        // Taken after the marker is written, so the comparison also proves that a refused marker
        // stays.
        const Files before = tree_of(dir_.path());

        EXPECT_FALSE(apply()) << c.what;
        EXPECT_EQ(tree_of(dir_.path()), before) << c.what;
    }
}

TEST_F(ApplyPendingUpdate, DevelopmentBuildLeavesTheMarkerAlone) {
    // Overrides the fixture's packaged_ and is destroyed before it, so the two settings unwind in
    // reverse order.
    PackagedFlavour development(false);
    write_bytes(dir_ / "update_tmp.exe", "new program");
    write_exe_marker(marker(), dir_ / "update_tmp.exe", exe());

    EXPECT_FALSE(apply());
    EXPECT_EQ(read_bytes(exe()), "old program");
    EXPECT_TRUE(fs::exists(marker()));
}

#ifndef _WIN32
// The swap is two moves: the program to its backup, then the new file into its place. If the
// second fails, the first has to be undone, or there would be no program left to start.
TEST_F(ApplyPendingUpdate, FailedSecondMoveRestoresTheProgram) {
    // A rename cannot cross file systems: the new executable on another one
    // makes the second move fail after the first has succeeded.
    const fs::path other_fs = "/dev/shm";
    if (!fs::is_directory(other_fs)) {
        GTEST_SKIP() << "no second file system at " << other_fs;
    }
    // The process id keeps test processes that run at the same time from sharing this file.
    const fs::path new_exe =
        other_fs / ("pelivo-update-test-" + std::to_string(::getpid()) + ".exe");
    write_bytes(new_exe, "new program");
    write_exe_marker(marker(), new_exe, exe());
    struct stat a {
    }, b{};
    ::stat(new_exe.c_str(), &a);
    ::stat(dir_.path().c_str(), &b);
    // With equal device numbers the rename would succeed and there would be no failure to test.
    // The file lies outside dir_, so it is removed by hand here and at the end.
    if (a.st_dev == b.st_dev) {
        fs::remove(new_exe);
        GTEST_SKIP() << other_fs << " is on the same file system as " << dir_.path();
    }

    EXPECT_FALSE(apply());
    EXPECT_EQ(read_bytes(exe()), "old program");
    EXPECT_TRUE(fs::exists(marker()));
    fs::remove(new_exe);
}
#endif

TEST(ReadMarker, AnyLineEnd) {
    TempDir dir;
    // CR LF, a lone CR and a lone LF each end one line, and the final line end does not add an
    // empty fifth entry.
    write_bytes(dir / "m",
                "ARCHIVE\r\nC:\\Pelivo\\update_extract\rC:\\Pelivo\\pelivo.exe\nC:\\x.exe\n");
    EXPECT_EQ(read_marker(dir / "m"),
              (std::vector<std::string>{"ARCHIVE", "C:\\Pelivo\\update_extract",
                                        "C:\\Pelivo\\pelivo.exe", "C:\\x.exe"}));
    write_exe_marker(dir / "m", "/a/update_tmp.exe", "/a/pelivo");
    // The writer puts no line end after the last path.
    EXPECT_EQ(read_bytes(dir / "m"), "/a/update_tmp.exe\n/a/pelivo");
}

}  // namespace
}  // namespace pelivo::update
