// Base64 texts of bytes (RFC 4648): the standard alphabet with padding, and
// the URL-safe alphabet without padding (PKCE values, tokens in addresses).
#pragma once

#include <string>
#include <string_view>

namespace ambrel {

// "A-Z a-z 0-9 + /" with "=" padding.
std::string base64(std::string_view bytes);
// "A-Z a-z 0-9 - _" without padding: 32 bytes give 43 characters.
std::string base64url(std::string_view bytes);

}  // namespace ambrel
