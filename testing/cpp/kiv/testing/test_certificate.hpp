// A self-signed certificate generated at run time for TLS tests (OpenSSL, EC P-256, valid one day,
// subject alternative names IP:127.0.0.1 and DNS:localhost).
//
// Thread safety: plain functions; each call makes a new key pair.
#pragma once

#include <string>

namespace kiv::testing {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

TestCertificate make_test_certificate();

}  // namespace kiv::testing
