/*
 * Makes a fresh Ed25519 key pair per object with OpenSSL, hands out its public half in two
 * encodings and signs messages with its private half. Everything leaves as Base64 text through one
 * shared helper. A signature verifies only against the public key of the same object, so a test
 * for a wrong key just needs a second object.
 */
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

// Ed25519 keys and signatures for tests, the way a release pipeline makes them.
namespace pelivo::update::testing {

inline std::string base64(const std::string& bytes) {
    // Four characters per started group of three bytes, plus the terminating NUL that
    // EVP_EncodeBlock writes: 32 bytes need 4 * 11 + 1 = 45, and resize then cuts the string to
    // 44.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

class SigningKey {
  public:
    SigningKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        key_.reset(key);
    }

    // The 32 raw key bytes, Base64.
    std::string public_raw_base64() const {
        std::string raw(32, '\0');
        // In: the room in the buffer; out: the bytes written.
        std::size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                    &size);
        return base64(raw);
    }

    // SubjectPublicKeyInfo DER, Base64 (what `openssl pkey -pubout -outform DER | base64` gives).
    std::string public_der_base64() const {
        // A null pointer makes i2d_PUBKEY allocate the buffer, which is ours to free once copied.
        unsigned char* der = nullptr;
        const int size = i2d_PUBKEY(key_.get(), &der);
        std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
        OPENSSL_free(der);
        return base64(bytes);
    }

    std::string sign_base64(const std::string& message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::string signature(64, '\0');
        std::size_t size = signature.size();
        // No digest is named because Ed25519 hashes the message itself; it also takes the message
        // in one call, without updates.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return base64(signature);
    }

  private:
    struct Free {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace pelivo::update::testing
