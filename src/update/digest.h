#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Checks that a downloaded update is the one the back-end announced.
namespace pelivo::update {

// The file's MD5 digest in lower-case hex, read in pieces of 8,192 bytes;
// empty text when the file cannot be read.
std::string _md5_of_file(const std::filesystem::path& path);

// Strict Base64 (standard alphabet, padding optional, white space ignored);
// nothing for any other character or a broken tail.
std::optional<std::string> decode_base64(std::string_view text);

// An Ed25519 public key given in Base64, either as its 32 raw bytes or as the
// DER SubjectPublicKeyInfo that `openssl pkey -pubout -outform DER` writes.
// Nothing when it is neither.
std::optional<std::string> parse_public_key(std::string_view base64);

// True when `signature_base64` is a valid Ed25519 signature of the whole file
// under `public_key_base64`. Any fault (unreadable file, bad Base64, bad key,
// wrong length) counts as invalid.
bool verify_file_signature(const std::filesystem::path& path, std::string_view signature_base64,
                           std::string_view public_key_base64);

}  // namespace pelivo::update
