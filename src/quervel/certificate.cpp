/*
 * Decodes an X.509 certificate taken from a card, refuses one it cannot read, and answers
 * questions about its names, validity, key usage, policies and qualified status. Constructing a
 * Certificate does the checking: OpenSSL parses the bytes first, then the extensions are read in
 * turn and kept in members that the query methods consult later. Names, serial number and validity
 * times are instead derived from the parsed certificate at each call. Qualified-certificate
 * statements come from a separate walk over the raw DER. The readers report a bad certificate
 * through one helper, which throws CertificateError with translated words and leaves the technical
 * detail to the debug log.
 */
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "crypto/crypto.h"
#include "der/der.h"
#include "log/log.h"
#include "quervel/i18n.h"
#include "quervel/oids.h"
#include "quervel/token.h"
#include "quervel/utf8.h"
#include "text/ascii.h"

namespace quervel {
namespace {

using crypto::openssl_error;

constexpr std::string_view kLogger = "quervel.token";

// Which certificate of the card: by its label, or by its identifier
// (hexadecimal) when it has none.
struct Which {
  std::string label;
  std::string id;
};

// A certificate of the card that does not parse, and what is wrong with it
// in words (translated); the parser's own text, `detail`, goes to the debug
// records only.
[[noreturn]] void refuse(const Which& which, const std::string& reason, const std::string& detail) {
  // Callers rely on this not returning: after a failed test they go straight on to use the parsed
  // value, with no else branch.
  qlog::debug(kLogger, "The certificate " + (which.label.empty() ? "with ID " + which.id : "'" + which.label + "'") +
                           " does not parse: " + detail);
  if (which.label.empty()) {
    throw CertificateError(_f("The certificate with ID '{id}' on the card cannot be read: {reason}",
                              {{"id", which.id}, {"reason", reason}}));
  }
  throw CertificateError(_f("The certificate \"{label}\" on the card cannot be read: {reason}",
                            {{"label", which.label}, {"reason", reason}}));
}

// What the decoder's first complaint, `error`, says of a certificate in
// words: a length that runs past the end is a certificate cut short.
std::string undecodable(unsigned long error) {
  // The reason codes are numbered separately within each OpenSSL library, so the library must be
  // matched before the reason means anything.
  if (ERR_GET_LIB(error) == ERR_LIB_ASN1) {
    switch (ERR_GET_REASON(error)) {
      case ASN1_R_TOO_LONG:
      case ASN1_R_HEADER_TOO_LONG:
      case ASN1_R_NOT_ENOUGH_DATA: return _("it is cut short (its encoding announces more bytes than it holds).");
      default: break;
    }
  }
  return _("it is not an X.509 certificate in DER form.");
}

std::string dotted(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n < 0) throw CertificateError(_("An object identifier of the certificate is invalid."));
  // OBJ_obj2txt returns the full length without the terminating NUL, even when it had to truncate.
  // A length of 127 fits the 128-byte buffer; 128 does not, as the NUL needs a place too, so the
  // text is fetched again into a string of 129 and cut back to 128.
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), n + 1, obj, 1);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// The text of a string value; a value that does not convert is read as
// UTF-8 with replacement characters.
std::string text_of(const ASN1_STRING* s) {
  // An absent string and an empty one both come back as empty text, so callers that must tell them
  // apart test the pointer first, as read_user_notice does for the explicit text.
  if (!s) return {};
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n >= 0) {
    // OpenSSL allocated this buffer; the owner frees it once the returned string has copied the
    // bytes, also if that copy throws.
    crypto::Owned<unsigned char> owned(out);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  }
  // The failed conversion is not treated as an error here, so its queue entry is dropped lest a
  // later message quote it.
  ERR_clear_error();
  return utf8_replace_invalid(
      std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s))));
}

