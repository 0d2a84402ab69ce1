/*
 * Checks the three steps that decide whether a file is the expected one: its MD5 digest as
 * lower-case hex, the decoding of Base64 text, and the check of a signature over the file's bytes.
 * Bad input is reported through the return value: an unreadable file gives an empty digest, bad
 * Base64 gives nullopt, and a signature that does not fit gives false.
 */
#include "update/digest.h"

#include <gtest/gtest.h>

#include "signing.h"
#include "update_test_support.h"

namespace pelivo::update {
namespace {

using namespace testing;

TEST(Md5OfFile, KnownDigestsAcrossManyPieces) {
    TempDir dir;
    struct Case {
        std::string content;
        const char* md5;
    };
    // The last row is long enough that a digest which lost or repeated a piece between reads would
    // come out wrong.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& c : cases) {
        write_bytes(dir / "f", c.content);
        EXPECT_EQ(_md5_of_file(dir / "f"), c.md5) << c.content.size() << " bytes";
    }
    EXPECT_EQ(_md5_of_file(dir / "missing"), "");
    EXPECT_EQ(_md5_of_file(dir.path()), "");  // a folder cannot be read as a file
}

TEST(DecodeBase64, StrictAboutTheAlphabetLenientAboutPadding) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // "aGVsbG8" has seven characters: four give three bytes and the other three give two, so the
    // missing = loses nothing. A lone "a" carries six bits, less than a byte, and is refused. Line
    // breaks are skipped, but nothing other than those may follow the padding.
    const Case cases[] = {
        {"aGVsbG8=", "hello"},       {"aGVsbG8", "hello"},
        {"aGVs\nbG8=\n", "hello"},   {"", ""},
        {"aGVsbG8!", std::nullopt},  {"aGV=sbG8", std::nullopt},
        {"aGVsbG8=x", std::nullopt}, {"a", std::nullopt},
        {"aGVsbG8-", std::nullopt},  // the URL alphabet is not ours
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
    }
}

TEST(VerifyFileSignature, AcceptsBothKeyFormsAndNothingElse) {
    TempDir dir;
    SigningKey key;
    SigningKey other;
    const std::string content = "new program";
    write_bytes(dir / "f", content);
    const std::string sig = key.sign_base64(content);

    // The same public key is accepted as raw bytes and in DER form, both in Base64.
    EXPECT_TRUE(verify_file_signature(dir / "f", sig, key.public_raw_base64()));
    EXPECT_TRUE(verify_file_signature(dir / "f", sig, key.public_der_base64()));

    // Key and signature are well formed in both of these cases but come from different pairs.
    EXPECT_FALSE(verify_file_signature(dir / "f", sig, other.public_raw_base64()));
    EXPECT_FALSE(
        verify_file_signature(dir / "f", other.sign_base64(content), key.public_raw_base64()));
    EXPECT_FALSE(verify_file_signature(dir / "f", "", key.public_raw_base64()));
    // Forty characters decode to 30 bytes, only a part of the signature.
    EXPECT_FALSE(verify_file_signature(dir / "f", sig.substr(0, 40), key.public_raw_base64()));
    EXPECT_FALSE(verify_file_signature(dir / "f", sig, "bm90IGEga2V5"));  // "not a key"
    EXPECT_FALSE(verify_file_signature(dir / "missing", sig, key.public_raw_base64()));
}

}  // namespace
}  // namespace pelivo::update
