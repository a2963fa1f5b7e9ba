// Tokens of a card and the certificates found on them.
//
// Ownership and threads:
// - A Certificate never changes after construction; it is shared as
//   CertificatePtr (shared_ptr<const Certificate>) and may be read anywhere.
// - A Token is shared as TokenPtr. Its identity fields (label, serial, ...)
//   never change after construction. Its state (certs, detect_error,
//   detection_deferred) is replaced only as a whole, under a small lock, when
//   a detection, refresh or PIN operation ends: a reader on any thread sees
//   the state before the operation or after it, never a mix. certs() returns
//   a snapshot that stays valid whatever the token does later.
// - Detection, refresh, change_pin and unlock_pin hold the token's login lock
//   (p11::Token::lock(): one per token of a loaded module) for the whole
//   exchange with the card, so two operations on one token never overlap;
//   the token signer takes the same lock.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/crypto.h"
#include "der/der.h"
#include "p11/p11.h"
#include "quervel/secret.h"
#include "text/bytes.h"

struct X509_name_st;

namespace quervel {

class Middleware;
using text::Bytes;

// ------------------------------------------------------------------ certificates

// The key-usage extension's flags (RFC 5280, 4.2.1.3).
struct KeyUsage {
  bool digital_signature = false;
  bool content_commitment = false;
  bool key_encipherment = false;
  bool data_encipherment = false;
  bool key_agreement = false;
  bool key_cert_sign = false;
  bool crl_sign = false;
  bool encipher_only = false;
  bool decipher_only = false;
};

struct NoticeReference {
  std::string organization;
  std::vector<std::int64_t> notice_numbers;
};

struct UserNotice {
  std::optional<NoticeReference> notice_reference;
  std::optional<std::string> explicit_text;
};

// A CPS pointer (its URI) or a user notice.
using PolicyQualifier = std::variant<std::string, UserNotice>;

struct PolicyInformation {
  std::string policy_identifier;  // dotted
  std::optional<std::vector<PolicyQualifier>> policy_qualifiers;
};

// A certificate that cannot be parsed or carries malformed extensions.
class CertificateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One certificate object of a token, parsed once.
class Certificate {
 public:
  // Throws CertificateError when `cert_der` is not exactly one well-formed
  // DER certificate, when an extension occurs twice, or when key usage,
  // policies or qcStatements are malformed: a sentence naming the
  // certificate (by its label, else its identifier) and what is wrong in
  // words, in the user's language; the parser's detail goes to the debug
  // records.
  Certificate(std::string label, std::span<const std::uint8_t> cert_der, Bytes cert_id = {},
              std::string token_label = {}, std::string lib_path = {});

  const std::string& label() const { return label_; }
  const Bytes& cert_id() const { return cert_id_; }
  const std::string& token_label() const { return token_label_; }
  const std::string& lib_path() const { return lib_path_; }

  // The parsed certificate (OpenSSL X509, owned here).
  const X509* cert() const { return cert_.get(); }
  // The certificate's DER re-encoding.
  Bytes der() const;
  // Subject and issuer as RFC 4514 text (last RDN first).
  std::string subject_rfc4514() const;
  std::string issuer_rfc4514() const;
  // The serial number in upper-case hexadecimal without leading zeros ("A1B").
  std::string serial_hex() const;
  // Validity bounds, seconds since the epoch, UTC.
  std::int64_t not_before() const;
  std::int64_t not_after() const;

  const std::set<std::string>& qc_statements() const { return qc_statements_; }
  const std::optional<KeyUsage>& key_usage() const { return key_usage_; }
  const std::vector<PolicyInformation>& policies() const { return policies_; }

  std::string display_name() const;
  bool has_qc_statement(std::string_view oid) const;
  bool has_policy(std::string_view oid) const;
  std::set<std::string> policy_oids() const;
  bool qualified_signature() const;

  // "Certificate(label='...', subject='...', digital_signature=..., ...)".
  std::string to_string() const;