// The first value of an attribute type in the subject, in certificate order.
std::optional<std::string> first(const X509_NAME* name, int nid) {
  // An entry that is present but empty still ends the search and gives an empty string, not
  // nullopt; display_name treats the two alike.
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) == nid) return text_of(X509_NAME_ENTRY_get_data(e));
  }
  return std::nullopt;
}

// Puts a backslash before the characters that have a meaning in the string form of a name: "a,b+c"
// becomes "a\,b\+c". Without this, a value could not be told from the "," and "+" that
// rfc4514_name places between attributes. A NUL becomes the three characters "\00".
std::string escape_rfc4514(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '+': out += "\\+"; break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      case '<': out += "\\<"; break;
      case '>': out += "\\>"; break;
      case '\0': out += "\\00"; break;
      default: out += c;
    }
  }
  // '#' and a space need escaping only at the start, so the switch above lets them through: "#1"
  // becomes "\#1", while "a#1" stays as it is.
  if (!out.empty() && (out[0] == '#' || out[0] == ' ')) out.insert(0, "\\");
  if (out.size() >= 2 && out.back() == ' ' && out[out.size() - 2] != '\\') out.insert(out.size() - 1, "\\");
  if (out == " ") out = "\\ ";
  return out;
}

// Gives the short keyword for the nine types in the table and the dotted number for others, so an
// attribute of an unlisted type still appears in the name.
std::string rfc4514_type(const ASN1_OBJECT* obj) {
  namespace oid = crypto::oid;
  static constexpr std::pair<std::string_view, const char*> kShort[] = {
      {oid::COMMON_NAME, "CN"},  {oid::LOCALITY, "L"},           {oid::STATE, "ST"},
      {oid::ORGANIZATION, "O"},  {oid::ORGANIZATIONAL_UNIT, "OU"}, {oid::COUNTRY, "C"},
      {oid::STREET, "STREET"},   {oid::DOMAIN_COMPONENT, "DC"},  {oid::USER_ID, "UID"},
  };
  std::string d = dotted(obj);
  for (const auto& [oid, name] : kShort) {
    if (d == oid) return name;
  }
  return d;
}

std::string py_bool(bool b) { return b ? "True" : "False"; }

// The steps of reading a certificate, in the order the constructor takes them.

// Exactly one DER certificate, nothing after it.
crypto::Owned<X509> parse_x509(std::span<const std::uint8_t> cert_der, const Which& name) {
  // The module that gave us the certificate may share OpenSSL with us and
  // leave its own errors queued (SoftHSM's missing GOST engine): only ours
  // may show in the messages below.
  ERR_clear_error();
  // Handled apart so that an empty value gets its own wording instead of a decoding error.
  if (cert_der.empty()) refuse(name, _("it is empty."), "no bytes");
  const unsigned char* p = cert_der.data();
  // d2i_X509 moves p past the bytes it consumed, which is what the check for trailing bytes below
  // depends on. The caller's own pointer is left alone.
  crypto::Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!x) {
    // Peeking reads the oldest queued error without removing it, so the queue is still intact when
    // openssl_error() is called for the detail.
    std::string reason = undecodable(ERR_peek_error());
    refuse(name, reason, openssl_error());
  }
  // The decoder accepts a certificate followed by other data. With 1000 bytes given and a
  // certificate of 990, p stops at offset 990 and the detail reports 10 bytes.
  if (p != cert_der.data() + cert_der.size()) {
    refuse(name, _("more bytes follow its end."),
           std::to_string(cert_der.data() + cert_der.size() - p) + " bytes after the certificate");
  }
  return x;
}

// Must run before the key usage and policies are read: X509_get_ext_d2i returns null for an
// extension that occurs twice, and the readers would then call it malformed. The check covers
// extensions of every type, not just those read here.
void check_unique_extensions(const X509* x, const Which& name) {
  std::set<std::string> seen;
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    std::string id = dotted(X509_EXTENSION_get_object(X509_get_ext(x, i)));
    if (!seen.insert(id).second) {
      refuse(name, _f("it has the extension {oid} more than once.", {{"oid", id}}), "duplicate extension " + id);
    }
  }
}

