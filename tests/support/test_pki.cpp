/*
 * Makes a CA and a server certificate signed by it, each with a new P-256 key, and writes both
 * certificates and the server's key as PEM files; the CA's key is never written. new_cert() fills
 * the common fields, the caller adds the issuer and the extensions, and signing comes last because
 * the signature covers all of them. Checked failures become exceptions through check().
 */
#include "support/test_pki.hpp"

#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>

namespace pm::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The context names issuer and subject because "hash" is computed from the subject's public key
// and "keyid" is read from the issuer's certificate. X509_add_ext stores a copy, so the extension
// is freed here; -1 appends it.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// The issuer name is left to the caller, and so is the signature.
Cert new_cert(EVP_PKEY* key, const char* cn, long serial) {
    Cert cert(X509_new());
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a slightly late clock still accepts it, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return cert;
}

// Writes the certificate when one is given, otherwise the key, so one of the two must be set. The
// key goes out without a passphrase.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    check(bio != nullptr, "open output");
    bool ok = cert ? PEM_write_bio_X509(bio, cert) == 1
                   : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Freed before the check, which may throw; this also closes the file.
    BIO_free(bio);
    check(ok, "write PEM");
}

} // namespace

TestPki make_loopback_pki(const std::filesystem::path& dir, const std::vector<std::string>& dns_names) {
    std::filesystem::create_directories(dir);
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    check(ca_key && server_key, "key generation");

    Cert ca = new_cert(ca_key.get(), "pellomarix loopback test CA", 1);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be on the CA before the server's authority key identifier is added, which copies it.
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

    Cert server = new_cert(server_key.get(), "pellomarix loopback test server", 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // An extra name "api.test" makes the list end in "DNS:localhost,DNS:api.test".
    std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
    for (const auto& name : dns_names) san += ",DNS:" + name;
    add_ext(server.get(), ca.get(), NID_subject_alt_name, san);
    add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

    TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    write_pem(pki.ca_cert, ca.get(), nullptr);
    write_pem(pki.server_cert, server.get(), nullptr);
    write_pem(pki.server_key, nullptr, server_key.get());
    return pki;
}

} // namespace pm::test
