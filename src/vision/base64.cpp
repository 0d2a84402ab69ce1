/*
 * Converts bytes to Base64 and back through OpenSSL's block functions, one bounded piece at a
 * time. Decoding is strict: a wrong length, a character outside the alphabet or misplaced padding
 * gives no result, and empty input gives empty output.
 */
#include "vision/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace pelivo::vision {
namespace {

// "=" is left out on purpose, as base64_decode accounts for the padding separately.
bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Bytes per OpenSSL call: its lengths are ints, and a multiple of 3 (and of
// 4 on the way back) keeps the pieces independent.
constexpr std::size_t ENCODE_PIECE = 3 * (1 << 20);
constexpr std::size_t DECODE_PIECE = 4 * (1 << 20);

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters for every three bytes begun: 5 bytes give 4 * (7 / 3) = 8. EVP_EncodeBlock
    // also writes a zero after each piece; the next piece overwrites it, and the last one falls on
    // the string's own terminator.
    out.resize(4 * ((bytes.size() + 2) / 3));
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += ENCODE_PIECE) {
        const std::size_t piece = std::min(ENCODE_PIECE, bytes.size() - at);
        written += static_cast<std::size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(out.data() + written),
            reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(piece)));
    }
    out.resize(written);
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    // EVP_DecodeBlock tolerates blanks around its input, so the characters are checked here first.
    // An "=" ahead of the padding fails as well, as in "AB=C".
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!in_alphabet(text[i])) {
            return std::nullopt;
        }
    }
    std::string out;
    // Sized as if there were no padding: "TQ==" decodes to 3 bytes, and the final resize drops 2
    // of them.
    out.resize(text.size() / 4 * 3);
    std::size_t written = 0;
    for (std::size_t at = 0; at < text.size(); at += DECODE_PIECE) {
        const std::size_t piece = std::min(DECODE_PIECE, text.size() - at);
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                      reinterpret_cast<const unsigned char*>(text.data() + at),
                                      static_cast<int>(piece));
        if (n < 0) {
            return std::nullopt;
        }
        written += static_cast<std::size_t>(n);
    }
    // EVP_DecodeBlock counts the bytes that the padding stands for as zeros.
    out.resize(written - padding);
    return out;
}

}  // namespace pelivo::vision
