/*
 * Checks Ed25519 signatures over a message in memory or an open file, and decodes the keys and
 * signature files this needs. Both `verify` and `verify_file` start with `parse_signature`, which
 * turns away malformed input and signatures carrying another key id. They then check the signature
 * over the raw bytes or over their BLAKE2b-512 hash, and hand the outcome to `conclude`. That step
 * gives out the trusted comment only after both signatures have held. Parsing works on views into
 * the caller's text, so whatever must outlive the call is copied.
 */
#include "infra/minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ambrel::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// 42 bytes, which is exactly 56 base64 characters without padding.
constexpr size_t kKeyBytes = 2 + 8 + 32;        // algorithm, key id, key
constexpr size_t kSignatureBytes = 2 + 8 + 64;  // algorithm, key id, signature
// Far more than minisign writes; a longer "signature" is no signature.
constexpr size_t kMaxSignatureFile = 16 * 1024;

void init_sodium() {
    // Idempotent and safe from several threads; it fails only without a
    // source of randomness, which verification does not need.
    static const int ready = sodium_init();
    (void)ready;
}

Error corrupt(std::string message) { return err(ErrorKind::Corrupt, std::move(message)); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The lines of a text without their "\n" or "\r\n"; a final line break adds
// no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, so the caller must keep that buffer alive while using them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // The last line has no break after it. Without this exit `end + 1` would wrap to 0,
        // nothing would be removed and the loop would never end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    init_sodium();
    text = trim(text);
    // Four characters give three bytes, and the extra 3 cover an incomplete last group: 56
    // characters reserve 45 bytes for a 42-byte key.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    // With no set of ignored characters and no end pointer, the call fails on any character it
    // cannot use, so white space inside the text is an error too.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return corrupt("not base64");
    out.resize(length);
    return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
    const auto refused = [] { return corrupt("not a minisign public key"); };
    std::vector<std::string_view> lines = lines_of(trim(text));
    // The comment line is optional, so that a bare base64 line works as well; any other second
    // line is refused.
    if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
    if (lines.size() != 1) return refused();
    auto decoded = decode_base64(lines[0]);
    // The exact size must be settled before the copies below, which read bytes 2 to 9 and 10 to 41
    // without further checks.
    if (!decoded.ok() || decoded->size() != kKeyBytes || decoded->compare(0, 2, "Ed") != 0) return refused();
    PublicKey key;
    std::memcpy(key.key_id.data(), decoded->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), decoded->data() + 10, key.key.size());
    return key;
}

namespace {

// A signature file taken apart and checked against the key's id.
struct Signature {
    bool prehashed = false;  // "ED": it signs the BLAKE2b-512 hash of the file
    std::string signature;   // algorithm, key id, signature
    std::string global;      // the signature of signature + comment
    std::string comment;     // the trusted comment
    // Skips the 2-byte algorithm and the 8-byte key id. The pointer reaches into `signature` and
    // is valid only as long as that string is.
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(signature.data()) + 10; }
};

Result<Signature> parse_signature(const PublicKey& key, std::string_view signature_file) {
    init_sodium();
    const auto malformed = [] { return corrupt("not a minisign signature"); };
    if (signature_file.size() > kMaxSignatureFile) return malformed();
    const std::vector<std::string_view> lines = lines_of(signature_file);
    // One final line break is accepted, but an extra blank line makes five lines and is refused.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return malformed();
    auto signature = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // The verify calls take bare pointers and read a fixed 64 bytes, so both lengths must be exact
    // here.
    if (!signature.ok() || signature->size() != kSignatureBytes || !global.ok() || global->size() != crypto_sign_BYTES)
        return malformed();
    // A view into `signature`, so it must be used up before the string is moved out below.
    const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
    const bool prehashed = algorithm == "ED";
    if (!prehashed && algorithm != "Ed") return malformed();
    // The id is only a label: a mismatch gives a clearer error early, while a match proves nothing
    // until the signature itself is checked.
    if (std::memcmp(signature->data() + 2, key.key_id.data(), key.key_id.size()) != 0)
        return err(ErrorKind::Refused, "the signature was made with another key");
    return Signature{prehashed, std::move(*signature), std::move(*global),
                     std::string(lines[2].substr(kTrusted.size()))};
}

