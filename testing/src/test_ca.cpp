/*
 * Makes a throwaway certificate authority with OpenSSL and issues server certificates from it as
 * PEM text. The constructor creates a P-256 key and a self-signed CA certificate. make() gives
 * each leaf a new key, names the CA's subject as issuer, adds the extensions and signs with the CA
 * key. The raw OpenSSL objects stay in Impl and are freed by the destructor; only PEM strings
 * leave. The free functions keep one CA and its two loopback identities per process, made on first
 * use.
 */
#include "testing/src/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace varnel::testing {

namespace {

// Turns any failed OpenSSL step into a std::runtime_error naming that step, so a test fails with a
// readable reason.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// Each call makes a fresh key pair, so no two certificates share a key.
EVP_PKEY* new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    check(k != nullptr, "key generation");
    return k;
}

std::string to_pem(X509* cert) {
    // Writes into a memory BIO and copies its contents into a std::string before freeing it, since
    // the data pointer points into the BIO.
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

std::string to_pem(EVP_PKEY* key) {
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher and no passphrase are given, so the key is written unencrypted.
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

void set_serial(X509* cert) {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    // Clearing the top bit keeps the 128-bit random serial positive when read as a signed DER
    // integer.
    bytes[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn) {
    X509* cert = X509_new();
    // Version value 2 means an X.509 v3 certificate, which the extensions added later need.
    X509_set_version(cert, 2);
    set_serial(cert);
    // Validity runs from an hour before creation to a day after it; make() may move this window
    // for expired leaves.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return cert;
}

}  // namespace

// Owns the CA's key and certificate; both are freed in ~TestCa.
struct TestCa::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

TestCa::TestCa() : impl_(new Impl) {
    impl_->key = new_key();
    impl_->cert = new_cert(impl_->key, "varnel test CA");
    // Issuer set to its own subject: the CA certificate is self-signed.
    X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
    add_ext(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The subject key identifier lets each leaf name this CA through its authority key identifier,
    // which make() adds with keyid:always.
    add_ext(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, and 0 or less on failure.
    check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "CA signature");
    ca_cert_pem_ = to_pem(impl_->cert);
}

TestCa::~TestCa() {
    X509_free(impl_->cert);
    EVP_PKEY_free(impl_->key);
    delete impl_;
}

TlsIdentity TestCa::issue(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const {
    return make(dns_names, ip_addresses, false);
}

TlsIdentity TestCa::issue_expired(const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses) const {
    return make(dns_names, ip_addresses, true);
}

TlsIdentity TestCa::make(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses,
                         bool expired) const {
    EVP_PKEY* key = new_key();
    std::string cn = !dns_names.empty() ? dns_names.front() : (!ip_addresses.empty() ? ip_addresses.front() : "server");
    X509* cert = new_cert(key, cn.c_str());
    if (expired) {
        // Shifts the window into the past, from two days ago to an hour ago, so the certificate is
        // already expired yet still correctly signed by the CA.
        X509_gmtime_adj(X509_getm_notBefore(cert), -2 * 86400);
        X509_gmtime_adj(X509_getm_notAfter(cert), -3600);
    }
    X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
    std::string san;
    for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    add_ext(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, impl_->cert, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
    add_ext(cert, impl_->cert, NID_authority_key_identifier, "keyid:always");
    // With no names and no addresses, no subject alternative name extension is added at all.
    if (!san.empty()) add_ext(cert, impl_->cert, NID_subject_alt_name, san.c_str());
    // Signed with the CA's key, not the leaf's, so a client that trusts cert_pem() accepts it.
    check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "server signature");
    TlsIdentity id{to_pem(cert), to_pem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return id;
}

const TestCa& test_ca() {
    // A function-local static: it is built once on first call, its initialisation is thread-safe,
    // and it lives until the process exits. The identities below are made from it the same way.
    static const TestCa ca;
    return ca;
}

const TlsIdentity& loopback_identity() {
    static const TlsIdentity id = test_ca().issue({"localhost"}, {"127.0.0.1", "::1"});
    return id;
}

const TlsIdentity& expired_loopback_identity() {
    static const TlsIdentity id = test_ca().issue_expired({"localhost"}, {"127.0.0.1", "::1"});
    return id;
}

}  // namespace varnel::testing
