/*
 * Alters signed PDFs as plain bytes: the last signature's CMS is taken apart, rebuilt and written
 * back as hex into its reserved room, so the file length and the byte ranges do not change.
 * with_timestamp() chains these steps, passing its attribute through rebuilt_cms() and the result
 * through with_cms(). add_document_timestamp() instead appends an update with an empty placeholder
 * and fills it once the final offsets are known.
 */
#include "support/signature_edits.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include "der/der.h"
#include "support/ber.h"
#include "support/pdfs.h"
#include "support/signed_files.h"
#include "support/temp_dir.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The unsigned loop variable keeps bytes from 0x80 up from becoming negative indexes.
  for (unsigned char c : bytes) out += std::string{digits[c >> 4], digits[c & 15]};
  return out;
}

}  // namespace

std::string timestamp_token(const fs::path& dir, const Issued& tsa, const std::string& data, bool with_certificate) {
  write_file(dir / "ts.data", data);
  write_file(dir / "tsa.cnf", "[tsa]\ndefault_tsa = tsa1\n[tsa1]\nserial = " + (dir / "tsa.serial").string() +
                                  "\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256\n"
                                  "ess_cert_id_alg = sha256\n");
  // The serial restarts at 01 and the file names are fixed, so each call in the same folder
  // overwrites the previous call's files.
  write_file(dir / "tsa.serial", "01\n");
  std::vector<std::string> query{"ts",      "-query",    "-data", (dir / "ts.data").string(),
                                 "-sha256", "-no_nonce", "-out",  (dir / "ts.tsq").string()};
  if (with_certificate) query.push_back("-cert");
  openssl(query);
  // With -token_out the output is the bare token, not the whole response around it; the bare token
  // is what a PDF or an attribute embeds.
  openssl({"ts", "-reply", "-config", (dir / "tsa.cnf").string(), "-queryfile", (dir / "ts.tsq").string(), "-signer",
           tsa.cert_pem.string(), "-inkey", tsa.key_pem.string(), "-token_out", "-out", (dir / "ts.tsr").string()});
  return read_file(dir / "ts.tsr");
}

std::string with_cms(const std::string& pdf, const std::string& cms) {
  PdfSignatureBytes sig = last_pdf_signature(pdf);
  std::string hexed = hex(cms);
  if (hexed.size() > sig.contents_hex.size()) throw std::runtime_error("the CMS does not fit the reserved space");
  // Zeros fill the rest of the room, or the tail of a longer old CMS would remain behind the new
  // one.
  hexed += std::string(sig.contents_hex.size() - hexed.size(), '0');
  std::string out = pdf;
  // The second byte range number is the offset of the opening angle bracket, so the digits start
  // one further on.
  return out.replace(sig.byte_range[1] + 1, hexed.size(), hexed);
}

