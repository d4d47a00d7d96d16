// The development service's own TLS identity, made fresh at every start: a
// certificate authority (EC P-256, self-signed) and a server certificate it
// signs for the IP address 127.0.0.1 and the name "localhost". Clients trust
// the service by trusting the authority's PEM text and nothing else.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "common/result.hpp"

namespace ambrel::devservice {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

struct Credentials {
    Certificate authority;  // the self-signed authority
    Certificate server;     // the server's certificate, signed by `authority`
    PrivateKey server_key;  // the authority's key is not kept
};

// A new authority and server certificate, valid from an hour ago for 30
// days. Errors: Internal with OpenSSL's text.
Result<Credentials> make_credentials();

// PEM texts of a certificate and of a private key (PKCS#8, unencrypted).
// Errors: Internal with OpenSSL's text.
Result<std::string> certificate_pem(X509* cert);
Result<std::string> private_key_pem(EVP_PKEY* key);

}  // namespace ambrel::devservice
