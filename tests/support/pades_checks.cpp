/*
 * Builds the inputs of the PDF signing tests and checks the signed results. A row from
 * pdf_input_rows() describes one input and what its signed form must carry, write_input() turns it
 * into a file, and after signing the expect_ functions read the output back.
 * expect_valid_signature() leans on outside tools, expect_whole_update() compares the PDF's
 * objects before and after, and expect_pades_cms() takes the envelope in /Contents apart. They
 * report through gtest and return nothing: a failed ASSERT_ ends only the function it stands in,
 * so the caller still goes on.
 */
#include "support/pades_checks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/signed_files.h"
#include "support/signing_pki.h"
#include "support/temp_dir.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

std::string str(const pdfsig::Bytes& b) { return std::string(b.begin(), b.end()); }
// A PDF name starts with "/", so "(none)" equals no expected name and a missing entry shows up as
// a readable mismatch.
std::string name_of(QPDFObjectHandle h) { return h.isName() ? h.getName() : "(none)"; }

// "D:" and 14 digits, then "Z" or an offset "+HH'MM'" / "-HH'MM'".
bool is_pdf_date(const std::string& s) {
  // True if the n characters from `from` are all digits. When no other character follows,
  // find_first_not_of gives npos, the largest size_t, which passes; the length test before it
  // keeps a short string from passing that way.
  auto digits = [&](std::size_t from, std::size_t n) {
    return s.size() >= from + n && s.find_first_not_of("0123456789", from) >= from + n;
  };
  // The shortest form has 17 characters: 2 for "D:", 14 digits and "Z".
  if (s.size() < 17 || s.compare(0, 2, "D:") != 0 || !digits(2, 14)) return false;
  if (s.size() == 17) return s[16] == 'Z';
  // With an offset the length is 16 + 1 + 2 + 1 + 2 + 1 = 23: the sign at 16, hours at 17, an
  // apostrophe at 19, minutes at 20 and the last apostrophe at 22.
  return s.size() == 23 && (s[16] == '+' || s[16] == '-') && digits(17, 2) && s[19] == '\'' && digits(20, 2) &&
         s[22] == '\'';
}

}  // namespace

// The checks every signed output must pass, independent of our own reading.
void expect_valid_signature(const fs::path& in, const fs::path& out) {
  const SigningPki& p = signing_pki();
  std::string input = read_file(in), output = read_file(out);
  ASSERT_GT(output.size(), input.size());
  // An incremental update only appends, so the input must be an exact prefix of the output.
  EXPECT_EQ(output.compare(0, input.size(), input), 0) << "the output must start with the input's bytes";
  EXPECT_NO_THROW(qpdf_check(out));
  std::string poppler = poppler_pdfsig(out, p.nss);
  EXPECT_NE(poppler.find("Signature is Valid."), std::string::npos) << poppler;
  EXPECT_NE(poppler.find("Total document signed"), std::string::npos) << poppler;
  EXPECT_NE(poppler.find("Certificate is Trusted."), std::string::npos) << poppler;
  PdfSignatureBytes sig = last_pdf_signature(output);
  EXPECT_EQ(sig.byte_range[0], 0u);
  // The second range must end at the last byte of the file. With the first range starting at 0,
  // only the gap between the two ranges is left unsigned.
  EXPECT_EQ(sig.byte_range[2] + sig.byte_range[3], output.size());
  TempDir tmp;
  // openssl takes the envelope and the detached content as two files, so both are cut out of the
  // PDF first.
  write_file(tmp / "cms.der", sig.cms_der);
  write_file(tmp / "content", sig.signed_bytes);
  EXPECT_NO_THROW(openssl_cms_verify(tmp / "cms.der", p.chain_pem, tmp / "content"));
}

// Returns null rather than throwing, so a caller can turn a missing field into a test failure with
// isDictionary(). The handle belongs to q, which must outlive it.
QPDFObjectHandle field_named(QPDF& q, const std::string& name) {
  for (const pdfsig::FormField& f : pdfsig::form_fields(q)) {
    if (f.name == name) return f.dict;
  }
  return QPDFObjectHandle::newNull();
}

