// Listing, coverage and checks of PDF signatures.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFTokenizer.hh>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "crypto/crypto.h"
#include "pdfsig/validate.h"

namespace pdfsig {
namespace {

constexpr std::uint64_t MAX_CONTENTS_GAP = 64 << 20;

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_pdf_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

// The bytes [b, c) of the file are exactly a hexadecimal string whose value
// is `contents`.
bool gap_is_contents(const InputFile& file, std::uint64_t b, std::uint64_t c, const std::string& contents) {
  if (c - b < 2 || c - b > MAX_CONTENTS_GAP) return false;
  std::string gap(static_cast<std::size_t>(c - b), '\0');
  if (file.read_at(b, {reinterpret_cast<std::uint8_t*>(gap.data()), gap.size()}) != gap.size()) return false;
  if (gap.front() != '<' || gap.back() != '>') return false;
  std::string value;
  value.reserve(gap.size() / 2);
  int pending = -1;
  for (std::size_t i = 1; i + 1 < gap.size(); ++i) {
    char ch = gap[i];
    if (is_pdf_space(ch)) continue;
    if (!is_hex(ch)) return false;
    int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::tolower(ch) - 'a' + 10);
    if (pending < 0) {
      pending = v;
    } else {
      value += static_cast<char>(pending * 16 + v);
      pending = -1;
    }
  }
  if (pending >= 0) value += static_cast<char>(pending * 16);
  return value == contents;
}

// The bytes before `end` close a revision on their own: "%%EOF" and at
// most one end of line, after a startxref that leads to a cross-reference
// section before it.
bool closes_revision(const InputFile& file, std::uint64_t end) {
  std::uint64_t from = end > 1024 ? end - 1024 : 0;
  std::string text(static_cast<std::size_t>(end - from), '\0');
  if (file.read_at(from, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()}) != text.size()) return false;
  std::size_t marker = text.rfind("%%EOF");
  if (marker == std::string::npos) return false;
  std::string_view rest = std::string_view(text).substr(marker + 5);
  if (rest.size() > 2 || rest.find_first_not_of("\r\n") != std::string_view::npos) return false;
  std::size_t sx = text.rfind("startxref", marker);
  if (sx == std::string::npos) return false;
  std::size_t p = sx + 9;
  while (p < marker && is_pdf_space(text[p])) ++p;
  std::uint64_t offset = 0;
  std::size_t digits = 0;
  for (; p < marker && std::isdigit(static_cast<unsigned char>(text[p])) && digits < 19; ++p, ++digits) {
    offset = offset * 10 + static_cast<std::uint64_t>(text[p] - '0');
  }
  if (digits == 0 || offset >= from + sx) return false;
  std::string head(64, '\0');
  head.resize(file.read_at(offset, {reinterpret_cast<std::uint8_t*>(head.data()), head.size()}));
  std::size_t b = 0;
  while (b < head.size() && is_pdf_space(head[b])) ++b;
  std::string_view h = std::string_view(head).substr(b);
  if (h.starts_with("xref")) return true;
  // "N G obj": a cross-reference stream.
  std::size_t i = 0;
  for (int field = 0; field < 2; ++field) {
    std::size_t start = i;
    while (i < h.size() && std::isdigit(static_cast<unsigned char>(h[i]))) ++i;
    if (i == start || i >= h.size() || !is_pdf_space(h[i])) return false;
    while (i < h.size() && is_pdf_space(h[i])) ++i;
  }
  return h.substr(i).starts_with("obj");
}

// `end` is the end of a revision of the file: just after a "%%EOF" (and its
// end of line) that closes a section of the /Prev chain. When the chain is
// broken, a revision that closes on its own counts too (whatever follows
// is judged as damaged).
bool is_revision_end(Document& doc, std::uint64_t end) {
  for (const XrefSection& s : doc.xref_sections()) {
    if (end > s.revision_end || s.revision_end - end > 2 || end < 5) continue;
    // "%%EOF", then at most one end of line, and nothing else up to the revision's end.
    std::uint64_t from = end >= 7 ? end - 7 : 0;
    std::string text(static_cast<std::size_t>(s.revision_end - from), '\0');
    if (doc.file().read_at(from, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()}) != text.size()) continue;
    std::size_t marker = text.rfind("%%EOF");
    if (marker == std::string::npos || from + marker + 5 > end) continue;
    std::string_view rest = std::string_view(text).substr(marker + 5);
    if (rest.find_first_not_of("\r\n") == std::string_view::npos && rest.size() <= 2) return true;
  }
  return !doc.sections_complete() && end >= 5 && closes_revision(doc.file(), end);
}

