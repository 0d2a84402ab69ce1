/*
 * Gives the update tests a folder that removes itself, whole-file input and output, ZIP packages
 * and digests made in memory, and a switch for the packaged flavour. Packages are built as
 * strings, so a test can serve the same bytes it computes the digest from. Folder and flavour are
 * tied to object lifetime, so they are undone even when a test stops early.
 */
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "common/flavour.h"

// Helpers shared by the update tests: a throw-away folder, whole-file reads
// and writes, and ZIP packages built on the fly.
namespace pelivo::update::testing {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        // Two random numbers in the name keep test processes running side by side out of each
        // other's folders.
        path_ = fs::temp_directory_path() /
                ("pelivo-update-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
        // The temporary folder may be reached through a symbolic link; resolving it lets paths be
        // compared with ones the program has resolved. canonical needs an existing path, so the
        // folder is created first.
        path_ = fs::canonical(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form does not throw, as a destructor must not; a failure to delete is
        // ignored.
        fs::remove_all(path_, ec);
    }
    // A copy would delete the same folder a second time, while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// Creates missing parent folders and replaces old content. The stream closes on return, so the
// file can be read straight away.
inline void write_bytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A missing file gives an empty string, just like an empty one; where the difference matters, ask
// fs::exists.
inline std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the test in the packaged flavour and restores detection afterwards.
class PackagedFlavour {
  public:
    explicit PackagedFlavour(bool packaged = true) { common::set_packaged_for_testing(packaged); }
    // Clears the override instead of restoring the value before it, so an inner object also ends
    // the effect of an outer one.
    ~PackagedFlavour() { common::set_packaged_for_testing(std::nullopt); }
    PackagedFlavour(const PackagedFlavour&) = delete;
    PackagedFlavour& operator=(const PackagedFlavour&) = delete;
};

// One ZIP entry: a file with content, a folder (name ending in "/"), or a
// symbolic link to `link`. Names are written exactly as given.
struct ZipEntry {
    ZipEntry(std::string name, std::string content = {}, std::string link = {})
        : name(std::move(name)), content(std::move(content)), link(std::move(link)) {}
    std::string name;
    std::string content;
    std::string link;
};

// Builds the archive in memory: libarchive hands each finished block to the callback, which
// appends it to `bytes`. Entries keep the order given.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    std::string bytes;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open(
        a, &bytes, nullptr,
        [](archive*, void* out, const void* data, size_t size) -> la_ssize_t {
            // Returning the full size tells libarchive that the whole block was taken.
            static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        // A fixed time, so that the entries do not depend on when the test runs.
        archive_entry_set_mtime(entry, 1700000000, 0);
        // The link is tested first, so an entry with a link target is a link even if its name ends
        // in "/".
        if (!e.link.empty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, e.link.c_str());
        } else if (e.name.ends_with("/")) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            // The size belongs to the header, which is written before the content.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        }
        EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK)
            << e.name << ": " << archive_error_string(a);
        if (!e.content.empty()) {
            archive_write_data(a, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    // Closing writes the ZIP's central directory through the callback, so `bytes` is complete only
    // after this.
    archive_write_close(a);
    archive_write_free(a);
    return bytes;
}

// Every regular file below `root`, as relative '/'-paths with their content.
inline std::vector<std::pair<std::string, std::string>> tree_of(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // This follows symbolic links, so a link to a file is listed with its target's content;
        // folders, even empty ones, are not listed.
        if (entry.is_regular_file()) {
            files.emplace_back(entry.path().lexically_relative(root).generic_string(),
                               read_bytes(entry.path()));
        }
    }
    // Directory iteration has no fixed order; sorting makes the result comparable with a written
    // list.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace pelivo::update::testing

#include <openssl/evp.h>

namespace pelivo::update::testing {

// MD5 of bytes in memory, lower-case hex, as a back-end would publish it.
inline std::string md5_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0xA7 gives "a", then "7". MD5's 16 bytes thus become 32
        // characters.
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xF];
    }
    return out;
}

inline std::string upper(std::string text) {
    for (auto& c : text) {
        // toupper is undefined for negative values, which a plain char may hold, hence the cast to
        // unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace pelivo::update::testing
