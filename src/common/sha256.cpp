// OpenSSL's low-level SHA-256 functions: no allocation, no library context
// and no per-thread state, so a detached thread that ends while the process
// exits never races OpenSSL's own exit handler.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "common/sha256.hpp"

#include <openssl/sha.h>

#include <memory>

namespace ambrel {

Digest sha256(std::string_view bytes) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, bytes.data(), bytes.size());
    Digest out{};
    SHA256_Final(out.data(), &ctx);
    return out;
}

struct Sha256::State {
    SHA256_CTX ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { SHA256_Update(&state_->ctx, bytes.data(), bytes.size()); }

Digest Sha256::finish() {
    Digest out{};
    SHA256_Final(out.data(), &state_->ctx);
    return out;
}

std::string hex(const uint8_t* bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s(length * 2, '\0');
    for (size_t i = 0; i < length; ++i) {
        s[2 * i] = kDigits[bytes[i] >> 4];
        s[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return s;
}

}  // namespace ambrel