std::string cert_word(bool trusted, bool revoked) { return trusted ? "TRUSTED" : revoked ? "REVOKED" : "UNTRUSTED"; }

const EVP_MD* md_of(const ASN1_OBJECT* alg) {
  int nid = OBJ_obj2nid(alg);
  if (nid == NID_md5 || nid == NID_md4 || nid == NID_md2) return nullptr;
  return EVP_get_digestbynid(nid);
}

// What the document's validation data may offer the tokens' checks: each
// certificate as large as one in a signature, all together as much as a
// certificate bundle, and many times the streams a real file holds.
constexpr std::size_t MAX_DSS_CERTIFICATE = 1 << 20;
constexpr std::size_t MAX_DSS_TOTAL = 16 << 20;
constexpr std::size_t MAX_DSS_ENTRIES = 4096;

// Keeps what a stream decodes to and gives up as soon as that passes `cap`:
// a small stream that unpacks to gigabytes costs no more than the cap.
class CappedBuffer : public Pipeline {
 public:
  explicit CappedBuffer(std::size_t cap) : Pipeline("capped buffer", nullptr), cap_(cap) {}
  void write(unsigned char const* data, std::size_t len) override {
    if (len > cap_ - data_.size()) throw std::length_error("the stream decodes to more than its cap");
    data_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  const std::string& data() const { return data_; }

 private:
  std::size_t cap_;
  std::string data_;
};

// The certificates of the document's validation data: the streams of /DSS
// /Certs, then of each /VRI entry's /Cert, that decode to one certificate.
// Read once per document; what does not read offers nothing.
const std::vector<pathval::Cert>& dss_certificates(Document& doc) {
  std::shared_ptr<void>& slot = doc.validation_memo("certificates of the validation data");
  if (slot) return *static_cast<std::vector<pathval::Cert>*>(slot.get());
  auto certs = std::make_shared<std::vector<pathval::Cert>>();
  slot = certs;
  std::vector<QPDFObjectHandle> streams;
  std::set<QPDFObjGen> seen;
  std::size_t looked_at = 0;
  auto gather = [&](QPDFObjectHandle list) {
    if (!list.isArray()) return;
    for (QPDFObjectHandle item : list.aitems()) {
      if (++looked_at > MAX_DSS_ENTRIES) return;
      if (item.isStream() && seen.insert(item.getObjGen()).second) streams.push_back(item);
    }
  };
  try {
    QPDFObjectHandle dss = doc.qpdf().getRoot().getKey("/DSS");
    if (!dss.isDictionary()) return *certs;
    gather(dss.getKey("/Certs"));
    QPDFObjectHandle vri = dss.getKey("/VRI");
    if (vri.isDictionary()) {
      for (auto item : vri.ditems()) {
        if (++looked_at > MAX_DSS_ENTRIES) break;
        if (item.second.isDictionary()) gather(item.second.getKey("/Cert"));
      }
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
  }
  std::size_t total = 0;
  for (QPDFObjectHandle stream : streams) {
    if (total >= MAX_DSS_TOTAL) break;
    try {
      // The raw bytes are read whole: a stream longer than a certificate is not read.
      QPDFObjectHandle length = stream.getDict().getKey("/Length");
      if (!length.isInteger() || length.getIntValue() < 0 ||
          static_cast<std::uint64_t>(length.getIntValue()) > MAX_DSS_CERTIFICATE) {
        continue;
      }
      CappedBuffer out(std::min(MAX_DSS_CERTIFICATE, MAX_DSS_TOTAL - total));
      bool filtered = false;
      bool ok = stream.pipeStreamData(&out, &filtered, 0, qpdf_dl_generalized, true);
      total += out.data().size();
      if (ok && filtered) certs->push_back(pathval::Cert::from_der(out.data()));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
    }
  }
  return *certs;
}

// A timestamp token (a ContentInfo of SignedData over TSTInfo): its own
// signer checks, the message imprint against `imprint_of` (the imprinted
// bytes are digested with the imprint's algorithm by the caller's function)
// and the path of the time-stamping authority. Its certificate is the
// token's own, else one the file carries `elsewhere` (the signature around
// the token, the document's validation data), whose certificates serve as
// intermediates too. Without it the token cannot be checked, but whether
// it is intact can.
template <typename ImprintOf>
TimestampStatus check_timestamp(std::string_view token, pathval::Context& context,
                                const std::vector<pathval::Cert>& elsewhere, ImprintOf imprint_of) {
  TimestampStatus status;
  SignedData sd = read_signed_data_bytes(token);
  if (sd.signers.empty() || !sd.econtent || sd.econtent_type != crypto::oid::TST_INFO) return status;
  MemorySource src(token);
  const CmsSigner& signer = sd.signers[0];

  bool content_ok = false;
  try {
    content_ok = content_matches(signer, sd.econtent_type, digest_pieces(src, *sd.econtent, signer.digest_oid));
  } catch (const FormatError&) {
  }
  // The imprint, from the TSTInfo as OpenSSL's CMS reader decodes the
  // token (BER, and certificate sets with attribute certificates, which its
  // PKCS#7 reader refuses).
  bool imprint_ok = false;
  {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(token.data());
    crypto::Owned<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.size())));
    ASN1_OCTET_STRING** content = cms ? CMS_get0_content(cms.get()) : nullptr;
    if (content && *content && OBJ_obj2nid(CMS_get0_eContentType(cms.get())) == NID_id_smime_ct_TSTInfo) {
      const unsigned char* q = (*content)->data;
      crypto::Owned<TS_TST_INFO> info(d2i_TS_TST_INFO(nullptr, &q, (*content)->length));
      TS_MSG_IMPRINT* imprint = info ? TS_TST_INFO_get_msg_imprint(info.get()) : nullptr;
      X509_ALGOR* alg = imprint ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr;
      ASN1_OCTET_STRING* hashed = imprint ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
      const EVP_MD* md = alg ? md_of(alg->algorithm) : nullptr;
      std::optional<std::string> digest = md ? imprint_of(md) : std::nullopt;
      imprint_ok = digest && hashed && TS_TST_INFO_get_version(info.get()) == 1 &&
                   std::string_view(reinterpret_cast<const char*>(hashed->data), static_cast<std::size_t>(hashed->length)) == *digest;
    }
    ERR_clear_error();
  }
  status.intact = content_ok && imprint_ok;

  std::vector<pathval::Cert> certs = decodable_certificates(sd);
  certs.insert(certs.end(), elsewhere.begin(), elsewhere.end());
  // Of the certificates the identifier names, the first whose key verifies
  // the signature: a look-alike listed before the authority's own hides
  // nothing.
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < certs.size() && !status.valid; ++i) {
    if (!find_signer_certificate(signer, {certs[i]})) continue;
    if (!found) found = i;
    if (verify_signature(signer, certs[i], &src, &*sd.econtent)) {
      found = i;
      status.valid = true;
    }
  }
  if (!found) {
    status.certificate_missing = true;
    return status;
  }
  if (status.intact && status.valid) {
    try {
      pathval::validate(context, certs[*found], all_but(certs, *found), &status.unchecked_revocation);
      status.trusted = true;
    } catch (const pathval::RevokedError&) {
      status.revoked = true;
    } catch (const std::exception&) {
    }
  }
  return status;
}

