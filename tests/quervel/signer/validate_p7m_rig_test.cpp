// .p7m validation of envelopes made with `openssl cms -sign` in every
// variant that matters, against the test PKI with live revocation servers;
// each verdict is compared with `openssl cms -verify` where it can judge.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ctime>
#include <regex>

#include "quervel/signer.h"
#include "quervel/signer/layer.h"
#include "quervel/signer/trust.h"
#include "pdfsig/pdfsig.h"
#include "support/key_signer.h"
#include "support/process.h"
#include "support/revocation_rig.h"
#include "support/scoped_trust.h"
#include "support/validation_fixture.h"
#include "support/ber.h"
#include "der/der.h"
#include "pdfsig/validate.h"

namespace {

using namespace testing_support;
using namespace quervel::signer;
namespace fs = std::filesystem;

// What one signature of a result must look like. The table tests list these in the order in which
// validation reports the signatures, and expect_rows compares them by index, so a missing or
// reordered row fails.
struct Row {
  std::string field_name;
  bool intact, valid, trusted;
  std::string summary;  // exact, or a part of it when it starts with "~"
  // The signer, issuer and qualified records are expected together: all three present, or none.
  bool has_records;
};

// Everything is static because the rig is built once for the suite. Tests share one directory, so
// each uses its own file names for the envelopes it writes.
class ValidateP7m : public ValidationRigTest {
 protected:
  // Hides the base function of the same name, so it has to call it; the base must run first
  // because the lines after it already use rig_.
  static void SetUpTestSuite() {
    ValidationRigTest::SetUpTestSuite();
    // The tampering cases look for the word "contenuto" inside the envelopes, so it has to stay in
    // this text.
    write_file(rig_->dir / "content.txt", "Il contenuto firmato.\n");
    // Only the intermediate, for the cases that embed it with -certfile. The root is left out, as
    // it must come from the trust store.
    write_file(rig_->dir / "chain.pem", read_file(rig_->inter.cert_pem));
    write_file(rig_->dir / "anchors.pem", read_file(rig_->root.cert_pem) + read_file(rig_->inter.cert_pem));
  }
  // openssl cms -sign of `in` by `who` into `out`, DER, with the chain.
  static fs::path sign(const fs::path& in, const std::string& out, const Issued& who,
                       std::vector<std::string> extra = {}) {
    // With -binary openssl signs the bytes as they are, without turning line ends into CR LF.
    std::vector<std::string> args{"cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256",
                                  "-in", in.string(), "-out", path(out).string(), "-signer", who.cert_pem.string(),
                                  "-inkey", who.key_pem.string()};
    // "-detached" is a request to this helper and is not passed on. openssl cms -sign leaves the
    // content out by default, so the helper adds -nodetach unless the caller asked for a detached
    // signature.
    bool detached = false;
    for (const auto& e : extra) detached = detached || e == "-detached";
    if (!detached) args.push_back("-nodetach");
    for (auto& e : extra) {
      if (e != "-detached") args.push_back(e);
    }
    openssl(args);
    return path(out);
  }

  // What openssl says of the outer layer: true when it verifies (it is
  // given the intermediate, which it cannot fetch).
  static bool openssl_accepts(const fs::path& file) {
    // By default openssl checks the signer for the S/MIME signing purpose; "any" lifts that, so
    // that the verdict depends on the signature and the chain.
    ProcessResult r = run_process({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", file.string(),
                                   "-CAfile", (rig_->dir / "anchors.pem").string(), "-purpose", "any", "-out",
                                   "/dev/null"});
    return r.exit_status == 0;
  }