// The check of the file's signature (given whether it held) and then of
// the trusted comment; gives the comment.
Result<std::string> conclude(const PublicKey& key, const Signature& signature, bool file_verified) {
    // Comes first, so that a comment is never returned for a file that failed its check.
    if (!file_verified) return err(ErrorKind::Refused, "the signature does not match the file");
    // Rebuilds the signed text: the 64 raw signature bytes, then the comment without its prefix,
    // so a 20-byte comment gives 84 bytes. A comment taken from another signature by the same key
    // therefore fails.
    std::string signed_comment(reinterpret_cast<const char*>(signature.bytes()), crypto_sign_BYTES);
    signed_comment += signature.comment;
    if (crypto_sign_verify_detached(bytes(signature.global), bytes(signed_comment), signed_comment.size(),
                                    key.key.data()) != 0)
        return err(ErrorKind::Refused, "the trusted comment does not match its signature");
    return signature.comment;
}

// Finishes `state`, which must have been started with the same 64-byte output length and cannot
// take more data afterwards.
bool verify_hash(const PublicKey& key, const Signature& signature, crypto_generichash_state& state) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    return crypto_sign_verify_detached(signature.bytes(), hash, sizeof hash, key.key.data()) == 0;
}

// A read-only mapping of a whole file, unmapped when dropped.
class Mapping {
public:
    // Takes over a mapping that succeeded; the destructor unmaps it, so `at` must not be
    // MAP_FAILED.
    Mapping(void* at, size_t size) : at_(at), size_(size) {}
    ~Mapping() { ::munmap(at_, size_); }
    // A copy would unmap the same range a second time.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    std::string_view bytes() const { return {static_cast<const char*>(at_), size_}; }

private:
    void* at_;
    size_t size_;
};

}  // namespace

Result<std::string> verify(const PublicKey& key, std::string_view signature_file, std::string_view message) {
    TRY_ASSIGN(signature, parse_signature(key, signature_file));
    bool verified = false;
    if (signature.prehashed) {
        crypto_generichash_state state;
        // No key and the largest output length, 64 bytes, make this plain BLAKE2b-512.
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        crypto_generichash_update(&state, bytes(message), message.size());
        verified = verify_hash(key, signature, state);
    } else {
        verified = crypto_sign_verify_detached(signature.bytes(), bytes(message), message.size(), key.key.data()) == 0;
    }
    return conclude(key, signature, verified);
}

Result<std::string> verify_file(const PublicKey& key, std::string_view signature_file, const Fd& fd) {
    TRY_ASSIGN(signature, parse_signature(key, signature_file));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return from_errno("the signed file", errno);
    const auto size = static_cast<uint64_t>(st.st_size);
    bool verified = false;
    if (signature.prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::string buffer(size_t{1} << 20, '\0');
        for (uint64_t offset = 0;;) {
            // Moving on by `got` lets a short read continue where it stopped. Only a read of 0
            // bytes ends the loop, so the size from `fstat` plays no part here.
            TRY_ASSIGN(got, read_at(fd, static_cast<int64_t>(offset), buffer.data(), buffer.size()));
            if (got == 0) break;
            crypto_generichash_update(&state, bytes(std::string_view(buffer.data(), got)), got);
            offset += got;
        }
        verified = verify_hash(key, signature, state);
    } else if (size == 0) {
        // `mmap` rejects a length of 0, so an empty file is checked as an empty message.
        verified = crypto_sign_verify_detached(signature.bytes(), nullptr, 0, key.key.data()) == 0;
    } else {
        // Matters only where `size_t` is narrower than 64 bits and the length passed to `mmap`
        // would be cut.
        if (size > SIZE_MAX) return err(ErrorKind::Io, "the signed file is too large to map");
        // The one-shot verify call needs the whole message in one contiguous range, which a
        // mapping gives without a buffer of the file's size.
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (at == MAP_FAILED) return from_errno("the signed file", errno);
        const Mapping mapped(at, size);
        const std::string_view message = mapped.bytes();
        verified = crypto_sign_verify_detached(signature.bytes(), bytes(message), message.size(), key.key.data()) == 0;
    }
    return conclude(key, signature, verified);
}

}  // namespace ambrel::minisign
