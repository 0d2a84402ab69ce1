/*
 * Turns a staged update into a few lines of text for the next start and reads such lines back.
 * Both writers hand their fields, in the marker's fixed order, to write_lines, which puts the file
 * in place in one step. read_marker only splits the text; checking the number and meaning of the
 * lines is left to its caller.
 */
#include "update/marker.h"

#include "common/atomic_file.h"
#include "common/path_text.h"

namespace pelivo::update {
namespace {

void write_lines(const std::filesystem::path& marker, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) {
            text += '\n';
        }
        text += line;
    }
    common::write_file_atomic(marker, text);
}

}  // namespace

void write_exe_marker(const std::filesystem::path& marker, const std::filesystem::path& new_exe,
                      const std::filesystem::path& running_exe) {
    write_lines(marker, {common::path_to_utf8(new_exe), common::path_to_utf8(running_exe)});
}

void write_archive_marker(const std::filesystem::path& marker, const std::filesystem::path& folder,
                          const std::filesystem::path& running_exe,
                          const std::filesystem::path& new_exe) {
    write_lines(marker, {ARCHIVE_WORD, common::path_to_utf8(folder),
                         common::path_to_utf8(running_exe), common::path_to_utf8(new_exe)});
}

std::optional<std::vector<std::string>> read_marker(const std::filesystem::path& marker) {
    std::string text;
    try {
        text = common::read_file(marker);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "A\r\nB" gives "A" and "B": the pair counts as one line end, while "\n\n" yields an
        // empty line between.
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(line));
            // A moved-from string has no defined content, so it is emptied before the next line is
            // gathered.
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            line += c;
        }
    }
    // A line end at the very end of the file adds no empty line.
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace pelivo::update