std::string rebuilt_cms(const std::string& pdf, std::optional<std::string> certificates,
                        const std::string& unsigned_attr) {
  using namespace testing_support::ber;
  PdfSignatureBytes sig = last_pdf_signature(pdf);
  auto view = [](const std::string& s) { return der::View(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  auto text = [](der::View v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); };
  der::Reader ci = der::children(der::parse_single(view(sig.cms_der)));
  std::string oid = text(ci.next(der::OID).encoded);
  der::Reader sd = der::children(der::children(ci.next(der::context(0, true))).next(der::SEQUENCE));
  std::string head;
  der::Tlv item = sd.next();
  // The digest algorithms are a SET too, but more elements follow them; only the signer infos are
  // a SET with nothing after.
  while (!(item.tag == der::SET && sd.empty())) {
    if (item.tag == der::context(0, true)) {
      // The new set is written where the old one stood, so the input must already have one.
      if (certificates) head += tlv(0xA0, *certificates);
    } else {
      head += text(item.encoded);
    }
    item = sd.next();
  }
  der::Reader signers = der::children(item);
  // Only the first signer is kept. Its fields are copied unchanged, so the signature value still
  // fits its signed attributes, and the unsigned attribute goes last, after the signature.
  std::string si = text(signers.next(der::SEQUENCE).value);
  if (!unsigned_attr.empty()) si += tlv(0xA1, unsigned_attr);
  return seq(oid + tlv(0xA0, seq(head + set(seq(si)))));
}

std::string with_timestamp(const std::string& pdf, const std::string& token) {
  using namespace testing_support::ber;
  std::string attr = seq(tlv(0x06, std::string("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x02\x0e", 11)) + set(token));
  std::string cms = last_pdf_signature(pdf).cms_der;
  der::Reader ci =
      der::children(der::parse_single(der::View(reinterpret_cast<const std::uint8_t*>(cms.data()), cms.size())));
  ci.next(der::OID);
  der::Reader sd = der::children(der::children(ci.next(der::context(0, true))).next(der::SEQUENCE));
  std::optional<std::string> certs;
  // The existing certificates are collected and passed on, because rebuilt_cms() drops the set
  // when given none.
  while (!sd.empty()) {
    der::Tlv t = sd.next();
    if (t.tag == der::context(0, true))
      certs = std::string(reinterpret_cast<const char*>(t.value.data()), t.value.size());
  }
  return with_cms(pdf, rebuilt_cms(pdf, certs, attr));
}

void add_document_timestamp(const fs::path& file, const fs::path& dir, const Issued& tsa, bool with_certificate) {
  const std::string placeholder = "/ByteRange [0 0000000000 0000000000 0000000000] /Contents <";
  constexpr std::size_t ROOM = 8192;  // hex digits
  std::map<int, std::string> objects;
  {
    PdfObjects d(file);
    int n = d.size();
    QPDFObjectHandle root = d.q.getRoot(), page = d.page();
    QPDFObjectHandle form = root.getKey("/AcroForm");
    objects[n] = "<< /FT /Sig /T (Stamp) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " + page.unparse() +
                 " /V " + ref(n + 1) + " >>";
    objects[n + 1] = "<< /Type /DocTimeStamp /Filter /Adobe.PPKLite /SubFilter /ETSI.RFC3161 " + placeholder +
                     std::string(ROOM, '0') + "> >>";
    objects[page.getObjectID()] = edited(page, {{"/Annots", with_item(page.getKey("/Annots"), ref(n))}});
    std::string new_form = edited(form, {{"/Fields", with_item(form.getKey("/Fields"), ref(n))}});
    // An indirect form is replaced under its own number; a form written inside the catalog needs
    // the catalog rewritten.
    if (form.isIndirect()) {
      objects[form.getObjectID()] = new_form;
    } else {
      objects[root.getObjectID()] = edited(root, {{"/AcroForm", new_form}});
    }
  }
  append_update(file, objects);
  // The byte range leaves out the token's room, and the token covers the rest.
  std::string pdf = read_file(file);
  // gap is the offset of the opening bracket and gap_end the one just past the closing bracket.
  // With gap 1000 in a file of 10000 bytes, gap_end is 1000 + 8192 + 2 = 9194 and the last range
  // is 806 bytes long.
  std::size_t at = pdf.rfind(placeholder), gap = at + placeholder.size() - 1, gap_end = gap + ROOM + 2;
  char numbers[40];
  std::snprintf(numbers, sizeof numbers, "%010zu %010zu %010zu", gap, gap_end, pdf.size() - gap_end);
  // The three ten-digit numbers and two spaces take exactly 32 characters, starting 14 into the
  // placeholder, so no offset moves. They are filled in before the token is requested because the
  // token covers them.
  pdf.replace(at + 14, 32, numbers);
  std::string token = hex(timestamp_token(dir, tsa, pdf.substr(0, gap) + pdf.substr(gap_end), with_certificate));
  if (token.size() > ROOM) throw std::runtime_error("the token does not fit the reserved space");
  pdf.replace(gap + 1, token.size(), token);
  write_file(file, pdf);
}

}  // namespace testing_support
