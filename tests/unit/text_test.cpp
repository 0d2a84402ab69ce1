/*
 * Pins the UTF-8 helpers with tables of input and expected output: cutting and counting by code
 * point, decoding one code point at an offset, and trimming spaces at both ends. The cutting and
 * decoding tables share one rule, that a broken sequence is consumed one byte at a time.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace pelivo::common {
namespace {

TEST(Utf8Cut, CountsCodePointsNotBytes) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string expected;
    };
    // The literal with \xFF is split because a hex escape takes every hex digit that follows, and
    // c and d are hex digits. Cutting it at 4 keeps a, b, the stray byte and c.
    const Case cases[] = {
        {"", 5, ""},
        {"hello", 3, "hel"},
        {"hello", 10, "hello"},
        {"小红书发布成功", 3, "小红书"},
        {"a小b红", 2, "a小"},
        {"😀😀😀", 2, "😀😀"},  // four-byte code points stay whole
        {"小红书", 0, ""},
        // A broken sequence counts one per byte and is never read past.
        {"\xE5\xB0", 1, "\xE5"},
        {"ab\xFF"
         "cd",
         4,
         "ab\xFF"
         "c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_cut(c.text, c.n), c.expected) << c.text << " / " << c.n;
    }
    // Three characters of three bytes plus three ASCII letters: 12 bytes, but 6 code points.
    EXPECT_EQ(utf8_length("小红书abc"), 6u);
    std::string long_text;
    for (int i = 0; i < 1000; ++i)
        long_text += "错";
    // The character takes three bytes, so the cut keeps 2700 of the 3000.
    EXPECT_EQ(utf8_cut(long_text, 900).size(), 900u * 3);
}

TEST(DecodeUtf8, ReadsWellFormedCodePointsAndRefusesTheRestByteByByte) {
    const struct {
        const char* text;
        char32_t value;
        std::size_t size;
        bool ok;
    } cases[] = {
        {"a", U'a', 1, true},
        {"\xC3\xA9", U'\u00E9', 2, true},
        {"小", U'\u5C0F', 3, true},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
        {"\xE5\xB0", 0xE5, 1, false},          // cut short
        {"\xC0\xAF", 0xC0, 1, false},          // overlong "/"
        {"\xED\xA0\x80", 0xED, 1, false},      // a surrogate
        {"\xF4\x90\x80\x80", 0xF4, 1, false},  // past U+10FFFF
        {"\x80", 0x80, 1, false},              // a continuation byte alone
    };
    for (const auto& c : cases) {
        // A refused sequence still yields its first byte as the value and a size of 1, so a caller
        // that advances by size moves on.
        const CodePoint cp = decode_utf8(c.text, 0);
        EXPECT_EQ(cp.value, c.value) << c.text;
        EXPECT_EQ(cp.size, c.size) << c.text;
        EXPECT_EQ(cp.ok, c.ok) << c.text;
    }
}

TEST(Trim, StripsAsciiAndWideSpaces) {
    EXPECT_EQ(trim("  abc \n"), "abc");
    // The ideographic space U+3000 leads and the no-break space U+00A0 trails.
    EXPECT_EQ(trim("\xE3\x80\x80"
                   "连接码"
                   "\xC2\xA0"),
              "连接码");
    EXPECT_EQ(trim(" a b "), "a b");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(strip_trailing("https://x.cn///", '/'), "https://x.cn");
    EXPECT_EQ(to_upper_ascii("ab1c 小"), "AB1C 小");
}

}  // namespace
}  // namespace pelivo::common