std::string dotted_oid(int nid) {
  char buf[128] = "";
  OBJ_obj2txt(buf, sizeof buf, OBJ_nid2obj(nid), 1);
  return buf;
}

std::string digest_with(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), n);
}

// The digest method's name in a seed-value dictionary.
std::string digest_method_name(std::string_view oid) {
  if (oid == crypto::oid::SHA1) return "SHA1";
  if (oid == crypto::oid::SHA256) return "SHA256";
  if (oid == crypto::oid::SHA384) return "SHA384";
  if (oid == crypto::oid::SHA512) return "SHA512";
  if (oid == crypto::oid::RIPEMD160) return "RIPEMD160";
  return "";
}

bool name_in(QPDFObjectHandle list, const std::string& name) {
  if (!list.isArray()) return false;
  for (QPDFObjectHandle item : list.aitems()) {
    if (item.isName() && item.getName() == name) return true;
  }
  return false;
}

// The constraints of the field's seed-value dictionary that its /Ff flags
// make required and that a signature can be held to afterwards: filter,
// sub-filter, reasons, digest method and a signature time-stamp.
bool seed_values_met(const EmbeddedSignature& s, std::string_view digest_oid, bool has_timestamp) {
  QPDFObjectHandle field = s.field, sig = s.sig_dict;
  QPDFObjectHandle sv = field.isDictionary() ? field.getKey("/SV") : QPDFObjectHandle::newNull();
  if (!sv.isDictionary()) return true;
  QPDFObjectHandle ff = sv.getKey("/Ff");
  long long flags = ff.isInteger() ? ff.getIntValue() : 0;
  auto required = [&](int bit) { return (flags >> (bit - 1)) & 1; };
  QPDFObjectHandle filter = sig.getKey("/Filter"), sub_filter = sig.getKey("/SubFilter");
  if (required(1) && sv.getKey("/Filter").isName() &&
      !(filter.isName() && filter.getName() == sv.getKey("/Filter").getName())) {
    return false;
  }
  if (required(2) && sv.getKey("/SubFilter").isArray() &&
      !(sub_filter.isName() && name_in(sv.getKey("/SubFilter"), sub_filter.getName()))) {
    return false;
  }
  if (required(4) && sv.getKey("/Reasons").isArray()) {
    // No reason is the empty one; [()] allows only that.
    QPDFObjectHandle reason = sig.getKey("/Reason");
    std::string given = reason.isString() ? reason.getUTF8Value() : "";
    bool listed = false;
    for (QPDFObjectHandle r : sv.getKey("/Reasons").aitems()) listed = listed || (r.isString() && r.getUTF8Value() == given);
    if (!listed) return false;
  }
  if (required(7) && sv.getKey("/DigestMethod").isArray() &&
      !name_in(sv.getKey("/DigestMethod"), "/" + digest_method_name(digest_oid))) {
    return false;
  }
  QPDFObjectHandle ts = sv.getKey("/TimeStamp");
  if (ts.isDictionary() && ts.getKey("/Ff").isInteger() && (ts.getKey("/Ff").getIntValue() & 1) && !has_timestamp) {
    return false;
  }
  return true;
}

}  // namespace

