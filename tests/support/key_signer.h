// A pdfsig::Signer over a private key file, for tests of the formats that
// need no token. It counts its signing operations.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pdfsig/pdfsig.h"

namespace testing_support {

class KeySigner : public pdfsig::Signer {
 public:
  KeySigner(const std::filesystem::path& key_pem, const std::string& cert_der,
            std::vector<std::string> extra_der = {});
  pdfsig::Bytes certificate() override;
  std::vector<pdfsig::Bytes> extra_certificates() override;
  pdfsig::Bytes signature_algorithm() override;
  pdfsig::Bytes sign(pdfsig::View data) override;

  int signatures = 0;

 private:
  std::filesystem::path key_;
  pdfsig::Bytes cert_;
  std::vector<pdfsig::Bytes> extra_;
};

}  // namespace testing_support
