// Certificates of a private test PKI, as the token layer models them.
#pragma once

#include <memory>
#include <string>

#include "quervel/token.h"
#include "support/pki.h"
#include "support/temp_dir.h"

namespace testing_support {

class TestCerts {
 public:
  TestCerts() : pki_(dir_.path()) {
    CertOptions o;
    o.subject = "/C=IT/O=Quervel Test CA/CN=Quervel Test Root";
    o.key_type = KeyType::EC_P256;
    root_ = pki_.make_root("root", o);
  }
  // A certificate issued by the root, with the PKCS#11 label and identifier given.
  quervel::CertificatePtr make(const std::string& name, CertOptions o, const std::string& label = {},
                               quervel::Bytes id = {}) {
    o.key_type = KeyType::EC_P256;
    Issued issued = pki_.issue(root_, name, o);
    quervel::Bytes der(issued.der.begin(), issued.der.end());
    return std::make_shared<const quervel::Certificate>(label, der, std::move(id));
  }
  // Key usage digital signature and content commitment, QcCompliance.
  quervel::CertificatePtr qualified(const std::string& name, const std::string& common_name,
                                    const std::string& label = {}, quervel::Bytes id = {}) {
    CertOptions o;
    o.subject = "/C=IT/CN=" + common_name;
    o.key_usage = {"digitalSignature", "nonRepudiation"};
    o.qc_statements = {{"0.4.0.1862.1.1", {}}};
    return make(name, o, label, std::move(id));
  }

 private:
  TempDir dir_;
  TestPki pki_;
  Issued root_;
};

}  // namespace testing_support
