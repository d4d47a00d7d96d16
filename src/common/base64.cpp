/*
 * Encodes bytes as Base64 through OpenSSL, and derives the URL-safe form from the standard one by
 * dropping the padding and swapping two characters.
 */
#include "common/base64.hpp"

#include <openssl/evp.h>

namespace ambrel {

std::string base64(std::string_view bytes) {
    // 32 bytes need 44 characters; the closing NUL that EVP_EncodeBlock also writes lands on the
    // string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(written));
    return out;
}

std::string base64url(std::string_view bytes) {
    std::string out = base64(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

}  // namespace ambrel
