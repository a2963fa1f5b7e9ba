// sigtool, the one door of the end-to-end checks and benchmarks: its
// interface, the PIN on standard input, exit statuses, and a PDF over
// 100,000,000 bytes signed through the token.
#include <gtest/gtest.h>

#include "support/pdfs.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/signed_files.h"
#include "support/signing_pki.h"
#include "support/signing_token.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

class SigtoolRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (signing_token_available()) token = new SigningToken();
  }
  static void TearDownTestSuite() {
    delete token;
    token = nullptr;
  }
  void SetUp() override {
    QUERVEL_REQUIRE_RIG(signing_token_available(), "SoftHSM2 and the tesvane test module");
    ASSERT_NE(token, nullptr);
  }

  ProcessResult sigtool(const std::vector<std::string>& args, const std::string& pin = kUserPin) {
    std::vector<std::string> argv{built_executable("sigtool")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.stdin_data = pin + "\n";
    return run_process(argv, o);
  }
  std::vector<std::string> sign(const std::string& cmd, const std::string& id, const fs::path& in, const fs::path& out) {
    return {cmd, "--lib", SigningToken::module(), "--token", "SIGNER", "--cert-id", id, in.string(), out.string()};
  }

  static SigningToken* token;
};
SigningToken* SigtoolRig::token = nullptr;

TEST_F(SigtoolRig, SignsExtractsAndReportsErrors) {
  const SigningPki& p = signing_pki();
  TempDir dir;
  write_pdf(dir / "in.pdf", {});
  write_file(dir / "doc.txt", "hello");

  ProcessResult r = sigtool(sign("sign-pdf", "0102", dir / "in.pdf", dir / "out.pdf"));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_NE(poppler_pdfsig(dir / "out.pdf", p.nss).find("Signature is Valid."), std::string::npos);

  r = sigtool(sign("sign-p7m", "0A0B", dir / "doc.txt", dir / "doc.txt.p7m"));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(openssl_cms_verify(dir / "doc.txt.p7m", p.chain_pem), "hello");
  r = sigtool({"extract", (dir / "doc.txt.p7m").string(), (dir / "back.txt").string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "back.txt"), "hello");

  // --expect-cert: the right certificate signs, another one finds no token.
  std::vector<std::string> args = sign("sign-pdf", "0102", dir / "in.pdf", dir / "expected.pdf");
  args.insert(args.begin() + 1, {"--expect-cert", p.rsa.cert_der.string()});
  EXPECT_EQ(sigtool(args).exit_status, 0);
  args = sign("sign-pdf", "0102", dir / "in.pdf", dir / "other.pdf");
  args.insert(args.begin() + 1, {"--expect-cert", p.ec.cert_der.string()});
  r = sigtool(args);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.err.starts_with("No token matching criteria label='SIGNER'")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "other.pdf"));

  struct Row {
    std::string label;
    std::vector<std::string> args;
    std::string pin;
    std::string err_has;
  };
  const Row rows[] = {
      {"wrong PIN", sign("sign-pdf", "0102", dir / "in.pdf", dir / "x.pdf"), "99999999", "CKR_PIN_INCORRECT"},
      {"no PIN line", sign("sign-p7m", "0102", dir / "doc.txt", dir / "x.p7m"), "", "CKR_PIN_INCORRECT"},
      {"missing option", {"sign-pdf", "--token", "SIGNER", "--cert-id", "0102", "a", "b"}, kUserPin, "missing --lib"},
      {"odd hex", sign("sign-pdf", "010", dir / "in.pdf", dir / "x.pdf"), kUserPin, "--cert-id"},
      {"unknown command", {"frobnicate"}, kUserPin, "usage:"},
      {"extract of a PDF", {"extract", (dir / "in.pdf").string(), (dir / "x.bin").string()}, "", "BER:"},
      {"missing input", sign("sign-p7m", "0102", dir / "nope", dir / "x.p7m"), kUserPin, "Cannot open"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    r = sigtool(row.args, row.pin);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find(row.err_has), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kUserPin), std::string::npos);
  }
  for (const char* leftover : {"x.pdf", "x.p7m", "x.bin"}) EXPECT_FALSE(fs::exists(dir / leftover)) << leftover;
}

TEST_F(SigtoolRig, SignsAFileOverOneHundredMillionBytes) {
  TempDir dir;
  PdfSpec spec;
  spec.padding = 100'000'000;
  write_pdf(dir / "big.pdf", spec);
  ASSERT_GT(fs::file_size(dir / "big.pdf"), 100'000'000u);
  ProcessResult r = sigtool(sign("sign-pdf", "0102", dir / "big.pdf", dir / "big-signed.pdf"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  fs::remove(dir / "big.pdf");
  std::string poppler = poppler_pdfsig(dir / "big-signed.pdf", signing_pki().nss);
  EXPECT_NE(poppler.find("Signature is Valid."), std::string::npos) << poppler;
  EXPECT_NE(poppler.find("Total document signed"), std::string::npos) << poppler;
  EXPECT_NE(poppler.find("Certificate is Trusted."), std::string::npos) << poppler;
}

}  // namespace
