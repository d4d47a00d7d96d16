/*
 * Makes a throwaway certificate authority and a server certificate for the local machine, and
 * turns certificates and keys into PEM text. `make_credentials` drives it: it creates a key and a
 * self-signed authority, then a second key whose certificate the authority signs. Each step
 * returns a Result or Status that `TRY` passes up, so the first OpenSSL failure ends the whole
 * chain with that call's name. Everything is held in memory; nothing here writes a file.
 */
#include "certs.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <utility>

namespace ambrel::devservice {
namespace {

constexpr long kBackdateSeconds = 60L * 60;         // tolerates a client clock a little behind
constexpr long kValidSeconds = 30L * 24 * 60 * 60;  // longer than any development session

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The failure of the OpenSSL call named by `what`, with the library's oldest
// queued reason; the queue is emptied so that no later call reads it.
Error openssl_error(const std::string& what) {
    std::string message = what + " failed";
    // `ERR_get_error` returns 0 on an empty queue; the message then ends at "failed".
    if (unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += ": ";
        message += text;
    }
    ERR_clear_error();
    return err(ErrorKind::Internal, std::move(message));
}

// Makes a fresh P-256 key; the returned `PrivateKey` owns it.
Result<PrivateKey> make_key() {
    PrivateKey key(EVP_EC_gen("P-256"));
    if (!key) return openssl_error("EC key generation");
    return key;
}

// A positive random serial of 127 bits: distinct certificates from distinct
// runs, so a client never mixes up two authorities of the same name.
Status set_random_serial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return openssl_error("RAND_bytes");
    // Clears the top bit of the 16 random bytes, so a first byte of 0xff becomes 0x7f and the
    // number stays within 127 bits.
    bytes[0] &= 0x7f;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
    // Writes into the serial number the certificate already owns, so only the temporary BIGNUM has
    // to be freed.
    if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)))
        return openssl_error("serial number");
    return ok_status();
}

Status set_name(X509_NAME* name, const char* common_name) {
    auto add = [&](const char* field, const char* value) {
        // The first -1 lets OpenSSL measure the text; the second -1 and the 0 append the entry as
        // a new component of its own. The order of the calls is therefore the order in the name:
        // O, then CN.
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1,
                                          -1, 0) == 1;
    };
    if (!add("O", "Quorvel Ambrel development") || !add("CN", common_name)) return openssl_error("subject name");
    return ok_status();
}

// Adds the extension `nid` with its configuration text `value`, as the
// `openssl x509 -extfile` syntax writes it.
Status add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context gives the extension code both certificates. The values `hash` and `keyid:always`
    // are computed from them, so the public key must be set before such an extension is added.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
    if (!extension) return openssl_error(std::string("extension ") + OBJ_nid2sn(nid));
    const int added = X509_add_ext(cert, extension, -1);
    // `X509_add_ext` stores a copy, so this one is freed whether or not adding worked.
    X509_EXTENSION_free(extension);
    if (added != 1) return openssl_error("X509_add_ext");
    return ok_status();
}

// A version 3 certificate for `key` with the subject `common_name`, issued by
// `issuer` (itself when null) and signed with `signer`, carrying the
// extensions given as (nid, configuration text) pairs.
Result<Certificate> make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* signer,
                                     std::initializer_list<std::pair<int, const char*>> extensions) {
    Certificate cert(X509_new());
    if (!cert) return openssl_error("X509_new");
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    if (X509_set_version(cert.get(), 2) != 1) return openssl_error("X509_set_version");
    TRY(set_random_serial(cert.get()));
    // Both times are offsets from now: valid from one hour ago until 30 days ahead.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds))
        return openssl_error("validity");
    TRY(set_name(X509_get_subject_name(cert.get()), common_name));
    // A self-signed certificate is its own issuer. Its subject must be set before this point, as
    // the issuer name is copied from it.
    X509* issuer_cert = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert)) != 1)
        return openssl_error("X509_set_issuer_name");
    if (X509_set_pubkey(cert.get(), key) != 1) return openssl_error("X509_set_pubkey");
    for (const auto& [nid, value] : extensions) TRY(add_extension(cert.get(), issuer_cert, nid, value));
    // Comes last because the signature covers all the fields and extensions set above. On success
    // the call returns the signature's length, not 1, hence the test for zero or less.
    if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return openssl_error("X509_sign");
    return cert;
}

// Runs `write` on a memory BIO and returns what it wrote. `write` must return 1 on success, as the
// `PEM_write_bio` functions do.
template <class Write>
Result<std::string> pem_text(Write write) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return openssl_error("PEM writing");
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so it is copied into a string before the BIO is
    // freed on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0) return openssl_error("PEM writing");
    return std::string(data, static_cast<size_t>(length));
}

}  // namespace

// The authority's key is not part of the result and is freed on return, so no further certificate
// can be signed by this authority. A client that trusts the authority needs its certificate again
// after every call, since each call makes a new one.
Result<Credentials> make_credentials() {
    TRY_ASSIGN(authority_key, make_key());
    // A null issuer and its own key as signer make it self-signed. `pathlen:0` lets it sign end
    // certificates but no further authorities.
    TRY_ASSIGN(authority, make_certificate(authority_key.get(), "Ambrel devservice CA", nullptr, authority_key.get(),
                                           {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                            {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                            {NID_subject_key_identifier, "hash"}}));
    TRY_ASSIGN(server_key, make_key());
    TRY_ASSIGN(server, make_certificate(server_key.get(), "127.0.0.1", authority.get(), authority_key.get(),
                                        {{NID_basic_constraints, "critical,CA:FALSE"},
                                         {NID_key_usage, "critical,digitalSignature"},
                                         {NID_ext_key_usage, "serverAuth"},
                                         {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                         {NID_subject_key_identifier, "hash"},
                                         {NID_authority_key_identifier, "keyid:always"}}));
    return Credentials{std::move(authority), std::move(server), std::move(server_key)};
}

Result<std::string> certificate_pem(X509* cert) {
    return pem_text([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

// Without a cipher the key is written unencrypted, so reading it back needs no passphrase.
Result<std::string> private_key_pem(EVP_PKEY* key) {
    return pem_text(
        [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace ambrel::devservice
