#include "common/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "common/error.h"

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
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
    auto name = target.filename().string() + ".tmp-" + std::to_string(rng() % 1000000) + "-" +
                std::to_string(counter.fetch_add(1));
    return target.parent_path() / name;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

#ifndef _WIN32
void write_posix(const fs::path& temp, std::string_view bytes, FileAccess access) {
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        fail("cannot create file", temp, errno);
    }
    if (access == FileAccess::OwnerOnly) {
        ::fchmod(fd, 0600);  // the umask cannot widen it, but be explicit
    }
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int err = errno;
            ::close(fd);
            fail("cannot write file", temp, err);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        fail("cannot flush file", temp, errno);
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
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.flush();
            if (!out) {
                throw Error("cannot write " + temp.string());
            }
        }
        if (access == FileAccess::OwnerOnly) {
            make_owner_only(temp);
        }
        if (!MoveFileExW(temp.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            throw Error("cannot replace " + target.string());
        }
#else
        write_posix(temp, bytes, access);
        fs::rename(temp, target);
#endif
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot open file", path, errno ? errno : ENOENT);
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        fail("cannot read file", path, EIO);
    }
    return content;
}

}  // namespace pelivo::common
