/*
 * Checks base64 encoding and decoding against known pairs for each padding length, over all byte
 * values, and against text that a strict decoder must refuse.
 */
#include "common/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace pelivo::common {
namespace {

TEST(Base64, RoundTripsEveryLengthAndEveryByte) {
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {std::string("\x00\xFF\x10", 3), "AP8Q"},
        {"\x89PNG", "iVBORw=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text) << c.text;
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, RefusesWhatIsNotStrictBase64) {
    // Short or misplaced padding, a blank, a line feed and the URL-safe "-" are each refused, not
    // skipped or repaired.
    for (const char* text : {"Zg=", "Zm9", "Zm 9v", "Zm9v\n", "Z===", "Zg=a", "=Zm9", "Zm-v"}) {
        EXPECT_FALSE(base64_decode(text)) << text;
    }
}

}  // namespace
}  // namespace pelivo::common