const char* to_string(Coverage coverage) {
  switch (coverage) {
    case Coverage::UNCLEAR: return "UNCLEAR";
    case Coverage::CONTIGUOUS_BLOCK_FROM_START: return "CONTIGUOUS_BLOCK_FROM_START";
    case Coverage::ENTIRE_REVISION: return "ENTIRE_REVISION";
    case Coverage::ENTIRE_FILE: return "ENTIRE_FILE";
  }
  return "UNCLEAR";
}

const char* to_string(ModificationLevel level) {
  switch (level) {
    case ModificationLevel::NONE: return "NONE";
    case ModificationLevel::LTA_UPDATES: return "LTA_UPDATES";
    case ModificationLevel::FORM_FILLING: return "FORM_FILLING";
    case ModificationLevel::ANNOTATIONS: return "ANNOTATIONS";
    case ModificationLevel::OTHER: return "OTHER";
  }
  return "OTHER";
}

namespace {

// The byte range when it is four non-negative integers that cannot overflow.
std::optional<std::array<std::uint64_t, 4>> byte_range_of(QPDFObjectHandle range) {
  if (!range.isArray() || range.getArrayNItems() != 4) return std::nullopt;
  std::array<std::uint64_t, 4> r{};
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle v = range.getArrayItem(i);
    if (!v.isInteger() || v.getIntValue() < 0) return std::nullopt;
    r[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(v.getIntValue());
  }
  // Ranges that overflow cannot end anywhere in a file.
  if (r[0] > UINT64_MAX / 2 || r[1] > UINT64_MAX / 4 || r[2] > UINT64_MAX / 2 || r[3] > UINT64_MAX / 4) return std::nullopt;
  return r;
}

// The /Contents of a signature dictionary as written in the file. In an
// encrypted document qpdf decrypts every string it reads, but a signature's
// /Contents is never encrypted: it is read again from the object's own
// bytes, without decryption. (Strings inside an object stream are not
// encrypted one by one: qpdf's reading of those is the written value.)
std::string contents_of(Document& doc, FormField f) {
  QPDFObjectHandle contents = f.value.getKey("/Contents");
  std::string value = contents.isString() ? contents.getStringValue() : std::string();
  if (!doc.qpdf().isEncrypted()) return value;
  QPDFObjGen holder = f.value.isIndirect() ? f.value.getObjGen() : f.dict.isIndirect() ? f.dict.getObjGen() : QPDFObjGen();
  std::optional<QPDFXRefEntry> entry = doc.xref_entry(holder);
  if (!entry || entry->getType() != 1) return value;
  QPDFObjectHandle raw = doc.raw_object(holder);
  if (!f.value.isIndirect()) raw = raw.isDictionary() ? raw.getKey("/V") : QPDFObjectHandle::newNull();
  QPDFObjectHandle raw_contents = raw.isDictionary() ? raw.getKey("/Contents") : QPDFObjectHandle::newNull();
  return raw_contents.isString() ? raw_contents.getStringValue() : std::string();
}

// What the bytes of an object that does not read say of it: whether it
// looks like a signature field, and its partial name. Read token by token
// from its cross-reference offset, up to "endobj".
struct RawField {
  bool signature = false;
  std::string partial_name;
};
std::optional<RawField> raw_field(Document& doc, QPDFObjGen og) {
  std::optional<QPDFXRefEntry> entry = doc.xref_entry(og);
  if (!entry || entry->getType() != 1) return std::nullopt;
  auto source = std::make_shared<PrefixSource>(doc.file(), doc.size());
  source->seek(entry->getOffset(), SEEK_SET);
  QPDFTokenizer tokenizer;
  RawField out;
  std::string previous;
  for (int i = 0; i < 4096; ++i) {
    QPDFTokenizer::Token t = tokenizer.readToken(source, "object", true);
    if (t.getType() == QPDFTokenizer::tt_eof || t.getType() == QPDFTokenizer::tt_bad || t.isWord("endobj")) break;
    if (t.getType() == QPDFTokenizer::tt_name) {
      if ((previous == "/FT" || previous == "/Type") && t.getValue() == "/Sig") out.signature = true;
      if (t.getValue() == "/ByteRange") out.signature = true;
    }
    if (t.getType() == QPDFTokenizer::tt_string && previous == "/T") {
      out.partial_name = QPDFObjectHandle::newString(t.getValue()).getUTF8Value();
    }
    previous = t.getType() == QPDFTokenizer::tt_name ? t.getValue() : std::string();
  }
  return out;
}

// A string, or the strings of an array.
std::vector<QPDFObjectHandle> as_strings(QPDFObjectHandle v) {
  std::vector<QPDFObjectHandle> out;
  if (v.isString()) out.push_back(v);
  if (v.isArray()) {
    for (QPDFObjectHandle item : v.aitems()) {
      if (item.isString()) out.push_back(item);
    }
  }
  return out;
}

std::string qualified(const std::string& parent, const std::string& partial) {
  return parent.empty() ? partial : partial.empty() ? parent : parent + "." + partial;
}

}  // namespace

