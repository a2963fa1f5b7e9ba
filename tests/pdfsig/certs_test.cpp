// Certificate files as the signer's extra certificates, sigtool's
// --expect-cert and the trust bundles read them: regular files of a sane
// size only, PEM or DER only, and errors that name the file and say what
// is wrong with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "pdfsig/pdfsig.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

TEST(LoadCertificates, RefusesWhatIsNotACertificateFileSayingWhy) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe.pem").c_str(), 0644), 0);
  fs::create_directory(dir / "folder.pem");
  // Sparse: refused by its size, never read.
  std::ofstream(dir / "huge.pem").close();
  fs::resize_file(dir / "huge.pem", pdfsig::kMaxCertificateFile + 1);
  struct Case {
    std::string name;
    std::string content;  // written to dir/name unless it is a special file made above
    std::string says;
  } cases[] = {
      {"pipe.pem", "", "it is a named pipe, not a regular file."},
      {"folder.pem", "", "it is a folder, not a regular file."},
      {"huge.pem", "", "it is larger than 16 MiB, too large for a certificate file."},
      {"random.der", std::string("\x9c\x01\xff\x42\x00\x13garbage", 12), "it holds no certificate in PEM or DER form."},
      {"text.crt", "hello, this is not a certificate\n", "it holds no certificate in PEM or DER form."},
      {"empty.crt", "", "it holds no certificate in PEM or DER form."},
      // A DER SEQUENCE that is no certificate.
      {"sequence.der", std::string("\x30\x03\x02\x01\x05", 5), "it holds no certificate in PEM or DER form."},
      {"bad-base64.pem", "-----BEGIN CERTIFICATE-----\nMII*\n-----END CERTIFICATE-----\n",
       "its PEM block 1 is damaged (not Base64, or without its END line)."},
      {"no-end.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n", "its PEM block 1 is damaged"},
      {"not-inside.pem", "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n",
       "its PEM block 1 is not a certificate."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir / c.name;
    if (!fs::exists(path)) write_file(path, c.content);
    for (pdfsig::CertificateCheck check : {pdfsig::CertificateCheck::DECODE, pdfsig::CertificateCheck::STRUCTURE}) {
      auto load = std::async(std::launch::async, [&] { return pdfsig::load_certificates(path, check); });
      ASSERT_EQ(load.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "blocked on " << path;
      try {
        load.get();
        ADD_FAILURE() << "read as certificates";
      } catch (const std::exception& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Cannot read " + path.string() + ": ")) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
    }
  }
}

// A device is refused before it is opened: /dev/zero would be read without end.
TEST(LoadCertificates, RefusesADeviceWithoutReadingIt) {
  auto load = std::async(std::launch::async, [] { return pdfsig::load_certificates("/dev/zero"); });
  ASSERT_EQ(load.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "read /dev/zero";
  try {
    load.get();
    FAIL() << "read";
  } catch (const pdfsig::NotAFileError& e) {
    EXPECT_STREQ(e.what(), "Cannot read /dev/zero: it is a device, not a regular file.");
  }
}

// A PKCS#11 module that shares OpenSSL with us (SoftHSM) leaves errors of
// its own in the thread's queue when it starts (its missing GOST engine);
// what we report is about the certificate, not the module.
TEST(LoadCertificates, ErrorsLeftByOthersInOpenSslsQueueAreNotReported) {
  // DSO_R_LOAD_FAILED, whose header OpenSSL keeps to itself.
  constexpr int kDsoLoadFailed = 103;
  TempDir dir;
  const std::string garbage("\x30\x82\x01\x00garbage", 11);
  write_file(dir / "random.der", garbage);

  ERR_raise(ERR_LIB_DSO, kDsoLoadFailed);
  try {
    pdfsig::certificate_key({reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()});
    ADD_FAILURE() << "decoded";
  } catch (const pdfsig::CertificateDecodeError& e) {
    EXPECT_EQ(std::string(e.what()).find("DSO"), std::string::npos) << e.what();
  }
  ERR_raise(ERR_LIB_DSO, kDsoLoadFailed);
  try {
    pdfsig::load_certificates(dir / "random.der");
    ADD_FAILURE() << "decoded";
  } catch (const pdfsig::CertificateDecodeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot read " + (dir / "random.der").string() + ": it holds no certificate in PEM or DER form.");
  }
  ERR_clear_error();
}

}  // namespace
