// Minisign signatures, checked with Ed25519 (libsodium): what the `minisign`
// tool writes and what every update package is signed with.
//
// A public key file is an untrusted comment line and the base64 of "Ed", an
// 8-byte key id and the 32-byte Ed25519 key. A signature file has four
// lines: an untrusted comment; the base64 of the algorithm, the key id and
// the 64-byte signature ("Ed": the signature covers the file itself; "ED":
// it covers the file's BLAKE2b-512 hash); "trusted comment: " and a text;
// and the base64 of the global signature, which covers the signature
// followed by that text, so that the text cannot be changed either. Lines
// may end in "\r\n". Pure functions; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/file.hpp"
#include "common/result.hpp"

namespace ambrel::minisign {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// Standard base64 with padding; white space at either end is ignored.
// Errors: Corrupt.
Result<std::string> decode_base64(std::string_view text);

// The key of a public key file's text, or of its base64 line alone.
// Errors: Corrupt ("not a minisign public key").
Result<PublicKey> parse_public_key(std::string_view text);

// Checks the signature file's text for `message` against `key` and gives
// the trusted comment. Errors: Corrupt for a file that is not a minisign
// signature; Refused when it was made with another key or does not verify
// (the message or the trusted comment changed).
Result<std::string> verify(const PublicKey& key, std::string_view signature_file, std::string_view message);

// The same for the file open as `fd`, read by position from its start (the
// descriptor's offset is not used), without holding it in memory: an "ED"
// signature hashes it in pieces, an "Ed" one maps it read-only. Errors as
// `verify`, and Io when the file cannot be read.
Result<std::string> verify_file(const PublicKey& key, std::string_view signature_file, const Fd& fd);

}  // namespace ambrel::minisign
