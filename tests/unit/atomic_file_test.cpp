#include "common/atomic_file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/json.h"

namespace fs = std::filesystem;

namespace pelivo::common {
namespace {

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("pelivo-atomic-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    fs::path dir_;
};

TEST_F(AtomicFile, ReplacesWholeAndLeavesNoTemporaryFile) {
    const auto target = dir_ / "sub" / "a.json";
    write_file_atomic(target, "first version, longer");
    write_file_atomic(target, "second");
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, OwnerOnlyEvenWhenReplacingAWideFile) {
    const auto target = dir_ / "config.json";
    write_file_atomic(target, "open");
    fs::permissions(target, fs::perms::all);
    write_json_file(target, Json::object({{"device_token", "secret"}}), FileAccess::OwnerOnly);
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(AtomicFile, FailureKeepsTheTargetUntouched) {
    const auto target = dir_ / "a.txt";
    write_file_atomic(target, "keep me");
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) {  // root writes anywhere
        EXPECT_THROW(write_file_atomic(target, "lost"), fs::filesystem_error);
        EXPECT_EQ(read_file(target), "keep me");
    }
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_THROW(write_file_atomic(dir_ / "a.txt" / "below-a-file", "x"), fs::filesystem_error);
    EXPECT_EQ(read_file(target), "keep me");
}

}  // namespace
}  // namespace pelivo::common
