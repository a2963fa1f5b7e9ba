/*
 * Opens a logged-in session on the token that fits a label and makes signatures with its private
 * key for the CMS builder. SigningSession picks the token, holds its lock and logs in; TokenSigner
 * borrows that session by reference, so the session has to outlive it. The certificate and the key
 * handle are looked up at the first request and kept. The key type read from the certificate then
 * decides the algorithm identifier, the mechanism and whether the card gets the data or its
 * digest. A signature is handed back only after it verifies with that certificate.
 */
#include "quervel/signer/token_signer.h"

#include "log/log.h"
#include "quervel/i18n.h"
#include "quervel/token.h"
#include "text/ascii.h"

namespace quervel::signer {
namespace {

constexpr std::string_view kLogger = "quervel.signer";

// Used for the debug record alone; it covers the mechanisms that sign() chooses between.
const char* mechanism_name(ck_mechanism_type_t m) {
  switch (m) {
    case CKM_RSA_PKCS: return "CKM_RSA_PKCS";
    case CKM_SHA256_RSA_PKCS: return "CKM_SHA256_RSA_PKCS";
    case CKM_ECDSA: return "CKM_ECDSA";
    case CKM_ECDSA_SHA256: return "CKM_ECDSA_SHA256";
    case CKM_DSA: return "CKM_DSA";
    case CKM_DSA_SHA256: return "CKM_DSA_SHA256";
    case CKM_EDDSA: return "CKM_EDDSA";
    default: return "another mechanism";
  }
}

// The length of the signatures a key makes: the modulus's for RSA, twice
// the group order's for the r || s of ECDSA and EdDSA; for DSA (whose key
// size is that of p) a bound.
std::size_t signature_length(const pdfsig::KeyInfo& key) {
  // Rounded up to whole bytes: a 2048-bit RSA key gives 256, and a 521-bit EC key gives (521 + 7)
  // / 8 = 66, so 132 for r and s together.
  const auto bytes = static_cast<std::size_t>((key.size_bits + 7) / 8);
  return key.kind == pdfsig::KeyKind::RSA ? bytes : 2 * bytes;
}

[[noreturn]] void unsupported(const pdfsig::KeyInfo& key) {
  throw pdfsig::SigningError(
      text::Sentence(text::N_("Signature mechanism {name} is unsupported."), {{"name", key.name}}));
}

// The certificate objects with CKA_ID `cert_id` on a session; their values.
std::vector<Bytes> certificate_values(p11::Session& s, const Bytes& cert_id) {
  std::vector<Bytes> out;
  const ck_attribute_type_t value[] = {CKA_VALUE};
  for (ck_object_handle_t h : s.find_objects({p11::Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE),
                                              p11::Attribute::bytes(CKA_ID, cert_id)})) {
    // An object without a value is left out, so the constructor's count of exactly one covers only
    // certificates whose value could be read.
    std::optional<Bytes> v = s.get_attributes(h, value)[0];
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

SigningSession::SigningSession(const std::string& lib_path, const std::string& token_label, std::string_view pin,
                               const Bytes& cert_id, const std::optional<Bytes>& expected_cert) {
  std::shared_ptr<p11::Library> lib = p11::Library::load(lib_path);
  for (const p11::Slot& slot : lib->slots(false)) {
    std::optional<p11::Token> token;
    try {
      token = slot.token();
    } catch (const p11::Error&) {
      continue;  // no token, or one that cannot be read
    }
    if (token->label() != token_label) continue;
    const std::string slot_name = "slot " + std::to_string(slot.id());
    qlog::debug(kLogger, "Token '" + token_label + "' found in " + slot_name);
    // Taken before the certificate check and handed to guard_ only after the login, so that the
    // check and the login happen under one hold of the lock. A token that is passed over leaves it
    // in this local guard, which ends with the loop pass.
    p11::TokenLock::Guard guard = token->lock();
    if (expected_cert) {
      // Certificates are readable before login: check that this card holds
      // the expected one before the PIN goes to it.
      std::vector<Bytes> values;
      try {
        p11::Session look = token->open();
        values = certificate_values(look, cert_id);
      } catch (const p11::Error& e) {
        qlog::debug(kLogger, "Its certificates cannot be read, trying the next token: " + std::string(e.what()));
        continue;
      }
      // Two certificates under the same ID rule the token out even when one of them is the
      // expected one: find_one() would refuse the pair later, after the PIN had been sent.
      if (values.size() != 1 || values[0] != *expected_cert) {
        qlog::debug(kLogger, "It does not hold the expected certificate, trying the next token");
        continue;
      }
    }
    p11::Login login;
    login.user = CKU_USER;
    login.pin = pin;
    qlog::debug(kLogger, "Logging in to token '" + token_label + "' in " + slot_name);
    // A failed login is not caught here, so it ends the search. Going on to the next token with
    // the same label would send the PIN to a second card.
    session_ = token->open(false, login);
    guard_ = std::move(guard);
    return;
  }
  if (expected_cert) {
    throw p11::Error::binding(
        _f("No token matching criteria label='{label}', holding the expected certificate with ID '{id}' found",
           {{"label", token_label}, {"id", text::hex(cert_id)}}));
  }
  throw p11::Error::binding(_f("No token matching criteria label='{label}' found", {{"label", token_label}}));
}

SigningSession::~SigningSession() {
  // The session has to end while the lock is still held, or another operation on the token could
  // start before the logout. After close() the optional is already empty and this reset does
  // nothing.
  session_.reset();
  guard_.release();
}

void SigningSession::close() {
  if (session_) {
    qlog::debug(kLogger, "Closing the signing session");
    // Moved out and the member emptied before the close, so that when closing throws, the
    // destructor finds no session to end a second time. The lock is released on both ways out, and
    // the error still reaches the caller.
    p11::Session s = std::move(*session_);
    session_.reset();
    try {
      s.close();
    } catch (...) {
      guard_.release();
      throw;
    }
  }
  guard_.release();
}

TokenSigner::TokenSigner(SigningSession& session, Bytes cert_id, std::vector<Bytes> extra_certs,
                         bool use_raw_mechanism)
    : session_(session), cert_id_(std::move(cert_id)), extra_(std::move(extra_certs)), raw_(use_raw_mechanism) {}

ck_object_handle_t TokenSigner::find_one(ck_object_class_t cls) {
  std::vector<p11::Attribute> templ{p11::Attribute::ulong(CKA_CLASS, cls), p11::Attribute::bytes(CKA_ID, cert_id_)};
  const bool key = cls == CKO_PRIVATE_KEY;
  // Only keys allowed to sign are counted, so a decryption key stored under the same ID neither
  // gets picked nor makes the search ambiguous.
  if (key) templ.push_back(p11::Attribute::boolean(CKA_SIGN, true));
  std::vector<ck_object_handle_t> found = session_.session().find_objects(templ);
  if (found.size() == 1) return found[0];
  const std::string id = text::hex(cert_id_);
  if (found.empty()) {
    throw p11::Error::binding(key ? _f("Could not find private key with ID '{id}'.", {{"id", id}})
                                  : _f("Could not find certificate with ID '{id}'.", {{"id", id}}));
  }
  throw p11::Error::binding(key ? _f("Found more than one private key with ID '{id}'.", {{"id", id}})
                                : _f("Found more than one certificate with ID '{id}'.", {{"id", id}}));
}

void TokenSigner::load() {
  if (cert_ && key_) return;
  ck_object_handle_t h = find_one(CKO_CERTIFICATE);
  const ck_attribute_type_t value[] = {CKA_VALUE};
  std::optional<Bytes> v = session_.session().get_attributes(h, value)[0];
  if (!v) {
    throw p11::Error::binding(_f("The certificate with ID '{id}' has no value.", {{"id", text::hex(cert_id_)}}));
  }
  // Said in words, the decoder's own text left to the debug records.
  check_card_certificate(*v, cert_id_);
  // The key is looked up only once the certificate has passed its check. If either lookup throws,
  // neither member is set, and the next call starts again from the beginning.
  key_ = find_one(CKO_PRIVATE_KEY);
  cert_ = std::move(*v);
  qlog::debug(kLogger, "Certificate and private key with ID " + text::hex(cert_id_) + " found");
}

Bytes TokenSigner::certificate() {
  load();
  return *cert_;
}

Bytes TokenSigner::signature_algorithm() {
  pdfsig::KeyInfo key = pdfsig::certificate_key(certificate());
  // Raw mode gives the card a digest made on the host, while pure EdDSA has to be given the
  // message itself, so these keys work only with the raw mechanism switched off.
  if (raw_ && key.kind == pdfsig::KeyKind::ED25519) {
    throw pdfsig::SigningError(text::Sentence(text::N_("Ed25519 not available in raw mode")));
  }
  if (raw_ && key.kind == pdfsig::KeyKind::ED448) {
    throw pdfsig::SigningError(text::Sentence(text::N_("Ed448 not available in raw mode")));
  }
  if (key.kind == pdfsig::KeyKind::OTHER) unsupported(key);
  return pdfsig::signature_algorithm_for(key);
}

Bytes TokenSigner::sign(pdfsig::View data) {
  pdfsig::KeyInfo key = pdfsig::certificate_key(certificate());
  signature_algorithm();  // refuses what has no mechanism
  const Bytes digest = pdfsig::sha256(data);
  Bytes digest_info;
  ck_mechanism_type_t mechanism = 0;
  pdfsig::View input = data;
  switch (key.kind) {
    case pdfsig::KeyKind::RSA:
      mechanism = raw_ ? CKM_RSA_PKCS : CKM_SHA256_RSA_PKCS;
      // CKM_RSA_PKCS only pads and signs what it is given, so the digest goes in wrapped in a
      // DigestInfo: 19 bytes of prefix and 32 of SHA-256 make 51. The combined mechanism hashes
      // and wraps on the token and therefore gets the data. The bytes are kept in digest_info
      // because input is only a view of them.
      if (raw_) input = digest_info = pdfsig::digest_info_sha256(digest);
      break;
    case pdfsig::KeyKind::EC:
      mechanism = raw_ ? CKM_ECDSA : CKM_ECDSA_SHA256;
      // ECDSA takes the bare 32-byte digest, without the DigestInfo that RSA needs; DSA below does
      // the same.
      if (raw_) input = digest;
      break;
    case pdfsig::KeyKind::DSA:
      mechanism = raw_ ? CKM_DSA : CKM_DSA_SHA256;
      if (raw_) input = digest;
      break;
    case pdfsig::KeyKind::ED25519:
    case pdfsig::KeyKind::ED448: mechanism = CKM_EDDSA; break;
    case pdfsig::KeyKind::OTHER: unsupported(key);
  }
  const std::string key_name = key.name + " key (" + std::to_string(key.size_bits) + " bits)";
  const std::size_t expected = signature_length(key);
  qlog::debug(kLogger,
              std::string("Asking the card for a signature: ") + mechanism_name(mechanism) + " with the " + key_name);
  // Room for twice what the key makes: a value of a wrong length still
  // comes back and is refused below as the card's; a claim beyond that is
  // the module's absurd answer.
  const Bytes value = session_.session().sign(mechanism, *key_, input, {}, 2 * expected);

  // Nothing the card returns goes into a signature unchecked: a wrong value
  // would give a file that no validator accepts.
  const bool r_and_s = key.kind == pdfsig::KeyKind::EC || key.kind == pdfsig::KeyKind::DSA;
  // For DSA the expected length comes from p, which is longer than the group order that sets the
  // real length. With a 2048-bit p the bound is 512 bytes, while a 256-bit order gives r and s of
  // 32 bytes each, 64 in all; hence any even length up to the bound passes.
  const bool right_length = key.kind == pdfsig::KeyKind::DSA
                                ? !value.empty() && value.size() % 2 == 0 && value.size() <= expected
                                : value.size() == expected;
  // The token returns r and s side by side at equal width, but CMS carries them as a DER sequence
  // of two integers. RSA and EdDSA values go through as they are, and a value of the wrong length
  // is not converted because it is refused next.
  Bytes out = right_length && r_and_s ? pdfsig::dsa_signature_to_der(value) : value;
  if (!right_length || !pdfsig::signature_verifies(*cert_, data, out)) {
    qlog::debug(kLogger, "The card returned a signature of " + std::to_string(value.size()) + " bytes (the " +
                             key_name + " makes " + std::to_string(expected) + (right_length ? ")" : ", refused)") +
                             (right_length ? " that does not verify with the certificate's public key" : ""));
    throw pdfsig::SigningError(
        text::Sentence(text::N_("The card returned a signature that does not match its certificate.")));
  }
  qlog::debug(kLogger, "The card's signature verifies with the certificate's public key");
  return out;
}

// An absent list and an empty one both give no certificates, and duplicates are kept. The signing
// functions call this before they open the session, so an error in these files comes up before the
// PIN is used.
std::vector<Bytes> load_other_certs(const std::optional<std::vector<std::filesystem::path>>& paths) {
  std::vector<Bytes> out;
  if (!paths) return out;
  for (const std::filesystem::path& p : *paths) {
    for (Bytes& c : pdfsig::load_certificates(p)) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quervel::signer