 private:
  std::string label_;
  Bytes cert_id_;
  std::string token_label_;
  std::string lib_path_;
  crypto::Owned<X509> cert_;
  std::set<std::string> qc_statements_;
  std::optional<KeyUsage> key_usage_;
  std::vector<PolicyInformation> policies_;
};

using CertificatePtr = std::shared_ptr<const Certificate>;
using CertificateList = std::vector<CertificatePtr>;

// Throws CertificateError unless `cert_der` is exactly one DER X.509
// certificate: a sentence (translated) naming the card's certificate by its
// identifier and saying in words what is wrong; the decoder's own text goes to
// the debug records ("quervel.token"). The constructor of Certificate says
// the same of what it cannot read.
void check_card_certificate(std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> cert_id);

// Walks the statements of every qcStatements extension of a DER certificate
// in certificate order, calling `visit` with each statement's identifier
// (dotted) and its statementInfo, when present. Throws der::Error at the
// first part that does not decode; the statements before it were visited.
void for_each_qc_statement(der::View cert_der,
                           const std::function<void(const std::string& id, const der::Tlv* info)>& visit);

// RFC 4514 text of a name: RDNs from last to first joined by ",", the short
// names of RFC 4514 (CN, L, ST, O, OU, C, STREET, DC, UID), dotted otherwise.
std::string rfc4514_name(const X509_name_st* name);

// True when `text` is a person's Italian fiscal code (one final line feed is
// tolerated, as the display-name rule does).
bool is_fiscal_code(std::string_view text);

// ------------------------------------------------------------------ error texts

// The short message the user sees for a failure. Fixed texts are translated,
// and so is an error's own text where the error can say it in the user's
// language (error_message); a middleware's detail is not.
std::string format_pkcs11_error(const std::exception* err, std::string_view detail = {});
std::string format_pkcs11_error(const std::exception_ptr& err, std::string_view detail = {});
std::string format_pkcs11_error(const std::optional<p11::Error>& err, std::string_view detail = {});
// format_pkcs11_error's text of a failure where the user's PIN was used,
// followed for a blocked PIN by how to unlock it (translated).
std::string user_pin_error_text(const std::exception* err, std::string_view detail = {});
std::string user_pin_error_text(const std::exception_ptr& err, std::string_view detail = {});

// The kind name of an error: a PKCS#11 error's kind ("TokenNotPresent"), else
// the type's name.
std::string error_kind_name(const std::exception& err);
// The message an error was raised with, in the user's language where the
// error can say it (text::Worded: the sentences of the PKCS#11 binding and of
// the file layer; a PKCS#11 error's message is empty for a bare return
// value), else what().
std::string error_message(const std::exception& err);

// ------------------------------------------------------------------ tokens

struct CachedCertificate {
  std::string label;
  Bytes cert_der;
  Bytes cert_id;
};

class Token;
using TokenPtr = std::shared_ptr<Token>;

class Token : public std::enable_shared_from_this<Token> {
 public:
  // Reads the token information, resolves the card type and, unless an
  // identity card's detection is deferred (eager_detect false), detects the
  // certificates (the environment's PIN applies). Throws what the
  // detection lets through (a certificate that does not parse).
  static TokenPtr create(p11::Token token, std::string lib_path = {},
                         std::shared_ptr<Middleware> middleware = {}, std::string card_type = "Unknown",
                         bool eager_detect = true);

  const p11::Token& token() const { return token_; }
  const std::string& lib_path() const { return lib_path_; }
  const std::shared_ptr<Middleware>& middleware() const { return middleware_; }
  const std::string& label() const { return label_; }
  const std::string& serial() const { return serial_; }
  const std::string& manufacturer() const { return manufacturer_; }
  const std::string& model() const { return model_; }
  const std::string& card_type() const { return card_type_; }

  // Snapshots of the state.
  CertificateList certs() const;
  std::optional<p11::Error> detect_error() const;
  bool detection_deferred() const;

  bool is_cie() const;
  std::optional<std::string> cie_pan() const;
  std::optional<std::string> display_serial() const;
  bool needs_login() const;
  bool supports_pin_management() const;
  bool supports_unlock() const;
  bool supports_change_pin() const;
  std::optional<std::string> unlock_hint() const;
  std::string display_label() const;

  // One detection with `pin` (or the environment's PIN when none).
  // Records a PKCS#11 error in detect_error and returns what was found; does
  // not store the certificates.
  CertificateList detect(std::optional<std::string_view> pin = std::nullopt);
  // Detects again and replaces the state; PKCS#11 errors are recorded, not thrown.
  void refresh(std::optional<std::string_view> pin = std::nullopt);
  // Changes the user PIN (logged in with the old one), then refreshes with
  // the new one. Throws the PKCS#11 error of the login or the change.
  void change_pin(std::string_view old_pin, std::string_view new_pin);
  // Sets a new user PIN as the security officer (the PUK), then refreshes.
  void unlock_pin(std::string_view puk, std::string_view new_pin);

  // "<Token: LABEL>".
  std::string to_string() const;

  // Text of a token-information field: UTF-8 with invalid bytes dropped,
  // surrounding white space removed.
  static std::string normalize_text(std::span<const std::uint8_t> value);
  // The PIN itself when given (even empty), else the environment's PIN
  // (set_environment_pin) when it is not empty, else none.
  static std::optional<Secret> effective_pin(std::optional<std::string_view> pin);
  // The PIN environment variable's value, taken once at start-up (the
  // environment is not read from other threads); empty for none. Any thread.
  static void set_environment_pin(Secret pin);

  // The identity-card certificate cache (process-wide, by PAN).
  static std::optional<std::vector<CachedCertificate>> cached_certificates(const std::string& pan);
  static void clear_cie_cache_for_testing();
  // Replaces the state as a detection would, without one (tests of what
  // reads tokens).
  void set_state_for_testing(CertificateList certs, std::optional<p11::Error> detect_error = std::nullopt);

  Token(p11::Token token, std::string lib_path, std::shared_ptr<Middleware> middleware);  // use create()

 private:
  struct Outcome;
  Outcome run_detection(std::optional<std::string_view> pin);
  void refresh_locked(std::optional<std::string_view> pin);
  std::string resolved_card_type(const std::string& fallback) const;

  p11::Token token_;
  std::string lib_path_;
  std::shared_ptr<Middleware> middleware_;
  std::string label_, serial_, manufacturer_, model_, card_type_;

  mutable std::mutex state_mutex_;
  CertificateList certs_;
  std::optional<p11::Error> detect_error_;
  bool detection_deferred_ = false;
};

}  // namespace quervel
