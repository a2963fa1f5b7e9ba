// Golden bytes: with a fixed signing time, document identifier and key, the
// incremental update that signing appends to each committed input is
// compared byte for byte with a committed expected file, so that any change
// of the written bytes is seen in review.
//
// tests/pdfsig/golden/ holds, for each case below, NAME.pdf (the input, made
// once from the case's recipe and committed, so that neither the builders
// nor another qpdf move it) and NAME.update (the bytes appended to it, as
// text: printable ASCII and line feeds as they are, a backslash doubled,
// every other byte as \xHH; a refusal as "refused: " and the error's text).
// The keys and certificates there are test keys made for these files.
//
// When a change is meant to alter the written bytes (a new version in
// /Producer among them), regenerate the expected files and review their diff:
//   QUERVEL_REGENERATE_GOLDEN=1 ctest --test-dir build -R SignPdfGolden
// rewrites every NAME.update and makes any missing NAME.pdf from its recipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <optional>

#include "pdfsig/pdfsig.h"
#include "support/env.h"
#include "support/key_signer.h"
#include "support/pdfs.h"
#include "support/signed_files.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const fs::path kGolden = fs::path(QUERVEL_SOURCE_DIR) / "tests" / "pdfsig" / "golden";
const fs::path kActual = fs::path(QUERVEL_BINARY_DIR) / "tests" / "pdfsig" / "golden-actual";
constexpr std::time_t kSigningTime = 1751284800;  // 2025-06-30 12:00:00 UTC

bool regenerating() {
  const char* v = std::getenv("QUERVEL_REGENERATE_GOLDEN");
  return v && *v && std::string(v) != "0";
}

std::string certificate_der(const std::string& name) {
  pdfsig::Bytes der = pdfsig::load_certificates(kGolden / name).at(0);
  return std::string(der.begin(), der.end());
}

KeySigner rsa_signer() { return KeySigner(kGolden / "rsa-key.pem", certificate_der("rsa-cert.pem")); }

// ECDSA draws a random nonce for every signature (OpenSSL 3.0 has no
// deterministic nonces), so an EC signature's value differs at every run.
// This signer tries again until the DER signature has its full length (72
// bytes on P-256: both integers with a leading zero), so that every other
// byte of the envelope stays put and the test masks exactly r and s.
class FullLengthEcSigner : public KeySigner {
 public:
  FullLengthEcSigner() : KeySigner(kGolden / "ec-key.pem", certificate_der("ec-cert.pem")) {}
  pdfsig::Bytes sign(pdfsig::View data) override {
    for (;;) {
      pdfsig::Bytes s = KeySigner::sign(data);
      if (s.size() == kFull) return s;
    }
  }
  static constexpr std::size_t kFull = 72;
};

enum class Key { RSA, EC };

struct Case {
  std::string name;   // of the expected file, NAME.update
  std::string input;  // INPUT.pdf, shared by the cases that differ only in how they sign
  // Writes the input to the path given (only when INPUT.pdf is missing).
  std::function<void(const fs::path&)> make;
  Key key = Key::RSA;
  pdfsig::PdfSignatureSettings settings;
  bool refused = false;  // checked before any file is compared or rewritten
};

std::function<void(const fs::path&)> built(PdfSpec spec, std::vector<std::string> qpdf_args = {}) {
  return [spec = std::move(spec), qpdf_args = std::move(qpdf_args)](const fs::path& path) {
    write_pdf(path, spec);
    if (qpdf_args.empty()) return;
    fs::path converted = path.string() + ".converted";
    qpdf_convert(path, converted, qpdf_args);
    fs::rename(converted, path);
  };
}

pdfsig::PdfSignatureSettings fixed(pdfsig::PdfSignatureSettings s = {}) {
  s.signing_time = kSigningTime;
  const std::string id = "Quervel goldenID";  // 16 bytes
  s.document_id = pdfsig::Bytes(id.begin(), id.end());
  return s;
}

