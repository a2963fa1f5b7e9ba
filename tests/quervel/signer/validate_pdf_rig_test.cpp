// PDF validation of files signed by our facility and then changed in the
// ways that matter: later incremental updates of every kind, bytes changed
// inside the signed ranges, broken /ByteRange and /Contents, revocation and
// unknown roots; each verdict poppler's pdfsig can judge is compared with it.
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "der/der.h"
#include "pdfsig/pdfsig.h"
#include "pdfsig/validate.h"
#include "quervel/signer.h"
#include "quervel/signer/layer.h"
#include "quervel/signer/trust.h"
#include "support/key_signer.h"
#include "support/pdfs.h"
#include "support/process.h"
#include "support/revocation_rig.h"
#include "support/scoped_trust.h"
#include "support/validation_fixture.h"
#include "support/ber.h"
#include "support/signature_edits.h"
#include "support/signed_files.h"

namespace {

using namespace testing_support;
using namespace quervel::signer;
namespace fs = std::filesystem;

// Rewrites the text between "[" and "]" of the last /ByteRange, keeping its length.
std::string with_byte_range(std::string pdf, const std::string& values) {
  // The two finds start from the last /ByteRange, so in a file signed several times only the
  // newest signature's array is edited.
  std::size_t open = pdf.find('[', pdf.rfind("/ByteRange")), close = pdf.find(']', open);
  // Spaces fill the room the new values leave, so no byte after the array moves and the offsets in
  // the cross-reference table and in the /ByteRange itself still hold. `values` must not be longer
  // than the old text between the brackets, or the count of spaces wraps below zero.
  std::string inside = values + std::string(close - open - 1 - values.size(), ' ');
  return pdf.replace(open + 1, close - open - 1, inside);
}

// What poppler's pdfsig says of each signature: its value checked, and the
// whole document covered.
struct PopplerVerdict {
  // Speaks of the signature value alone. Trust is not in it, so it is compared with our `intact &&
  // valid` and not with the bottom line.
  bool valid = false;
  bool total = false;
};
// Splits the tool's text report into one verdict for each "Signature #" heading, in the order of
// the report. The callers pair them with our signatures by index. Without a heading the result is
// empty.
std::vector<PopplerVerdict> poppler_verdicts(const fs::path& pdf) {
  std::string out = poppler_pdfsig(pdf);
  std::vector<PopplerVerdict> v;
  std::size_t pos = 0;
  while ((pos = out.find("Signature #", pos)) != std::string::npos) {
    // The block ends at the next heading, or at the end of the text for the last one, so that a
    // sentence about signature 2 is not counted for signature 1.
    std::size_t next = out.find("Signature #", pos + 1);
    std::string block = out.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    PopplerVerdict p;
    p.valid = block.find("Signature Validation: Signature is Valid.") != std::string::npos;
    // The search minds upper and lower case, so "Not total document signed" does not match the
    // first phrase. The second test makes the negative sentence win should a block hold both.
    p.total = block.find("Total document signed") != std::string::npos &&
              block.find("Not total document signed") == std::string::npos;
    v.push_back(p);
    // One step past the heading just read is enough for the next find to reach the following one.
    // Without it the loop would find the same heading for ever.
    pos = pos + 1;
  }
  return v;
}

// The tests share the files made once in the suite's set-up: a form with a text field, a plain
// document, and a form that also has an empty signature field. They must stay unsigned and
// unchanged, so a test signs them into another name or edits a `copy`. The files of all tests lie
// side by side, and reusing an output name replaces what an earlier test left there.
class ValidatePdf : public ValidationRigTest {
 protected:
  // This function hides the base's one of the same name, and GoogleTest runs only the one it finds
  // here. The base's set-up must therefore be called by hand, and first, since the files below go
  // into the place it prepares.
  static void SetUpTestSuite() {
    ValidationRigTest::SetUpTestSuite();
    PdfSpec spec;
    spec.fields = {{"Name", "/Tx", true, {}}};
    write_pdf(path("form.pdf"), spec);
    write_pdf(path("plain.pdf"), PdfSpec{});
    // Lets the tests sign a field that exists already, and change that field (a lock, seed values)
    // before the signature is made.
    PdfSpec empty_sig;
    empty_sig.fields = {{"Name", "/Tx", true, {}}, {"Signature1", "/Sig", true, {}}};
    write_pdf(path("empty_sig.pdf"), empty_sig);
  }
  // Signs `in` into `out` with our facility, embedding the intermediate.
  static fs::path sign(const fs::path& in, const std::string& out, const Issued& who,
                       const std::string& field = "Signature1") {
    std::vector<std::string> chain;
    // The address is compared, not the contents: only the rig's own `stranger` object goes without
    // the intermediate, and a copy of it would get one. `who` must therefore be passed by
    // reference all the way.
    if (&who != &rig_->stranger) chain.push_back(rig_->inter.der);
    KeySigner signer(who.key_pem, who.der, chain);
    pdfsig::PdfSignatureSettings settings;
    settings.field_name = field;
    pdfsig::Document doc(in);
    pdfsig::OutputFile file(path(out));
    pdfsig::sign_pdf(doc, signer, settings, file);
    // Comes last, so that an exception while signing leaves the output uncommitted.
    file.commit();
    return path(out);
  }
  // Gives a test its own file to append updates to, and returns its path so that the call can
  // stand where a path is needed.
  static fs::path copy(const fs::path& from, const std::string& to) {
    write_file(path(to), read_file(from));
    return path(to);
  }

};

// What one signature must report. `trusted` and `bottom_line` are apart on purpose: a breached
// seed value or a forbidden later change fails the bottom line of a signature that is still
// intact, valid and trusted.
struct Expect {
  std::string field_name;
  bool intact, valid, trusted;
  std::string coverage;
  bool bottom_line;
  std::string summary;  // exact, or a part when it starts with "~"
};

// Compares the signatures with the rows in order, then the file's overall verdict with the
// conjunction of the expected bottom lines. With no rows that conjunction is true, while a file
// without signatures reports false, so such files are compared directly instead. The count check
// leaves this helper only, and the calling test goes on after it.
void expect_signatures(const ValidationResult& result, const std::vector<Expect>& rows) {
  ASSERT_EQ(result.signatures.size(), rows.size());
  bool all = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("signature " + std::to_string(i + 1));
    const SignatureResult& s = result.signatures[i];
    const Expect& e = rows[i];
    EXPECT_EQ(s.field_name, e.field_name);
    EXPECT_EQ(s.intact, e.intact);
    EXPECT_EQ(s.valid, e.valid);
    EXPECT_EQ(s.trusted, e.trusted);
    EXPECT_EQ(s.coverage, e.coverage);
    EXPECT_EQ(s.bottom_line, e.bottom_line);
    // The "~" is dropped before the search. An empty expected summary takes the other branch and
    // matches only an empty one.
    if (!e.summary.empty() && e.summary[0] == '~') {
      EXPECT_NE(s.summary.find(e.summary.substr(1)), std::string::npos) << s.summary;
    } else {
      EXPECT_EQ(s.summary, e.summary);
    }
    all = all && e.bottom_line;
  }
  EXPECT_EQ(result.all_valid, all);
  EXPECT_FALSE(result.error);
}