  static void expect_rows(const ValidationResult& result, const std::vector<Row>& rows) {
    // Rows are indexed by the signatures' positions below, so a difference in count has to stop
    // here. ASSERT leaves only this helper: the calling test goes on with its own checks.
    ASSERT_EQ(result.signatures.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const SignatureResult& s = result.signatures[i];
      const Row& r = rows[i];
      SCOPED_TRACE("signature " + std::to_string(i + 1));
      EXPECT_EQ(s.field_name, r.field_name);
      EXPECT_EQ(s.intact, r.intact);
      EXPECT_EQ(s.valid, r.valid);
      EXPECT_EQ(s.trusted, r.trusted);
      // The bottom line has no column of its own: it must be the conjunction of the three flags,
      // so a row with one false flag also demands a false bottom line.
      EXPECT_EQ(s.bottom_line, r.intact && r.valid && r.trusted);
      EXPECT_EQ(s.coverage, "ENTIRE_FILE");
      // An expected "~revoked" passes for any summary that contains "revoked". An empty
      // expectation is exact: it demands an empty summary.
      if (!r.summary.empty() && r.summary[0] == '~') {
        EXPECT_NE(s.summary.find(r.summary.substr(1)), std::string::npos) << s.summary;
      } else {
        EXPECT_EQ(s.summary, r.summary);
      }
      EXPECT_EQ(s.signer.has_value(), r.has_records);
      EXPECT_EQ(s.issuer.has_value(), r.has_records);
      EXPECT_EQ(s.qualified.has_value(), r.has_records);
    }
  }

};

// The offset of the signer-info SET of a DER envelope.
std::size_t signer_set_offset(const std::string& der) {
  // Goes down ContentInfo, its [0] and SignedData, then passes over the fields of SignedData until
  // the second SET. Certificates and CRLs carry context tags, so they do not disturb the count.
  // The envelope must hold both SETs. The result is the position of the SET's tag byte, which the
  // tests overwrite or use as a starting point for searches.
  pdfsig::MemorySource src(der);
  pdfsig::BerCursor c(src, {0, der.size()});
  c.enter(c.next(::der::SEQUENCE));
  c.skip(c.next(::der::OID));
  c.enter(c.next(::der::context(0, true)));
  c.enter(c.next(::der::SEQUENCE));
  int sets = 0;
  for (;;) {
    pdfsig::BerElement e = c.next();
    if (e.tag == ::der::SET && ++sets == 2) return e.offset;  // the first is the digest algorithms
    c.skip(e);
  }
}

// The DER envelope with `first` moved to the front of its certificate set.
std::string with_certificate_first(const std::string& p7m, const std::string& first) {
  using namespace testing_support::ber;
  // A view only points into its string, so p7m has to outlive the readers made from it; text()
  // makes the copies that go into the new envelope.
  auto view = [](const std::string& s) { return ::der::View(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  auto text = [](::der::View v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); };
  ::der::Reader ci = ::der::children(::der::parse_single(view(p7m)));
  std::string oid = text(ci.next(::der::OID).encoded);
  ::der::Reader sd = ::der::children(::der::children(ci.next(::der::context(0, true))).next(::der::SEQUENCE));
  std::string body;
  while (!sd.empty()) {
    ::der::Tlv t = sd.next();
    // At this level [0] is the certificate set. Every other field is copied byte for byte, so the
    // signer infos and their signatures stay as they were.
    if (!(t.tag == ::der::context(0, true))) {
      body += text(t.encoded);
      continue;
    }
    std::string others;
    bool found = false;
    for (::der::Reader certs = ::der::children(t); !certs.empty();) {
      std::string cert = text(certs.next().encoded);
      // Certificates are compared by their whole encoding, so `first` must be the DER, not the PEM
      // text.
      if (cert == first) {
        found = true;
      } else {
        others += cert;
      }
    }
    // Without this a case that forgot to embed the certificate would add it here and test
    // something else.
    if (!found) throw std::runtime_error("the certificate is not in the envelope");
    // Neither the content digest nor the signature covers the certificate set, so a new order
    // leaves the signature valid. tlv and seq work out the lengths of the enclosing headers again.
    body += tlv(0xA0, first + others);
  }
  return seq(oid + tlv(0xA0, seq(body)));
}

// Whether the first signer info of the envelope names its signer by key identifier.
bool first_signer_by_key_id(const fs::path& file) {
  pdfsig::FileSource src(file);
  pdfsig::BerCursor c(src, {0, src.size()});
  pdfsig::BerElement outer = pdfsig::open_content_info(c);
  return pdfsig::read_content_info(c, outer).signed_data->signers.at(0).sid_is_key_id;
}

std::string flip_at(std::string data, std::size_t pos) {
  // Flips the lowest bit, so the length and all DER headers stay right and only the value differs:
  // 'c' (0x63) becomes 'b' (0x62), and "contenuto" reads "bontenuto". The position must lie inside
  // the data.
  data[pos] = static_cast<char>(data[pos] ^ 0x01);
  return data;
}

TEST_F(ValidateP7m, EnvelopeVariants) {
  const fs::path content = path("content.txt");
  const std::string chain = (rig_->dir / "chain.pem").string();
  const std::string mario = "Mario Rossi";
  const Row mario_row{mario, true, true, true, "", true};
  // Nothing is damaged here, yet valid is false as well as trusted: a signer without a path to an
  // anchor does not count as valid.
  const Row stranger_row{"Stranger", true, false, false, "No path to a trust anchor could be built: no issuer found for CN=Stranger,C=IT", true};
  // The signer-info SET is sorted by encoding: the order is the file's.
  auto two_signer_rows = [&] {
    // Reads the file that the case's make() writes, so it can only be called after it.
    std::string der = read_file(path("two.p7m"));
    std::size_t set = signer_set_offset(der);
    // Signer infos name the issuer of their certificate, so the issuer found first belongs to the
    // first signer. The search starts at the set because the embedded certificates before it hold
    // the same names.
    bool mario_first = der.find("Quervel Test Signing CA", set) < der.find("Unknown Root", set);
    return mario_first ? std::vector<Row>{mario_row, stranger_row} : std::vector<Row>{stranger_row, mario_row};
  };
  // Signed again by a certificate without a common name, identified by key.
  Issued nameless = rig_->pki.issue(rig_->inter, "nameless", signer_options("/C=IT/O=Quervel Test", rig_->live.url(""), KeyType::EC_P256));
  CertOptions bad_ku = signer_options("/C=IT/CN=Bad Usage", "", KeyType::EC_P256);
  // The normal key usage is removed so that the extension below is the only one with this
  // identifier; otherwise the certificate would be refused for a repeated extension, not for a
  // malformed one. 0302 is the header of a BIT STRING of two bytes, with no bytes after it.
  bad_ku.key_usage = {};
  bad_ku.extra_extension_lines = {"2.5.29.15 = critical,DER:0302"};
  Issued malformed_ku = rig_->pki.issue(rig_->inter, "malformed_ku", bad_ku);
  auto nameless_rows = [&] {
    // Only the nameless signer is added with -keyid, so the kind of identifier tells which of the
    // two comes first.
    bool nameless_first = first_signer_by_key_id(path("nameless.p7m"));
    // A signer without a common name is reported by its place in the file, so the expected name
    // changes with the order.
    Row named = mario_row, unnamed{nameless_first ? "Signer #1" : "Signer #2", true, true, true, "", true};
    return nameless_first ? std::vector<Row>{unnamed, named} : std::vector<Row>{named, unnamed};
  };
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    // Left empty by the two cases whose order of signers is known only once the file exists; the
    // loop then computes the rows.
    std::vector<Row> rows;
    std::optional<bool> openssl_verdict;  // none: openssl cannot judge this one
  };
  const Case cases[] = {
      {"ours, with chain",
       [&] {
         KeySigner signer(rig_->leaf.key_pem, rig_->leaf.der, {rig_->inter.der});
         pdfsig::InputFile in(content);
         pdfsig::OutputFile out(path("ours.p7m"));
         pdfsig::sign_p7m(in, signer, false, std::time(nullptr), out);
         out.commit();
         return path("ours.p7m");
       },
       {{mario, true, true, true, "", true}}, true},
      {"DER with chain", [&] { return sign(content, "der.p7m", rig_->leaf, {"-certfile", chain}); },
       {{mario, true, true, true, "", true}}, true},
      {"BER streamed", [&] { return sign(content, "ber.p7m", rig_->leaf, {"-certfile", chain, "-stream"}); },
       {{mario, true, true, true, "", true}}, true},
      {"subject key identifier", [&] { return sign(content, "keyid.p7m", rig_->leaf_ec, {"-keyid"}); },
       {{"Anna Bianchi", true, true, true, "", true}}, true},
      {"no signed attributes", [&] { return sign(content, "noattr.p7m", rig_->leaf, {"-noattr"}); },
       {{mario, true, true, true, "", true}}, true},
      {"intermediate fetched, chain not embedded", [&] { return sign(content, "nochain.p7m", rig_->leaf); },
       {{mario, true, true, true, "", true}}, std::nullopt},
      {"no certificates", [&] { return sign(content, "nocerts.p7m", rig_->leaf, {"-nocerts"}); },
       {{"Signer #1", false, false, false, "", false}}, std::nullopt},
      {"two signers",
       [&] {
         fs::path one = sign(content, "one.p7m", rig_->leaf);
         // -resign keeps the existing signature and adds one by the stranger. One untrusted signer
         // is enough for openssl, and for all_valid, to refuse the file.
         openssl({"cms", "-resign", "-binary", "-inform", "DER", "-outform", "DER", "-in", one.string(), "-signer",
                  rig_->stranger.cert_pem.string(), "-inkey", rig_->stranger.key_pem.string(), "-nodetach", "-out",
                  path("two.p7m").string()});
         return path("two.p7m");
       },
       {}, false},
      {"two signers, one without a common name",
       [&] {
         fs::path one = sign(content, "named.p7m", rig_->leaf);
         openssl({"cms", "-resign", "-binary", "-inform", "DER", "-outform", "DER", "-in", one.string(), "-signer",
                  nameless.cert_pem.string(), "-inkey", nameless.key_pem.string(), "-keyid", "-certfile", chain,
                  "-nodetach", "-out", path("nameless.p7m").string()});
         return path("nameless.p7m");
       },
       {}, true},
      {"CA certificate listed first",
       [&] {
         // The chain has to be embedded here, or there would be no CA certificate to move.
         std::string p7m = read_file(sign(content, "ca_first.p7m", rig_->leaf, {"-certfile", chain}));
         // With the CA in front, code that took the first certificate for the signer's would
         // report the wrong name; the signer has to be found by the identifier in its signer info.
         write_file(path("ca_first.p7m"), with_certificate_first(p7m, rig_->inter.der));
         return path("ca_first.p7m");
       },
       {{mario, true, true, true, "", true}}, true},
      {"malformed key usage", [&] { return sign(content, "malformed_ku.p7m", malformed_ku, {"-certfile", chain}); },
       {{"Signer #1", true, false, false,
         "The certificate path is not valid: CN=Bad Usage,C=IT has a malformed or repeated extension", false}},
       false},
      {"unknown root", [&] { return sign(content, "stranger.p7m", rig_->stranger); },
       {{"Stranger", true, false, false, "No path to a trust anchor could be built: no issuer found for CN=Stranger,C=IT",
         true}}, false},
      {"revoked signer", [&] { return sign(content, "revoked.p7m", rig_->revoked); },
       {{"Revoked Signer", true, false, false, "The certificate CN=Revoked Signer,C=IT has been revoked (key compromise)",
         true}}, std::nullopt},
      {"detached", [&] { return sign(content, "detached.p7m", rig_->leaf, {"-detached"}); },
       {{mario, false, true, true, "INVALID", true}}, std::nullopt},
      {"content changed",
       [&] {
         std::string p7m = read_file(sign(content, "changed.p7m", rig_->leaf));
         // The signature covers the signed attributes, which hold the digest of the content.
         // Changed content no longer matches that digest (intact is false), but the signature over
         // the attributes still verifies (valid is true).
         write_file(path("changed.p7m"), flip_at(p7m, p7m.find("contenuto")));
         return path("changed.p7m");
       },
       {{mario, false, true, true, "INVALID", true}}, false},
      {"no signed attributes, content changed",
       [&] {
         std::string p7m = read_file(sign(content, "noattr_changed.p7m", rig_->leaf, {"-noattr"}));
         // Without signed attributes the signature is made directly over the content, so the same
         // change makes both intact and valid false.
         write_file(path("noattr_changed.p7m"), flip_at(p7m, p7m.find("contenuto")));
         return path("noattr_changed.p7m");
       },
       {{mario, false, false, true, "INVALID", true}}, false},
      {"signed attributes changed",
       [&] {
         std::string p7m = read_file(sign(content, "attrs.p7m", rig_->leaf));
         // 0x17 0x0d is the header of a UTCTime of 13 characters, YYMMDDHHMMSSZ. The search starts
         // at the signer infos because certificates hold times of the same form in their validity.
         std::size_t t = p7m.find(std::string("\x17\x0d", 2), signer_set_offset(p7m));  // the signing time
         // The text starts at t + 2, so t + 13 is its twelfth character, the last digit of the
         // seconds. Flipping the low bit turns '4' into '5' and any digit into another digit: the
         // time stays well formed, and only the signature over the attributes fails.
         write_file(path("attrs.p7m"), flip_at(p7m, t + 13));
         return path("attrs.p7m");
       },
       {{mario, true, false, true, "INVALID", true}}, false},
      {"nested three deep",
       [&] {
         // Built from the inside out but reported from the outside in: the signer of n3 comes
         // first without a prefix, then n2 as [2] and n1 as [3]. The middle layer is streamed, so
         // the walk also passes through BER inside DER. openssl judges only the outermost layer.
         fs::path one = sign(content, "n1.p7m", rig_->leaf);
         fs::path two = sign(one, "n2.p7m", rig_->leaf_ec, {"-stream"});
         return sign(two, "n3.p7m", rig_->leaf);
       },
       {{mario, true, true, true, "", true},
        {"[2] Anna Bianchi", true, true, true, "", true},
        {"[3] " + mario, true, true, true, "", true}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the rows are chosen, since the two row helpers read the file made here.
    fs::path file = c.make();
    ValidationResult result = validate_p7m(file);
    // gtest evaluates the streamed part only on failure, so the error is dereferenced only when
    // there is one.
    EXPECT_FALSE(result.error) << *result.error;
    std::vector<Row> rows = !c.rows.empty()                      ? c.rows
                            : std::string(c.name) == "two signers" ? two_signer_rows()
                                                                   : nameless_rows();
    expect_rows(result, rows);
    bool all = true;
    for (const Row& r : rows) all = all && r.intact && r.valid && r.trusted;
    EXPECT_EQ(result.all_valid, all);
    // Where openssl can judge, its verdict and all_valid must both equal the expected one, which
    // ties the two programs to each other.
    if (c.openssl_verdict) {
      EXPECT_EQ(openssl_accepts(file), *c.openssl_verdict);
      EXPECT_EQ(result.all_valid, *c.openssl_verdict);
    }
  }
}

// Revocation that could not be checked leaves the signer trusted (soft-fail),
// and the result says why.
TEST_F(ValidateP7m, RevocationThatCouldNotBeChecked) {
  const std::string chain = (rig_->dir / "chain.pem").string();
  for (const UncheckedCase& c : unchecked_revocation_cases(*rig_)) {
    SCOPED_TRACE(c.name);
    fs::path p7m = sign(path("content.txt"), "unchecked.p7m", c.signer, {"-certfile", chain});
    // Brings all servers back after the previous round's tweak. It has to come before this round's
    // tweak, or it could undo it.
    rig_->serve_all();
    c.tweak(*rig_);
    pathval::Options options = validation_options();
    options.timeout = c.timeout;
    // The context is built by hand, and the layers are walked directly, because each case needs
    // its own timeout and validate_p7m takes only a path.
    pathval::Context context(load_trust_roots(), options);
    ValidationResult r;
    // The walk clears this flag when a signature fails, so the caller has to start it at true.
    r.all_valid = true;
    pdfsig::FileSource file(p7m);
    validate_p7m_layers(file, p7m, context, r);
    EXPECT_TRUE(r.all_valid);
    ASSERT_EQ(r.signatures.size(), 1u);
    const SignatureResult& s = r.signatures[0];
    EXPECT_TRUE(s.intact && s.valid && s.trusted && s.bottom_line);
    EXPECT_EQ(s.summary, "");
    // An empty reason marks a case in which nothing is left unchecked: no revocation record may
    // appear, and there is nothing more to compare.
    if (c.reason.empty()) {
      EXPECT_FALSE(s.revocation);
      continue;
    }
    ASSERT_TRUE(s.revocation);
    EXPECT_EQ(s.revocation->status, "UNCHECKED");
    EXPECT_EQ(s.revocation->reason, c.reason) << s.revocation->detail;
    EXPECT_EQ(s.revocation->position, c.position);
    EXPECT_EQ(s.revocation->certificate, c.certificate);
    // Where it could not be checked is the signer's: the field names them.
    if (c.position == 0) {
      EXPECT_EQ(s.field_name, c.certificate);
    }
  }
}

TEST_F(ValidateP7m, RecordsAndSigningTime) {
  // No chain is embedded, so the issuer's record rests on the certificate named in the signer's
  // own certificate, not on one carried by the file.
  ValidationResult result = validate_p7m(sign(path("content.txt"), "records.p7m", rig_->leaf));
  ASSERT_EQ(result.signatures.size(), 1u);
  const SignatureResult& s = result.signatures[0];
  EXPECT_EQ(*s.signer, (SignerInfo{"Mario Rossi", "Quervel Org", "IT", "TINIT-RSSMRA80A01H501U", "Mario", "Rossi"}));
  EXPECT_EQ(*s.issuer, (IssuerInfo{"Quervel Test Signing CA", "Quervel Test", "IT"}));
  EXPECT_EQ(*s.qualified, (QualifiedInfo{true, true, true, "eSignature"}));
  // regex_match must match the whole string, so a fraction of a second or another offset fails:
  // "2031-05-04 09:08:07+00:00" has the right form.
  EXPECT_TRUE(std::regex_match(s.signing_time, std::regex(R"(20\d\d-\d\d-\d\d \d\d:\d\d:\d\d\+00:00)")))
      << s.signing_time;
}

TEST_F(ValidateP7m, FileLevelProblems) {
  // sign() also leaves base.p7m on disk, which the base64 step reads; the bytes kept here serve
  // for the broken envelope at the end.
  std::string der = read_file(sign(path("content.txt"), "base.p7m", rig_->leaf));
  // base64 text of a valid envelope
  std::string b64 = openssl({"base64", "-in", path("base.p7m").string()});
  write_file(path("base64.p7m"), b64);
  openssl({"cms", "-data_create", "-binary", "-in", path("content.txt").string(), "-outform", "DER", "-out",
           path("data.p7m").string()});
  // crl2pkcs7 makes a SignedData that only carries certificates: it decodes well but has no signer
  // infos, hence an error other than the parse failure.
  openssl({"crl2pkcs7", "-nocrl", "-certfile", rig_->leaf.cert_pem.string(), "-outform", "DER", "-out",
           path("nosigners.p7m").string()});
  write_file(path("empty.p7m"), "");

  struct Case {
    const char* file;
    std::string error;  // exact, or a prefix when it ends with "): "
  } cases[] = {
      {"base64.p7m", "Failed to parse P7M (layer 1): "},
      {"empty.p7m", "Failed to parse P7M (layer 1): "},
      {"data.p7m", "Not a signed CMS/PKCS#7 file."},
      {"nosigners.p7m", "No signatures found in the P7M file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ValidationResult result = validate_p7m(path(c.file));
    EXPECT_FALSE(result.all_valid);
    EXPECT_TRUE(result.signatures.empty());
    ASSERT_TRUE(result.error);
    if (c.error.ends_with("): ")) {
      EXPECT_EQ(result.error->substr(0, c.error.size()), c.error);
      // After the fixed prefix there must be some reason, whose wording is left open here.
      EXPECT_GT(result.error->size(), c.error.size());
    } else {
      EXPECT_EQ(*result.error, c.error);
    }
  }

  // A broken outer structure after the first decoding, and an unreadable
  // file, raise.
  std::size_t signer_set = signer_set_offset(der);
  std::string broken = der;
  // Only the tag changes, to that of an OCTET STRING; the length stays, so all enclosing headers
  // still fit and the fault lies in this one field.
  broken[signer_set] = 0x04;  // the signer infos are no longer a SET
  write_file(path("broken_outer.p7m"), broken);
  EXPECT_ANY_THROW(validate_p7m(path("broken_outer.p7m")));
  EXPECT_ANY_THROW(validate_p7m(path("missing.p7m")));
  EXPECT_ANY_THROW(validate_p7m(rig_->dir.path()));
}

TEST_F(ValidateP7m, BrokenInnerLayerEndsTheWalkSilently) {
  std::string inner = read_file(sign(path("content.txt"), "inner.p7m", rig_->leaf));
  std::size_t signer_set = signer_set_offset(inner);
  inner[signer_set] = 0x04;
  write_file(path("inner_broken.p7m"), inner);
  // The outer signer signs the broken bytes as plain content, so its own signature is right. The
  // same damage in the outermost layer raises, as FileLevelProblems checks; inside, it only means
  // that no further layer is reported.
  ValidationResult result = validate_p7m(sign(path("inner_broken.p7m"), "outer.p7m", rig_->leaf_ec));
  EXPECT_FALSE(result.error);
  expect_rows(result, {{"Anna Bianchi", true, true, true, "", true}});
  EXPECT_TRUE(result.all_valid);
}

TEST_F(ValidateP7m, RevocationServersDownStillTrusted) {
  // Every server down, the whole chain embedded: soft-fail.
  ValidationResult result =
      validate_p7m(sign(path("content.txt"), "offline.p7m", rig_->dead_leaf, {"-certfile", (rig_->dir / "chain.pem").string()}));
  // expect_rows does not look at the revocation record; RevocationThatCouldNotBeChecked covers
  // that.
  expect_rows(result, {{"Offline Signer", true, true, true, "", true}});
  EXPECT_TRUE(result.all_valid);
}

TEST_F(ValidateP7m, ExtraBundleTrustsAnotherRoot) {
  fs::path bundle = trust_->extra_bundle();
  // The bundle has to be in place before validate_p7m is called. It holds the root of the
  // stranger's issuer, the same signer that EnvelopeVariants expects to be untrusted.
  write_file(bundle, read_file(rig_->other_root.cert_pem));
  ValidationResult result = validate_p7m(sign(path("content.txt"), "bundle.p7m", rig_->stranger));
  // Removed before the checks, so that a failed one cannot leave the extra root behind for the
  // tests that expect the stranger to have no anchor.
  fs::remove(bundle);
  expect_rows(result, {{"Stranger", true, true, true, "", true}});
}

}  // namespace
