#include "vision/prompt.h"

#include <cstddef>
#include <vector>

#include "common/text.h"

namespace pelivo::vision {
namespace {

constexpr std::size_t MIN_AFTER_LETTER = 20;
constexpr std::size_t MAX_AFTER_LETTER = 600;
constexpr std::size_t MIN_PROMPT = 5;
constexpr std::size_t MIN_LINE = 41;  // "longer than 40"
constexpr int MIN_WORDS = 9;          // "more than 8"

// The text as code points, each with the offset of its first byte, so that
// a slice hands back the original bytes. A byte that starts no valid UTF-8
// sequence stands alone (as U+FFFD).
struct CodePoints {
    std::vector<char32_t> chars;
    std::vector<std::size_t> offsets;  // one more than chars: the end

    explicit CodePoints(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            const common::CodePoint cp = common::decode_utf8(text, i);
            chars.push_back(cp.ok ? cp.value : 0xFFFD);
            offsets.push_back(i);
            i += cp.size;
        }
        offsets.push_back(text.size());
    }

    std::size_t size() const { return chars.size(); }
};

// White space as Unicode has it (what a model may put around a label).
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii_letter(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// How many code points of a label start at `at`: "提示词" or "prompt" in any case.
std::size_t label_at(const CodePoints& text, std::size_t at) {
    static constexpr char32_t CHINESE[] = {U'提', U'示', U'词'};
    static constexpr char LATIN[] = "prompt";
    bool chinese = at + 3 <= text.size();
    for (std::size_t k = 0; chinese && k < 3; ++k) {
        chinese = text.chars[at + k] == CHINESE[k];
    }
    if (chinese) {
        return 3;
    }
    if (at + 6 > text.size()) {
        return 0;
    }
    for (std::size_t k = 0; k < 6; ++k) {
        char32_t c = text.chars[at + k];
        if (c >= 'A' && c <= 'Z') {
            c += 'a' - 'A';
        }
        if (c != static_cast<char32_t>(LATIN[k])) {
            return 0;
        }
    }
    return 6;
}

// [begin, end) without white space at either end.
void trim(const CodePoints& text, std::size_t& begin, std::size_t& end) {
    while (begin < end && is_space(text.chars[begin])) {
        ++begin;
    }
    while (end > begin && is_space(text.chars[end - 1])) {
        --end;
    }
}

std::string slice(std::string_view original, const CodePoints& text, std::size_t begin,
                  std::size_t end) {
    return std::string(
        original.substr(text.offsets[begin], text.offsets[end] - text.offsets[begin]));
}

// The labelled prompt's characters [begin, end), when there is a label
// followed the way the first rule wants.
bool labelled(const CodePoints& text, std::size_t& begin, std::size_t& end) {
    const std::size_t n = text.size();
    for (std::size_t at = 0; at < n; ++at) {
        const std::size_t label = label_at(text, at);
        if (label == 0) {
            continue;
        }
        // White space is taken greedily on both sides of the colon; giving
        // some back could never put a letter where the capture must start.
        std::size_t p = at + label;
        while (p < n && is_space(text.chars[p])) {
            ++p;
        }
        if (p < n && (text.chars[p] == U':' || text.chars[p] == U'：')) {
            ++p;
        }
        while (p < n && is_space(text.chars[p])) {
            ++p;
        }
        if (p >= n || !is_ascii_letter(text.chars[p])) {
            continue;
        }
        std::size_t q = p + 1;
        while (q < n && text.chars[q] != U'\n' && q - (p + 1) < MAX_AFTER_LETTER) {
            ++q;
        }
        if (q - (p + 1) >= MIN_AFTER_LETTER) {
            begin = p;
            end = q;
            return true;
        }
    }
    return false;
}

// Runs of three or more ASCII letters in [begin, end), each counted once.
int letter_runs(const CodePoints& text, std::size_t begin, std::size_t end) {
    int runs = 0;
    std::size_t length = 0;
    for (std::size_t i = begin; i <= end; ++i) {
        if (i < end && is_ascii_letter(text.chars[i])) {
            ++length;
            continue;
        }
        if (length >= 3) {
            ++runs;
        }
        length = 0;
    }
    return runs;
}

}  // namespace

std::string _extract_en_prompt(std::string_view original) {
    const CodePoints text(original);
    std::size_t begin = 0;
    std::size_t end = 0;
    if (labelled(text, begin, end)) {
        trim(text, begin, end);
        if (end - begin >= MIN_PROMPT) {
            return slice(original, text, begin, end);
        }
    }

    std::size_t best_begin = 0;
    std::size_t best_length = 0;
    std::size_t line_begin = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text.chars[i] != U'\n') {
            continue;
        }
        std::size_t b = line_begin;
        std::size_t e = i;
        line_begin = i + 1;
        trim(text, b, e);
        if (e - b >= MIN_LINE && e - b > best_length && letter_runs(text, b, e) >= MIN_WORDS) {
            best_begin = b;
            best_length = e - b;
        }
    }
    return best_length == 0 ? std::string()
                            : slice(original, text, best_begin, best_begin + best_length);
}

}  // namespace pelivo::vision
