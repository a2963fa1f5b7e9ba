// The signing session on a token and the signer the CMS builder asks for
// the certificate and one signature value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p11/p11.h"
#include "pdfsig/pdfsig.h"
#include "text/bytes.h"

namespace quervel::signer {

using text::Bytes;

// A session on the first token, in slot order, whose label is exactly
// `token_label`, logged in as the user with `pin`. With `expected_cert`, only
// a token whose certificate object with CKA_ID `cert_id` has exactly that DER
// is taken; it is checked before the PIN is sent. The token's login lock is
// held for the session's whole life, so no other token operation runs
// between the login and the close. Errors are p11::Error: no token matches
// ("No token matching criteria ... found"), or the login's own error.
class SigningSession {
 public:
  SigningSession(const std::string& lib_path, const std::string& token_label, std::string_view pin,
                 const Bytes& cert_id, const std::optional<Bytes>& expected_cert = std::nullopt);
  ~SigningSession();
  SigningSession(const SigningSession&) = delete;
  SigningSession& operator=(const SigningSession&) = delete;

  p11::Session& session() { return *session_; }
  // Ends the session (logout and close), then releases the token's lock.
  void close();

 private:
  p11::TokenLock::Guard guard_;
  std::optional<p11::Session> session_;
};

// The token signer: finds the certificate and the private key by `cert_id`
// (exactly one of each) at the first request for either; signs SHA-256 with the raw mechanism
// (the host hashes) or the token's combined one.
class TokenSigner : public pdfsig::Signer {
 public:
  TokenSigner(SigningSession& session, Bytes cert_id, std::vector<Bytes> extra_certs, bool use_raw_mechanism);

  Bytes certificate() override;
  std::vector<Bytes> extra_certificates() override { return extra_; }
  Bytes signature_algorithm() override;
  Bytes sign(pdfsig::View data) override;

 private:
  void load();
  ck_object_handle_t find_one(ck_object_class_t cls);
  SigningSession& session_;
  Bytes cert_id_;
  std::vector<Bytes> extra_;
  bool raw_;
  std::optional<Bytes> cert_;
  std::optional<ck_object_handle_t> key_;
};

// The certificates of `paths`, in order (PEM blocks of type CERTIFICATE or a
// DER file each).
std::vector<Bytes> load_other_certs(const std::optional<std::vector<std::filesystem::path>>& paths);

}  // namespace quervel::signer