// The summary of a trusted signature with nothing after it: the words for trust come first, the
// word for later changes last.
const std::string TRUSTED_UNTOUCHED = "INTACT:TRUSTED,UNTOUCHED";

// The second signature is itself a later revision for the first one. The first therefore goes from
// ENTIRE_FILE and UNTOUCHED to ENTIRE_REVISION and FORM_FILLING, which is allowed, and only the
// newest signature covers the whole file.
TEST_F(ValidatePdf, SignedOnceAndTwice) {
  fs::path once = sign(path("form.pdf"), "once.pdf", rig_->leaf);
  ValidationResult r1 = validate_pdf(once);
  expect_signatures(r1, {{"Signature1", true, true, true, "ENTIRE_FILE", true, TRUSTED_UNTOUCHED}});
  const SignatureResult& s = r1.signatures[0];
  EXPECT_EQ(s.signing_time, "");  // PAdES keeps the time in /M
  // Stops the test here if one is absent, because the lines below dereference all three.
  ASSERT_TRUE(s.signer && s.issuer && s.qualified);
  EXPECT_EQ(s.signer->common_name, "Mario Rossi");
  EXPECT_EQ(s.signer->serial_number, "TINIT-RSSMRA80A01H501U");
  EXPECT_EQ(s.issuer->common_name, "Quervel Test Signing CA");
  EXPECT_EQ(*s.qualified, (QualifiedInfo{true, true, true, "eSignature"}));

  fs::path twice = sign(once, "twice.pdf", rig_->leaf_ec, "Signature2");
  ValidationResult r2 = validate_pdf(twice);
  expect_signatures(r2, {{"Signature1", true, true, true, "ENTIRE_REVISION", true,
                          "INTACT:TRUSTED,EXTENDED_WITH_FORM_FILLING,ACCEPTABLE_MODIFICATIONS"},
                         {"Signature2", true, true, true, "ENTIRE_FILE", true, TRUSTED_UNTOUCHED}});
  EXPECT_EQ(r2.signatures[1].signer->common_name, "Anna Bianchi");

  // Signing an empty field that the form already had, then a dotted name.
  fs::path field = sign(path("empty_sig.pdf"), "field.pdf", rig_->leaf);
  // A dot separates the levels of a field's full name in PDF, so this signature sits under a
  // parent field. The result must give the full name, not just its last part.
  fs::path dotted = sign(field, "dotted.pdf", rig_->leaf_ec, "Firme.Seconda");
  expect_signatures(validate_pdf(dotted),
                    {{"Signature1", true, true, true, "ENTIRE_REVISION", true,
                      "INTACT:TRUSTED,EXTENDED_WITH_FORM_FILLING,ACCEPTABLE_MODIFICATIONS"},
                     {"Firme.Seconda", true, true, true, "ENTIRE_FILE", true, TRUSTED_UNTOUCHED}});

  // Both tools must find the same number of signatures and agree on each. In twice.pdf the first
  // one is ENTIRE_REVISION for us, so poppler must not call it total, while the second is
  // ENTIRE_FILE and must be total.
  for (const fs::path& f : {once, twice, dotted}) {
    SCOPED_TRACE(f.filename().string());
    std::vector<PopplerVerdict> poppler = poppler_verdicts(f);
    ValidationResult ours = validate_pdf(f);
    ASSERT_EQ(poppler.size(), ours.signatures.size());
    for (std::size_t i = 0; i < poppler.size(); ++i) {
      EXPECT_EQ(poppler[i].valid, ours.signatures[i].intact && ours.signatures[i].valid);
      EXPECT_EQ(poppler[i].total, ours.signatures[i].coverage == "ENTIRE_FILE");
    }
  }
}

