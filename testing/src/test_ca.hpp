#pragma once
// A certificate authority made at test time, so that tests talk TLS to our loopback fakes with full
// verification on. Nothing outside tests can reach it.
#include <string>
#include <vector>

namespace varnel::testing {

struct TlsIdentity {
    std::string cert_pem;  // the leaf certificate
    std::string key_pem;   // its private key (PKCS#8)
};

class TestCa {
public:
    // A new CA (P-256 key, self-signed, valid for a day).
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& cert_pem() const { return ca_cert_pem_; }

    // A server certificate signed by this CA for the given DNS names and IP addresses.
    TlsIdentity issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const;
    // Same, but its validity ended an hour ago.
    TlsIdentity issue_expired(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses) const;

private:
    TlsIdentity make(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses,
                     bool expired) const;
    struct Impl;
    Impl* impl_;
    std::string ca_cert_pem_;
};

// The process-wide test CA, made on first use.
const TestCa& test_ca();
// Its certificate for the loopback server: 127.0.0.1, ::1 and localhost.
const TlsIdentity& loopback_identity();
// The loopback certificate, expired.
const TlsIdentity& expired_loopback_identity();

}  // namespace varnel::testing