// The statement identifiers of the qcStatements extensions.
std::set<std::string> read_qc_statements(der::View cert_der, const Which& name) {
  // A statement that occurs twice is kept once, and its optional info is ignored, since later
  // questions only ask whether an identifier is present.
  std::set<std::string> out;
  try {
    for_each_qc_statement(cert_der, [&](const std::string& id, const der::Tlv*) { out.insert(id); });
  } catch (const der::Error& e) {
    refuse(name, _("its qualified-certificate statements are malformed."), e.what());
  }
  return out;
}

std::optional<KeyUsage> read_key_usage(const X509* x, const Which& name) {
  // OpenSSL sets crit to -1 only when the extension is absent. A null result with another value
  // means it is there but does not decode, which is refused and not passed off as a missing
  // extension.
  int crit = -1;
  crypto::Owned<ASN1_BIT_STRING> ku(static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, &crit, nullptr)));
  if (!ku) {
    if (crit != -1) refuse(name, _("its key usage extension is malformed."), openssl_error());
    return std::nullopt;
  }
  KeyUsage k;
  // Bit 0 is the highest bit of the first byte, so a single byte 0x40 sets only
  // content_commitment. A bit beyond the end of the string reads as 0; decipher_only, bit 8,
  // therefore needs a second byte to be true.
  k.digital_signature = ASN1_BIT_STRING_get_bit(ku.get(), 0);
  k.content_commitment = ASN1_BIT_STRING_get_bit(ku.get(), 1);
  k.key_encipherment = ASN1_BIT_STRING_get_bit(ku.get(), 2);
  k.data_encipherment = ASN1_BIT_STRING_get_bit(ku.get(), 3);
  k.key_agreement = ASN1_BIT_STRING_get_bit(ku.get(), 4);
  k.key_cert_sign = ASN1_BIT_STRING_get_bit(ku.get(), 5);
  k.crl_sign = ASN1_BIT_STRING_get_bit(ku.get(), 6);
  k.encipher_only = ASN1_BIT_STRING_get_bit(ku.get(), 7);
  k.decipher_only = ASN1_BIT_STRING_get_bit(ku.get(), 8);
  return k;
}

UserNotice read_user_notice(const USERNOTICE& un, const Which& name) {
  UserNotice notice;
  if (un.noticeref) {
    NoticeReference ref;
    ref.organization = text_of(un.noticeref->organization);
    for (int k = 0; k < sk_ASN1_INTEGER_num(un.noticeref->noticenos); ++k) {
      std::int64_t n = 0;
      // Notice numbers are integers of unbounded size in the encoding; one that does not fit 64
      // signed bits makes the call fail and the whole certificate is refused.
      if (!ASN1_INTEGER_get_int64(&n, sk_ASN1_INTEGER_value(un.noticeref->noticenos, k))) {
        refuse(name, _("a notice number of its policies is out of range."), openssl_error());
      }
      ref.notice_numbers.push_back(n);
    }
    notice.notice_reference = std::move(ref);
  }
  if (un.exptext) notice.explicit_text = text_of(un.exptext);
  return notice;
}

// A CPS address or a user notice; none for qualifiers of other types, which
// carry nothing this program reads.
std::optional<PolicyQualifier> read_policy_qualifier(const POLICYQUALINFO& q, const Which& name) {
  // The qualifier's data is a union, and the identifier says which member holds it, so a member
  // may be read only under its own case.
  switch (OBJ_obj2nid(q.pqualid)) {
    case NID_id_qt_cps: return PolicyQualifier(text_of(q.d.cpsuri));
    case NID_id_qt_unotice: return PolicyQualifier(read_user_notice(*q.d.usernotice, name));
    default: return std::nullopt;
  }
}