// A token in the signature is judged by itself and its verdict stands inside TIMESTAMP_TOKEN<...>.
// A bad token fails the bottom line, yet leaves the signature intact, valid and trusted.
TEST_F(ValidatePdf, SignatureTimestamps) {
  CertOptions o;
  o.subject = "/C=IT/O=Quervel Test/CN=Quervel Test TSA";
  o.key_type = KeyType::EC_P256;
  o.key_usage = {"digitalSignature"};
  // A time-stamping certificate must carry this extended usage, marked critical (RFC 3161). Both
  // authorities have it, so what sets the cases apart is the data stamped or the root, not the
  // certificate's purpose.
  o.extra_extension_lines = {"extendedKeyUsage = critical,timeStamping"};
  Issued tsa = rig_->pki.issue(rig_->inter, "tsa", o);
  // The same subject and options under a root that is not trusted: the token is sound, and only
  // its chain makes it UNTRUSTED.
  Issued stranger_tsa = rig_->pki.issue(rig_->other_root, "stranger_tsa", o);

  const std::string pdf = read_file(sign(path("plain.pdf"), "ts_base.pdf", rig_->leaf_ec));
  // A signature time-stamp covers the signature value, not the document. The token made over
  // "other data" therefore has to come out INVALID, although its authority is the trusted one.
  std::string value = pdfsig::read_signed_data_bytes(last_pdf_signature(pdf).cms_der).signers[0].signature;
  struct Case {
    const char* name;
    std::string token;
    std::string token_summary;
  } cases[] = {
      {"trusted token", timestamp_token(rig_->dir.path(), tsa, value), "INTACT:TRUSTED"},
      {"token over other data", timestamp_token(rig_->dir.path(), tsa, "other data"), "INVALID"},
      {"token of an unknown authority", timestamp_token(rig_->dir.path(), stranger_tsa, value), "INTACT:UNTRUSTED"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = path("ts" + std::to_string(++n) + ".pdf");
    // The token goes into a file that is signed already, and the row still expects ENTIRE_FILE and
    // UNTOUCHED: a time-stamp inside the signature must not count as a later change.
    write_file(f, with_timestamp(pdf, c.token));
    bool ok = c.token_summary == "INTACT:TRUSTED";
    expect_signatures(validate_pdf(f), {{"Signature1", true, true, true, "ENTIRE_FILE", ok,
                                         "INTACT:TRUSTED,TIMESTAMP_TOKEN<" + c.token_summary + ">,UNTOUCHED"}});
  }
}

// Checks that a signature made by another program is read like ours, and that our signature on top
// of it is an allowed change for it.
TEST_F(ValidatePdf, SignedByPopplerThenByUs) {
  // poppler's pdfsig signs through NSS (adbe.pkcs7.detached). With an EC key
  // it fails now and then (an ECDSA value longer than the one it reserved
  // room for), so it signs with RSA here.
  fs::path nss = rig_->dir / "nss_signer";
  fs::create_directories(nss);
  // Makes a new certificate database without a password. Each command needs what the one before it
  // left, hence the stop on a failed exit status.
  ProcessResult r = run_process({"certutil", "-N", "--empty-password", "-d", nss.string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The bundle holds the key, the signer's certificate and the intermediate. The name "mario" is
  // the nickname by which pdfsig picks the signer below, so the two must stay equal, and so must
  // the empty password here and in the import.
  openssl({"pkcs12", "-export", "-in", rig_->leaf.cert_pem.string(), "-inkey", rig_->leaf.key_pem.string(),
           "-certfile", rig_->inter.cert_pem.string(), "-name", "mario", "-passout", "pass:", "-out",
           (rig_->dir / "mario.p12").string()});
  r = run_process({"pk12util", "-i", (rig_->dir / "mario.p12").string(), "-d", nss.string(), "-W", ""});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = run_process({"pdfsig", "-add-signature", "-nssdir", nss.string(), "-nick", "mario", "-new-signature-field-name",
                   "Poppler", path("form.pdf").string(), path("poppler.pdf").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;

  ValidationResult one = validate_pdf(path("poppler.pdf"));
  expect_signatures(one, {{"Poppler", true, true, true, "ENTIRE_FILE", true, TRUSTED_UNTOUCHED}});
  EXPECT_EQ(one.signatures[0].signing_time, "");  // poppler keeps the time in /M too
  EXPECT_EQ(one.signatures[0].signer->common_name, "Mario Rossi");

  ValidationResult two = validate_pdf(sign(path("poppler.pdf"), "poppler_us.pdf", rig_->leaf_ec));
  expect_signatures(two, {{"Poppler", true, true, true, "ENTIRE_REVISION", true,
                           "INTACT:TRUSTED,EXTENDED_WITH_FORM_FILLING,ACCEPTABLE_MODIFICATIONS"},
                          {"Signature1", true, true, true, "ENTIRE_FILE", true, TRUSTED_UNTOUCHED}});
}

// Shows that trust is judged apart from the value: all three signatures are intact and valid, and
// only the word after "INTACT:" and the bottom line differ. A signer whose servers do not answer
// stays trusted.
TEST_F(ValidatePdf, TrustAndRevocation) {
  struct Case {
    const char* name;
    const Issued* who;
    bool trusted;
    std::string word;
  } cases[] = {
      {"unknown root", &rig_->stranger, false, "UNTRUSTED"},
      {"revoked", &rig_->revoked, false, "REVOKED"},
      {"servers down, chain embedded", &rig_->dead_leaf, true, "TRUSTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name is also the name of its file, so a new case needs a name that is unique and
    // usable as a file name.
    ValidationResult r = validate_pdf(sign(path("plain.pdf"), std::string(c.name) + ".pdf", *c.who));
    expect_signatures(r, {{"Signature1", true, true, c.trusted, "ENTIRE_FILE", c.trusted,
                           "INTACT:" + c.word + ",UNTOUCHED"}});
  }
}

// Revocation that could not be checked leaves the signature trusted and its
// summary as it was (soft-fail), and the result says why.
TEST_F(ValidatePdf, RevocationThatCouldNotBeChecked) {
  for (const UncheckedCase& c : unchecked_revocation_cases(*rig_)) {
    SCOPED_TRACE(c.name);
    fs::path signed_pdf = sign(path("plain.pdf"), "unchecked.pdf", c.signer);
    // Comes before the tweak, so that what the case changes in the rig is applied last and is in
    // force while the file is validated.
    rig_->serve_all();
    c.tweak(*rig_);
    // The context is built by hand here because each case sets its own timeout, which a plain
    // `validate_pdf` call with a path does not take.
    pathval::Options options = validation_options();
    options.timeout = c.timeout;
    pathval::Context context(load_trust_roots(), options);
    ValidationResult r;
    // The result is filled in by the call below, and its overall verdict has to start as true:
    // `expect_signatures` wants it to be true at the end when every bottom line is.
    r.all_valid = true;
    pdfsig::Document doc(signed_pdf, pdfsig::Reading::LENIENT);
    validate_pdf_document(doc, context, r);
    expect_signatures(r, {{"Signature1", true, true, true, "ENTIRE_FILE", true, TRUSTED_UNTOUCHED}});
    const std::optional<RevocationInfo>& told = r.signatures[0].revocation;
    // A case without a reason is one where nothing must be told. It ends here, because the checks
    // below dereference the information.
    if (c.reason.empty()) {
      EXPECT_FALSE(told);
      continue;
    }
    ASSERT_TRUE(told);
    EXPECT_EQ(told->status, "UNCHECKED");
    EXPECT_EQ(told->reason, c.reason) << told->detail;
    EXPECT_EQ(told->position, c.position);
    EXPECT_EQ(told->certificate, c.certificate);
    EXPECT_FALSE(told->detail.empty());
  }
}

TEST_F(ValidatePdf, SignerCertificates) {
  // The CMS's own certificate set: its order, and certificates the records
  // cannot read.
  CertOptions plain;
  // This signer has the digital signature usage but no content commitment. The signature is still
  // trusted and passes, and only the qualified information comes out all false: that information
  // does not decide the bottom line.
  plain.subject = "/C=IT/O=Quervel Test/CN=Plain Signer";
  plain.key_type = KeyType::EC_P256;
  plain.key_usage = {"digitalSignature"};
  Issued no_commitment = rig_->pki.issue(rig_->inter, "no_commitment", plain);
  CertOptions bad_ku = signer_options("/C=IT/CN=Bad Usage", "", KeyType::EC_P256);
  // The list is emptied so that the hand-written extension below is the only key usage in the
  // certificate.
  bad_ku.key_usage = {};
  bad_ku.extra_extension_lines = {"2.5.29.15 = critical,DER:0302"};
  Issued malformed_ku = rig_->pki.issue(rig_->inter, "malformed_ku", bad_ku);

  const std::string mario = read_file(sign(path("plain.pdf"), "ca_first_base.pdf", rig_->leaf));
  // Puts the CA before the signer in the certificate set. The signer must be found by matching,
  // not by taking the first entry, or the result would name the intermediate instead of Mario
  // Rossi.
  write_file(path("ca_first.pdf"), with_cms(mario, rebuilt_cms(mario, rig_->inter.der + rig_->leaf.der)));
  struct Case {
    const char* name;
    fs::path file;
    bool trusted;
    std::string summary;
    std::optional<std::string> common_name;  // none: no records
    std::optional<QualifiedInfo> qualified;
  } cases[] = {
      {"CA certificate listed first", path("ca_first.pdf"), true, TRUSTED_UNTOUCHED, "Mario Rossi",
       QualifiedInfo{true, true, true, "eSignature"}},
      {"no content commitment", sign(path("plain.pdf"), "no_commitment.pdf", no_commitment), true, TRUSTED_UNTOUCHED,
       "Plain Signer", QualifiedInfo{false, false, false, ""}},
      {"malformed key usage", sign(path("plain.pdf"), "malformed_ku.pdf", malformed_ku), false,
       "INTACT:UNTRUSTED,UNTOUCHED", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationResult r = validate_pdf(c.file);
    expect_signatures(r, {{"Signature1", true, true, c.trusted, "ENTIRE_FILE", c.trusted, c.summary}});
    const SignatureResult& s = r.signatures[0];
    // Signer and issuer come together or not at all: when the certificate cannot be read into
    // records, both are absent and the signature is still reported.
    EXPECT_EQ(s.signer.has_value(), c.common_name.has_value());
    EXPECT_EQ(s.issuer.has_value(), c.common_name.has_value());
    if (c.common_name && s.signer) {
      EXPECT_EQ(s.signer->common_name, *c.common_name);
    }
    // Compares the optionals themselves, so for the malformed certificate an absent value must
    // meet an absent value.
    EXPECT_EQ(s.qualified, c.qualified);
  }
}

TEST_F(ValidatePdf, SeedValues) {
  // The field's seed values bind the signature only where /Ff makes them
  // required; a breach fails the bottom line and adds no summary word. Our
  // facility signs with /Adobe.PPKLite, /ETSI.CAdES.detached, SHA-256 and no
  // reason or time-stamp.
  struct Case {
    const char* name;
    std::string sv;
    // Whether the signature keeps to the seed values, which is the bottom line expected. /Ff is a
    // set of bits, one for each constraint: in these cases 1 is the filter, 2 the sub-filter, 8
    // the reasons and 64 the digest. With "/Ff 64" and only /SHA512 listed, our SHA-256 is a
    // breach and the result is false. The time-stamp has an /Ff of its own, inside its dictionary.
    bool met;
  } cases[] = {
      {"sub-filter required, ours listed", "/Ff 2 /SubFilter [ /adbe.pkcs7.detached /ETSI.CAdES.detached ]", true},
      {"sub-filter required, ours not listed", "/Ff 2 /SubFilter [ /adbe.pkcs7.detached ]", false},
      {"sub-filter listed, not required", "/SubFilter [ /adbe.pkcs7.detached ]", true},
      {"filter required, another one", "/Ff 1 /Filter /Other.Handler", false},
      {"digest required, ours listed", "/Ff 64 /DigestMethod [ /SHA256 /SHA512 ]", true},
      {"digest required, ours not listed", "/Ff 64 /DigestMethod [ /SHA512 ]", false},
      {"reason required, none allowed", "/Ff 8 /Reasons [ () ]", true},
      {"reason required, ours missing", "/Ff 8 /Reasons [ (Approvato) ]", false},
      {"time-stamp required", "/TimeStamp << /URL (http://127.0.0.1:1/) /Ff 1 >>", false},
      {"time-stamp offered", "/TimeStamp << /URL (http://127.0.0.1:1/) >>", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path pre = copy(path("empty_sig.pdf"), "sv" + std::to_string(++n) + "_pre.pdf");
    std::map<int, std::string> o;
    {
      // The reader lives only in this block: the new object text is taken out as strings, and the
      // file is closed before the update is appended to it.
      PdfObjects d(pre);
      QPDFObjectHandle field = d.field("Signature1");
      o[field.getObjectID()] = PdfObjects::with(field, "/SV", "<< /Type /SV " + c.sv + " >>");
    }
    // The seed values must be in the file before it is signed. Appended afterwards they would be a
    // later change, and the row below could not be ENTIRE_FILE and UNTOUCHED.
    append_update(pre, o);
    ValidationResult r = validate_pdf(sign(pre, "sv" + std::to_string(n) + ".pdf", rig_->leaf));
    expect_signatures(r, {{"Signature1", true, true, true, "ENTIRE_FILE", c.met, TRUSTED_UNTOUCHED}});
  }
}

// Each case appends one incremental update to a signed file. The signed bytes stay as they were,
// so the signature is intact, valid and trusted throughout, and covers its own revision. What
// varies is the level of the change and whether it is allowed.
TEST_F(ValidatePdf, LaterUpdates) {
  const fs::path signed_form = sign(path("form.pdf"), "base.pdf", rig_->leaf);
  const std::string acceptable = "ACCEPTABLE_MODIFICATIONS";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // on a copy of the signed file
    std::string level;
    // Not implied by the level: filling the form is FORM_FILLING under P=1 and under P=2, but only
    // P=2 allows it.
    bool allowed;
    std::function<fs::path()> base;               // the signed file to start from; default `signed_form`
  };
  // Runs `objects` on the open file to get the new text of each object, keyed by object number,
  // and appends them once the reader is closed. An empty text frees the object.
  auto update = [](const fs::path& f, std::function<std::map<int, std::string>(PdfObjects&)> objects) {
    std::map<int, std::string> o;
    {
      PdfObjects doc(f);
      o = objects(doc);
    }
    append_update(f, o);
  };
  // The same change serves several cases. The verdict on it depends on the file it is applied to:
  // plain, locked or certified.
  auto fill_name = [&](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      return std::map<int, std::string>{{d.field("Name").getObjectID(), PdfObjects::with(d.field("Name"), "/V", "(Mario Rossi)")}};
    });
  };
  // A signed file whose empty signature field was locked, or whose catalog
  // names a certification with permission `p`, before it was signed.
  auto prepared = [&](const std::string& name, std::function<std::map<int, std::string>(PdfObjects&)> objects) {
    // Returns a function, so that the file is made only when its case runs. It captures by copy
    // because `name` and `objects` are references to arguments that are gone by then.
    return [=]() {
      fs::path pre = copy(path("empty_sig.pdf"), name + "_pre.pdf");
      update(pre, objects);
      return sign(pre, name + ".pdf", rig_->leaf);
    };
  };
  // Makes a file whose catalog names a certification with permission `p`. As the cases have it, 1
  // allows no form filling but still takes validation data and a document time-stamp, 2 adds form
  // filling, and 3 adds annotations.
  auto certified = [&](int p) {
    return prepared("docmdp" + std::to_string(p), [p](PdfObjects& d) {
      // The current size serves as the number of the first new object here and in the other
      // updates. A size of 12 gives the new object number 12, and a second one would be 13.
      int n = d.size();
      QPDFObjectHandle root = d.q.getRoot();
      return std::map<int, std::string>{
          {n, "<< /Type /Sig /Reference [ << /Type /SigRef /TransformMethod /DocMDP /TransformParams << /Type "
              "/TransformParams /P " + std::to_string(p) + " /V /1.2 >> >> ] >>"},
          {root.getObjectID(), PdfObjects::with_ref(root, "/Perms", "<< /DocMDP " + std::to_string(n) + " 0 R >>")}};
    });
  };
  auto add_annotation = [&](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle page = d.page();
      std::string annots = "[";
      // The whole array is replaced, so the entries it had are copied first. Leaving out the
      // signature's widget would be one more change beside the one under test.
      if (page.getKey("/Annots").isArray()) {
        for (QPDFObjectHandle a : page.getKey("/Annots").aitems()) annots += " " + a.unparse();
      }
      annots += " " + std::to_string(n) + " 0 R ]";
      return std::map<int, std::string>{{n, "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (nota) >>"},
                                        {page.getObjectID(), PdfObjects::with_ref(page, "/Annots", annots)}};
    });
  };

  // Long-term validation data: a /DSS with one certificate.
  auto add_dss = [&](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle root = d.q.getRoot();
      std::string cert = rig_->inter.der;
      // Three objects change: the certificate as a stream (n), the dictionary that lists it (n +
      // 1), and the catalog, which points to that dictionary. With a size of 12 they are stream 12
      // and dictionary 13.
      return std::map<int, std::string>{
          {n, "<< /Length " + std::to_string(cert.size()) + " >>\nstream\n" + cert + "\nendstream"},
          {n + 1, "<< /Certs [ " + std::to_string(n) + " 0 R ] >>"},
          {root.getObjectID(), PdfObjects::with_ref(root, "/DSS", std::to_string(n + 1) + " 0 R")}};
    });
  };
  // A new field holding a document time-stamp (its token is not checked here).
  auto add_timestamp_field = [&](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle root = d.q.getRoot(), page = d.page();
      QPDFObjectHandle form = root.getKey("/AcroForm");
      std::string fields = "[", annots = "[";
      for (QPDFObjectHandle x : form.getKey("/Fields").aitems()) fields += " " + x.unparse();
      if (page.getKey("/Annots").isArray()) {
        for (QPDFObjectHandle a : page.getKey("/Annots").aitems()) annots += " " + a.unparse();
      }
      std::string field = std::to_string(n) + " 0 R";
      std::map<int, std::string> o{
          {n, "<< /FT /Sig /T (Timestamp) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " +
                  page.unparse() + " /V " + std::to_string(n + 1) + " 0 R >>"},
          {n + 1, "<< /Type /DocTimeStamp /Filter /Adobe.PPKLite /SubFilter /ETSI.RFC3161 "
                  "/ByteRange [0 0000000000 0000000000 0] /Contents <00> >>"},
          {page.getObjectID(), PdfObjects::with_ref(page, "/Annots", annots + " " + field + " ]")}};
      std::string new_form = PdfObjects::with_ref(form, "/Fields", fields + " " + field + " ]");
      // The form may be an object of its own or written inside the catalog. In the second case it
      // has no number to replace, so the catalog is rewritten with the new form in it.
      if (form.isIndirect()) {
        o[form.getObjectID()] = new_form;
      } else {
        o[root.getObjectID()] = PdfObjects::with_ref(root, "/AcroForm", new_form);
      }
      return o;
    });
    // Its byte range leaves out its own /Contents, as a time-stamp's does.
    std::string pdf = read_file(f);
    std::size_t range = pdf.rfind("/ByteRange [0 0000000000 0000000000 0]");
    // "/Contents " is 10 characters long, so `gap` is the position of the "<". The string "<00>"
    // takes 4 bytes, hence `gap + 4` is the first byte after it.
    std::size_t gap = pdf.find("/Contents <00>", range) + 10;
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, "%010zu %010zu", gap, gap + 4);
    // The text "/ByteRange [0 " is 14 characters long, and the two placeholders with the space
    // between them are 21. A gap at 5000 gives "0000005000 0000005004", of the same width, so no
    // offset in the finished file moves. The last number stays 0, which leaves the second range
    // empty.
    pdf.replace(range + 14, 21, numbers);
    write_file(f, pdf);
  };

  const Case cases[] = {
      {"content changed", [&](const fs::path& f) {
         // The new stream draws nothing and its text is exactly the 9 bytes that /Length says. The
         // old stream is still in the signed bytes: only the newest version of the object differs.
         update(f, [](PdfObjects& d) {
           return std::map<int, std::string>{{d.page().getKey("/Contents").getObjectID(),
                                              "<< /Length 9 >>\nstream\nBT ET q Q\nendstream"}};
         });
       }, "OTHER", false, nullptr},
      {"page rotated", [&](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           return std::map<int, std::string>{{d.page().getObjectID(), PdfObjects::with(d.page(), "/Rotate", "90")}};
         });
       }, "OTHER", false, nullptr},
      {"content freed", [&](const fs::path& f) {
         // The empty text frees the page's content object, so a removal must count as a change
         // just as a replacement does.
         update(f, [](PdfObjects& d) { return std::map<int, std::string>{{d.page().getKey("/Contents").getObjectID(), ""}}; });
       }, "OTHER", false, nullptr},
      {"signature replaced", [&](const fs::path& f) {
         // Rewrites the very object that holds the signature. The bytes it signed still match, so
         // only the comparison of revisions can refuse this.
         update(f, [](PdfObjects& d) {
           QPDFObjectHandle v = d.field("Signature1").getKey("/V");
           return std::map<int, std::string>{{v.getObjectID(), PdfObjects::with(v, "/Reason", "(changed)")}};
         });
       }, "OTHER", false, nullptr},
      {"text field added", [&](const fs::path& f) {
         // A new text field is not form filling, unlike a new signature field, which
         // SignedOnceAndTwice expects to be accepted as such.
         update(f, [](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle root = d.q.getRoot();
           QPDFObjectHandle form = root.getKey("/AcroForm");
           std::string fields = "[";
           for (QPDFObjectHandle x : form.getKey("/Fields").aitems()) fields += " " + x.unparse();
           fields += " " + std::to_string(n) + " 0 R ]";
           std::string new_form = PdfObjects::with_ref(form, "/Fields", fields);
           std::map<int, std::string> o{{n, "<< /T (Extra) /FT /Tx /V (x) >>"}};
           if (form.isIndirect()) {
             o[form.getObjectID()] = new_form;
           } else {
             o[root.getObjectID()] = PdfObjects::with_ref(root, "/AcroForm", new_form);
           }
           return o;
         });
       }, "OTHER", false, nullptr},
      {"page tree made a loop", [&](const fs::path& f) {
         // The page tree's root becomes one of its own kids. Comparing the revisions must end with
         // a verdict, not follow the loop.
         update(f, [](PdfObjects& d) {
           QPDFObjectHandle pages = d.q.getRoot().getKey("/Pages");
           std::string kids = "[ " + d.page().unparse() + " " + pages.unparse() + " ]";
           return std::map<int, std::string>{{pages.getObjectID(), PdfObjects::with_ref(pages, "/Kids", kids)}};
         });
       }, "OTHER", false, nullptr},
      {"form field filled", fill_name, "FORM_FILLING", true, nullptr},
      {"annotation added", add_annotation, "ANNOTATIONS", true, nullptr},
      {"information updated", [&](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           QPDFObjectHandle info = d.q.getTrailer().getKey("/Info");
           return std::map<int, std::string>{{info.getObjectID(), PdfObjects::with(info, "/Title", "(Nuovo)")}};
         });
       }, "LTA_UPDATES", true, nullptr},
      {"unreferenced object added", [&](const fs::path& f) {
         // Nothing refers to the new object, so the document reads as before. The level is NONE,
         // although the signature no longer covers the whole file.
         update(f, [](PdfObjects& d) { return std::map<int, std::string>{{d.size(), "<< /Junk true >>"}}; });
       }, "NONE", true, nullptr},
      {"locked field filled", fill_name, "OTHER", false,
       prepared("locked", [](PdfObjects& d) {
         // With /Include the lock names the fields that are closed, so filling "Name" is a breach
         // and its level is OTHER, not FORM_FILLING.
         QPDFObjectHandle sig = d.field("Signature1");
         return std::map<int, std::string>{
             {sig.getObjectID(), PdfObjects::with(sig, "/Lock", "<< /Type /SigFieldLock /Action /Include /Fields [(Name)] >>")}};
       })},
      {"field outside the lock filled", fill_name, "FORM_FILLING", true,
       prepared("unlocked", [](PdfObjects& d) {
         // With /Exclude the lock closes every field but those named, so the same list leaves
         // "Name" open and filling it is allowed.
         QPDFObjectHandle sig = d.field("Signature1");
         return std::map<int, std::string>{
             {sig.getObjectID(), PdfObjects::with(sig, "/Lock", "<< /Type /SigFieldLock /Action /Exclude /Fields [(Name)] >>")}};
       })},
      {"certified P=1, form filled", fill_name, "FORM_FILLING", false, certified(1)},
      {"certified P=1, validation data added", add_dss, "LTA_UPDATES", true, certified(1)},
      {"certified P=1, document time-stamp field added", add_timestamp_field, "LTA_UPDATES", true, certified(1)},
      {"certified P=2, form filled", fill_name, "FORM_FILLING", true, certified(2)},
      {"certified P=2, annotation added", add_annotation, "ANNOTATIONS", false, certified(2)},
      {"certified P=3, annotation added", add_annotation, "ANNOTATIONS", true, certified(3)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path base = c.base ? c.base() : signed_form;
    // The change is made on a copy, since many cases start from the same `signed_form`.
    fs::path f = copy(base, "later" + std::to_string(++n) + ".pdf");
    c.change(f);
    ValidationResult r = validate_pdf(f);
    // For example, an annotation added under P=2 gives
    // "INTACT:TRUSTED,EXTENDED_WITH_ANNOTATIONS,ILLEGAL_MODIFICATIONS".
    std::string summary = "INTACT:TRUSTED,EXTENDED_WITH_" + c.level + "," + (c.allowed ? acceptable : "ILLEGAL_MODIFICATIONS");
    if (r.signatures.size() == 2) {
      // The added document time-stamp is listed too (made up, it fails).
      EXPECT_EQ(r.signatures[1].field_name, "Timestamp");
      EXPECT_FALSE(r.signatures[1].bottom_line);
      // Dropped so that the single row below fits every case. The failed time-stamp had also made
      // the overall verdict false, so that verdict is set again from the one signature left.
      r.signatures.pop_back();
      r.all_valid = r.signatures[0].bottom_line;
    }
    expect_signatures(r, {{"Signature1", true, true, true, "ENTIRE_REVISION", c.allowed, summary}});
    // poppler sees a valid signature that does not cover the file, and no more.
    std::vector<PopplerVerdict> poppler = poppler_verdicts(f);
    // At least one, not exactly one: the file may also hold the time-stamp field. Index 0 is our
    // own signature, the first one made.
    ASSERT_FALSE(poppler.empty());
    EXPECT_TRUE(poppler[0].valid);
    EXPECT_FALSE(poppler[0].total);
  }
}

