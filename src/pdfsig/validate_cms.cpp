/*
 * Reads CMS SignedData envelopes and checks their signers. read_content_info walks an envelope
 * once, front to back, digesting the content as it passes unless the caller supplies its own runs,
 * and has parse_signer decode each SignerInfo. From a CmsSigner, signer_refusal gives a reason to
 * refuse it, find_signer_certificate picks its certificate and verify_signature checks the
 * signature value. With signed attributes the signature covers only those, so content_matches is
 * also needed to tie the content to the signer. Parsing throws on malformed input, while the
 * verifying and describing helpers mostly turn that into false or an empty result.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "crypto/crypto.h"
#include "pdfsig/validate.h"

namespace pdfsig {
namespace {

// Bounds in bytes. The first three are tested before an element is copied: 1 MiB for a
// certificate, 16 MiB for a SignerInfo or attribute set, 64 KiB for small fields. The last is a
// running total over certificates and signer infos together.
constexpr std::size_t MAX_CERTIFICATE = 1 << 20;
constexpr std::size_t MAX_SIGNER_INFO = 16 << 20;
constexpr std::size_t MAX_SMALL = 64 << 10;
constexpr std::size_t MAX_STRUCTURE_TOTAL = 64 << 20;

using Fault = CmsFormatError::Fault;

[[noreturn]] void fail(Fault fault, const std::string& what) { throw CmsFormatError(fault, what); }

std::string read_oid(BerCursor& c) {
  BerElement e = c.next(der::OID);
  std::string contents = c.read_content(e, 1024);
  try {
    return der::oid_to_string({reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()});
  } catch (const der::Error& err) {
    fail(Fault::DAMAGED, "bad object identifier at " + std::to_string(e.offset) + ": " + err.what());
  }
}

// The rest of the current container must be empty: more there would be
// read by one reader and passed over by another.
void expect_end(BerCursor& c, const char* container) {
  if (!c.at_end()) fail(Fault::EXTRA, std::string(container) + " holds more than it should");
}

// The contents of `e` (just read by next()) as bytes in memory, without its
// tag and length.
std::string contents_of(BerCursor& c, const BerElement& e, std::size_t max) {
  // end_of() counts the two closing zero bytes of an indefinite element: with contents from 10 and
  // an end of 50, the bytes wanted are 10 to 47.
  std::uint64_t end = c.end_of(e);
  std::uint64_t stop = e.length ? end : end - 2;  // before the end-of-contents
  if (stop - e.content > max) throw FormatError("element too large");
  std::string out = c.source().read_string({e.content, stop - e.content});
  c.skip(e);
  return out;
}

// Decodes one SignerInfo, its fields in the order they are encoded. The stored forms differ:
// sid_issuer and signature_algorithm keep their tag and length for OpenSSL's decoders, while
// sid_serial, signature and both attribute sets hold contents only, so a header must be put back
// before those are decoded or verified as elements.
CmsSigner parse_signer(const std::string& encoded) {
  MemorySource src(encoded);
  BerCursor c(src, {0, encoded.size()});
  CmsSigner s;
  c.enter(c.next(der::SEQUENCE));
  // A version longer than one byte is read past and leaves s.version at its default.
  std::string version = c.read_content(c.next(der::INTEGER), 16);
  // NOLINTNEXTLINE(bugprone-signed-char-misuse,cert-str34-c): a one-byte INTEGER is two's complement
  if (version.size() == 1) s.version = static_cast<std::int8_t>(version[0]);
  BerElement sid = c.next();
  if (sid.tag == der::SEQUENCE) {
    c.enter(sid);
    s.sid_issuer = c.read(c.next(der::SEQUENCE), MAX_SMALL);
    s.sid_serial = c.read_content(c.next(der::INTEGER), 256);
    c.leave();
  } else if (sid.tag.cls == der::Class::CONTEXT && sid.tag.number == 0) {
    s.sid_is_key_id = true;
    s.sid_key_id = c.read_content(sid, 1024);
  } else {
    fail(Fault::MISPLACED, "unknown signer identifier " + describe(sid.tag));
  }
  c.enter(c.next(der::SEQUENCE));
  s.digest_oid = read_oid(c);
  c.leave();
  // The [0] header is dropped because verify_impl puts a SET header before the same contents, and
  // parse_attributes expects them bare.
  if (c.next_is(der::context(0, true))) s.signed_attrs = contents_of(c, c.next(), MAX_SIGNER_INFO);
  BerElement alg = c.next(der::SEQUENCE);
  s.signature_algorithm = c.read(alg, MAX_SMALL);
  {
    MemorySource alg_src(s.signature_algorithm);
    BerCursor a(alg_src, {0, s.signature_algorithm.size()});
    a.enter(a.next(der::SEQUENCE));
    s.signature_oid = read_oid(a);
  }
  BerElement value = c.next();
  // Only class and number are compared, not the constructed bit, so a signature value split into
  // pieces also passes and read_content joins it.
  if (value.tag.cls != der::Class::UNIVERSAL || value.tag.number != der::OCTET_STRING.number) {
    fail(Fault::MISPLACED, "signature value is not an OCTET STRING");
  }
  s.signature = c.read_content(value, MAX_SMALL);
  if (!c.at_end() && c.next_is(der::context(1, true))) s.unsigned_attrs = contents_of(c, c.next(), MAX_SIGNER_INFO);
  expect_end(c, "SignerInfo");
  c.leave();
  return s;
}

using MdCtx = crypto::Owned<EVP_MD_CTX>;

// The 1 makes OBJ_txt2obj take dotted numbers only, not names. Text that does not parse and
// identifiers OpenSSL does not know both give NID_undef, and the error queue is cleared so a
// failed lookup does not show up as a later call's error.
int nid_of(std::string_view oid) {
  crypto::Owned<ASN1_OBJECT> obj(OBJ_txt2obj(std::string(oid).c_str(), 1));
  int nid = obj ? OBJ_obj2nid(obj.get()) : NID_undef;
  ERR_clear_error();
  return nid;
}

// Digests broken for signatures: computed only where a refused signature is
// still told intact or not.
bool weak_digest(int nid) { return nid == NID_md5 || nid == NID_md4 || nid == NID_md2; }
// A null digest counts as not weak, which lets an EdDSA scheme, having neither digest nor mask
// digest, through SignatureScheme::weak().
bool weak_digest(const EVP_MD* md) { return md && weak_digest(EVP_MD_get_type(md)); }

// Under Weak::REFUSED null means either unknown or weak. A caller that must tell these apart asks
// with Weak::ALLOWED, as signer_refusal does.
const EVP_MD* digest_by_oid(std::string_view oid, Weak weak = Weak::REFUSED) {
  int nid = nid_of(oid);
  if (weak_digest(nid) && weak == Weak::REFUSED) return nullptr;
  return nid == NID_undef ? nullptr : EVP_get_digestbynid(nid);
}

// Feeds the pieces of `source` to `update` in blocks.
template <typename Update>
void stream(const ByteSource& source, const std::vector<Extent>& pieces, Update update) {
  constexpr std::size_t BLOCK = 1 << 20;
  // One buffer serves every piece, so memory does not grow with the data: a piece of 2.5 MiB goes
  // out in runs of 1, 1 and 0.5 MiB, an empty piece in none.
  std::vector<std::uint8_t> buffer(BLOCK);
  for (const Extent& p : pieces) {
    std::uint64_t done = 0;
    while (done < p.length) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, p.length - done));
      source.read(p.offset + done, {buffer.data(), n});
      update(buffer.data(), n);
      done += n;
    }
  }
}

// Feeds a content to `update` as its pieces stream by.
template <typename Update>
void stream(const ByteSource& source, const Content& content, Update update) {
  ContentReader reader(source, content);
  for (std::span<const std::uint8_t> run = reader.next(); !run.empty(); run = reader.next()) {
    update(run.data(), run.size());
  }
}

// Digests made side by side over one pass of the data.
// The digest of what `ctx` was given. SHAKE as a message digest gives 256
// bits of SHAKE128, 512 of SHAKE256 (RFC 8702, RFC 8419).
std::optional<std::string> final_digest(EVP_MD_CTX* ctx) {
  const EVP_MD* md = EVP_MD_CTX_get0_md(ctx);
  unsigned char out[EVP_MAX_MD_SIZE];
  if (md && (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)) {
    std::size_t len = EVP_MD_get_type(md) == NID_shake128 ? 32 : 64;
    if (EVP_DigestFinalXOF(ctx, out, len) != 1) return std::nullopt;
    return std::string(reinterpret_cast<char*>(out), len);
  }
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, out, &n) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), n);
}

// Call add() for each algorithm before the first update(), since a context added later would miss
// the earlier bytes, and finish() once at the end. An algorithm that is unknown or fails is simply
// absent from the result, and content_digest then works it out from the source.
class Digests {
 public:
  // At most this many algorithms: a crafted list costs no more than a few.
  static constexpr std::size_t MAX = 4;

  void add(std::string_view oid) {
    // A fifth algorithm is dropped without an error; its digest costs another pass over the
    // content if it is asked for.
    if (ctxs_.size() >= MAX) return;
    for (const auto& [o, c] : ctxs_) {
      if (o == oid) return;
    }
    // A weak one too: whether its content is intact is still told.
    const EVP_MD* md = digest_by_oid(oid, Weak::ALLOWED);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
      ERR_clear_error();
      return;
    }
    ctxs_.emplace_back(std::string(oid), std::move(ctx));
  }
  void update(const std::uint8_t* data, std::size_t n) {
    for (auto& [oid, ctx] : ctxs_) EVP_DigestUpdate(ctx.get(), data, n);
  }
  std::vector<std::pair<std::string, std::string>> finish() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [oid, ctx] : ctxs_) {
      if (std::optional<std::string> d = final_digest(ctx.get())) out.emplace_back(oid, std::move(*d));
    }
    ERR_clear_error();
    return out;
  }

 private:
  std::vector<std::pair<std::string, MdCtx>> ctxs_;
};

// The digest algorithms a SignedData lists before its content (dotted),
// each an AlgorithmIdentifier.
std::vector<std::string> listed_digests(BerCursor& c, const BerElement& set) {
  // The end is found once and passed to skip_to_end, so an indefinite set is not scanned twice.
  // The size test comes before the copy, and the list is then parsed from that copy.
  std::uint64_t end = c.end_of(set);
  if (end - set.offset > MAX_SMALL) fail(Fault::TOO_LARGE, "digest algorithm list too large");
  std::string encoded = c.source().read_string({set.offset, end - set.offset});
  c.skip_to_end(set, end);
  MemorySource src(encoded);
  BerCursor a(src, {0, encoded.size()});
  a.enter(a.next(der::SET));
  std::vector<std::string> oids;
  while (!a.at_end()) {
    a.enter(a.next(der::SEQUENCE));
    oids.push_back(read_oid(a));
    a.leave();
  }
  return oids;
}

// A DER element from its tag and contents, as bytes in a string.
std::string der_element(const der::Tag& tag, std::string_view contents) {
  // The header is built for the actual length of the contents: an INTEGER holding the byte 05
  // becomes 02 01 05.
  der::Bytes head = der::encode_header(tag, contents.size());
  std::string out(head.begin(), head.end());
  return out.append(contents);
}

// Hands the signed data, when it is not the signed attributes, to a sink in runs.
using Sink = std::function<void(const std::uint8_t*, std::size_t)>;
using Feed = std::function<void(const Sink&)>;

// How a signer's signature is checked, from its signature algorithm
// identifier (and, where that names no digest, its digest algorithm).
struct SignatureScheme {
  bool known = false;          // OpenSSL can check it
  const EVP_MD* md = nullptr;  // none for EdDSA, which digests by itself
  int pkey_nid = NID_undef;
  bool pss = false;
  const EVP_MD* mgf_md = nullptr;  // RSASSA-PSS
  // In bytes; 20 is the default of RSASSA-PSS-params when no salt length is given.
  long salt = 20;
  bool weak() const { return weak_digest(md) || weak_digest(mgf_md); }
};

// Sorts the signature algorithm into five cases: RSASSA-PSS with its parameters, a bare key
// algorithm, EdDSA, an identifier OpenSSL can split into digest and key type, and ECDSA with
// SHA-3. In the early returns and for an unmatched identifier known stays false, which makes
// verify_impl answer false and signer_refusal report UNKNOWN_SIGNATURE. A weak digest still counts
// as known, so that callers decide on it through weak().
SignatureScheme signature_scheme(const CmsSigner& signer) {
  SignatureScheme s;
  int sig_nid = nid_of(signer.signature_oid);
  int md_nid = NID_undef;
  if (sig_nid == NID_rsassaPss) {
    s.pss = true;
    s.pkey_nid = NID_rsaEncryption;
    // AlgorithmIdentifier { OID, RSASSA-PSS-params }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(signer.signature_algorithm.data());
    crypto::Owned<X509_ALGOR> alg(d2i_X509_ALGOR(nullptr, &p, static_cast<long>(signer.signature_algorithm.size())));
    if (!alg || !alg->parameter || alg->parameter->type != V_ASN1_SEQUENCE) return s;
    const unsigned char* q = alg->parameter->value.sequence->data;
    crypto::Owned<RSA_PSS_PARAMS> params(d2i_RSA_PSS_PARAMS(nullptr, &q, alg->parameter->value.sequence->length));
    if (!params) return s;
    // Absent fields take the defaults of the standard: no hashAlgorithm means SHA-1, no
    // maskGenAlgorithm means MGF1 with SHA-1, no saltLength means 20.
    s.md = params->hashAlgorithm ? EVP_get_digestbyobj(params->hashAlgorithm->algorithm) : EVP_sha1();
    s.mgf_md = s.md;
    if (params->maskHash) {
      s.mgf_md = EVP_get_digestbyobj(params->maskHash->algorithm);
    } else if (params->maskGenAlgorithm && params->maskGenAlgorithm->parameter &&
               params->maskGenAlgorithm->parameter->type == V_ASN1_SEQUENCE) {
      // The parameter of the mask generator is itself an AlgorithmIdentifier, so it is decoded
      // once more to reach the mask digest.
      const unsigned char* m = params->maskGenAlgorithm->parameter->value.sequence->data;
      crypto::Owned<X509_ALGOR> mgf(
          d2i_X509_ALGOR(nullptr, &m, params->maskGenAlgorithm->parameter->value.sequence->length));
      s.mgf_md = mgf ? EVP_get_digestbyobj(mgf->algorithm) : nullptr;
    } else if (!params->maskGenAlgorithm) {
      s.mgf_md = EVP_sha1();
    }
    s.salt = params->saltLength ? ASN1_INTEGER_get(params->saltLength) : 20;
    // ASN1_INTEGER_get returns -1 for a value that does not fit, so the salt test rejects an
    // oversized salt length as well as a negative one.
    s.known = s.md && s.mgf_md && s.salt >= 0;
  } else if (sig_nid == NID_rsaEncryption || sig_nid == NID_X9_62_id_ecPublicKey) {
    // These identifiers name only the kind of key, so the digest has to come from the signer info.
    s.pkey_nid = sig_nid;
    s.md = digest_by_oid(signer.digest_oid, Weak::ALLOWED);
    s.known = s.md != nullptr;
  } else if (sig_nid == NID_ED25519 || sig_nid == NID_ED448) {
    s.pkey_nid = sig_nid;
    s.known = true;
  } else if (sig_nid != NID_undef && OBJ_find_sigid_algs(sig_nid, &md_nid, &s.pkey_nid)) {
    // The call above fills both numbers: sha256WithRSAEncryption gives SHA-256 as the digest and
    // rsaEncryption as the key type.
    s.md = EVP_get_digestbynid(md_nid);
    s.known = s.md != nullptr;
  } else if (sig_nid == NID_ecdsa_with_SHA3_224 || sig_nid == NID_ecdsa_with_SHA3_256 ||
             sig_nid == NID_ecdsa_with_SHA3_384 || sig_nid == NID_ecdsa_with_SHA3_512) {
    // OpenSSL 3.0 knows these identifiers but has no signature entry for
    // them: ECDSA with the digest the signer info names.
    s.pkey_nid = NID_X9_62_id_ecPublicKey;
    s.md = digest_by_oid(signer.digest_oid, Weak::ALLOWED);
    s.known = s.md != nullptr;
  }
  ERR_clear_error();
  return s;
}

// With signed attributes the data verified is their SET encoding and feed is not used, so true
// then says nothing about the content itself; content_matches settles that. Without them the
// content comes through feed, and a null feed gives false.
bool verify_impl(const CmsSigner& signer, const pathval::Cert& cert, const Feed* feed, Weak weak) {
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) return false;
  SignatureScheme scheme = signature_scheme(signer);
  if (!scheme.known || (scheme.weak() && weak == Weak::REFUSED)) return false;
  const EVP_MD* md = scheme.md;
  int pkey_nid = scheme.pkey_nid;
  int key_type = EVP_PKEY_get_base_id(key);
  // The key type must fit the algorithm before OpenSSL is asked: an ECDSA identifier with an RSA
  // key ends here. Both kinds of RSA key pass for RSA signatures, including RSASSA-PSS, whose
  // pkey_nid is also rsaEncryption.
  if (pkey_nid == NID_rsaEncryption && key_type != EVP_PKEY_RSA && key_type != EVP_PKEY_RSA_PSS) return false;
  if (pkey_nid == NID_X9_62_id_ecPublicKey && key_type != EVP_PKEY_EC) return false;
  if ((pkey_nid == NID_ED25519 || pkey_nid == NID_ED448) && key_type != pkey_nid) return false;
  bool one_shot = pkey_nid == NID_ED25519 || pkey_nid == NID_ED448;
  if (!one_shot && !md) return false;

  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and must not be freed separately. The PSS padding, mask digest and salt
  // length are set on it before any data goes in.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
  if (scheme.pss) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, scheme.mgf_md) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(scheme.salt)) <= 0) {
      return false;
    }
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(signer.signature.data());
  if (signer.signed_attrs) {
    // The DER SET OF: the SET tag in place of the [0] the attributes carry.
    std::string data = der_element(der::SET, *signer.signed_attrs);
    return EVP_DigestVerify(ctx.get(), sig, signer.signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }
  if (!feed) return false;
  if (one_shot) {
    // Ed25519 and Ed448 are verified in one call over the whole message, so the content is
    // gathered in memory first, whatever its size.
    std::string data;
    (*feed)([&](const std::uint8_t* d, std::size_t n) { data.append(reinterpret_cast<const char*>(d), n); });
    return EVP_DigestVerify(ctx.get(), sig, signer.signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }
  bool ok = true;
  (*feed)([&](const std::uint8_t* data, std::size_t n) {
    // Once an update fails the remaining runs still stream by but are ignored, and the final check
    // is not reached.
    ok = ok && EVP_DigestVerifyUpdate(ctx.get(), data, n) == 1;
  });
  return ok && EVP_DigestVerifyFinal(ctx.get(), sig, signer.signature.size()) == 1;
}

int two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1]))) {
    return -1;
  }
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// UTCTime or GeneralizedTime contents as text; "" when it does not decode.
std::string time_text(std::string_view s, bool generalized) {
  // i is the reading position and must end exactly at the end of s, so trailing characters make
  // the time undecodable. As an example, the UTCTime 240229120000Z gives 2024-02-29
  // 12:00:00+00:00.
  std::size_t i = 0;
  int year;
  if (generalized) {
    int hi = two_digits(s, 0), lo = two_digits(s, 2);
    if (hi < 0 || lo < 0) return "";
    year = hi * 100 + lo;
    i = 4;
  } else {
    int yy = two_digits(s, 0);
    if (yy < 0) return "";
    // Two year digits are split at 50: 49 is read as 2049, 50 as 1950.
    year = yy >= 50 ? 1900 + yy : 2000 + yy;
    i = 2;
  }
  int month = two_digits(s, i), day = two_digits(s, i + 2), hour = two_digits(s, i + 4);
  // two_digits gives -1 for missing or non-digit characters, which fails these lower bounds
  // without a test of its own.
  if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23) return "";
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > days[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return "";
  i += 6;
  int minute = 0, second = 0;
  std::string fraction;
  // GeneralizedTime may stop after the hour or the minute, and what is left out counts as zero:
  // 2024022912 reads as 12:00:00.
  if ((minute = two_digits(s, i)) >= 0) {
    i += 2;
    if ((second = two_digits(s, i)) >= 0) {
      i += 2;
      if (generalized && i < s.size() && (s[i] == '.' || s[i] == ',')) {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) fraction += s[i++];
        if (fraction.empty()) return "";
      }
    } else {
      if (!generalized) return "";  // UTCTime without seconds is allowed in BER
      second = 0;
    }
  } else {
    if (!generalized) return "";
    minute = 0;
  }
  if (minute > 59 || second > 59) return "";
  // Stays empty for a GeneralizedTime without a zone, which is local time, so the text then
  // carries no offset.
  std::string offset;
  if (i < s.size() && s[i] == 'Z') {
    offset = "+00:00";
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = two_digits(s, i + 1), om = two_digits(s, i + 3);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return "";
    offset = s[i] + std::string(s.substr(i + 1, 2)) + ":" + std::string(s.substr(i + 3, 2));
    // A zero offset, even one written -0000, gives the same text as Z.
    if (oh == 0 && om == 0) offset = "+00:00";
    i += 5;
  } else if (!generalized) {
    return "";
  }
  if (i != s.size()) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  std::string out = buf;
  if (!fraction.empty()) {
    // Padding and cutting leave microseconds: .5 becomes .500000, .1234567 becomes .123456, and
    // .000 is dropped.
    fraction = (fraction + "000000").substr(0, 6);
    if (fraction != "000000") out += "." + fraction;
  }
  return out + offset;
}

}  // namespace

// One content and nothing else: what else the envelope holds there would be
// read as the content by one reader and passed over by another (openssl
// refuses both shapes).
void leave_content(BerCursor& cursor) {
  if (!cursor.at_end()) fail(Fault::EXTRA, "eContent holds more than one OCTET STRING");
  // leave() on its own would pass over further elements silently, so the test has to come before
  // it.
  cursor.leave();
}
void leave_encapsulated(BerCursor& cursor) {
  if (!cursor.at_end()) fail(Fault::EXTRA, "encapContentInfo holds more than its content");
  cursor.leave();
}

// Reads the outer header without entering it and sorts the failures: no bytes give EMPTY, another
// element gives NOT_CMS, and an unreadable header that starts like a SEQUENCE keeps its own fault,
// so a truncated envelope is still reported as cut.
BerElement open_content_info(BerCursor& cursor) {
  if (cursor.at_end()) fail(Fault::EMPTY, "no data");
  BerElement e;
  try {
    // A throwing next() has not moved the cursor, so starts_with_sequence below still sees the
    // first byte of the envelope.
    e = cursor.next();
  } catch (const CmsFormatError& err) {
    // A header that does not even read: no envelope at all, unless it
    // begins as one.
    if (cursor.starts_with_sequence()) throw;
    fail(Fault::NOT_CMS, err.what());
  }
  if (!(e.tag == der::SEQUENCE)) fail(Fault::NOT_CMS, "expected a ContentInfo SEQUENCE, found " + describe(e.tag));
  return e;
}

// Expects outer fresh from open_content_info and reads forward only. Another content type returns
// early, with signed_data unset and the cursor still inside outer. When runs is given, the content
// goes to its callback and content_digests stays empty.
ContentInfo read_content_info(BerCursor& c, const BerElement& outer, const ContentRuns* runs) {
  ContentInfo env;
  c.enter(outer);
  env.content_type = read_oid(c);
  if (env.content_type != crypto::oid::SIGNED_DATA) return env;
  SignedData sd;
  c.enter(c.next(der::context(0, true)));
  c.enter(c.next(der::SEQUENCE));
  c.skip(c.next(der::INTEGER));
  sd.digest_algorithms = listed_digests(c, c.next(der::SET));
  // The contexts must be set up before the content is reached, because its digests are made while
  // walk_content passes over it. This is possible since SignedData lists the algorithms first.
  Digests digests;
  if (!runs) {
    for (const std::string& oid : sd.digest_algorithms) digests.add(oid);
  }
  c.enter(c.next(der::SEQUENCE));  // encapContentInfo
  sd.econtent_type = read_oid(c);
  // The content may be absent, as in a detached signature; econtent then stays unset and
  // content_digest throws.
  if (!c.at_end()) {
    c.enter(c.next(der::context(0, true)));
    BerElement octets = c.next();
    if (octets.tag.cls != der::Class::UNIVERSAL || octets.tag.number != der::OCTET_STRING.number) {
      fail(Fault::MISPLACED, "eContent is not an OCTET STRING");
    }
    if (runs) {
      sd.econtent = walk_content(c, octets, runs->each, runs->wanted);
    } else {
      sd.econtent =
          walk_content(c, octets, [&](std::span<const std::uint8_t> run) { digests.update(run.data(), run.size()); });
      sd.content_digests = digests.finish();
    }
    leave_content(c);
  }
  leave_encapsulated(c);
  // certificates [0] and crls [1], each optional, then the signer infos:
  // in that order, each once, as openssl reads them.
  std::size_t total = 0;
  if (c.next_is(der::context(0, true))) {
    c.enter(c.next());
    while (!c.at_end()) {
      BerElement cert = c.next();
      if (cert.tag == der::SEQUENCE) {
        sd.certificates.push_back(c.read(cert, MAX_CERTIFICATE));
        total += sd.certificates.back().size();
        // The total runs on into the signer infos below, so both sets draw on the same bound.
        if (total > MAX_STRUCTURE_TOTAL) fail(Fault::TOO_LARGE, "certificate set too large");
      } else {
        c.skip(cert);  // other certificate formats take no part
      }
    }
    c.leave();
  }
  if (c.next_is(der::context(1, true))) c.skip(c.next());
  BerElement signers = c.next();
  if (!(signers.tag == der::SET)) {
    fail(Fault::MISPLACED,
         "expected the signer infos, found " + describe(signers.tag) + " at " + std::to_string(signers.offset));
  }
  c.enter(signers);
  while (!c.at_end()) {
    // Each SignerInfo is parsed from its own copy, so positions in errors from parse_signer count
    // from the start of that SignerInfo, not of the envelope.
    std::string encoded = c.read(c.next(der::SEQUENCE), MAX_SIGNER_INFO);
    total += encoded.size();
    if (total > MAX_STRUCTURE_TOTAL) fail(Fault::TOO_LARGE, "signer infos too large");
    sd.signers.push_back(parse_signer(encoded));
  }
  c.leave();
  // Then every structure around ends, down to the ContentInfo's own end.
  expect_end(c, "SignedData");
  c.leave();
  expect_end(c, "the ContentInfo's [0]");
  c.leave();
  expect_end(c, "ContentInfo");
  c.leave();
  env.signed_data = std::move(sd);
  return env;
}

SignedData read_signed_data_bytes(std::string_view der) {
  MemorySource src(der);
  BerCursor c(src, {0, der.size()});
  ContentInfo env = read_content_info(c, open_content_info(c));
  if (!env.signed_data) throw FormatError("not a CMS SignedData");
  return std::move(*env.signed_data);
}

// Takes the contents of the set without its header, as parse_signer stores them. Each value keeps
// its tag and length so that a later cursor can decode it by type. Repeated attributes are kept in
// order; judging their number is left to only_attribute and attribute_refusal.
std::vector<Attribute> parse_attributes(std::string_view contents) {
  std::vector<Attribute> attrs;
  MemorySource src(contents);
  BerCursor c(src, {0, contents.size()});
  while (!c.at_end()) {
    c.enter(c.next(der::SEQUENCE));
    Attribute a;
    a.oid = read_oid(c);
    c.enter(c.next(der::SET));
    while (!c.at_end()) a.values.push_back(c.read(c.next(), contents.size()));
    c.leave();
    expect_end(c, "Attribute");
    c.leave();
    attrs.push_back(std::move(a));
  }
  return attrs;
}

// Gives the first match. The pointer leads into attrs, so it must not outlive that vector.
const Attribute* find_attribute(const std::vector<Attribute>& attrs, std::string_view oid) {
  for (const Attribute& a : attrs) {
    if (a.oid == oid) return &a;
  }
  return nullptr;
}

// Null stands both for no such attribute and for more than one, so a caller cannot pick one of
// several by accident.
const Attribute* only_attribute(const std::vector<Attribute>& attrs, std::string_view oid) {
  const Attribute* found = nullptr;
  for (const Attribute& a : attrs) {
    if (a.oid != oid) continue;
    if (found) return nullptr;
    found = &a;
  }
  return found;
}

namespace {

// The digest with `digest_oid` of what `pieces` (Extents or a Content) of `source` hold.
template <typename Pieces>
std::string digest_of(const ByteSource& source, const Pieces& pieces, std::string_view digest_oid, Weak weak) {
  const EVP_MD* md = digest_by_oid(digest_oid, weak);
  if (!md) throw FormatError("unsupported digest algorithm " + std::string(digest_oid));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw FormatError("digest unavailable");
  stream(source, pieces, [&](const std::uint8_t* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); });
  std::optional<std::string> digest = final_digest(ctx.get());
  if (!digest) throw FormatError("digest unavailable");
  return *digest;
}

}  // namespace

std::string digest_pieces(const ByteSource& source, const std::vector<Extent>& pieces, std::string_view digest_oid) {
  return digest_of(source, pieces, digest_oid, Weak::REFUSED);
}

std::string digest_pieces(const ByteSource& source, const Content& content, std::string_view digest_oid, Weak weak) {
  return digest_of(source, content, digest_oid, weak);
}

std::string content_digest(const ByteSource& source, const SignedData& sd, std::string_view digest_oid, Weak weak) {
  if (!sd.econtent) throw FormatError("no content");
  // This has to precede the lookup: Digests computes weak algorithms too, so content_digests can
  // hold an MD5 value that Weak::REFUSED must not hand out.
  if (weak == Weak::REFUSED && weak_digest(nid_of(digest_oid))) {
    throw FormatError("refused digest algorithm " + std::string(digest_oid));
  }
  for (const auto& [oid, digest] : sd.content_digests) {
    if (oid == digest_oid) return digest;
  }
  // Reached when the digest was not made during reading: the caller took the runs itself, the
  // algorithm was not listed, or it came after the first four. source must then be the data sd was
  // read from.
  return digest_pieces(source, *sd.econtent, digest_oid, weak);
}

// Certificates that do not decode are left out, so an index into the result need not be valid for
// sd.certificates.
std::vector<pathval::Cert> decodable_certificates(const SignedData& sd) {
  std::vector<pathval::Cert> certs;
  for (const std::string& der : sd.certificates) {
    try {
      certs.push_back(pathval::Cert::from_der(der));
    } catch (const pathval::Error&) {
    }
  }
  return certs;
}

std::vector<pathval::Cert> all_but(const std::vector<pathval::Cert>& certs, std::size_t skip) {
  std::vector<pathval::Cert> out;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    if (i != skip) out.push_back(certs[i]);
  }
  return out;
}

// Returns the index in certs of the first match. A key identifier is compared byte for byte, and a
// certificate without that extension cannot match; otherwise issuer and serial number must both
// agree.
std::optional<std::size_t> find_signer_certificate(const CmsSigner& signer, const std::vector<pathval::Cert>& certs) {
  if (signer.sid_is_key_id) {
    for (std::size_t i = 0; i < certs.size(); ++i) {
      const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(certs[i].get());
      if (ski && static_cast<std::size_t>(ski->length) == signer.sid_key_id.size() &&
          std::equal(signer.sid_key_id.begin(), signer.sid_key_id.end(), reinterpret_cast<const char*>(ski->data))) {
        return i;
      }
    }
    ERR_clear_error();
    return std::nullopt;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(signer.sid_issuer.data());
  crypto::Owned<X509_NAME> issuer(d2i_X509_NAME(nullptr, &p, static_cast<long>(signer.sid_issuer.size())));
  // sid_serial holds contents only, so tag and length are put back for d2i_ASN1_INTEGER.
  std::string serial_der = der_element(der::INTEGER, signer.sid_serial);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(serial_der.data());
  crypto::Owned<ASN1_INTEGER> serial(d2i_ASN1_INTEGER(nullptr, &q, static_cast<long>(serial_der.size())));
  ERR_clear_error();
  if (!issuer || !serial) return std::nullopt;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    // X509_NAME_cmp compares canonical forms, so an issuer that differs only in letter case or
    // string type still matches.
    if (X509_NAME_cmp(issuer.get(), X509_get_issuer_name(certs[i].get())) == 0 &&
        ASN1_INTEGER_cmp(serial.get(), X509_get0_serialNumber(certs[i].get())) == 0) {
      return i;
    }
  }
  return std::nullopt;
}

namespace {

// Reading the content can throw from inside the feed. An exception becomes false, so false means
// either a wrong signature or one that could not be checked.
bool verify_fed(const CmsSigner& signer, const pathval::Cert& cert, const Feed* feed, Weak weak) {
  bool ok = false;
  try {
    ok = verify_impl(signer, cert, feed, weak);
  } catch (const std::exception&) {
    ok = false;
  }
  ERR_clear_error();
  return ok;
}

}  // namespace

// A bare nullptr converts equally well to a Content pointer and to a vector pointer, which would
// make the call ambiguous; this overload takes the case where no content is at hand.
bool verify_signature(const CmsSigner& signer, const pathval::Cert& cert, std::nullptr_t, std::nullptr_t, Weak weak) {
  return verify_fed(signer, cert, nullptr, weak);
}

bool verify_signature(const CmsSigner& signer, const pathval::Cert& cert, const ByteSource* source,
                      const Content* content, Weak weak) {
  // A signer with signed attributes can still verify without content, since verify_impl then never
  // asks for the feed.
  if (!source || !content) return verify_fed(signer, cert, nullptr, weak);
  Feed feed = [&](const Sink& sink) { stream(*source, *content, sink); };
  return verify_fed(signer, cert, &feed, weak);
}

bool verify_signature(const CmsSigner& signer, const pathval::Cert& cert, const ByteSource* source,
                      const std::vector<Extent>* pieces) {
  if (!source || !pieces) return verify_fed(signer, cert, nullptr, Weak::REFUSED);
  Feed feed = [&](const Sink& sink) { stream(*source, *pieces, sink); };
  return verify_fed(signer, cert, &feed, Weak::REFUSED);
}

// The second half of checking a signer with signed attributes: those attributes must name this
// content type and this digest, which the caller has to make with signer.digest_oid. Without
// signed attributes the answer is false, although nothing mismatched; the signature then covers
// the content directly.
bool content_matches(const CmsSigner& signer, std::string_view econtent_type, std::string_view digest) {
  if (!signer.signed_attrs) return false;
  try {
    std::vector<Attribute> attrs = parse_attributes(*signer.signed_attrs);
    // Exactly one of each, with one value (RFC 5652, 11.1 and 11.2): with
    // two, readers would differ on which one the signature vouches for.
    const Attribute* type = only_attribute(attrs, crypto::oid::CONTENT_TYPE);
    const Attribute* md = only_attribute(attrs, crypto::oid::MESSAGE_DIGEST);
    if (!type || !md || type->values.size() != 1 || md->values.size() != 1) return false;
    MemorySource ts(type->values[0]);
    BerCursor tc(ts, {0, type->values[0].size()});
    if (read_oid(tc) != econtent_type) return false;
    MemorySource ms(md->values[0]);
    BerCursor mc(ms, {0, md->values[0].size()});
    BerElement e = mc.next();
    if (e.tag.cls != der::Class::UNIVERSAL || e.tag.number != der::OCTET_STRING.number) return false;
    return mc.read_content(e, 1024) == digest;
  } catch (const FormatError&) {
    return false;
  }
}

namespace {

// The attributes whose number and place CMS rules (RFC 5652 section 11,
// RFC 2634, RFC 5035), as openssl checks them.
struct AttributeRule {
  std::string_view oid;
  std::string_view name;
  bool signed_only;  // else among the unsigned attributes only
  bool once;         // at most one such attribute, with exactly one value
  bool required;     // in every set of signed attributes
};
constexpr AttributeRule ATTRIBUTE_RULES[] = {
    {crypto::oid::CONTENT_TYPE, "contentType", true, true, true},
    {crypto::oid::MESSAGE_DIGEST, "messageDigest", true, true, true},
    {crypto::oid::SIGNING_TIME, "signingTime", true, true, false},
    {"1.2.840.113549.1.9.6", "countersignature", false, false, false},
    {"1.2.840.113549.1.9.16.2.12", "signingCertificate", true, true, false},
    {crypto::oid::SIGNING_CERTIFICATE_V2, "signingCertificateV2", true, true, false},
    {"1.2.840.113549.1.9.16.2.1", "receiptRequest", true, true, false},
};

// Applies the rules in table order and returns the first one broken. An absent attribute matters
// only if the signed set requires it, and a wrong place is reported before a wrong count. For
// example, two messageDigest attributes among the signed ones give count 2 and ATTRIBUTE_COUNT. A
// set that does not parse throws.
std::optional<SignerRefusal> attribute_refusal(const std::string& contents, bool signed_set) {
  using Reason = SignerRefusal::Reason;
  std::vector<Attribute> attrs = parse_attributes(contents);
  for (const AttributeRule& rule : ATTRIBUTE_RULES) {
    std::size_t count = 0;
    const Attribute* last = nullptr;
    for (const Attribute& a : attrs) {
      if (a.oid != rule.oid) continue;
      ++count;
      last = &a;
    }
    std::string name(rule.name);
    if (!last) {
      if (signed_set && rule.required) return SignerRefusal{Reason::MISSING_ATTRIBUTE, name};
      continue;
    }
    if (rule.signed_only != signed_set) return SignerRefusal{Reason::MISPLACED_ATTRIBUTE, name};
    if (last->values.empty() || (rule.once && (count > 1 || last->values.size() != 1))) {
      return SignerRefusal{Reason::ATTRIBUTE_COUNT, name};
    }
  }
  return std::nullopt;
}

// Digests get OpenSSL's short name, such as SHA256, and signature algorithms the long one, such as
// sha256WithRSAEncryption; an unknown identifier stays dotted.
std::string algorithm_name(std::string_view oid, bool digest) {
  int nid = nid_of(oid);
  if (nid == NID_undef) return std::string(oid);
  return digest ? OBJ_nid2sn(nid) : OBJ_nid2ln(nid);
}

}  // namespace

// Returns the first reason met, so the order of the tests decides what is reported. Neither a
// certificate nor the signature value is looked at: an empty result means no objection to the
// form, not that the signature verifies.
std::optional<SignerRefusal> signer_refusal(const CmsSigner& signer, const std::vector<std::string>& listed_digests) {
  using Reason = SignerRefusal::Reason;
  const std::string digest = algorithm_name(signer.digest_oid, true);
  // Weak digests are allowed in this lookup so that MD5 is reported further down as weak, not here
  // as unknown.
  if (!digest_by_oid(signer.digest_oid, Weak::ALLOWED)) return SignerRefusal{Reason::UNKNOWN_DIGEST, digest};
  // The content is digested with the algorithms the SignedData lists
  // before it: openssl has no digest for a signer that uses another.
  if (std::find(listed_digests.begin(), listed_digests.end(), signer.digest_oid) == listed_digests.end()) {
    return SignerRefusal{Reason::UNLISTED_DIGEST, digest};
  }
  if (weak_digest(nid_of(signer.digest_oid))) return SignerRefusal{Reason::WEAK_DIGEST, digest};
  SignatureScheme scheme = signature_scheme(signer);
  if (!scheme.known) return SignerRefusal{Reason::UNKNOWN_SIGNATURE, algorithm_name(signer.signature_oid, false)};
  // The signature algorithm can bring a digest of its own: md5WithRSAEncryption is weak even where
  // digest_oid names SHA-256.
  if (scheme.weak()) {
    std::string name = algorithm_name(signer.signature_oid, false);
    // RSASSA-PSS names its digests in its parameters.
    const EVP_MD* weak = weak_digest(scheme.md) ? scheme.md : scheme.mgf_md;
    if (scheme.pss) name += std::string(" with ") + OBJ_nid2sn(EVP_MD_get_type(weak));
    return SignerRefusal{Reason::WEAK_SIGNATURE, name};
  }
  if (signer.signed_attrs) {
    if (auto refusal = attribute_refusal(*signer.signed_attrs, true)) return refusal;
    if (signer.unsigned_attrs) {
      if (auto refusal = attribute_refusal(*signer.unsigned_attrs, false)) return refusal;
    }
  }
  return std::nullopt;
}

// The time is what the signer states, not a proven one. An empty string covers a missing
// attribute, an unexpected type and a time that does not decode; of several values the first is
// used.
std::string signing_time_text(const CmsSigner& signer) {
  if (!signer.signed_attrs) return "";
  try {
    std::vector<Attribute> attrs = parse_attributes(*signer.signed_attrs);
    const Attribute* t = find_attribute(attrs, crypto::oid::SIGNING_TIME);
    if (!t || t->values.empty()) return "";
    MemorySource src(t->values[0]);
    BerCursor c(src, {0, t->values[0].size()});
    BerElement e = c.next();
    bool generalized = e.tag == der::GENERALIZED_TIME;
    if (!generalized && !(e.tag == der::UTC_TIME)) return "";
    return time_text(c.read_content(e, 64), generalized);
  } catch (const FormatError&) {
    return "";
  }
}

// Describes the first signer only and checks no signature. An unreadable envelope or one without
// signers gives nothing, while a certificate that is not found still leaves details with the
// signing time.
std::optional<SignerDetails> signer_details(std::string_view cms) {
  std::optional<SignedData> sd;
  try {
    sd = read_signed_data_bytes(cms);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (sd->signers.empty()) return std::nullopt;
  const CmsSigner& signer = sd->signers[0];
  SignerDetails details;
  try {
    std::vector<pathval::Cert> certs = decodable_certificates(*sd);
    if (std::optional<std::size_t> found = find_signer_certificate(signer, certs)) details.certificate = certs[*found];
  } catch (const std::exception&) {
  }
  details.signing_time = signing_time_text(signer);
  return details;
}

std::optional<SignerDetails> signer_details(const EmbeddedSignature& signature) {
  if (!signature.x509_rsa_sha1) return signer_details(signature.contents);
  // No signed attributes: no signing time.
  SignerDetails details;
  if (!signature.x509_certificates.empty()) {
    try {
      // The first certificate listed is taken as the signer's; if it does not decode, details are
      // returned without one.
      details.certificate = pathval::Cert::from_der(signature.x509_certificates[0]);
    } catch (const std::exception&) {
    }
  }
  return details;
}

}  // namespace pdfsig