std::vector<PolicyInformation> read_policies(const X509* x, const Which& name) {
  int crit = -1;
  crypto::Owned<CERTIFICATEPOLICIES> cp(
      static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(x, NID_certificate_policies, &crit, nullptr)));
  // Absent and malformed are told apart through crit, as in read_key_usage; an absent extension
  // gives an empty list.
  if (!cp) {
    if (crit != -1) refuse(name, _("its certificate policies extension is malformed."), openssl_error());
    return {};
  }
  std::vector<PolicyInformation> policies;
  for (int i = 0; i < sk_POLICYINFO_num(cp.get()); ++i) {
    const POLICYINFO* pi = sk_POLICYINFO_value(cp.get(), i);
    PolicyInformation info;
    info.policy_identifier = dotted(pi->policyid);
    // A policy without a qualifier list keeps policy_qualifiers unset, while one whose qualifiers
    // were all of other types gets an empty list. to_string shows the difference as None and 0.
    if (pi->qualifiers) {
      std::vector<PolicyQualifier> qualifiers;
      for (int j = 0; j < sk_POLICYQUALINFO_num(pi->qualifiers); ++j) {
        std::optional<PolicyQualifier> q = read_policy_qualifier(*sk_POLICYQUALINFO_value(pi->qualifiers, j), name);
        if (q) qualifiers.push_back(std::move(*q));
      }
      info.policy_qualifiers = std::move(qualifiers);
    }
    policies.push_back(std::move(info));
  }
  return policies;
}

}  // namespace

// Read from the certificate's own DER (RFC 3739: SEQUENCE OF SEQUENCE {
// statementId, statementInfo OPTIONAL }).
void for_each_qc_statement(der::View cert_der,
                           const std::function<void(const std::string& id, const der::Tlv* info)>& visit) {
  // The outer sequence holds the signed part, the signature algorithm and the signature; only the
  // first is needed here.
  der::Reader cert = der::children(der::parse_single(cert_der));
  der::Reader tbs = der::children(cert.next(der::SEQUENCE));
  // The version is tagged [0] and left out for version 1 certificates. It must be skipped before
  // counting, or the six fields below would be off by one.
  if (tbs.next_is(der::context(0, true))) tbs.next();
  for (int i = 0; i < 6; ++i) tbs.next();  // serial, signature, issuer, validity, subject, key
  std::optional<der::Tlv> extensions;
  // Optional unique identifiers, tagged [1] and [2], may stand before the extensions, so the rest
  // is searched by tag and not by position.
  while (!tbs.empty()) {
    der::Tlv t = tbs.next();
    if (t.tag.cls == der::Class::CONTEXT && t.tag.number == 3) extensions = t;
  }
  if (!extensions) return;
  // The [3] tag is explicit: it wraps a single sequence, which is the actual list of extensions.
  der::Reader wrapper = der::children(*extensions);
  der::Reader list = der::children(wrapper.next(der::SEQUENCE));
  wrapper.expect_end();
  while (!list.empty()) {
    der::Reader ext = der::children(list.next(der::SEQUENCE));
    std::string id = der::oid_to_string(ext.next(der::OID).value);
    // The critical flag is left out of the encoding when false, so it is skipped only if present.
    if (ext.next_is(der::BOOLEAN)) ext.next();
    der::Tlv value = ext.next(der::OCTET_STRING);
    ext.expect_end();
    if (id != QCStatementOID::QC_STATEMENTS_EXT) continue;
    // The octet string's content is itself DER, so it is parsed anew as one complete value.
    der::Reader statements = der::children(der::parse_single(value.value));
    while (!statements.empty()) {
      der::Reader st = der::children(statements.next(der::SEQUENCE));
      std::string statement = der::oid_to_string(st.next(der::OID).value);
      std::optional<der::Tlv> info;
      if (!st.empty()) info = st.next();
      st.expect_end();
      // The info pointer refers to a local of this iteration and is null when the statement has
      // none; a visitor must not keep it after returning.
      visit(statement, info ? &*info : nullptr);
    }
  }
}