// A /ByteRange's four numbers as the array holds them.
std::string range(std::uint64_t w, std::uint64_t x, std::uint64_t y, std::uint64_t z) {
  // Single spaces and no brackets. The case with three numbers depends on this: cutting two
  // characters off the front removes just "0 ".
  return std::to_string(w) + " " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z);
}

// Each case damages one good file in one place. None may be intact or pass, and each must still
// come back as a listed signature with its field name and a reason, not as an exception.
TEST_F(ValidatePdf, BrokenSignatures) {
  const fs::path good = sign(path("plain.pdf"), "good.pdf", rig_->leaf);
  const std::string pdf = read_file(good);
  PdfSignatureBytes sig = last_pdf_signature(pdf);
  // The signed bytes are `b` bytes from `a` and `d` bytes from `c`. The gap between them holds the
  // /Contents string, its "<" at offset `b`.
  auto [a, b, c, d] = sig.byte_range;
  struct Case {
    const char* name;
    std::string file;
    std::string coverage;
    std::string summary;
    bool poppler_valid;
    // True also for the cases with a broken /ByteRange: the signer is read from the signature
    // itself, which they leave alone. False where its certificates are gone or it cannot be
    // parsed.
    bool records = true;  // the signer's records could be read
  };
  std::string flipped = pdf;
  // The text must stand in the file as plain bytes, since the result of the find is used without a
  // check. One letter for another keeps the length, so the ranges stay right and the coverage is
  // still ENTIRE_FILE.
  flipped[pdf.find("Hello World")] = 'h';  // inside the first range
  std::string garbage = pdf;
  // Overwrites the 40 hexadecimal digits after the "<", that is 20 bytes of FF. In BER such a
  // first byte announces a tag number spread over the next bytes, and each FF says that more
  // follow, so the number grows until the parser gives up on the element at offset 0.
  for (std::size_t i = b + 1; i < b + 41; ++i) garbage[i] = 'F';
  const Case cases[] = {
      {"no certificates in the CMS", with_cms(pdf, rebuilt_cms(pdf, std::nullopt)), "ERROR",
       "The signer's certificate is not in the signature", false, false},
      {"a byte changed inside the range", flipped, "ENTIRE_FILE", "INVALID", false},
      {"garbage /Contents", garbage, "ERROR", "BER: tag number too large at 0", false, false},
      {"negative number", with_byte_range(pdf, "0 " + std::to_string(b) + " " + std::to_string(c) + " -1"), "ERROR",
       "The signature's /ByteRange is not four non-negative integers", false},
      {"five numbers", with_byte_range(pdf, range(0, b, c, d) + " 1"), "ERROR",
       "The signature's /ByteRange is not four non-negative integers", false},
      {"three numbers", with_byte_range(pdf, range(0, b, c, d).substr(2)), "ERROR",
       "The signature's /ByteRange is not four non-negative integers", false},
      {"overlapping ranges", with_byte_range(pdf, range(0, c + 10, c, d)), "ERROR",
       "The signature's /ByteRange has overlapping ranges", false},
      {"past the end", with_byte_range(pdf, range(0, b, c, d + 100)), "ERROR",
       "The signature's /ByteRange goes past the end of the file", false},
      {"shorter second range", with_byte_range(pdf, range(0, b, c, d - 10)), "CONTIGUOUS_BLOCK_FROM_START", "INVALID",
       false},
      {"gap that is not /Contents", with_byte_range(pdf, range(0, b - 1, c, d)), "UNCLEAR", "INVALID", false},
  };
  int i = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    fs::path f = path("broken" + std::to_string(++i) + ".pdf");
    write_file(f, cs.file);
    ValidationResult r = validate_pdf(f);
    ASSERT_EQ(r.signatures.size(), 1u);
    const SignatureResult& s = r.signatures[0];
    EXPECT_EQ(s.field_name, "Signature1");
    EXPECT_EQ(s.signer.has_value(), cs.records);
    EXPECT_FALSE(s.intact);
    EXPECT_FALSE(s.bottom_line);
    EXPECT_FALSE(r.all_valid);
    EXPECT_EQ(s.coverage, cs.coverage);
    if (cs.summary[0] == '~') {
      EXPECT_NE(s.summary.find(cs.summary.substr(1)), std::string::npos) << s.summary;
      EXPECT_FALSE(s.summary.empty());
    } else {
      EXPECT_EQ(s.summary, cs.summary);
    }
    std::vector<PopplerVerdict> poppler = poppler_verdicts(f);
    // Poppler may list no signature at all for a file this broken, and then there is nothing to
    // compare.
    if (!poppler.empty()) {
      EXPECT_EQ(poppler[0].valid, cs.poppler_valid);
    }
  }
  (void)a;
}

