/*
 * Checks that a file write either replaces its target whole or leaves it as it was, with no
 * temporary file or open descriptor left behind. Failures are provoked by a file size limit, a
 * refused flush, a parent that is a regular file and a read-only folder. The fixture gives the
 * tests a folder named after the process id, so tests in one process share its path and rely on it
 * being cleared before and after each. Process-wide changes, the limit, signal handler and flush
 * switch, are undone within the test that makes them.
 */
#include "common/atomic_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"

namespace fs = std::filesystem;

// This binary is linked with --wrap=fsync (tests/CMakeLists.txt): a test can
// make the flush fail, which no real disk does on demand.
namespace {
std::atomic<bool> g_fail_fsync{false};
}
// The linker option sends calls of fsync to __wrap_fsync and binds __real_fsync to the library's
// function. Both need C linkage, or their names would not match.
extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
    if (g_fail_fsync.load()) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(fd);
}

namespace pelivo::common {
namespace {

class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder is only named here, not created: the first write in a test has to make the
        // missing parents itself.
        dir_ = fs::temp_directory_path() / ("pelivo-atomic-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // How many descriptors this process holds now.
    static long open_descriptors() {
        // Listing the folder opens a descriptor of its own, which is counted too. Only the
        // difference between two calls means anything.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    fs::path dir_;
};

TEST_F(AtomicFile, ReplacesWholeAndLeavesNoTemporaryFile) {
    const auto target = dir_ / "sub" / "a.json";
    // The first text is the longer one, so overwriting in place without truncating would leave its
    // tail after "second".
    write_file_atomic(target, "first version, longer");
    write_file_atomic(target, "second");
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(AtomicFile, OwnerOnlyEvenWhenReplacingAWideFile) {
    const auto target = dir_ / "config.json";
    write_file_atomic(target, "open");
    // The old file is opened up to 0777 first, which shows that the new mode is not taken over
    // from the file being replaced.
    fs::permissions(target, fs::perms::all);
    write_json_file(target, Json::object({{"device_token", "secret"}}), FileAccess::OwnerOnly);
    EXPECT_EQ(mode_of(target), 0600u);
}

// A disk that runs full in the middle of the write. The file size limit
// holds for root as well, so this fails whoever runs the tests. The failed
// write leaves no descriptor open behind it.
TEST_F(AtomicFile, FailureKeepsTheTargetUntouched) {
    const auto target = dir_ / "a.txt";
    write_file_atomic(target, "keep me");
    {
        struct rlimit old_limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG, not death
        struct rlimit small = old_limit;
        // Only the soft limit is lowered, so the old one can be restored without privileges. The
        // 100000 bytes written below run into it after 4096.
        small.rlim_cur = 4096;
        const long before = open_descriptors();
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        EXPECT_THROW(write_file_atomic(target, std::string(100000, 'x')), fs::filesystem_error);
        EXPECT_EQ(open_descriptors(), before);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        // The handler is restored after the limit, so that no write in between can meet the small
        // limit with a fatal signal.
        std::signal(SIGXFSZ, old_handler);
    }
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    EXPECT_THROW(write_file_atomic(dir_ / "a.txt" / "below-a-file", "x"), fs::filesystem_error);
    EXPECT_EQ(read_file(target), "keep me");
}

TEST_F(AtomicFile, FailedFlushLeavesNoDescriptorAndKeepsTheTarget) {
    const auto target = dir_ / "accounts.json";
    write_file_atomic(target, "keep me");
    const long before = open_descriptors();
    g_fail_fsync.store(true);
    EXPECT_THROW(write_file_atomic(target, "lost"), fs::filesystem_error);
    // Switched off before the checks, as later writes in this process would fail as well.
    // EXPECT_THROW does not leave the test on failure, so this line is still reached.
    g_fail_fsync.store(false);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, ReadOnlyFolderKeepsTheTarget) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders; FailureKeepsTheTargetUntouched "
                        "covers a failed write for root";
    }
    const auto target = dir_ / "a.txt";
    write_file_atomic(target, "keep me");
    // Without write permission on the folder no entry can be created or renamed in it, though
    // a.txt itself stays writable; the write fails because it needs a new file beside the target.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(write_file_atomic(target, "lost"), fs::filesystem_error);
    // Write permission must be back before TearDown, which could not delete the folder's contents
    // otherwise.
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(read_file(target), "keep me");
}

}  // namespace
}  // namespace pelivo::common