void sign_file(const fs::path& in, const fs::path& out, Key key, const pdfsig::PdfSignatureSettings& settings) {
  pdfsig::Document doc(in);
  pdfsig::OutputFile file(out);
  if (key == Key::EC) {
    FullLengthEcSigner signer;
    pdfsig::sign_pdf(doc, signer, settings, file);
  } else {
    KeySigner signer = rsa_signer();
    pdfsig::sign_pdf(doc, signer, settings, file);
  }
  file.commit();
}

std::vector<Case> cases() {
  std::vector<Case> out;
  auto add = [&](std::string name, std::function<void(const fs::path&)> make, Key key = Key::RSA,
                 pdfsig::PdfSignatureSettings s = {}) {
    out.push_back({name, name, std::move(make), key, fixed(s)});
  };
  auto add_signed_otherwise = [&](std::string name, std::string input, Key key, pdfsig::PdfSignatureSettings s) {
    out.push_back({std::move(name), std::move(input), nullptr, key, fixed(s)});
  };

  add("classic", built({}));
  add("xref-stream", built({}, {"--object-streams=generate"}));
  add("pdf-2.0", built({}, {"--force-version=2.0"}));
  PdfSpec xmp;
  xmp.version = "1.7";
  xmp.xmp = true;
  xmp.id = false;
  xmp.final_newline = false;
  add("xmp-no-id-no-final-newline", built(xmp));
  PdfSpec empty_field;
  empty_field.fields = {{"Signature1", "/Sig", true, {}}};
  add("empty-signature-field", built(empty_field));
  PdfSpec form;
  form.fields = {{"Name", "/Tx", true, {}}, {"Parent", "", true, {{"Child", "/Tx", true, {}}}}};
  form.sig_flags = 1;
  form.need_appearances = true;
  form.annots_indirect = true;
  form.producer = std::nullopt;
  add("acroform-no-info", built(form));
  pdfsig::PdfSignatureSettings nested;
  nested.field_name = "Parent.Approval";
  nested.reason = "Approvazione \xc3\xa8 (firmata)";
  nested.location = "Roma";
  add_signed_otherwise("nested-field-reason-location", "acroform-no-info", Key::RSA, nested);
  pdfsig::PdfSignatureSettings second;
  second.field_name = "Signature2";
  add("signed-again",
      [](const fs::path& path) { sign_file(kGolden / "classic.pdf", path, Key::RSA, fixed()); }, Key::RSA, second);
  add_signed_otherwise("ec", "classic", Key::EC, {});
  add("ec-pdf-2.0-xref-stream", built({}, {"--force-version=2.0", "--object-streams=generate"}), Key::EC);
  add("encrypted", built({}, {"--encrypt", "", "owner", "256", "--"}));
  out.back().refused = true;
  return out;
}

// The value bytes of r and s of the ECDSA signature that ends the envelope
// in /Contents, replaced with '*'.
void mask_ec_signature(std::string& update, const std::string& whole, std::size_t base) {
  PdfSignatureBytes sig = last_pdf_signature(whole);
  const std::string& cms = sig.cms_der;
  ASSERT_EQ(parse_cms(cms).signature.size(), FullLengthEcSigner::kFull);
  std::size_t at = cms.size() - FullLengthEcSigner::kFull;  // SEQUENCE { INTEGER r, INTEGER s }
  ASSERT_EQ(cms.substr(at, 5), std::string("\x30\x46\x02\x21\x00", 5));
  ASSERT_EQ(cms.substr(at + 37, 3), std::string("\x02\x21\x00", 3));
  std::size_t hex = static_cast<std::size_t>(sig.byte_range[1]) + 1 - base;  // first digit of /Contents
  for (std::size_t value : {at + 5, at + 40}) update.replace(hex + 2 * value, 64, 64, '*');
}

std::string escaped(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n' || (u >= 0x20 && u < 0x7f)) {
      out += c;
    } else {
      static const char* digits = "0123456789abcdef";
      out += "\\x";
      out += digits[u >> 4];
      out += digits[u & 15];
    }
  }
  return out;
}

