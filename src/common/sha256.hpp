// SHA-256 and lower-case hexadecimal text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ambrel {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::string_view bytes);

// Incremental hashing for data that arrives in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Two lower-case hexadecimal digits per byte.
std::string hex(const uint8_t* bytes, size_t length);
inline std::string hex(const Digest& d) { return hex(d.data(), d.size()); }
inline std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

}  // namespace ambrel
