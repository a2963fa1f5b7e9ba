// A card or module that misbehaves on purpose (tesvane's modes over
// SoftHSM): wrong signature values, absurd lengths, slot lists that never
// settle, a search without end, calls that fail, a certificate that does not
// decode. Each case, through sigtool and through the signing functions, ends
// in its own sentence (no bare kind name, no library code) with no output
// left, and the signing process stays small.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "p11/p11.h"
#include "quervel/signer.h"
#include "support/pdfs.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/signing_token.h"
#include "support/softhsm.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
namespace qs = quervel::signer;

constexpr const char* kMismatch = "The card returned a signature that does not match its certificate.";
// Well above what a signing run needs (about 16 MB), far below what an
// answer taken at its word would take.
constexpr long kPeakRssLimitKb = 64 * 1024;

// The largest peak resident size of the children waited for so far.
long children_peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class MisbehavingModule : public ::testing::Test {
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
    write_pdf(dir / "in.pdf", {});
    write_file(dir / "doc.txt", "hello");
  }
  void TearDown() override {
    if (!token) return;
    for (const char* mode :
         {"signature", "signature_length", "value_length", "slot_list", "find_objects", "fail", "certificate"}) {
      token->config().unset(mode);
    }
    p11::Library::unload(SigningToken::module());
  }

  ProcessResult sigtool(const std::vector<std::string>& args, bool debug = false) {
    std::vector<std::string> argv{built_executable("sigtool")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.stdin_data = std::string(kUserPin) + "\n";
    o.env["QUERVEL_DEBUG"] = debug ? std::optional<std::string>("1") : std::nullopt;
    // A run that does not end is a failure, not a stuck test.
    o.timeout = std::chrono::seconds(60);
    return run_process(argv, o);
  }

  static SigningToken* token;
  TempDir dir;
};
SigningToken* MisbehavingModule::token = nullptr;

struct Case {
  std::string name;
  std::string mode, value;
  bool pdf;  // sign-pdf, else sign-p7m
  std::string cert_id;
  std::string message;
};

std::vector<Case> cases() {
  const std::string module = "The PKCS#11 module " + SigningToken::module();
  const std::string unsettled =
      module + " gave no slot list: the list never fit the size it announced, 5 times in a row.";
  const std::string card_module = "The card's module " + fs::path(SigningToken::module()).filename().string();
  return {
      {"C_Sign answers CKR_DEVICE_ERROR", "fail", "sign:0x30", true, "0102",
       card_module + " failed in C_Sign: the device reported an error (CKR_DEVICE_ERROR)."},
      {"C_Sign answers CKR_FUNCTION_FAILED", "fail", "sign:0x6", false, "0a0b",
       card_module + " failed in C_Sign: the card could not carry out the request (CKR_FUNCTION_FAILED)."},
      {"C_Initialize fails", "fail", "initialize:0x5", true, "0102",
       card_module + " failed in C_Initialize: it met an error it cannot recover from (CKR_GENERAL_ERROR)."},
      {"no slot list", "fail", "slot_list:0x30", false, "0102",
       card_module + " failed in C_GetSlotList: the device reported an error (CKR_DEVICE_ERROR)."},
      {"a certificate that does not decode", "certificate", "truncated", true, "0102",
       "The certificate with ID '0102' on the card cannot be read: it is cut short (its encoding announces more "
       "bytes than it holds)."},
      {"RSA, all zeros", "signature", "zeros", true, "0102", kMismatch},
      {"RSA, a byte short", "signature", "short", false, "0102", kMismatch},
      {"RSA, a byte long", "signature", "long", true, "0102", kMismatch},
      {"EC, all zeros", "signature", "zeros", false, "0a0b", kMismatch},
      {"EC, a byte short", "signature", "short", true, "0a0b", kMismatch},
      {"EC, a byte long", "signature", "long", false, "0a0b", kMismatch},
      {"a signature of 4 GiB", "signature_length", "4294967296", true, "0102",
       module + " announced a signature of 4294967296 bytes, more than the 512 accepted."},
      {"a signature of 2^40 bytes", "signature_length", "1099511627776", false, "0a0b",
       module + " announced a signature of 1099511627776 bytes, more than the 128 accepted."},
      {"a certificate of 2^40 bytes", "value_length", "1099511627776", true, "0102",
       module + " announced an attribute of 1099511627776 bytes, more than the 1048576 accepted."},
      {"a certificate without a length", "value_length", "18446744073709551615", false, "0102",
       module + " gave no length for the attribute 0x11 of an object that has it."},
      {"a slot list always too small", "slot_list", "too_small", true, "0102", unsettled},
      {"a slot list that grows at every call", "slot_list", "growing", false, "0a0b", unsettled},
      {"an object search without end", "find_objects", "endless", true, "0102",
       module + " found more than 10000 objects in one search."},
  };
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST_F(MisbehavingModule, SigtoolEndsWithTheCaseSentenceNoOutputAndLittleMemory) {
  const std::vector<std::string> inputs = file_names(dir.path());
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    token->config().set(c.mode, c.value);
    const fs::path in = dir / (c.pdf ? "in.pdf" : "doc.txt");
    const fs::path out = dir / (c.pdf ? "out.pdf" : "out.p7m");
    ProcessResult r = sigtool({c.pdf ? "sign-pdf" : "sign-p7m", "--lib", SigningToken::module(), "--token", "SIGNER",
                               "--cert-id", c.cert_id, in.string(), out.string()});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file_names(dir.path()), inputs) << "no output, no temporary file";
    // The largest of all children so far: within the limit, so this one was.
    EXPECT_LT(children_peak_rss_kb(), kPeakRssLimitKb);
    token->config().unset(c.mode);
  }
}