std::vector<EmbeddedSignature> embedded_signatures(Document& doc) {
  std::vector<EmbeddedSignature> out;
  std::vector<FormField> fields;
  std::vector<UnreadableField> unreadable;
  ObjectGuard guard(doc.qpdf(), doc);
  try {
    fields = form_fields(doc.qpdf(), &unreadable, &guard);
  } catch (const PdfError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;  // the caller knows the file
  } catch (const std::exception& e) {
    throw PdfError(std::string("Cannot read the form: ") + e.what());
  }
  std::set<QPDFObjGen> seen;
  for (FormField f : fields) {
    if (!f.terminal || f.type != "/Sig") continue;
    if (f.value_unreadable) {
      EmbeddedSignature s;
      s.field_name = f.name;
      s.field = f.dict;
      s.unreadable = f.value_refused.empty() ? "The signature dictionary cannot be read" : f.value_refused;
      out.push_back(std::move(s));
      continue;
    }
    if (!f.value.isDictionary()) continue;
    if (f.value.isIndirect() && !seen.insert(f.value.getObjGen()).second) continue;  // one value, two fields
    EmbeddedSignature s;
    s.field_name = f.name;
    s.field = f.dict;
    s.sig_dict = f.value;
    s.contents = contents_of(doc, f);
    s.doc_timestamp = is_document_timestamp(f.value);
    s.byte_range = byte_range_of(f.value.getKey("/ByteRange"));
    if (!s.doc_timestamp && f.value.getKey("/SubFilter").isNameAndEquals("/adbe.x509.rsa_sha1")) {
      s.x509_rsa_sha1 = true;
      for (QPDFObjectHandle c : as_strings(f.value.getKey("/Cert"))) s.x509_certificates.push_back(c.getStringValue());
    }
    out.push_back(std::move(s));
  }
  // Entries of the form that do not read, listed when their bytes show a
  // signature field: dropping them would hide a signature.
  for (const UnreadableField& u : unreadable) {
    std::optional<RawField> raw = raw_field(doc, u.object);
    // A refused field holds a byte range: a signature field.
    if (u.refused.empty() && (!raw || !raw->signature)) continue;
    EmbeddedSignature s;
    s.field_name = qualified(u.parent_name, raw ? raw->partial_name : std::string());
    s.unreadable = u.refused.empty() ? "The signature field cannot be read" : u.refused;
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const EmbeddedSignature& a, const EmbeddedSignature& b) {
    if (a.byte_range.has_value() != b.byte_range.has_value()) return a.byte_range.has_value();
    return a.signed_end() < b.signed_end();
  });
  return out;
}

