/*
 * Unpacks a ZIP below a folder with libarchive and finds the program inside it. extract_zip pairs
 * a reader on the ZIP with a writer on the disk and takes one entry at a time: type and name are
 * checked first, then the entry gets its absolute target path, and copy_data streams its contents
 * across. One running byte total is shared by all entries, so the limit holds for the package as a
 * whole. Faults in extraction end in fail, which throws; the owning pointers then free both
 * handles.
 */
#include "update/archive.h"

#include <memory>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "common/error.h"
#include "common/path_text.h"
#include "common/text.h"
#include "update/entry_name.h"

namespace fs = std::filesystem;

namespace pelivo::update {
namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    // archive_write_free also releases the handles that archive_write_disk_new makes.
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadDeleter>;
using Writer = std::unique_ptr<archive, WriteDeleter>;

constexpr std::size_t READ_BLOCK = 65536;

[[noreturn]] void fail(std::string reason) {
    throw Error(std::move(reason));
}

std::string error_of(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "未知错误";
}

Reader open_zip(const fs::path& zip) {
    Reader reader(archive_read_new());
    if (!reader) {
        fail("无法创建解压器");
    }
    archive_read_support_format_zip(reader.get());
#ifdef _WIN32
    const int rc = archive_read_open_filename_w(reader.get(), zip.c_str(), READ_BLOCK);
#else
    const int rc = archive_read_open_filename(reader.get(), zip.c_str(), READ_BLOCK);
#endif
    if (rc != ARCHIVE_OK) {
        fail(error_of(reader.get()));
    }
    return reader;
}

Writer open_disk() {
    Writer writer(archive_write_disk_new());
    if (!writer) {
        fail("无法创建解压器");
    }
    // Our own cleaning already keeps names relative and free of "..", and we
    // hand libarchive absolute paths below the folder, so its absolute-path
    // guard stays off; its ".." and symlink guards stay on as a second line.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    return writer;
}

// The pointer belongs to the entry and must not be used once the entry's path is replaced, so
// extract_zip finishes with it before setting the target. The UTF-8 form is null when the name
// cannot be converted; the unconverted name is used then.
const char* entry_name(archive_entry* entry) {
    const char* utf8 = archive_entry_pathname_utf8(entry);
    return utf8 ? utf8 : archive_entry_pathname(entry);
}

void copy_data(archive* reader, archive* writer, std::uint64_t& total, const UnpackLimits& limits) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(reader, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) {
            return;
        }
        // libarchive's codes fall as faults get worse, so plain warnings pass and only codes below
        // ARCHIVE_WARN end the run.
        if (rc < ARCHIVE_WARN) {
            fail(error_of(reader));
        }
        // Counted before the write, so the block that crosses the limit never reaches the disk.
        total += size;
        if (total > limits.max_bytes) {
            fail("解压后超过 " + std::to_string(limits.max_bytes) + " 字节");
        }
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
            fail(error_of(writer));
        }
    }
}

bool has_exe_suffix(const fs::path& file) {
    return common::to_lower_ascii(common::path_to_utf8(file.filename())).ends_with(".exe");
}

}  // namespace

void extract_zip(const fs::path& zip, const fs::path& folder, const UnpackLimits& limits) {
    // A folder reached through a link would trip the symlink guard; its real
    // path does not.
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) {
        fail(ec.message());
    }
    Reader reader = open_zip(zip);
    Writer writer = open_disk();

    std::size_t entries = 0;
    std::uint64_t total = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) {
            break;
        }
        if (rc < ARCHIVE_WARN) {
            fail(error_of(reader.get()));
        }
        if (++entries > limits.max_entries) {
            fail("条目超过 " + std::to_string(limits.max_entries) + " 个");
        }
        const char* raw = entry_name(entry);
        const std::string shown = raw ? raw : "?";
        const auto type = archive_entry_filetype(entry);
        // A package for Windows has no links; one inside the folder would be
        // followed when the files are copied into place.
        if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr) {
            fail("压缩包含链接或特殊文件：" + shown);
        }
        const auto clean = raw ? clean_entry_name(raw) : std::nullopt;
        if (!clean) {
            fail("不安全的文件名：" + shown);
        }
        if (clean->empty()) {
            if (type == AE_IFDIR) {
                continue;  // the folder itself
            }
            fail("不安全的文件名：" + shown);
        }
        // Early refusal from the claimed size: with 1.5 GiB written and a 2 GiB limit, an entry
        // claiming 1 GiB stops here before its file is created. A missing or too small claim gets
        // through, and copy_data then counts the real bytes.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            total + static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_bytes) {
            fail("解压后超过 " + std::to_string(limits.max_bytes) + " 字节");
        }

        const fs::path target = root / common::utf8_to_path(*clean);
#ifdef _WIN32
        archive_entry_copy_pathname_w(entry, target.c_str());
#else
        archive_entry_copy_pathname(entry, target.c_str());
#endif
        // Whatever the packer's mode, the owner can read and replace the result.
        const auto perm = archive_entry_perm(entry) & 0777;
        // A file packed as 0444 becomes 0644 and a folder packed as 0555 becomes 0755; the mask
        // above has dropped set-user-ID and similar bits.
        archive_entry_set_perm(entry, perm | (type == AE_IFDIR ? 0700 : 0600));

        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            fail(error_of(writer.get()));
        }
        if (type == AE_IFREG) {
            copy_data(reader.get(), writer.get(), total, limits);
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            fail(error_of(writer.get()));
        }
    }
    // libarchive puts off some folder times and permissions until the close, so a fault can still
    // show up here; unlike in the steps above, even a warning counts.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        fail(error_of(writer.get()));
    }
}

// Sub-folders are only collected in the first pass and searched afterwards, so "z.exe" in the root
// wins over "a/b.exe". A listing error ends that folder's pass without a throw, and the
// sub-folders collected so far are still searched.
fs::path find_first_exe(const fs::path& root) {
    std::error_code ec;
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // Describes a link itself, not its target, so a link counts neither as a file nor as a
        // folder; that also keeps the recursion out of link loops.
        const auto status = it->symlink_status(ec);
        if (ec) {
            break;
        }
        if (fs::is_regular_file(status) && has_exe_suffix(it->path())) {
            return it->path();
        }
        if (fs::is_directory(status)) {
            folders.push_back(it->path());
        }
    }
    for (const auto& folder : folders) {
        if (auto found = find_first_exe(folder); !found.empty()) {
            return found;
        }
    }
    return {};
}

}  // namespace pelivo::update
