/*
 * Computes a file's MD5 and checks its Ed25519 signature through OpenSSL. The MD5 path streams the
 * file in small pieces, while the signature path first decodes key and signature from Base64,
 * checks their lengths and then loads the file whole. Failures are reported by value: empty text,
 * nothing or false, whichever the return type offers. OpenSSL contexts and keys sit in owning
 * pointers, so the early returns release them.
 */
#include "update/digest.h"

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace pelivo::update {
namespace {

constexpr std::size_t READ_PIECE = 8192;
constexpr std::size_t ED25519_KEY_BYTES = 32;
constexpr std::size_t ED25519_SIG_BYTES = 64;
// SubjectPublicKeyInfo of an Ed25519 key: this header, then the 32 key bytes.
constexpr std::array<unsigned char, 12> ED25519_SPKI_PREFIX = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                               0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EncodeCtxDeleter {
    void operator()(EVP_ENCODE_CTX* ctx) const { EVP_ENCODE_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using EncodeCtx = std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxDeleter>;

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    // The high half of a byte goes first: 0xAF gives "af", and the 16 bytes of an MD5 give 32
    // characters.
    for (std::size_t i = 0; i < size; ++i) {
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 0xF];
    }
    return out;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes;
    std::error_code ec;
    // The size only saves regrowth; the loop below reads to the end whatever it says, and a failed
    // query is ignored.
    if (const auto size = std::filesystem::file_size(path, ec); !ec) {
        bytes.reserve(static_cast<std::size_t>(size));
    }
    std::array<char, READ_PIECE> buffer;
    // A short last read sets the stream's fail state but still delivers bytes, hence the gcount
    // test. A file of 10,000 bytes gives 8,192, then 1,808 with the read reported as failed, then
    // 0, which ends the loop.
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        bytes.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end sets the eof and fail bits but not bad, so bad alone marks a real read
    // error.
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

// The empty text returned on failure cannot pass as a match: verify in installer.cpp refuses an
// empty expected digest before it compares.
std::string _md5_of_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        return {};
    }
    std::array<char, READ_PIECE> buffer;
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount())) !=
            1) {
            return {};
        }
    }
    if (in.bad()) {
        return {};
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) {
        return {};
    }
    return to_hex(digest.data(), size);
}

// Empty input decodes to empty text, not to nothing; parse_public_key and verify_file_signature
// refuse that through their length checks.
std::optional<std::string> decode_base64(std::string_view text) {
    // OpenSSL's decoder wants padding; senders often leave it off.
    std::string input;
    input.reserve(text.size() + 2);
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!alphabet) {
            return std::nullopt;
        }
        input += c;
    }
    const auto first_pad = input.find('=');
    if (first_pad != std::string::npos &&
        input.find_first_not_of('=', first_pad) != std::string::npos) {
        return std::nullopt;  // data after padding
    }
    const std::size_t data_chars = first_pad == std::string::npos ? input.size() : first_pad;
    // Four characters carry three bytes, so a last group of two or three yields one or two bytes.
    // A single leftover character holds only 6 bits and cannot make a byte.
    if (data_chars % 4 == 1 || input.size() - data_chars > 2) {
        return std::nullopt;
    }
    // Padding is dropped and rebuilt from the data count: "QUI" has 3 characters, gets (4 - 3) % 4
    // = 1 "=" and decodes to "AB"; a count divisible by four gets none.
    input.resize(data_chars);
    input.append((4 - data_chars % 4) % 4, '=');

    EncodeCtx ctx(EVP_ENCODE_CTX_new());
    if (!ctx) {
        return std::nullopt;
    }
    // The input length is now a multiple of 4, and each 4 characters give at most 3 bytes; the
    // surplus is cut off once the real count is known.
    std::string out(input.size() / 4 * 3 + 3, '\0');
    int written = 0;
    int tail = 0;
    EVP_DecodeInit(ctx.get());
    auto* data = reinterpret_cast<unsigned char*>(out.data());
    // EVP_DecodeUpdate returns 0 or 1 on success, so only a negative value is a fault;
    // EVP_DecodeFinal must return 1.
    if (EVP_DecodeUpdate(ctx.get(), data, &written,
                         reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), data + written, &tail) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

std::optional<std::string> parse_public_key(std::string_view base64) {
    auto bytes = decode_base64(base64);
    if (!bytes) {
        return std::nullopt;
    }
    if (bytes->size() == ED25519_KEY_BYTES) {
        return bytes;
    }
    // 12 + 32 = 44 bytes. The header has to match in full, so a 44-byte value of another kind is
    // refused rather than cut down to 32.
    if (bytes->size() == ED25519_SPKI_PREFIX.size() + ED25519_KEY_BYTES &&
        std::memcmp(bytes->data(), ED25519_SPKI_PREFIX.data(), ED25519_SPKI_PREFIX.size()) == 0) {
        return bytes->substr(ED25519_SPKI_PREFIX.size());
    }
    return std::nullopt;
}

bool verify_file_signature(const std::filesystem::path& path, std::string_view signature_base64,
                           std::string_view public_key_base64) {
    const auto key_bytes = parse_public_key(public_key_base64);
    const auto signature = decode_base64(signature_base64);
    // Both inputs are checked before the file is read, so a bad key or signature costs no large
    // load.
    if (!key_bytes || !signature || signature->size() != ED25519_SIG_BYTES) {
        return false;
    }
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(key_bytes->data()),
                                         key_bytes->size()));
    if (!key) {
        return false;
    }
    // Ed25519 signs the message itself, not a digest, so OpenSSL 3.0 needs it
    // whole in memory; the download cap bounds its size.
    const auto message = read_whole(path);
    MdCtx ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing inside the signature
    // scheme.
    if (!message || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // 1 means valid, 0 a mismatch and a negative value an error, so the result must be compared
    // with 1 and not used as a truth value.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                            signature->size(),
                            reinterpret_cast<const unsigned char*>(message->data()),
                            message->size()) == 1;
}

}  // namespace pelivo::update