// What signing a copy of `input` gives: the escaped update, or the refusal.
std::string outcome(const Case& c, const fs::path& input) {
  TempDir dir;
  fs::copy_file(input, dir / "in.pdf");
  try {
    sign_file(dir / "in.pdf", dir / "out.pdf", c.key, c.settings);
  } catch (const std::exception& e) {
    std::string text = e.what();
    for (std::size_t at; (at = text.find(dir.path().string())) != std::string::npos;) {
      text.replace(at, dir.path().string().size(), "DIR");
    }
    return "refused: " + text + "\n";
  }
  std::string in = read_file(input), out = read_file(dir / "out.pdf");
  EXPECT_EQ(out.compare(0, in.size(), in), 0) << "the output must start with the input's bytes";
  std::string update = out.substr(std::min(in.size(), out.size()));
  if (c.key == Key::EC) mask_ec_signature(update, out, in.size());
  return escaped(update);
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size();
    lines.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// The lines that differ, with a little context; a long line (the
// signature's hexadecimal) is shown around its first differing column.
std::string difference(const std::string& expected, const std::string& actual) {
  std::vector<std::string> e = lines_of(expected), a = lines_of(actual);
  std::size_t first = 0;
  while (first < e.size() && first < a.size() && e[first] == a[first]) ++first;
  std::size_t tail = 0;
  while (tail < e.size() - first && tail < a.size() - first && e[e.size() - 1 - tail] == a[a.size() - 1 - tail]) {
    ++tail;
  }
  std::size_t column = 0;
  if (first < e.size() && first < a.size()) {
    const std::string &x = e[first], &y = a[first];
    while (column < x.size() && column < y.size() && x[column] == y[column]) ++column;
  }
  auto shown = [&](const std::string& line) {
    constexpr std::size_t kWidth = 120;
    if (line.size() <= kWidth) return line;
    std::size_t from = column > 40 ? column - 40 : 0;
    return "[column " + std::to_string(from + 1) + "] " + line.substr(from, kWidth) + " ...";
  };
  std::string out = "first difference at line " + std::to_string(first + 1) + ":\n";
  for (std::size_t i = first >= 2 ? first - 2 : 0; i < first; ++i) out += "  " + shown(e[i]) + "\n";
  constexpr std::size_t kMaxLines = 12;
  for (std::size_t i = first; i < e.size() - tail && i < first + kMaxLines; ++i) out += "- " + shown(e[i]) + "\n";
  for (std::size_t i = first; i < a.size() - tail && i < first + kMaxLines; ++i) out += "+ " + shown(a[i]) + "\n";
  return out;
}

class SignPdfGolden : public ::testing::Test {
 protected:
  // /M and the metadata dates are local times: pinned to UTC.
  void SetUp() override { tzset(); }
  void TearDown() override {
    tz_.reset();
    tzset();
  }
  std::optional<ScopedEnv> tz_{std::in_place, "TZ", "UTC"};
};

TEST_F(SignPdfGolden, EachInputGetsTheCommittedUpdate) {
  const bool regenerate = regenerating();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    fs::path input = kGolden / (c.input + ".pdf"), expected_file = kGolden / (c.name + ".update");
    if (!fs::exists(input)) {
      ASSERT_TRUE(regenerate) << input << " is missing: make it with QUERVEL_REGENERATE_GOLDEN=1";
      ASSERT_TRUE(c.make) << "an earlier case makes " << input;
      c.make(input);
    }
    std::string actual = outcome(c, input);
    ASSERT_EQ(actual.starts_with("refused: "), c.refused) << actual.substr(0, 200);
    if (regenerate) {
      if (!fs::exists(expected_file) || read_file(expected_file) != actual) {
        write_file(expected_file, actual);
        std::cout << "rewrote " << expected_file.string() << "\n";
      }
      continue;
    }
    ASSERT_TRUE(fs::exists(expected_file)) << expected_file << " is missing: make it with QUERVEL_REGENERATE_GOLDEN=1";
    std::string expected = read_file(expected_file);
    if (actual != expected) {
      fs::create_directories(kActual);
      write_file(kActual / (c.name + ".update"), actual);
      ADD_FAILURE() << "the update differs from " << expected_file.string() << "\n"
                    << difference(expected, actual) << "whole: diff -u " << expected_file.string() << " "
                    << (kActual / (c.name + ".update")).string()
                    << "\nWhen the change is meant, regenerate with QUERVEL_REGENERATE_GOLDEN=1 and review the diff.";
    }
  }
}

}  // namespace
