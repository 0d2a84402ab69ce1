/*
 * Derives a local file name from an image's URL and turns a stored image into a JPEG beside it.
 * _ensure_jpg loads the whole file into memory, passes it to convert_to_jpeg and writes the result
 * to the path from jpg_path_for. Because reading ends before writing starts, input and output may
 * be the same file.
 */
#include "engine/image_files.h"

#include <fstream>
#include <system_error>
#include <vector>

#include <QtCore/QChar>

#include "common/text.h"
#include "engine/image_convert.h"

namespace fs = std::filesystem;

namespace pelivo::engine {
namespace {

// Room left for the name part in a 255-byte file name after "t{id}_{idx}_"
// and a possible ".jpg" swap, with a margin for the widest ids.
constexpr std::size_t MAX_NAME_BYTES = 180;

std::string sanitize(std::string_view segment) {
    std::string name;
    for (std::size_t i = 0; i < segment.size();) {
        const common::CodePoint cp = common::decode_utf8(segment, i);
        // Malformed bytes are replaced like any unwanted character, so "a%20b.png" becomes
        // "a_20b.png".
        bool keep = cp.ok && (cp.value == U'_' || cp.value == U'.' || cp.value == U'-' ||
                              QChar::isLetterOrNumber(cp.value));
        if (keep) {
            name.append(segment.substr(i, cp.size));
        } else {
            name.push_back('_');
        }
        i += cp.size;
    }
    return name;
}

// Cuts `name` to MAX_NAME_BYTES on a character boundary, keeping a short
// extension so the file still says what it is.
std::string shorten(std::string name) {
    if (name.size() <= MAX_NAME_BYTES) {
        return name;
    }
    std::string ext;
    // A tail over 16 bytes, dot included, is not taken for an extension and is cut like the rest.
    if (auto dot = name.rfind('.'); dot != std::string::npos && name.size() - dot <= 16) {
        ext = name.substr(dot);
        name.resize(dot);
    }
    std::string stem;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t size = common::decode_utf8(name, i).size;
        // The extension is reserved in advance: with ".jpg", 176 bytes remain, which hold 58
        // three-byte characters, 178 bytes in total.
        if (stem.size() + size + ext.size() > MAX_NAME_BYTES) {
            break;
        }
        stem.append(name, i, size);
        i += size;
    }
    return stem + ext;
}

bool read_whole(const fs::path& path, std::vector<unsigned char>& bytes) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size == 0 || size > (std::uintmax_t{1} << 31)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A short read, as when the file shrinks after its size was taken, counts as failure.
    return static_cast<std::uintmax_t>(in.gcount()) == size;
}

bool write_whole(const fs::path& path, std::span<const unsigned char> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a late write error shows only in the state tested afterwards.
    out.close();
    return static_cast<bool>(out);
}

bool same_file(const fs::path& a, const fs::path& b) {
    if (a == b) {
        return true;
    }
    // Differently spelled paths can name one file, such as "a.JPG" and "a.jpg" where case is
    // ignored; _ensure_jpg would otherwise delete the JPEG it just wrote.
    std::error_code ec;
    return fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

}  // namespace

std::string _safe_filename(std::string_view url, std::size_t idx) {
    // The query goes first so that a slash inside it is not taken for a path separator:
    // "x/a.png?u=b/c" gives "a.png".
    std::string_view segment = url.substr(0, url.find('?'));
    if (auto slash = segment.rfind('/'); slash != std::string_view::npos) {
        segment.remove_prefix(slash + 1);
    }
    std::string name = sanitize(segment);
    if (name.empty()) {
        name = "img_" + std::to_string(idx);
    }
    if (name.find('.') == std::string::npos) {
        name += ".jpg";
    }
    return shorten(std::move(name));
}

fs::path jpg_path_for(const fs::path& path) {
    fs::path out = path;
    return out.replace_extension(".jpg");
}

fs::path _ensure_jpg(const fs::path& path) {
    try {
        std::vector<unsigned char> encoded;
        if (!read_whole(path, encoded)) {
            return {};
        }
        auto jpeg = convert_to_jpeg(encoded);
        encoded = {};  // the input is no longer needed; keep the peak low
        if (!jpeg) {
            return {};
        }
        fs::path out = jpg_path_for(path);
        bool in_place = same_file(path, out);
        if (!write_whole(out, jpeg->bytes())) {
            return {};
        }
        std::error_code ec;
        // file_size returns a huge non-zero value on error, so `ec` has to be tested after it.
        if (!fs::exists(out, ec) || fs::file_size(out, ec) == 0 || ec) {
            return {};
        }
        if (!in_place) {
            fs::remove(path, ec);  // a download that stays behind is harmless
        }
        return out;
    } catch (...) {
        return {};
    }
}

}  // namespace pelivo::engine