TEST_F(ValidatePdf, CoverageShortOfARevisionIsNeverAcceptable) {
  // Signatures made (with openssl cms) over byte ranges that leave out more
  // than the /Contents string: intact and valid, but what they leave out
  // cannot be judged.
  const std::string pdf = read_file(sign(path("plain.pdf"), "partial_base.pdf", rig_->leaf));
  // The ranges of the good signature, which reach the end of the file. The cases shrink them: `d -
  // 7` leaves out the last seven bytes, and `b - 1` leaves the byte before the "<" outside both
  // ranges.
  auto [a, b, c, d] = last_pdf_signature(pdf).byte_range;
  struct Case {
    const char* name;
    std::string byte_range;
    std::string coverage;
  } cases[] = {
      {"the end of the file left out", range(a, b, c, d - 7), "CONTIGUOUS_BLOCK_FROM_START"},
      {"a byte before /Contents left out", range(a, b - 1, c, d), "UNCLEAR"},
  };
  int n = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The new numbers are written before the data is signed, because the /ByteRange text lies
    // inside the ranges itself. Signed with the old numbers, the digest would not match the final
    // file.
    std::string file = with_byte_range(pdf, cs.byte_range);
    std::array<std::uint64_t, 4> r{};
    std::istringstream(cs.byte_range) >> r[0] >> r[1] >> r[2] >> r[3];
    fs::path data = path("partial" + std::to_string(++n) + ".data"), cms = path("partial" + std::to_string(n) + ".p7s");
    // The two ranges joined are what the signature covers, so they go to openssl as one file.
    write_file(data, file.substr(r[0], r[1]) + file.substr(r[2], r[3]));
    // Without -nodetach the output does not contain the data, as a detached PDF signature needs.
    // -binary keeps openssl from converting line ends, which would change the digest, and
    // -certfile embeds the intermediate for the chain.
    openssl({"cms", "-sign", "-binary", "-md", "sha256", "-outform", "DER", "-in", data.string(), "-out", cms.string(),
             "-signer", rig_->leaf.cert_pem.string(), "-inkey", rig_->leaf.key_pem.string(), "-certfile",
             rig_->inter.cert_pem.string()});
    fs::path f = path("partial" + std::to_string(n) + ".pdf");
    // Outside the /Contents string the final file must equal the bytes signed above, so the same
    // `byte_range` text is written into it again.
    write_file(f, with_byte_range(with_cms(pdf, read_file(cms)), cs.byte_range));
    // The last value but one is the point of the test: a trusted signature still fails the bottom
    // line when part of the file lies outside it without a known reason.
    expect_signatures(validate_pdf(f), {{"Signature1", true, true, true, cs.coverage, false,
                                         "INTACT:TRUSTED,NONSTANDARD_COVERAGE,ILLEGAL_MODIFICATIONS"}});
    std::vector<PopplerVerdict> poppler = poppler_verdicts(f);
    ASSERT_EQ(poppler.size(), 1u);
    EXPECT_TRUE(poppler[0].valid);
    EXPECT_FALSE(poppler[0].total);
  }
}