std::vector<PdfInputRow> pdf_input_rows() {
  std::vector<PdfInputRow> rows;
  // Takes its row by value, so r can be reset with `r = {}` and filled again; each row then starts
  // from the defaults of PdfInputRow and names only what differs.
  auto add = [&](PdfInputRow r) { rows.push_back(std::move(r)); };
  PdfInputRow r;
  r.label = "classic PDF 1.4";
  r.want_version = "/1.7";
  add(r);

  r = {};
  r.label = "object and xref streams";
  r.qpdf_args = {"--object-streams=generate"};
  r.want_version = "/1.7";
  r.xref_stream = true;
  add(r);

  r = {};
  r.label = "PDF 1.7 with XMP, no /ID, no final newline";
  r.spec.version = "1.7";
  r.spec.xmp = true;
  // No want_version is set here: the header already says 1.7, and the empty default means that the
  // signed catalog must have no /Version.
  r.spec.id = false;
  r.spec.final_newline = false;
  add(r);

  r = {};
  r.label = "PDF 2.0";
  r.qpdf_args = {"--force-version=2.0"};
  // A 2.0 file needs neither the /ESIC extension nor a /Version entry, so both are expected to be
  // absent.
  r.want_esic = false;
  add(r);

  r = {};
  r.label = "empty Signature1 field";
  // The field exists with its widget but has no /V. Signing must fill this one, so neither the
  // field count nor the page's annotation count may grow.
  r.spec.fields = {{"Signature1", "/Sig", true, {}}};
  r.want_version = "/1.7";
  r.existing_field = true;
  add(r);

  r = {};
  r.label = "other fields, SigFlags 1, NeedAppearances, indirect /Annots, no /Info";
  // "Parent" has no type and so gets no widget of its own; "Name" and "Child" put two on the page.
  // The signature's widget must then become the third entry of the indirect /Annots.
  r.spec.fields = {{"Name", "/Tx", true, {}}, {"Parent", "", true, {{"Child", "/Tx", true, {}}}}};
  r.spec.sig_flags = 1;
  r.spec.need_appearances = true;
  r.spec.annots_indirect = true;
  r.spec.producer = std::nullopt;
  r.want_version = "/1.7";
  add(r);

  r = {};
  r.label = "EC key on PDF 1.4";
  r.ec = true;
  // An EC signature raises the version to 2.0 and adds the /ISO_ extension; want_esic keeps its
  // default, so /ESIC is expected beside it.
  r.want_version = "/2.0";
  r.want_iso = true;
  add(r);

  r = {};
  r.label = "EC key on PDF 2.0 with xref streams";
  r.qpdf_args = {"--force-version=2.0", "--object-streams=generate"};
  r.ec = true;
  r.want_esic = false;
  r.want_iso = true;
  r.xref_stream = true;
  add(r);
  return rows;
}

// Writes the described file and, if the row has qpdf arguments, runs qpdf over it. qpdf writes to
// a sibling name since it cannot read and write one file at once; the rename then puts the result
// at `path`, so callers see one name either way.
void write_input(const PdfInputRow& row, const fs::path& path) {
  write_pdf(path, row.spec);
  if (!row.qpdf_args.empty()) {
    fs::path converted = path;
    converted += ".converted";
    qpdf_convert(path, converted, row.qpdf_args);
    fs::rename(converted, path);
  }
}