Coverage coverage_of(Document& doc, const EmbeddedSignature& s) {
  if (!s.byte_range) return Coverage::UNCLEAR;
  auto [a, b, c, d] = *s.byte_range;
  std::uint64_t size = doc.size();
  if (a != 0 || b > c || c > size || d > size - c) return Coverage::UNCLEAR;
  if (!gap_is_contents(doc.file(), b, c, s.contents)) return Coverage::UNCLEAR;
  std::uint64_t end = c + d;
  if (end == size) return Coverage::ENTIRE_FILE;
  if (is_revision_end(doc, end)) return Coverage::ENTIRE_REVISION;
  return Coverage::CONTIGUOUS_BLOCK_FROM_START;
}

std::string TimestampStatus::summary() const {
  if (intact && certificate_missing) return "CERTIFICATE_MISSING";
  if (!intact || !valid) return "INVALID";
  return "INTACT:" + cert_word(trusted, revoked);
}

std::string PdfSignatureStatus::summary() const {
  if (intact && certificate_missing) return "CERTIFICATE_MISSING";
  if (!intact || !valid) return "INVALID";
  std::vector<std::string> words{cert_word(trusted, revoked)};
  auto token = [](const std::string& name, const TimestampStatus& t) {
    std::string s = t.summary();
    std::replace(s.begin(), s.end(), ',', '|');
    return name + "<" + s + ">";
  };
  if (signature_timestamp) words.push_back(token("TIMESTAMP_TOKEN", *signature_timestamp));
  if (content_timestamp) words.push_back(token("CONTENT_TIMESTAMP_TOKEN", *content_timestamp));
  if (coverage == Coverage::ENTIRE_FILE) {
    words.push_back("UNTOUCHED");
  } else if (coverage == Coverage::ENTIRE_REVISION) {
    words.push_back(modification_level ? "EXTENDED_WITH_" + std::string(to_string(*modification_level))
                                       : std::string("EXTENDED"));
  } else {
    words.push_back("NONSTANDARD_COVERAGE");
  }
  if (!modifications_allowed) {
    words.push_back("ILLEGAL_MODIFICATIONS");
  } else if (coverage != Coverage::ENTIRE_FILE) {
    words.push_back("ACCEPTABLE_MODIFICATIONS");
  }
  std::string out = "INTACT:";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? "," : "") + words[i];
  return out;
}