Certificate::Certificate(std::string label, std::span<const std::uint8_t> cert_der, Bytes cert_id,
                         std::string token_label, std::string lib_path)
    : label_(std::move(label)),
      cert_id_(std::move(cert_id)),
      token_label_(std::move(token_label)),
      lib_path_(std::move(lib_path)) {
  // Built from the members because the parameters have been moved from by now. The identifier is
  // always filled in, though messages use it only when the label is empty.
  const Which name{label_, text::hex(cert_id_)};
  cert_ = parse_x509(cert_der, name);
  check_unique_extensions(cert_.get(), name);
  // Takes the raw bytes, not cert_, and is sound only after parse_x509 has shown that they hold
  // one certificate and nothing more.
  qc_statements_ = read_qc_statements(cert_der, name);
  key_usage_ = read_key_usage(cert_.get(), name);
  policies_ = read_policies(cert_.get(), name);
}

void check_card_certificate(std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> cert_id) {
  // Runs only the parsing step and drops the result: repeated or malformed extensions are not
  // looked for here. The empty label makes messages name the certificate by its ID.
  parse_x509(cert_der, Which{{}, text::hex(cert_id)});
}

Bytes Certificate::der() const {
  // With a null pointer, i2d_X509 allocates the buffer itself; it is copied into the result and
  // then freed by its owner.
  unsigned char* out = nullptr;
  int n = i2d_X509(cert_.get(), &out);
  if (n < 0) throw CertificateError("Cannot encode the certificate: " + openssl_error());
  crypto::Owned<unsigned char> owned(out);
  return Bytes(out, out + n);
}

std::string rfc4514_name(const X509_NAME* name) {
  std::vector<std::string> rdns;
  int current = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    std::string attr =
        rfc4514_type(X509_NAME_ENTRY_get_object(e)) + "=" + escape_rfc4514(text_of(X509_NAME_ENTRY_get_data(e)));
    // Entries with the same set number belong to one multi-valued RDN and are joined by "+". Since
    // only neighbours are compared, this relies on the entries of a set being adjacent.
    int set = X509_NAME_ENTRY_set(e);
    if (set == current && !rdns.empty()) {
      rdns.back() += "+" + attr;
    } else {
      rdns.push_back(attr);
      current = set;
    }
  }
  std::string out;
  // The string form lists the RDNs in reverse of the encoded order: C=IT, O=Org, CN=Card gives
  // "CN=Card,O=Org,C=IT". Attributes within one RDN keep their order.
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (!out.empty()) out += ",";
    out += *it;
  }
  return out;
}

std::string Certificate::subject_rfc4514() const { return rfc4514_name(X509_get_subject_name(cert_.get())); }
std::string Certificate::issuer_rfc4514() const { return rfc4514_name(X509_get_issuer_name(cert_.get())); }

std::string Certificate::serial_hex() const {
  crypto::Owned<BIGNUM> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_.get()), nullptr));
  if (!bn) return {};
  crypto::Owned<char> hex(BN_bn2hex(bn.get()));
  std::string s = hex ? hex.get() : "";
  bool negative = !s.empty() && s[0] == '-';
  std::size_t start = negative ? 1 : 0;
  // BN_bn2hex writes whole bytes, so 10 comes as "0A" and is shortened to "A", and -10 becomes
  // "-A". A serial of zero has no other digit to start from and stays "0".
  std::size_t nz = s.find_first_not_of('0', start);
  std::string digits = nz == std::string::npos ? "0" : s.substr(nz);
  return negative ? "-" + digits : digits;
}

namespace {
std::int64_t epoch(const ASN1_TIME* t) {
  std::tm tm{};
  if (!ASN1_TIME_to_tm(t, &tm)) throw CertificateError("Invalid validity time");
  // The broken-down time is in UTC, so timegm is used; mktime would shift it by the local time
  // zone.
  return static_cast<std::int64_t>(timegm(&tm));
}
}  // namespace