void expect_whole_update(const PdfInputRow& row, const fs::path& in, const fs::path& out) {
  pdfsig::Document before(in), after(out);
  QPDF& a = after.qpdf();
  // Cross-reference: same kind, chained to the input's last section.
  ASSERT_EQ(after.xref_sections().size(), before.xref_sections().size() + 1);
  EXPECT_EQ(before.xref_sections()[0].kind, row.xref_stream ? pdfsig::XrefKind::STREAM : pdfsig::XrefKind::TABLE);
  // Index 0 is the newest section. The update must use the kind of cross-reference the input ended
  // with, a table after a table and a stream after a stream.
  EXPECT_EQ(after.xref_sections()[0].kind, before.xref_sections()[0].kind);
  // /Prev must lead to the section that was newest in the input, or a reader would lose the older
  // objects.
  EXPECT_EQ(after.xref_sections()[0].prev, before.xref_sections()[0].offset);
  EXPECT_EQ(after.xref_sections()[0].revision_end, after.size());
  // /ID: the input's first identifier kept, a new second one.
  QPDFObjectHandle id_in = before.qpdf().getTrailer().getKey("/ID");
  QPDFObjectHandle id_out = a.getTrailer().getKey("/ID");
  ASSERT_TRUE(id_out.isArray());
  ASSERT_EQ(id_out.getArrayNItems(), 2);
  // Both identifiers must have 16 bytes even if the input had no /ID; the comparison with the old
  // values below applies only if it had one.
  EXPECT_EQ(id_out.getArrayItem(0).getStringValue().size(), 16u);
  EXPECT_EQ(id_out.getArrayItem(1).getStringValue().size(), 16u);
  if (id_in.isArray()) {
    EXPECT_EQ(id_out.getArrayItem(0).getStringValue(), id_in.getArrayItem(0).getStringValue());
    EXPECT_NE(id_out.getArrayItem(1).getStringValue(), id_in.getArrayItem(1).getStringValue());
  }
  // Catalog: version and developer extensions.
  QPDFObjectHandle root = a.getRoot();
  // A missing /Version is mapped to "", the value a row uses for "none".
  EXPECT_EQ(root.getKey("/Version").isName() ? root.getKey("/Version").getName() : "", row.want_version);
  QPDFObjectHandle esic = root.getKey("/Extensions").getKey("/ESIC");
  // Comparing with the flag tests both directions: the entry must be there when wanted and must be
  // absent when not.
  EXPECT_EQ(esic.isDictionary(), row.want_esic);
  if (row.want_esic) {
    EXPECT_EQ(name_of(esic.getKey("/BaseVersion")), "/1.7");
    EXPECT_EQ(esic.getKey("/ExtensionLevel").getIntValue(), 1);
  }
  QPDFObjectHandle iso = root.getKey("/Extensions").getKey("/ISO_");
  // /ISO_ is expected as an array of extension dictionaries, unlike /ESIC, which is a single
  // dictionary.
  EXPECT_EQ(iso.isArray(), row.want_iso);
  if (row.want_iso) {
    QPDFObjectHandle e = iso.getArrayItem(0);
    EXPECT_EQ(name_of(e.getKey("/BaseVersion")), "/2.0");
    EXPECT_EQ(e.getKey("/ExtensionLevel").getIntValue(), 32002);
    EXPECT_EQ(e.getKey("/ExtensionRevision").getUTF8Value(), ":2022");
  }
  // The form.
  QPDFObjectHandle form = root.getKey("/AcroForm");
  // 3 is 1 + 2: signatures exist, and the file may only be appended to. The row that starts with
  // SigFlags 1 shows that the second bit gets added.
  EXPECT_EQ(form.getKey("/SigFlags").getIntValue(), 3);
  EXPECT_FALSE(form.hasKey("/NeedAppearances"));
  std::vector<pdfsig::FormField> fields_before = pdfsig::form_fields(before.qpdf());
  std::vector<pdfsig::FormField> fields_after = pdfsig::form_fields(a);
  EXPECT_EQ(fields_after.size(), fields_before.size() + (row.existing_field ? 0 : 1));
  // Looks up every earlier field by name in the output, so a field lost while the form was
  // rewritten is caught even if the total count is right.
  for (const pdfsig::FormField& f : fields_before) EXPECT_TRUE(field_named(a, f.name).isDictionary()) << f.name;
  // The field and its widget.
  QPDFObjectHandle field = field_named(a, "Signature1");
  ASSERT_TRUE(field.isDictionary());
  EXPECT_EQ(name_of(field.getKey("/FT")), "/Sig");
  QPDFObjectHandle page = a.getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(0);
  // Counts the first page's annotations in the input. The clamp to 0 comes before the cast because
  // a negative count would wrap to a huge size_t.
  std::size_t annots_before =
      static_cast<std::size_t>(std::max(0, before.qpdf().getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(0).getKey("/Annots").getArrayNItems()));
  std::size_t annots_after = static_cast<std::size_t>(std::max(0, page.getKey("/Annots").getArrayNItems()));
  if (row.existing_field) {
    EXPECT_EQ(annots_after, annots_before);
  } else {
    EXPECT_EQ(annots_after, annots_before + 1);
    // Field and widget must be one object: the last entry of /Annots has the same object number as
    // the field itself. The new widget goes at the end, after those already there.
    EXPECT_EQ(page.getKey("/Annots").getArrayItem(static_cast<int>(annots_after) - 1).getObjGen(), field.getObjGen());
    EXPECT_EQ(name_of(field.getKey("/Type")), "/Annot");
    EXPECT_EQ(name_of(field.getKey("/Subtype")), "/Widget");
    // 132 is 4 + 128, the Print and Locked flags. An existing field is left out of these checks
    // because make_pdf's widgets carry /F 4.
    EXPECT_EQ(field.getKey("/F").getIntValue(), 132);
    EXPECT_EQ(field.getKey("/Rect").unparse(), "[ 0 0 0 0 ]");
    EXPECT_EQ(field.getKey("/P").getObjGen(), page.getObjGen());
    EXPECT_FALSE(field.hasKey("/AP"));
    long long size_in = before.qpdf().getTrailer().getKey("/Size").getIntValue();
    // /Size is one more than the highest object number, so a number below it could replace an
    // object of the input.
    EXPECT_GE(field.getObjGen().getObj(), size_in) << "new objects are numbered from the input's /Size";
  }
  // The signature dictionary.
  QPDFObjectHandle v = field.getKey("/V");
  ASSERT_TRUE(v.isDictionary());
  EXPECT_EQ(name_of(v.getKey("/Type")), "/Sig");
  EXPECT_EQ(name_of(v.getKey("/Filter")), "/Adobe.PPKLite");
  EXPECT_EQ(name_of(v.getKey("/SubFilter")), "/ETSI.CAdES.detached");
  EXPECT_TRUE(is_pdf_date(v.getKey("/M").getUTF8Value())) << v.getKey("/M").getUTF8Value();
  EXPECT_FALSE(v.hasKey("/Reason"));
  EXPECT_FALSE(v.hasKey("/Location"));
  // The signature dictionary must be a new object too, even when the field that points to it
  // existed before.
  EXPECT_GE(v.getObjGen().getObj(), before.qpdf().getTrailer().getKey("/Size").getIntValue());
  // Document information and XMP.
  QPDFObjectHandle info = a.getTrailer().getKey("/Info");
  // Signing must not create an /Info dictionary: it is expected only if the input was written with
  // a producer.
  EXPECT_EQ(info.isDictionary(), row.spec.producer.has_value());
  if (info.isDictionary()) {
    // The old producer stays in front, joined by "; ". An input with "A" must give "A; " followed
    // by kProducer.
    EXPECT_EQ(info.getKey("/Producer").getUTF8Value(), *row.spec.producer + "; " + pdfsig::kProducer);
    // One time serves both entries, so /ModDate and the signature's /M must agree to the
    // character.
    EXPECT_EQ(info.getKey("/ModDate").getUTF8Value(), v.getKey("/M").getUTF8Value());
  }
  if (row.spec.xmp) {
    auto data = root.getKey("/Metadata").getStreamData();
    std::string xmp(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    // The search runs on the raw packet, so it also proves that the "&amp;" of the old producer
    // was neither decoded nor escaped twice.
    EXPECT_NE(xmp.find(std::string("<pdf:Producer>Test &amp; Co; ") + pdfsig::kProducer + "</pdf:Producer>"),
              std::string::npos)
        << xmp;
    // The input's ModifyDate must be gone, and MetadataDate, which the input's packet does not
    // have, must have been added.
    EXPECT_EQ(xmp.find("2020-01-01T00:00:00Z"), std::string::npos) << xmp;
    EXPECT_NE(xmp.find("<xmp:MetadataDate>"), std::string::npos) << xmp;
  }
}

void expect_pades_cms(const fs::path& out_pdf, pdfsig::Signer& trial_signer, const std::string& cert_der,
                      std::vector<std::string> extra_der, bool ec) {
  std::string out = read_file(out_pdf);
  PdfSignatureBytes sig = last_pdf_signature(out);
  // /ByteRange is reserved for any 64-bit offset: 20 places per number,
  // digits and then blanks.
  std::size_t at = out.find("/ByteRange [0 ");
  ASSERT_NE(at, std::string::npos);
  // The searched text "/ByteRange [0 " has 14 characters, so this takes what lies between it and
  // the closing bracket. The file's first match must be the signature under test.
  std::string numbers = out.substr(at + 14, out.find(']', at) - at - 14);
  // Three numbers of 20 places with a blank between them give 62 characters, starting at 0, 21 and
  // 42. The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
  ASSERT_EQ(numbers.size(), 3 * 20 + 2) << numbers;
  for (std::size_t i = 0; i < 3; ++i) {
    std::string place = numbers.substr(21 * i, 20);
    std::size_t digits = place.find_first_not_of("0123456789");
    // At least one digit, then blanks up to the end. "1234" and 16 blanks give digits == 4 and
    // pass; a number filling all 20 places gives npos and needs no blanks.
    EXPECT_TRUE(digits > 0 && (digits == std::string::npos || place.find_first_not_of(' ', digits) == std::string::npos))
        << numbers;
    if (i < 2) {
      EXPECT_EQ(numbers[21 * i + 20], ' ') << numbers;
    }
  }

  // Upper-case hexadecimal, the rest of the reserved space zeros, sized
  // from a trial envelope: 2L + 2 * floor(2L / 4) digits.
  pdfsig::CmsRequest trial;
  // The trial needs a digest of the right length, not the right content: SHA-256 gives 32 bytes
  // even for empty input.
  trial.digest = pdfsig::sha256({});
  trial.dry_run = true;
  std::size_t l = pdfsig::build_cms(trial_signer, trial).detached_der().size();
  // The inner division rounds down before it is doubled, so the count stays even and the digits
  // form whole bytes. For l = 1001 it is 2002 + 2 * 500 = 3002 digits.
  EXPECT_EQ(sig.contents_hex.size(), 2 * l + 2 * (2 * l / 4));
  std::string used = sig.contents_hex.substr(0, sig.cms_der.size() * 2);
  // (Not std::regex: its matcher recurses once per character and a
  // signature's thousands of digits overflow the stack.)
  EXPECT_FALSE(used.empty());
  // An empty string would pass this search, hence the check for emptiness before it.
  EXPECT_EQ(used.find_first_not_of("0123456789ABCDEF"), std::string::npos) << used;
  EXPECT_EQ(sig.contents_hex.find_first_not_of('0', used.size()), std::string::npos);

  ParsedCms c = parse_cms(sig.cms_der);
  // The algorithm identifier of SHA-256 with an explicit NULL parameter. It is compared as encoded
  // bytes, so an identifier that leaves out the NULL fails.
  std::string sha256_null = str(der::sequence({der::oid("2.16.840.1.101.3.4.2.1"), der::null()}));
  EXPECT_EQ(c.content_type, "1.2.840.113549.1.7.2");
  EXPECT_EQ(c.version, 1);
  EXPECT_EQ(c.digest_algorithms, std::vector<std::string>{sha256_null});
  EXPECT_EQ(c.econtent_type, "1.2.840.113549.1.7.1");
  EXPECT_FALSE(c.econtent.has_value());
  std::vector<std::string> want_certs = extra_der;
  want_certs.push_back(cert_der);
  // The certificates are compared in the order found, so they must stand in ascending byte order,
  // as DER wants for a SET OF. std::string compares characters as unsigned bytes, which gives that
  // order.
  std::sort(want_certs.begin(), want_certs.end());
  EXPECT_EQ(c.certificates, want_certs);
  EXPECT_FALSE(c.crls);
  EXPECT_EQ(c.signer_count, 1u);
  EXPECT_EQ(c.signer_version, 1);
  EXPECT_EQ(c.digest_algorithm, sha256_null);
  // ECDSA with SHA-256 takes no parameters, while RSA with SHA-256 carries a NULL; the two
  // encodings differ by more than the identifier.
  EXPECT_EQ(c.signature_algorithm,
            str(ec ? der::sequence({der::oid("1.2.840.10045.4.3.2")})
                   : der::sequence({der::oid("1.2.840.113549.1.1.11"), der::null()})));
  EXPECT_FALSE(c.unsigned_attrs);
  // content-type, message-digest, signing-certificate-v2, in that order; no signing time.
  ASSERT_EQ(c.signed_attrs.size(), 3u);
  EXPECT_EQ(c.signed_attrs[0].first, "1.2.840.113549.1.9.3");
  EXPECT_EQ(c.signed_attrs[0].second, str(der::oid("1.2.840.113549.1.7.1")));
  EXPECT_EQ(c.signed_attrs[1].first, "1.2.840.113549.1.9.4");
  std::string digest = str(pdfsig::sha256(
      der::View(reinterpret_cast<const std::uint8_t*>(sig.signed_bytes.data()), sig.signed_bytes.size())));
  // The digest is computed afresh over the signed ranges and wrapped as an OCTET STRING, to match
  // the attribute's whole encoding and not just its 32 bytes.
  EXPECT_EQ(c.signed_attrs[1].second, str(der::octet_string(der::View(
                                           reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()))));
  EXPECT_EQ(c.signed_attrs[2].first, "1.2.840.113549.1.9.16.2.47");
  // SigningCertificateV2 { certs { ESSCertIDv2 { certHash, issuerSerial } } }, no hashAlgorithm.
  const std::string& cert = cert_der;
  der::View v(reinterpret_cast<const std::uint8_t*>(c.signed_attrs[2].second.data()), c.signed_attrs[2].second.size());
  der::Reader scv2 = der::children(der::parse_single(v));
  der::Reader ids = der::children(scv2.next(der::SEQUENCE));
  // Nothing may follow the certs, so the optional policies must be absent; the same call on ids
  // below allows one certificate identifier only.
  scv2.expect_end();
  der::Reader id = der::children(ids.next(der::SEQUENCE));
  ids.expect_end();
  // A hashAlgorithm would be a SEQUENCE ahead of the hash. Asking for the OCTET STRING first
  // therefore also checks that the default, SHA-256, is left out.
  der::Tlv hash = id.next(der::OCTET_STRING);
  EXPECT_EQ(std::string(hash.value.begin(), hash.value.end()),
            str(pdfsig::sha256(der::View(reinterpret_cast<const std::uint8_t*>(cert.data()), cert.size()))));
  der::Reader issuer_serial = der::children(id.next(der::SEQUENCE));
  der::Reader names = der::children(issuer_serial.next(der::SEQUENCE));
  // The issuer is a GeneralName of the directoryName kind, tag 4. Its tag is explicit, so the Name
  // sits one level further down as a SEQUENCE.
  der::Tlv directory = names.next(der::context(4, true));
  der::Tlv name = der::children(directory).next(der::SEQUENCE);
  // Issuer and serial are compared with the signer identifier as encoded bytes, so both places
  // must name the certificate in the same form.
  EXPECT_EQ(std::string(name.encoded.begin(), name.encoded.end()), c.sid_issuer);
  der::Tlv serial = issuer_serial.next(der::INTEGER);
  EXPECT_EQ(std::string(serial.encoded.begin(), serial.encoded.end()), c.sid_serial);
}

}  // namespace testing_support
