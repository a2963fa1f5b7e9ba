/*
 * Reads certificates from a PKCS#11 token and keeps the outcome for readers on other threads. The
 * work happens in run_detection, which talks to the card and returns an Outcome without touching
 * the token's state; create, detect and refresh_locked each apply that outcome in their own way.
 * Its callers hold the token's login lock during the exchange and, once the token is shared, take
 * state_mutex_ just to publish. Identity cards also have a process-wide certificate cache, which
 * fills in when a detection finds none. The PIN operations finish their own session first and then
 * refresh with the new PIN.
 */
#include "quervel/token.h"

#include <unistd.h>

#include <cerrno>

#include "log/log.h"
#include "quervel/utf8.h"
#include "text/ascii.h"

namespace quervel {
namespace {

constexpr std::string_view kLogger = "quervel.token";

bool contains(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

bool all_digits(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ascii_printable(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Bytes above 0x7F fail whether char is signed (they are negative, so below 0x20) or unsigned
    // (above 0x7E).
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void write_stderr(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  // write() may accept part of the line, so the rest is sent again. An interrupted call is
  // retried; another error drops what remains.
  while (left) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The identity-card cache lives as long as the process (never destroyed,
// so a detection on another thread at exit finds it intact).
std::mutex& cache_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// Hold cache_mutex() for as long as the returned reference is used.
std::map<std::string, std::vector<CachedCertificate>>& cache() {
  static auto* c = new std::map<std::string, std::vector<CachedCertificate>>;
  return *c;
}

void store_cached(const std::string& pan, std::vector<CachedCertificate> entry) {
  std::lock_guard lock(cache_mutex());
  cache()[pan] = std::move(entry);
}

// The environment's PIN, set at start-up; never destroyed, so a detection
// on another thread at exit finds it intact.
std::mutex& environment_pin_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

Secret& environment_pin() {
  static auto* pin = new Secret;
  return *pin;
}

}  // namespace

struct Token::Outcome {
  // KEEP means the detection met no PKCS#11 error, SET carries one, and CLEAR says cached
  // certificates made up for an empty result. detect() leaves an older error in place on KEEP,
  // whereas a refresh removes it.
  enum class ErrorChange { KEEP, SET, CLEAR };
  CertificateList certs;
  ErrorChange change = ErrorChange::KEEP;
  std::optional<p11::Error> error;
};

Token::Token(p11::Token token, std::string lib_path, std::shared_ptr<Middleware> middleware)
    : token_(std::move(token)), lib_path_(std::move(lib_path)), middleware_(std::move(middleware)) {
  const p11::TokenInfo& info = token_.info();
  label_ = normalize_text(info.label);
  serial_ = normalize_text(info.serial_number);
  manufacturer_ = normalize_text(info.manufacturer_id);
  model_ = normalize_text(info.model);
}

TokenPtr Token::create(p11::Token token, std::string lib_path, std::shared_ptr<Middleware> middleware,
                       std::string card_type, bool eager_detect) {
  auto t = std::make_shared<Token>(std::move(token), std::move(lib_path), std::move(middleware));
  // The type must be settled before is_cie() is asked, because that reads card_type_.
  t->card_type_ = t->resolved_card_type(card_type);
  t->detection_deferred_ = !eager_detect && t->is_cie();
  if (t->detection_deferred_) {
    qlog::debug(kLogger, "Token '" + t->label_ + "': certificate detection waits for a login");
  } else {
    auto guard = t->token_.lock();
    Outcome o = t->run_detection(std::nullopt);
    // No state lock is needed: the token has not been handed to anyone yet.
    t->certs_ = std::move(o.certs);
    if (o.change == Outcome::ErrorChange::SET) t->detect_error_ = std::move(o.error);
  }
  return t;
}

std::string Token::normalize_text(std::span<const std::uint8_t> value) {
  // Invalid bytes go first, so blanks they were hiding at the ends are trimmed as well. PKCS#11
  // pads these fields with blanks: "CNS   " becomes "CNS".
  return std::string(text::trim(utf8_drop_invalid(as_text(value))));
}

std::optional<Secret> Token::effective_pin(std::optional<std::string_view> pin) {
  // An empty PIN that was given explicitly still leads to a login attempt and does not fall back
  // to the environment's.
  if (pin) return Secret(*pin);
  std::lock_guard lock(environment_pin_mutex());
  if (!environment_pin().empty()) return environment_pin().clone();
  return std::nullopt;
}

void Token::set_environment_pin(Secret pin) {
  std::lock_guard lock(environment_pin_mutex());
  environment_pin() = std::move(pin);
}

std::string Token::resolved_card_type(const std::string& fallback) const {
  std::string joined;
  for (const std::string* part : {&label_, &model_, &manufacturer_}) {
    if (part->empty()) continue;
    // The blank keeps a word from forming across two fields: "AC" and "IE" give "AC IE", which
    // does not contain "CIE".
    if (!joined.empty()) joined += ' ';
    joined += *part;
  }
  joined = text::ascii_upper(joined);
  // The word that matched is returned only when model and label are both empty. A model therefore
  // hides a matching label in the card type, which is why the type checks below look at the label
  // too.
  auto pick = [&](const char* word) { return !model_.empty() ? model_ : !label_.empty() ? label_ : word; };
  if (contains(joined, "CIE")) return pick("CIE");
  if (contains(joined, "CNS")) return pick("CNS");
  return fallback;
}

CertificateList Token::certs() const {
  // The mutex is not recursive, so code that already holds it must not call this or the other
  // state getters.
  std::lock_guard lock(state_mutex_);
  return certs_;
}

std::optional<p11::Error> Token::detect_error() const {
  std::lock_guard lock(state_mutex_);
  return detect_error_;
}

bool Token::detection_deferred() const {
  std::lock_guard lock(state_mutex_);
  return detection_deferred_;
}

bool Token::is_cie() const { return card_type_.starts_with("CIE") || text::ascii_upper(label_) == "CIE"; }

std::optional<std::string> Token::cie_pan() const {
  if (!is_cie()) return std::nullopt;
  std::string s = std::string(text::trim(serial_));
  // Twelve zeros are not accepted as a number, so such cards neither use the cache nor show a PAN.
  if (all_digits(s, 12) && s != "000000000000") return s;
  return std::nullopt;
}

std::optional<std::string> Token::display_serial() const {
  if (auto pan = cie_pan(); pan && !pan->empty()) return pan;
  std::string s = std::string(text::trim(serial_));
  if (ascii_printable(s)) return s;
  return std::nullopt;
}

bool Token::needs_login() const { return is_cie() && certs().empty(); }

bool Token::supports_pin_management() const {
  if (is_cie()) return false;
  return contains(text::ascii_upper(card_type_), "CNS") || text::ascii_upper(label_) == "CNS";
}

bool Token::supports_unlock() const { return is_cie() || supports_pin_management(); }
bool Token::supports_change_pin() const { return is_cie() || supports_pin_management(); }

std::optional<std::string> Token::unlock_hint() const {
  // A recorded error takes precedence over the serial number.
  if (auto err = detect_error()) return format_pkcs11_error(err);
  return display_serial();
}

std::string Token::display_label() const {
  if (is_cie()) {
    if (auto pan = cie_pan(); pan && !pan->empty()) return label_ + " " + *pan;
  }
  return label_.empty() ? "Token" : label_;
}

std::string Token::to_string() const { return "<Token: " + token_.label() + ">"; }

// The caller must hold the token's login lock. PKCS#11 errors end up in the outcome, but a
// certificate that does not parse throws CertificateError past the handler below.
Token::Outcome Token::run_detection(std::optional<std::string_view> pin) {
  const std::string token_label = label_;
  Outcome o;
  std::optional<Secret> user_pin = effective_pin(pin);
  if (user_pin) {
    write_stderr("[Quervel] Token.detect label='" + token_label + "' using PIN len=" +
                 std::to_string(utf8_length(user_pin->view())) + "\n");
  }

  qlog::debug(kLogger, "Detecting the certificates of token '" + token_label + "' " +
                           (user_pin ? "after a login" : "without a login"));
  bool login_failed = false;
  try {
    p11::Session session = token_.open(false);
    if (user_pin) {
      try {
        session.login(CKU_USER, user_pin->view());
      } catch (const p11::Error&) {
        // Sets a refused login apart from later failures, which the cache step below may forgive.
        login_failed = true;
        throw;
      }
    }
    std::vector<ck_object_handle_t> objects =
        session.find_objects({p11::Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE)});
    // The order fixes the indexes used below: a[0] is the value, a[1] the identifier, a[2] the
    // label and a[3] the type.
    static constexpr ck_attribute_type_t kTypes[] = {CKA_VALUE, CKA_ID, CKA_LABEL, CKA_CERTIFICATE_TYPE};
    for (ck_object_handle_t object : objects) {
      std::vector<std::optional<Bytes>> a = session.get_attributes(object, kTypes);
      // Only X.509 certificates are parsed; an object that does not say its
      // type is taken for one.
      if (a[3] && p11::as_ulong(a[3]) != std::optional<unsigned long>(CKC_X_509)) continue;
      // An object without a value or an identifier is skipped without an error.
      if (!a[0] || a[0]->empty() || !a[1] || a[1]->empty()) continue;
      std::string label = a[2] ? utf8_replace_invalid(as_text(*a[2])) : std::string();
      o.certs.push_back(std::make_shared<const Certificate>(label, *a[0], *a[1], token_label, lib_path_));
    }
    session.close();
  } catch (const p11::Error& e) {
    qlog::debug(kLogger, "Detection on token '" + token_label + "' failed: " + e.kind() + ": " + e.what());
    // Certificates added before the error stay in the outcome.
    o.change = Outcome::ErrorChange::SET;
    o.error = e;
  }

  if (is_cie()) {
    if (auto pan = cie_pan(); pan && !pan->empty()) {
      if (!o.certs.empty()) {
        std::vector<CachedCertificate> entry;
        for (const CertificatePtr& c : o.certs) entry.push_back({c->label(), c->der(), c->cert_id()});
        store_cached(*pan, std::move(entry));
      } else if (auto cached = cached_certificates(*pan); cached && !cached->empty()) {
        qlog::debug(kLogger, "Token '" + token_label + "': its certificates come from the identity-card cache");
        for (const CachedCertificate& c : *cached) {
          o.certs.push_back(std::make_shared<const Certificate>(c.label, c.cert_der, c.cert_id, token_label, lib_path_));
        }
        // A login refused with a PIN stays refused: the cached certificates
        // must not make a wrong PIN look right (it would be remembered and
        // tried again until the card locks).
        if (!login_failed) {
          o.change = Outcome::ErrorChange::CLEAR;
          o.error.reset();
        }
      }
    }
  }
  qlog::debug(kLogger, "Token '" + token_label + "': " + std::to_string(o.certs.size()) + " certificate(s)");
  return o;
}

CertificateList Token::detect(std::optional<std::string_view> pin) {
  auto guard = token_.lock();
  Outcome o = run_detection(pin);
  // Taken after the card exchange, so readers of the state do not wait for the card. The login
  // lock comes first, then this one, as in the other operations.
  std::lock_guard lock(state_mutex_);
  if (o.change == Outcome::ErrorChange::SET) detect_error_ = std::move(o.error);
  if (o.change == Outcome::ErrorChange::CLEAR) detect_error_.reset();
  return o.certs;
}

// The caller must already hold the login lock.
void Token::refresh_locked(std::optional<std::string_view> pin) {
  Outcome o;
  try {
    o = run_detection(pin);
  } catch (...) {
    // certs_ keeps its previous list here; the old error and the deferral are dropped because a
    // detection was attempted.
    std::lock_guard lock(state_mutex_);
    detect_error_.reset();
    detection_deferred_ = false;
    throw;
  }
  std::lock_guard lock(state_mutex_);
  if (o.change == Outcome::ErrorChange::SET) {
    detect_error_ = std::move(o.error);
  } else {
    detect_error_.reset();
  }
  detection_deferred_ = false;
  certs_ = std::move(o.certs);
}

void Token::refresh(std::optional<std::string_view> pin) {
  auto guard = token_.lock();
  refresh_locked(pin);
}

void Token::change_pin(std::string_view old_pin, std::string_view new_pin) {
  auto guard = token_.lock();
  qlog::debug(kLogger, "Changing the PIN of token '" + label_ + "'");
  {
    p11::Session session = token_.open(true, p11::Login{CKU_USER, old_pin});
    session.set_pin(old_pin, new_pin);
    session.close();
  }
  // The old PIN no longer works after the change. The login lock is still held, hence
  // refresh_locked and not refresh.
  refresh_locked(new_pin);
}

void Token::unlock_pin(std::string_view puk, std::string_view new_pin) {
  auto guard = token_.lock();
  qlog::debug(kLogger, "Unlocking the PIN of token '" + label_ + "' with the PUK");
  {
    // The PUK serves as the security officer's PIN, the role PKCS#11 requires for setting a user
    // PIN without knowing the old one.
    p11::Session session = token_.open(true, p11::Login{CKU_SO, puk});
    session.init_pin(new_pin);
    session.close();
  }
  refresh_locked(new_pin);
}

std::optional<std::vector<CachedCertificate>> Token::cached_certificates(const std::string& pan) {
  std::lock_guard lock(cache_mutex());
  auto it = cache().find(pan);
  if (it == cache().end()) return std::nullopt;
  // A copy, so the caller can use it after the lock is released. An unknown PAN gives no value,
  // which differs from an empty list.
  return it->second;
}

void Token::set_state_for_testing(CertificateList certs, std::optional<p11::Error> detect_error) {
  std::lock_guard lock(state_mutex_);
  certs_ = std::move(certs);
  detect_error_ = std::move(detect_error);
  detection_deferred_ = false;
}

void Token::clear_cie_cache_for_testing() {
  std::lock_guard lock(cache_mutex());
  cache().clear();
}

}  // namespace quervel