std::int64_t Certificate::not_before() const { return epoch(X509_get0_notBefore(cert_.get())); }
std::int64_t Certificate::not_after() const { return epoch(X509_get0_notAfter(cert_.get())); }

// Tests the shape only: in the pattern 'A' stands for a capital letter and '9' for a digit. One
// trailing newline is tolerated, lower case is not, and no check character is computed.
bool is_fiscal_code(std::string_view t) {
  if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  static constexpr std::string_view kShape = "AAAAAA99A99A999A";
  if (t.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool ok = kShape[i] == 'A' ? (t[i] >= 'A' && t[i] <= 'Z') : (t[i] >= '0' && t[i] <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string Certificate::display_name() const {
  const X509_NAME* subject = X509_get_subject_name(cert_.get());
  auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };

  std::optional<std::string> cn = first(subject, NID_commonName);
  if (present(cn)) {
    std::size_t slash = cn->find('/');
    // Some common names hold a fiscal code, a slash and more data: "ABCDEF12G34H567I/0042" is
    // shown as "ABCDEF12G34H567I". When the part before the slash has another shape, the full
    // common name is kept.
    if (slash != std::string::npos) {
      std::string part = cn->substr(0, slash);
      if (is_fiscal_code(part)) return part;
    }
    return *cn;
  }
  std::optional<std::string> given = first(subject, NID_givenName);
  std::optional<std::string> surname = first(subject, NID_surname);
  if (present(given) || present(surname)) {
    // If either half is missing, the joining space is left at one end, and trim removes it.
    return std::string(text::trim((present(given) ? *given : "") + " " + (present(surname) ? *surname : "")));
  }
  std::optional<std::string> org = first(subject, NID_organizationName);
  if (present(org)) return *org;
  // The last resort is the whole subject, which is empty when the subject has no entries.
  return rfc4514_name(subject);
}

bool Certificate::has_qc_statement(std::string_view oid) const {
  return qc_statements_.count(std::string(oid)) != 0;
}

bool Certificate::has_policy(std::string_view oid) const {
  for (const PolicyInformation& p : policies_) {
    if (p.policy_identifier == oid) return true;
  }
  return false;
}

std::set<std::string> Certificate::policy_oids() const {
  std::set<std::string> out;
  for (const PolicyInformation& p : policies_) out.insert(p.policy_identifier);
  return out;
}

bool Certificate::qualified_signature() const {
  // Without a key usage extension, or without its content commitment bit, the answer is no
  // whatever the statements and policies say. With the bit set, either the compliance statement or
  // the policy is enough.
  if (!key_usage_ || !key_usage_->content_commitment) return false;
  if (has_qc_statement(QCStatementOID::ETSI_QC_COMPLIANCE)) return true;
  return has_policy(EtsiPolicyOID::ETSI_QCP_N);
}

std::string Certificate::to_string() const {
  // None marks a certificate without the key usage extension, as opposed to one whose bit is off.
  std::string d = key_usage_ ? py_bool(key_usage_->digital_signature) : "None";
  std::string c = key_usage_ ? py_bool(key_usage_->content_commitment) : "None";
  std::string p = "[";
  for (std::size_t i = 0; i < policies_.size(); ++i) {
    if (i) p += ", ";
    p += "<PolicyInformation(policy_identifier=" + policies_[i].policy_identifier + ", policy_qualifiers=" +
         (policies_[i].policy_qualifiers ? std::to_string(policies_[i].policy_qualifiers->size()) : "None") + ")>";
  }
  p += "]";
  return "Certificate(label='" + label_ + "', subject='" + display_name() + "', digital_signature=" + d +
         ", content_commitment=" + c + ", is_qualified_signature=" + py_bool(qualified_signature()) +
         ", policies=" + p + ")";
}

}  // namespace quervel