TEST_F(ValidatePdf, BytesAfterTheLastRevision) {
  // Bytes appended without an update (a comment after the last %%EOF): the
  // document the readers see is the signed one, unchanged.
  const std::string pdf = read_file(sign(path("plain.pdf"), "appended_base.pdf", rig_->leaf));
  write_file(path("appended.pdf"), pdf + "% not an update\n");
  ValidationResult r = validate_pdf(path("appended.pdf"));
  // The appended line counts for the coverage, which is no longer ENTIRE_FILE, but not as a
  // modification. The level is NONE, which is allowed, so the signature passes.
  expect_signatures(r, {{"Signature1", true, true, true, "ENTIRE_REVISION", true,
                         "INTACT:TRUSTED,EXTENDED_WITH_NONE,ACCEPTABLE_MODIFICATIONS"}});
  std::vector<PopplerVerdict> poppler = poppler_verdicts(path("appended.pdf"));
  ASSERT_EQ(poppler.size(), 1u);
  EXPECT_TRUE(poppler[0].valid);
  EXPECT_FALSE(poppler[0].total);
}

TEST_F(ValidatePdf, FileLevelOutcomes) {
  ValidationResult none = validate_pdf(path("form.pdf"));
  EXPECT_FALSE(none.all_valid);
  EXPECT_EQ(none.error, "No signatures found in the PDF.");
  EXPECT_TRUE(none.signatures.empty());
  for (const char* name : {"empty_sig.pdf", "plain.pdf"}) {  // an empty signature field; no form at all
    SCOPED_TRACE(name);
    ValidationResult r = validate_pdf(path(name));
    // The whole result is compared: not valid, no signatures, and the error text. An unsigned
    // field is not listed as a signature that failed.
    EXPECT_EQ(r, (ValidationResult{false, {}, "No signatures found in the PDF."}));
  }

  // A field that is its own kid.
  fs::path loop = copy(path("form.pdf"), "field_loop.pdf");
  {
    PdfObjects d(loop);
    QPDFObjectHandle name = d.field("Name");
    std::string body = PdfObjects::with_ref(name, "/Kids", "[ " + name.unparse() + " ]");
    // The new text has been taken, so the input file is closed before the update is appended to
    // it. The object itself stays alive, because `name` is still asked for its number on the next
    // line.
    d.q.closeInputSource();
    append_update(loop, {{name.getObjectID(), body}});
  }
  // Written out, and not as EXPECT_THROW, because the message has to name the loop.
  try {
    validate_pdf(loop);
    ADD_FAILURE() << "a loop in the field tree was read";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Loop"), std::string::npos) << e.what();
  }

  // A file the reader cannot open as a PDF is told in words; the file
  // system's own failures stay as they are.
  write_file(path("not.pdf"), "This is not a PDF at all.\n");
  write_file(path("wreck.pdf"), "%PDF-1.7\n1 0 obj\n<< /Type /Cat");
  struct Case {
    const char* name;
    std::string said;
  } unreadable[] = {
      {"not.pdf",
       "\"not.pdf\" is not a PDF that can be validated: it is not a PDF document. Check that this is the signed file."},
      {"wreck.pdf",
       "\"wreck.pdf\" is not a PDF that can be validated: it is damaged beyond repair. Ask its sender for a new copy."},
  };
  for (const auto& c : unreadable) {
    try {
      validate_pdf(path(c.name));
      ADD_FAILURE() << c.name << " was read";
    } catch (const NotAPdfError& e) {
      EXPECT_EQ(e.what(), c.said);
    }
  }
  // A missing file must not be told as a damaged PDF: the error of the file system comes through
  // with its own type.
  EXPECT_THROW(validate_pdf(path("missing.pdf")), std::system_error);
  // A signed file cut in the middle of its signature opens as a viewer
  // recovers it: the document before the signing, without a signature.
  std::string truncated = read_file(sign(path("plain.pdf"), "cut.pdf", rig_->leaf));
  // Replaces the signed file with its first half. That works while the middle of the file falls
  // after the original document and before the end of the signature, which the room reserved for
  // /Contents has to ensure.
  write_file(path("cut.pdf"), truncated.substr(0, truncated.size() / 2));
  EXPECT_EQ(validate_pdf(path("cut.pdf")), (ValidationResult{false, {}, "No signatures found in the PDF."}));
}

}  // namespace
