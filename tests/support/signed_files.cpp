/*
 * Examines signed files through command-line tools and by reading their bytes directly.
 * last_pdf_signature() yields the CMS and the bytes it covers; the CMS can go straight to
 * parse_cms(), or both can be written to files for openssl_cms_verify() as a detached signature.
 * poppler_pdfsig() returns its output whatever the exit status, so the caller has to judge the
 * text, while qpdf_check() and make_nss_dir() throw when a tool fails.
 */
#include "support/signed_files.h"

#include <stdexcept>

#include "der/der.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace testing_support {
namespace fs = std::filesystem;

PdfSignatureBytes last_pdf_signature(const std::string& pdf) {
  PdfSignatureBytes out;
  // This is a text search, so it finds the dictionary placed last in the file, and only if that is
  // not inside a compressed stream.
  std::size_t br = pdf.rfind("/ByteRange");
  if (br == std::string::npos) throw std::runtime_error("no /ByteRange");
  std::size_t open = pdf.find('[', br);
  std::size_t p = open + 1;
  for (auto& v : out.byte_range) {
    while (pdf[p] == ' ') ++p;
    std::size_t end = pdf.find_first_not_of("0123456789", p);
    v = std::stoull(pdf.substr(p, end - p));
    p = end;
  }
  std::uint64_t a = out.byte_range[1], b = out.byte_range[2];
  // With ranges 0 100 110 50, the opening bracket is at 100, the closing one at 109, and the eight
  // hex digits lie between them at 101 to 108.
  if (pdf[a] != '<' || pdf[b - 1] != '>') throw std::runtime_error("/ByteRange does not frame /Contents");
  out.contents_hex = pdf.substr(a + 1, b - a - 2);
  std::string bytes;
  for (std::size_t i = 0; i + 1 < out.contents_hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(out.contents_hex.substr(i, 2), nullptr, 16));
  }
  // The DER object's own length tells where the zeros begin.
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < 4) throw std::runtime_error("/Contents too short");
  // A second byte below 0x80 is the length itself; otherwise its low seven bits count the length
  // bytes that follow. For 30 82 05 10, n is 2, the length is 0x0510 = 1296 and the header is 4
  // bytes, so the CMS is 1300 bytes and the rest is padding.
  std::size_t len = u(1), head = 2;
  if (len & 0x80) {
    std::size_t n = len & 0x7F;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | u(2 + i);
    head = 2 + n;
  }
  out.cms_der = bytes.substr(0, head + len);
  out.signed_bytes = pdf.substr(out.byte_range[0], out.byte_range[1]) + pdf.substr(out.byte_range[2], out.byte_range[3]);
  return out;
}

std::string qpdf_check(const fs::path& pdf) {
  ProcessResult r = run_process({"qpdf", "--check", pdf.string()});
  if (r.exit_status != 0) throw std::runtime_error("qpdf --check failed:\n" + r.out + r.err);
  return r.out;
}

std::string poppler_pdfsig(const fs::path& pdf, const std::optional<fs::path>& nss_dir) {
  // With -no-ocsp this pdfsig reports a stale NSS error as "Unknown issue
  // with Certificate" even for a good chain; the test certificates name no
  // responder, so leaving OCSP on fetches nothing.
  std::vector<std::string> argv{"pdfsig"};
  if (nss_dir) {
    argv.insert(argv.end(), {"-nssdir", nss_dir->string()});
  } else {
    argv.insert(argv.end(), {"-no-ocsp", "-nocert"});
  }
  argv.push_back(pdf.string());
  ProcessResult r = run_process(argv);
  return r.out + r.err;
}

fs::path make_nss_dir(const fs::path& dir, const fs::path& root_pem) {
  fs::create_directories(dir);
  // The database must exist before a certificate can be added, and the empty password keeps
  // certutil from prompting.
  ProcessResult r = run_process({"certutil", "-N", "--empty-password", "-d", dir.string()});
  if (r.exit_status != 0) throw std::runtime_error("certutil -N failed: " + r.err);
  r = run_process({"certutil", "-A", "-d", dir.string(), "-n", "root", "-t", "CT,C,C", "-i", root_pem.string()});
  if (r.exit_status != 0) throw std::runtime_error("certutil -A failed: " + r.err);
  return dir;
}

