// Certificate path validation over OpenSSL: trust anchors, issuers fetched
// from the certificates' caIssuers addresses, and revocation checking in
// soft-fail mode (OCSP first, then CRL distribution points, all of a path's
// sources fetched side by side): a certificate found revoked fails the path,
// revocation information that cannot be had or verified does not; the
// caller learns which checks could not be made and why, and the debug log
// says it in full. Everything runs on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's certificate type, as <openssl/types.h> names it.
typedef struct x509_st X509;

namespace pathval {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The path reached a trust anchor but one of its certificates is revoked.
struct RevokedError : Error {
  using Error::Error;
};

// A shared reference to an OpenSSL certificate, decoded now or on first use.
class Cert {
 public:
  Cert() = default;
  explicit Cert(X509* owned);
  // One DER certificate filling `der` exactly; throws Error otherwise.
  static Cert from_der(std::string_view der);
  // A certificate decoded when it is first used (get() is null when it does
  // not decode): trust anchors, of which a validation needs only a few.
  static Cert deferred(std::string der);

  X509* get() const;
  explicit operator bool() const { return state_ != nullptr; }
  std::string der() const;
  // The subject as one line (RFC 2253 order), for messages.
  std::string subject_text() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Why the revocation status of a certificate could not be had, most telling
// first: where several sources failed, the first of this order is told.
enum class Unchecked {
  FOREIGN_SIGNER,  // an answer signed by a key that is neither the CA's nor its delegated responder's
  BAD_SIGNATURE,   // an answer whose signature does not verify
  NOT_CURRENT,     // an answer out of date or not yet valid
  NOT_COVERED,     // an answer that does not cover the certificate (another issuer, a partial or delta CRL)
  UNKNOWN_CERT,    // the responder does not know the certificate
  BAD_ANSWER,      // neither an OCSP response nor a CRL, or a responder's error status
  TOO_LARGE,       // an answer over the size cap
  HTTP_ERROR,      // the server answered with an HTTP error status
  TIMEOUT,         // no answer within the request's time or the validation's deadline
  UNREACHABLE,     // no connection to the server
  FETCH_LIMIT,     // not asked: the validation's fetches were used up
  NOT_FETCHED,     // not asked: fetching is off
  NO_HTTP_SOURCE,  // its sources are addresses of other schemes (ldap://, file://, ...)
  NO_SOURCE,       // it names no OCSP responder and no CRL distribution point
};
// The reason's word: "FOREIGN_SIGNER", "TIMEOUT", ...
const char* to_string(Unchecked reason);

// A certificate of a validated path whose revocation could not be checked.
struct UncheckedRevocation {
  Cert cert;
  std::size_t position = 0;  // in the path: 0 is the certificate validated
  Unchecked reason = Unchecked::NO_SOURCE;
  std::string detail;  // each source and what it gave instead of a status
};

struct Options {
  bool allow_fetching = true;     // caIssuers, OCSP and CRL fetches over HTTP
  bool check_revocation = true;   // soft-fail
  std::chrono::milliseconds timeout{10000};   // per request
  // All the fetches of a context end this long after its first one began;
  // later ones are not made.
  std::chrono::milliseconds deadline{15000};
  std::size_t max_response_size = 16 * 1024 * 1024;
  int max_fetches = 32;           // per context, all kinds together
  int max_issuer_rounds = 5;      // caIssuers rounds per path
  int max_urls_per_source = 2;    // OCSP or CRL addresses tried per certificate
};

// Trust anchors and everything fetched during one validation call; one
// context serves every signature of a file. Not shared between threads.
class Context {
 public:
  explicit Context(const std::vector<Cert>& trust_roots, Options options = {});
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Options& options() const;
  // Fetches made so far (cached answers and refused ones not counted).
  int fetches() const;

  struct Impl;

 private:
  friend std::vector<Cert> validate(Context& context, const Cert& cert, const std::vector<Cert>& intermediates,
                                    std::vector<UncheckedRevocation>* unchecked);
  std::unique_ptr<Impl> impl_;
};

// Builds the path from `cert` to a trust anchor (using `intermediates` and
// fetched issuers), validates it now with any purpose and no key-usage
// requirement, and checks the revocation of every certificate of it but the
// anchor. Returns the path, `cert` first and the anchor last. Throws
// RevokedError for a revoked certificate, Error for any other failure.
// `unchecked`, when given, is set to the certificates of the path whose
// revocation could not be checked (soft-fail), in path order; it stays
// empty when revocation checking is off.
std::vector<Cert> validate(Context& context, const Cert& cert, const std::vector<Cert>& intermediates,
                           std::vector<UncheckedRevocation>* unchecked = nullptr);

}  // namespace pathval
