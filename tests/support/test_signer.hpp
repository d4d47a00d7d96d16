// A minisign key made by the test with libsodium, and signature files made
// with it as the `minisign` tool writes them: the stand-in for the release
// key, whose secret half the tests never have.
#pragma once

#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ambrel::test {

inline std::string to_base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

class TestSigner {
public:
    enum class Kind { Plain, Prehashed };  // "Ed" and "ED"

    TestSigner() {
        if (sodium_init() < 0) throw std::runtime_error("libsodium");
        crypto_sign_keypair(public_.data(), secret_.data());
        randombytes_buf(key_id_.data(), key_id_.size());
    }

    // The public key file's text, and the base64 of it (as the application
    // configuration holds a key).
    std::string public_key_file() const {
        return "untrusted comment: minisign public key of a test\n" +
               to_base64("Ed" + bytes(key_id_) + bytes(public_)) + "\n";
    }
    std::string public_key_config() const { return to_base64(public_key_file()); }

    // The signature file of `message`.
    std::string sign(std::string_view message, Kind kind = Kind::Prehashed,
                     std::string_view trusted_comment = "timestamp:1700000000\tfile:ambrel") const {
        std::string signed_bytes(message);
        if (kind == Kind::Prehashed) {
            unsigned char hash[crypto_generichash_BYTES_MAX];
            crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                               message.size(), nullptr, 0);
            signed_bytes.assign(reinterpret_cast<const char*>(hash), sizeof hash);
        }
        const std::string signature = detached(signed_bytes);
        const std::string global = detached(signature + std::string(trusted_comment));
        return "untrusted comment: signature from a test key\n" +
               to_base64(std::string(kind == Kind::Prehashed ? "ED" : "Ed") + bytes(key_id_) + signature) +
               "\ntrusted comment: " + std::string(trusted_comment) + "\n" + to_base64(global) + "\n";
    }
    // The base64 of the signature file, as a manifest carries it.
    std::string manifest_signature(std::string_view message, Kind kind = Kind::Prehashed) const {
        return to_base64(sign(message, kind));
    }

    // This signer with another signer's key id (a key that claims to be
    // that one).
    void take_key_id_of(const TestSigner& other) { key_id_ = other.key_id_; }

private:
    template <size_t N>
    static std::string bytes(const std::array<unsigned char, N>& a) {
        return std::string(reinterpret_cast<const char*>(a.data()), N);
    }
    std::string detached(std::string_view message) const {
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret_.data());
        return bytes(signature);
    }

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
    std::array<unsigned char, 8> key_id_{};
};

}  // namespace ambrel::test