std::string openssl_cms_verify(const fs::path& cms_der, const fs::path& root_pem, const std::optional<fs::path>& content) {
  TempDir tmp;
  // -binary prevents line-ending conversion of the content, and -purpose any accepts signer
  // certificates not meant for e-mail. The output lives in a temporary folder, so it is read
  // before tmp goes out of scope.
  std::vector<std::string> args{"cms", "-verify", "-binary", "-inform", "DER", "-in", cms_der.string(), "-CAfile",
                                root_pem.string(), "-purpose", "any", "-out", (tmp / "out").string()};
  if (content) args.insert(args.end(), {"-content", content->string()});
  openssl(args);
  return read_file(tmp / "out");
}

namespace {
std::string str(der::View v) { return std::string(v.begin(), v.end()); }
}  // namespace

// Walks the structure in its fixed order, each read consuming one element, so the statements
// cannot be rearranged. Optional parts are looked at before they are consumed.
ParsedCms parse_cms(const std::string& bytes) {
  ParsedCms c;
  der::View all(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  der::Reader ci = der::children(der::parse_single(all));
  c.content_type = der::oid_to_string(ci.next(der::OID).value);
  der::Reader sd = der::children(der::children(ci.next(der::context(0, true))).next(der::SEQUENCE));
  c.version = der::to_int64(sd.next(der::INTEGER));
  der::Reader algs = der::children(sd.next(der::SET));
  while (!algs.empty()) c.digest_algorithms.push_back(str(algs.next().encoded));
  der::Reader encap = der::children(sd.next(der::SEQUENCE));
  c.econtent_type = der::oid_to_string(encap.next(der::OID).value);
  // A detached signature has no content here, and econtent then stays unset.
  if (!encap.empty()) {
    c.econtent = str(der::children(encap.next(der::context(0, true))).next(der::OCTET_STRING).value);
  }
  if (sd.next_is(der::context(0, true))) {
    der::Reader certs = der::children(sd.next());
    while (!certs.empty()) c.certificates.push_back(str(certs.next().encoded));
  }
  if (sd.next_is(der::context(1, true))) {
    c.crls = true;
    sd.next();
  }
  der::Reader infos = der::children(sd.next(der::SET));
  sd.expect_end();
  // Only the first signer is taken apart; the others are merely counted.
  der::Tlv first = infos.next(der::SEQUENCE);
  c.signer_count = 1;
  while (!infos.empty()) {
    infos.next();
    ++c.signer_count;
  }
  der::Reader si = der::children(first);
  c.signer_version = der::to_int64(si.next(der::INTEGER));
  // The signer is expected to be identified by issuer and serial number, not by a key identifier.
  der::Reader sid = der::children(si.next(der::SEQUENCE));
  c.sid_issuer = str(sid.next(der::SEQUENCE).encoded);
  c.sid_serial = str(sid.next(der::INTEGER).encoded);
  c.digest_algorithm = str(si.next(der::SEQUENCE).encoded);
  der::Tlv attrs = si.next(der::context(0, true));
  // Inside the signer the attributes carry a context tag, but the signature is computed over them
  // with the SET tag, so the stored bytes can be hashed directly.
  c.signed_attrs_set = str(der::encode(der::SET, attrs.value));
  der::Reader ar = der::children(attrs);
  while (!ar.empty()) {
    der::Reader a = der::children(ar.next(der::SEQUENCE));
    std::string type = der::oid_to_string(a.next(der::OID).value);
    der::Reader values = der::children(a.next(der::SET));
    c.signed_attrs.push_back({type, str(values.next().encoded)});
    // Each signed attribute must hold exactly one value.
    values.expect_end();
  }
  c.signature_algorithm = str(si.next(der::SEQUENCE).encoded);
  c.signature = str(si.next(der::OCTET_STRING).value);
  // After the signature only the unsigned attributes can follow, so any remainder means they are
  // present.
  c.unsigned_attrs = !si.empty();
  return c;
}

}  // namespace testing_support