namespace {

// A certificate of /Cert. Throws FormatError.
pathval::Cert certificate_of(const std::string& der) {
  try {
    return pathval::Cert::from_der(der);
  } catch (const pathval::Error&) {
    throw FormatError("The signature carries a malformed certificate");
  }
}

// The signature value of adbe.x509.rsa_sha1: the contents of the DER OCTET
// STRING at the start of /Contents (the padding after it is ignored).
std::string rsa_signature_of(const std::string& contents) {
  MemorySource src(contents);
  BerCursor c(src, {0, contents.size()});
  BerElement e = c.next();
  if (e.tag.cls != der::Class::UNIVERSAL || e.tag.number != der::OCTET_STRING.number) {
    throw FormatError("The signature value is not an OCTET STRING");
  }
  return c.read_content(e, contents.size());
}

// The checks of a signature's value against the file: digest, signature,
// certificate path and time-stamp tokens. The same value over the same
// byte ranges (a signature copied into many fields) is checked once.
PdfSignatureStatus checked_signature(Document& doc, const EmbeddedSignature& s, pathval::Context& context) {
  QPDFObjectHandle sig = s.sig_dict;
  bool sha1_filter = sig.getKey("/SubFilter").isNameAndEquals("/adbe.pkcs7.sha1");
  std::string key = std::string(s.doc_timestamp ? "T" : s.x509_rsa_sha1 ? "X" : "S") + (sha1_filter ? "1" : "0");
  for (std::uint64_t v : *s.byte_range) key += std::to_string(v) + " ";
  key += s.contents;
  // A bare signature is checked with the certificates beside it.
  for (const std::string& c : s.x509_certificates) key += std::to_string(c.size()) + ":" + c;
  key = digest_with(EVP_sha256(), key);
  std::shared_ptr<void>& slot = doc.validation_memo("checks");
  if (!slot) slot = std::make_shared<std::map<std::string, PdfSignatureStatus>>();
  auto& checked = *static_cast<std::map<std::string, PdfSignatureStatus>*>(slot.get());
  if (auto it = checked.find(key); it != checked.end()) return it->second;

  auto [a, b, c, d] = *s.byte_range;
  FileSource file(doc.file());
  std::vector<Extent> ranges{{a, b}, {c, d}};
  PdfSignatureStatus status;

  if (s.doc_timestamp) {
    TimestampStatus ts = check_timestamp(s.contents, context, dss_certificates(doc),
                                         [&](const EVP_MD* md) -> std::optional<std::string> {
                                           return digest_pieces(file, ranges, dotted_oid(EVP_MD_get_type(md)));
                                         });
    status.intact = ts.intact;
    status.valid = ts.valid;
    status.trusted = ts.trusted;
    status.revoked = ts.revoked;
    status.certificate_missing = ts.certificate_missing;
    status.unchecked_revocation = ts.unchecked_revocation;
  } else if (s.x509_rsa_sha1) {
    // A PKCS#1 v1.5 signature over the SHA-1 digest of the byte ranges, in
    // an OCTET STRING; the signer's certificate the first of /Cert, the
    // others its chain.
    std::vector<pathval::Cert> certs;
    for (const std::string& der : s.x509_certificates) certs.push_back(certificate_of(der));
    if (certs.empty()) throw FormatError("The signer's certificate is not in the signature");
    CmsSigner signer;
    signer.digest_oid = crypto::oid::SHA1;
    signer.signature_oid = crypto::oid::SHA1_WITH_RSA;
    signer.signature = rsa_signature_of(s.contents);
    status.valid = verify_signature(signer, certs[0], &file, &ranges);
    status.intact = status.valid;
    if (status.valid) {
      try {
        pathval::validate(context, certs[0], all_but(certs, 0), &status.unchecked_revocation);
        status.trusted = true;
      } catch (const pathval::RevokedError&) {
        status.revoked = true;
      } catch (const pathval::Error&) {
      }
    }
    status.digest_oid = signer.digest_oid;
  } else {
    SignedData sd = read_signed_data_bytes(s.contents);
    if (sd.signers.empty()) throw FormatError("The signature has no signer");
    const CmsSigner& signer = sd.signers[0];
    std::vector<pathval::Cert> certs = decodable_certificates(sd);
    std::optional<std::size_t> found = find_signer_certificate(signer, certs);
    if (!found) throw FormatError("The signer's certificate is not in the signature");
    const pathval::Cert& cert = certs[*found];

    if (sha1_filter) {
      // The signed content is the SHA-1 digest of the byte ranges, carried
      // inside the envelope.
      MemorySource cms(s.contents);
      bool embedded_ok = false;
      if (sd.econtent && sd.econtent->size <= 64) {
        embedded_ok = ContentSource(cms, *sd.econtent).read_string({0, sd.econtent->size}) ==
                      digest_pieces(file, ranges, crypto::oid::SHA1);
      }
      if (signer.signed_attrs) {
        status.intact = embedded_ok && content_matches(signer, sd.econtent_type, content_digest(cms, sd, signer.digest_oid));
        status.valid = verify_signature(signer, cert, nullptr, nullptr);
      } else {
        status.valid = sd.econtent && verify_signature(signer, cert, &cms, &*sd.econtent);
        status.intact = embedded_ok && status.valid;
      }
    } else if (signer.signed_attrs) {
      status.intact = content_matches(signer, sd.econtent_type, digest_pieces(file, ranges, signer.digest_oid));
      status.valid = verify_signature(signer, cert, nullptr, nullptr);
    } else {
      // No signed attributes: the signature is over the signed bytes themselves.
      status.valid = verify_signature(signer, cert, &file, &ranges);
      status.intact = status.valid;
    }
    if (status.intact && status.valid) {
      try {
        pathval::validate(context, cert, all_but(certs, *found), &status.unchecked_revocation);
        status.trusted = true;
      } catch (const pathval::RevokedError&) {
        status.revoked = true;
      } catch (const pathval::Error&) {
      }
    }
    // A token's certificate may be beside it, in the signature, or in the
    // document's validation data.
    auto around = [&] {
      std::vector<pathval::Cert> out = certs;
      const std::vector<pathval::Cert>& dss = dss_certificates(doc);
      out.insert(out.end(), dss.begin(), dss.end());
      return out;
    };
    if (signer.unsigned_attrs) {
      std::vector<Attribute> attrs = parse_attributes(*signer.unsigned_attrs);
      if (const Attribute* t = find_attribute(attrs, crypto::oid::TIMESTAMP_TOKEN); t && !t->values.empty()) {
        status.signature_timestamp = check_timestamp(t->values[0], context, around(), [&](const EVP_MD* md) {
          return std::optional<std::string>(digest_with(md, signer.signature));
        });
      }
    }
    if (signer.signed_attrs) {
      std::vector<Attribute> attrs = parse_attributes(*signer.signed_attrs);
      if (const Attribute* t = find_attribute(attrs, crypto::oid::CONTENT_TIMESTAMP); t && !t->values.empty()) {
        status.content_timestamp = check_timestamp(t->values[0], context, around(), [&](const EVP_MD* md) {
          return std::optional<std::string>(digest_pieces(file, ranges, dotted_oid(EVP_MD_get_type(md))));
        });
      }
    }
    status.digest_oid = signer.digest_oid;
  }

  checked.emplace(key, status);
  return status;
}

}  // namespace