TEST_F(MisbehavingModule, TheSigningFunctionsRaiseTheSameSentences) {
  const std::vector<std::string> inputs = file_names(dir.path());
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    token->config().set(c.mode, c.value);
    // Loaded afresh, so that C_Initialize runs again.
    p11::Library::unload(SigningToken::module());
    std::string what = "(no error)";
    try {
      if (c.pdf) {
        qs::sign_pdf(dir / "in.pdf", dir / "out.pdf", kUserPin, from_hex(c.cert_id), SigningToken::module(), "SIGNER");
      } else {
        qs::sign_p7m(dir / "doc.txt", dir / "out.p7m", kUserPin, from_hex(c.cert_id), SigningToken::module(), "SIGNER");
      }
    } catch (const std::exception& e) {
      what = e.what();
    }
    EXPECT_EQ(what, c.message);
    EXPECT_EQ(file_names(dir.path()), inputs);
    token->config().unset(c.mode);
  }
  // The module behaves again: the same calls sign.
  qs::sign_pdf(dir / "in.pdf", dir / "out.pdf", kUserPin, from_hex("0102"), SigningToken::module(), "SIGNER");
  EXPECT_TRUE(fs::exists(dir / "out.pdf"));
}

// What came back is in the debug records, the PIN is not.
TEST_F(MisbehavingModule, AWrongValueIsRecordedWithItsLength) {
  token->config().set("signature", "short");
  ProcessResult r = sigtool({"sign-pdf", "--lib", SigningToken::module(), "--token", "SIGNER", "--cert-id", "0102",
                             (dir / "in.pdf").string(), (dir / "out.pdf").string()},
                            true);
  EXPECT_EQ(r.exit_status, 1);
  for (const std::string& record :
       {std::string("p11 DEBUG The token returned a signature of 255 bytes"),
        std::string("quervel.signer DEBUG The card returned a signature of 255 bytes (the rsaEncryption key (2048 "
                    "bits) makes 256, refused)")}) {
    EXPECT_NE(r.err.find(record), std::string::npos) << record << " in:\n" << r.err;
  }
  EXPECT_TRUE(r.err.ends_with(std::string(kMismatch) + "\n")) << r.err;
  EXPECT_EQ(r.err.find(kUserPin), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

// The decoder's own words for a certificate that does not decode are in the
// debug records, under the module's name; the user gets the sentence.
TEST_F(MisbehavingModule, ACertificateThatDoesNotDecodeIsRecordedInTheDecodersWords) {
  token->config().set("certificate", "truncated");
  ProcessResult r = sigtool({"sign-p7m", "--lib", SigningToken::module(), "--token", "SIGNER", "--cert-id", "0102",
                             (dir / "doc.txt").string(), (dir / "out.p7m").string()},
                            true);
  EXPECT_EQ(r.exit_status, 1);
  const std::string record =
      "quervel.token DEBUG The certificate with ID 0102 does not parse: error:0680009B:asn1 encoding routines::too "
      "long";
  EXPECT_NE(r.err.find(record), std::string::npos) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("The certificate with ID '0102' on the card cannot be read: it is cut short (its "
                      "encoding announces more bytes than it holds).\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.p7m"));
}

}  // namespace
