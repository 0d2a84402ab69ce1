#include "common/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/path_text.h"

#ifdef _WIN32
#include "common/windows/handle.h"

#include <aclapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace pelivo::common {
namespace {

fs::path temp_name_beside(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 rng{std::random_device{}()};
    fs::path name = target.filename();
    name += ".tmp-" + std::to_string(rng() % 1000000) + "-" + std::to_string(counter.fetch_add(1));
    return target.parent_path() / name;
}

#ifdef _WIN32
[[noreturn]] void fail_windows(const std::string& what, const fs::path& path, DWORD err) {
    throw fs::filesystem_error(what, path,
                               std::error_code(static_cast<int>(err), std::system_category()));
}

// Renames `temp` over `target` with POSIX semantics (Windows 10 and later,
// on NTFS): the name moves at once even while a reader holds the old file
// open (ours share it for deletion), and that reader keeps reading the old
// content. False when the system or its file system does not offer it.
// FileRenameInfoEx, by number: MinGW-w64's headers hide the name behind a
// version test that no _WIN32_WINNT value passes.
constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

bool rename_posix_style(const fs::path& temp, const fs::path& target, DWORD& err) {
    windows::UniqueHandle file(::CreateFileW(
        temp.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        err = ::GetLastError();
        return false;
    }
    const std::wstring name = fs::absolute(target).native();
    const std::size_t bytes = name.size() * sizeof(wchar_t);
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + bytes, '\0');
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, name.data(), bytes);
    if (!::SetFileInformationByHandle(file.get(), RENAME_INFO_EX, info,
                                      static_cast<DWORD>(buffer.size()))) {
        err = ::GetLastError();
        return false;
    }
    return true;
}

// Every reader of ours opens with FILE_SHARE_DELETE. With it, the rename
// above replaces a file being read; where that rename is not offered (older
// Windows, other file systems, Wine), ReplaceFileW does, by moving the old
// file aside first. A target that does not exist yet, or that another
// program (a virus scanner, an editor) holds without that share for a
// moment, gets the classic replace, tried again for about a second.
void replace_windows(const fs::path& temp, const fs::path& target, FileAccess access) {
    DWORD err = 0;
    if (rename_posix_style(temp, target, err)) {
        return;
    }
    if (::ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                       REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                       nullptr)) {
        if (access == FileAccess::OwnerOnly) {
            make_owner_only(target);  // it carries the old file's access list over
        }
        return;
    }
    constexpr int ATTEMPTS = 40;
    constexpr DWORD PAUSE_MS = 25;
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(temp.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        err = ::GetLastError();
        const bool held = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED ||
                          err == ERROR_LOCK_VIOLATION;
        if (!held || attempt == ATTEMPTS) {
            fail_windows("cannot replace file", target, err);
        }
        ::Sleep(PAUSE_MS);
    }
}

void write_windows(const fs::path& temp, std::string_view bytes) {
    windows::UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        fail_windows("cannot create file", temp, ::GetLastError());
    }
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file.get(), data, chunk, &written, nullptr)) {
            fail_windows("cannot write file", temp, ::GetLastError());
        }
        data += written;
        left -= written;
    }
    if (!::FlushFileBuffers(file.get())) {
        fail_windows("cannot flush file", temp, ::GetLastError());
    }
}
#else
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Closes its descriptor on every way out; close() reports the last error.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

void write_posix(const fs::path& temp, std::string_view bytes, FileAccess access) {
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    Descriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        fail("cannot create file", temp, errno);
    }
    if (access == FileAccess::OwnerOnly) {
        ::fchmod(fd.get(), 0600);  // the umask cannot widen it, but be explicit
    }
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("cannot write file", temp, errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename makes it the target.
    if (::fsync(fd.get()) != 0) {
        fail("cannot flush file", temp, errno);
    }
    if (fd.close() != 0) {
        fail("cannot close file", temp, errno);
    }
}

// The rename itself is on the disk once the folder is: a crash right after
// the replace then finds the new file, not the old one.
void sync_folder(const fs::path& folder) {
    Descriptor fd(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        ::fsync(fd.get());
    }
}
#endif

}  // namespace

namespace {

#ifdef _WIN32
// An ACL with one entry, full access for the current user; folders pass it
// on to what they hold.
void restrict_to_owner(const fs::path& path, DWORD inheritance) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        throw Error("cannot open process token");
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    bool ok = GetTokenInformation(token, TokenUser, user, size, &size);
    CloseHandle(token);
    if (!ok) {
        throw Error("cannot read process user");
    }
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = inheritance;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(user->User.Sid);
    PACL acl = nullptr;
    if (SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) {
        throw Error("cannot build access list");
    }
    std::wstring wide = path.wstring();
    DWORD rc =
        SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, acl, nullptr);
    LocalFree(acl);
    if (rc != ERROR_SUCCESS) {
        throw Error("cannot restrict file access");
    }
}
#endif

}  // namespace

void make_owner_only(const fs::path& path) {
#ifdef _WIN32
    restrict_to_owner(path, NO_INHERITANCE);
#else
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
#endif
}

void make_folder_owner_only(const fs::path& folder) {
#ifdef _WIN32
    restrict_to_owner(folder, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
#else
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
#endif
}

void write_file_atomic(const fs::path& target, std::string_view bytes, FileAccess access) {
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path());
    }
    const fs::path temp = temp_name_beside(target);
    try {
#ifdef _WIN32
        write_windows(temp, bytes);
        if (access == FileAccess::OwnerOnly) {
            make_owner_only(temp);
        }
        replace_windows(temp, target, access);
#else
        write_posix(temp, bytes, access);
        fs::rename(temp, target);
        sync_folder(target.parent_path());
#endif
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

std::string read_file(const fs::path& path) {
#ifdef _WIN32
    // Shared for deletion too, so that a replace of the file never fails
    // because we are reading it (the window reads accounts.json every few
    // seconds while the worker may be writing it).
    windows::UniqueHandle file(::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        fail_windows("cannot open file", path, ::GetLastError());
    }
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr)) {
            fail_windows("cannot read file", path, ::GetLastError());
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer, got);
    }
#else
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot open file", path, errno ? errno : ENOENT);
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        fail("cannot read file", path, EIO);
    }
    return content;
#endif
}

}  // namespace pelivo::common