PdfSignatureStatus validate_signature(Document& doc, const std::vector<EmbeddedSignature>& signatures,
                                      std::size_t index, pathval::Context& context) {
  const EmbeddedSignature& s = signatures.at(index);
  if (!s.unreadable.empty()) throw FormatError(s.unreadable);
  if (!s.byte_range) throw FormatError("The signature's /ByteRange is not four non-negative integers");
  auto [a, b, c, d] = *s.byte_range;
  std::uint64_t size = doc.size();
  if (a > size || b > size - a || c > size || d > size - c) {
    throw FormatError("The signature's /ByteRange goes past the end of the file");
  }
  if (a + b > c) throw FormatError("The signature's /ByteRange has overlapping ranges");
  if (s.contents.empty()) throw FormatError("The signature has no /Contents");

  PdfSignatureStatus status = checked_signature(doc, s, context);
  status.coverage = coverage_of(doc, s);
  if (!s.doc_timestamp) {
    status.seed_values_ok = seed_values_met(s, status.digest_oid, status.signature_timestamp.has_value());
  }

  if (status.coverage == Coverage::ENTIRE_FILE) {
    status.modifications_allowed = true;
  } else if (status.coverage == Coverage::ENTIRE_REVISION) {
    ModificationAnalysis m = analyse_modifications(doc, signatures, index);
    status.modification_level = m.level;
    status.modifications_allowed = m.allowed;
  } else {
    status.modifications_allowed = false;  // what the signature leaves out cannot be judged
  }
  bool tokens_ok = true;
  for (const auto* t : {&status.signature_timestamp, &status.content_timestamp}) {
    if (*t) tokens_ok = tokens_ok && (*t)->intact && (*t)->valid && (*t)->trusted;
  }
  status.bottom_line = status.intact && status.valid && status.trusted && tokens_ok && status.seed_values_ok &&
                       status.modifications_allowed;
  return status;
}

}  // namespace pdfsig
