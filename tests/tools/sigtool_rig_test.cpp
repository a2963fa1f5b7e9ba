// sigtool, the one door of the end-to-end checks and benchmarks: its
// interface, the PIN on standard input, exit statuses, a PDF over
// 100,000,000 bytes signed through the token, folders, pipes and devices
// in place of files, and a signing process killed midway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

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

  ProcessResult sigtool(const std::vector<std::string>& args, const std::string& pin = kUserPin,
                        bool debug = false) {
    std::vector<std::string> argv{built_executable("sigtool")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.stdin_data = pin + "\n";
    o.env["QUERVEL_DEBUG"] = debug ? std::optional<std::string>("1") : std::nullopt;
    // Long enough for any command here; a hang is a failure, not a stuck run.
    o.timeout = std::chrono::seconds(60);
    return run_process(argv, o);
  }
  std::vector<std::string> sign(const std::string& cmd, const std::string& id, const fs::path& in,
                                const fs::path& out) {
    return {cmd, "--lib", SigningToken::module(), "--token", "SIGNER", "--cert-id", id, in.string(), out.string()};
  }

  // Starts sigtool signing DIR/big.bin, a sparse 512 MiB file (quick to make
  // and to read, long enough to sign to be caught midway), into big.p7m, the
  // PIN on its standard input and `env` set in its environment: its pid.
  pid_t start_big_signing(const fs::path& dir, const std::map<std::string, std::optional<std::string>>& env = {}) {
    fs::path input = dir / "big.bin";
    std::ofstream(input).close();
    fs::resize_file(input, std::uintmax_t{512} << 20);
    std::vector<std::string> args = sign("sign-p7m", "0102", input, dir / "big.p7m");
    args.insert(args.begin(), built_executable("sigtool"));
    ChildArgs child(args, env);
    int pin_pipe[2];
    if (pipe(pin_pipe) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pin_pipe[0], 0);
    posix_spawn_file_actions_addclose(&actions, pin_pipe[1]);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, child.path(), &actions, nullptr, child.argv(), child.envp());
    posix_spawn_file_actions_destroy(&actions);
    close(pin_pipe[0]);
    std::string pin = std::string(kUserPin) + "\n";
    bool told = spawned == 0 && write(pin_pipe[1], pin.data(), pin.size()) == static_cast<ssize_t>(pin.size());
    close(pin_pipe[1]);
    if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn sigtool");
    if (!told) throw std::runtime_error("cannot give sigtool its PIN");
    return pid;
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
      // The window's own sentence for a wrong PIN, not the PKCS#11 name.
      {"wrong PIN", sign("sign-pdf", "0102", dir / "in.pdf", dir / "x.pdf"), "99999999", "Incorrect PIN.\n"},
      {"no PIN line", sign("sign-p7m", "0102", dir / "doc.txt", dir / "x.p7m"), "", "Incorrect PIN.\n"},
      {"missing option", {"sign-pdf", "--token", "SIGNER", "--cert-id", "0102", "a", "b"}, kUserPin, "missing --lib"},
      // Never whatever module the program itself happens to reach.
      {"empty --lib",
       {"sign-pdf", "--lib", "", "--token", "SIGNER", "--cert-id", "0102", (dir / "in.pdf").string(),
        (dir / "x.pdf").string()},
       kUserPin,
       "sigtool sign-pdf: --lib must name a PKCS#11 module file\nusage: sigtool sign-pdf"},
      {"odd hex", sign("sign-pdf", "010", dir / "in.pdf", dir / "x.pdf"), kUserPin, "--cert-id"},
      {"unknown command", {"frobnicate"}, kUserPin, "usage:"},
      {"extract of a PDF",
       {"extract", (dir / "in.pdf").string(), (dir / "x.bin").string()},
       "",
       "Failed to parse P7M (layer 1): \"in.pdf\" cannot be read as a signed envelope: it is not a CMS (PKCS#7) "
       "envelope"},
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

// The PIN as it could leak into a record: as typed, and as hexadecimal in
// either case, with or without blanks between the bytes.
std::vector<std::string> leak_forms(const std::string& pin) {
  std::vector<std::string> forms{pin};
  for (const char* digits : {"0123456789abcdef", "0123456789ABCDEF"}) {
    std::string plain, spaced;
    for (unsigned char c : pin) {
      std::string byte{digits[c >> 4], digits[c & 15]};
      plain += byte;
      spaced += (spaced.empty() ? "" : " ") + byte;
    }
    forms.push_back(plain);
    forms.push_back(spaced);
  }
  return forms;
}

// With QUERVEL_DEBUG a signing run tells its steps on standard error, one
// record a line, and never the PIN, not even when the card refuses it.
TEST_F(SigtoolRig, DebugRunTracesTheStepsWithoutThePin) {
  TempDir dir;
  write_pdf(dir / "in.pdf", {});
  write_file(dir / "doc.txt", "hello");
  const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} [a-z0-9.]+ (DEBUG|INFO|WARNING|ERROR) .*)");
  struct Run {
    std::string label;
    std::vector<std::string> args;
    std::string pin;
    int status;
    std::vector<std::string> steps;  // in this order
  };
  const std::string module = SigningToken::module();
  const Run runs[] = {
      {"PAdES",
       sign("sign-pdf", "0102", dir / "in.pdf", dir / "out.pdf"),
       kUserPin,
       0,
       {"quervel.signer DEBUG Signing " + (dir / "in.pdf").string() + " as PAdES into " + (dir / "out.pdf").string(),
        "p11 DEBUG Loaded PKCS#11 module " + module, "quervel.signer DEBUG Token 'SIGNER' found in slot",
        "p11 DEBUG Logged in as the user",
        "pdfsig DEBUG Signing " + (dir / "in.pdf").string() + ": the signature of field 'Signature1' is object",
        "quervel.signer DEBUG Certificate and private key with ID 0102 found",
        "quervel.signer DEBUG Asking the card for a signature: CKM_RSA_PKCS with the rsaEncryption key (2048 bits)",
        "p11 DEBUG The token returned a signature of 256 bytes", "pdfsig DEBUG Embedded a signature envelope of",
        "quervel.signer DEBUG Written " + (dir / "out.pdf").string(), "p11 DEBUG Closed the session",
        "p11 DEBUG Finalized and closed PKCS#11 module " + module}},
      {"CAdES with the EC key",
       sign("sign-p7m", "0A0B", dir / "doc.txt", dir / "doc.txt.p7m"),
       kUserPin,
       0,
       {"p11 DEBUG Loaded PKCS#11 module", "p11 DEBUG Logged in as the user",
        "pdfsig DEBUG Signing " + (dir / "doc.txt").string() + " (5 bytes) in an embedding envelope",
        "quervel.signer DEBUG Asking the card for a signature: CKM_ECDSA with", "pdfsig DEBUG Wrote an envelope of",
        "quervel.signer DEBUG Written " + (dir / "doc.txt.p7m").string()}},
      {"a refused PIN",
       sign("sign-pdf", "0102", dir / "in.pdf", dir / "refused.pdf"),
       "99999999",
       1,
       {"p11 DEBUG Loaded PKCS#11 module", "p11 DEBUG Login as the user refused: CKR_PIN_INCORRECT"}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.label);
    ProcessResult r = sigtool(run.args, run.pin, true);
    EXPECT_EQ(r.exit_status, run.status) << r.err;
    EXPECT_EQ(r.out, "");
    std::size_t at = 0;
    for (const std::string& step : run.steps) {
      std::size_t found = r.err.find(step, at);
      EXPECT_NE(found, std::string::npos) << "no \"" << step << "\" after offset " << at << " in:\n" << r.err;
      if (found != std::string::npos) at = found + step.size();
    }
    // Records only, but for the error a failed run ends with.
    std::istringstream lines(r.err);
    std::string line;
    int others = 0;
    while (std::getline(lines, line)) {
      if (!std::regex_match(line, record)) ++others;
    }
    EXPECT_EQ(others, run.status) << r.err;
    for (const std::string& pin : {std::string(kUserPin), run.pin}) {
      for (const std::string& form : leak_forms(pin)) EXPECT_EQ(r.err.find(form), std::string::npos) << form;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "refused.pdf"));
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

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Folders, named pipes and devices named as inputs or outputs: refused at
// once with the file's name and what it is; never read from or waited on,
// never replaced.
TEST_F(SigtoolRig, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  write_pdf(dir / "in.pdf", {});
  ASSERT_EQ(sigtool(sign("sign-p7m", "0102", dir / "in.pdf", dir / "in.p7m")).exit_status, 0);
  fs::create_directories(dir / "folder.p7m");
  ASSERT_EQ(mkfifo((dir / "pipe.p7m").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((dir / "pipe.pdf").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "zero.p7m");
  // A null device of our own, so that a failure replaces nothing outside the test.
  const bool device = geteuid() == 0 && mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const std::size_t files = entries(dir.path());

  const std::pair<fs::path, std::string> odd_inputs[] = {
      {dir / "folder.p7m", "a folder"},
      {dir / "pipe.p7m", "a named pipe"},
      {dir / "pipe.pdf", "a named pipe"},
      {dir / "zero.p7m", "a device"},
  };
  for (const auto& [odd, kind] : odd_inputs) {
    const std::vector<std::string> commands[] = {
        {"validate", odd.string()},
        {"extract", odd.string(), (dir / "out.bin").string()},
        sign("sign-pdf", "0102", odd, dir / "out.pdf"),
        sign("sign-p7m", "0102", odd, dir / "out.p7m"),
    };
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(args[0] + " " + odd.string());
      ProcessResult r = sigtool(args);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.err, "Cannot read " + odd.string() + ": it is " + kind + ", not a regular file.\n");
    }
  }

  std::vector<std::pair<fs::path, std::string>> odd_outputs = {
      {dir / "folder.p7m", "a folder"},
      {dir / "pipe.pdf", "a named pipe"},
  };
  if (device) odd_outputs.push_back({dir / "null", "a device"});
  for (const auto& [odd, kind] : odd_outputs) {
    const std::vector<std::string> commands[] = {
        {"extract", (dir / "in.p7m").string(), odd.string()},
        sign("sign-pdf", "0102", dir / "in.pdf", odd),
        sign("sign-p7m", "0102", dir / "in.pdf", odd),
    };
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(args[0] + " to " + odd.string());
      ProcessResult r = sigtool(args);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.err, "Cannot write " + odd.string() + ": it is " + kind + ", not a regular file.\n");
    }
  }
  EXPECT_TRUE(fs::is_directory(dir / "folder.p7m"));
  EXPECT_TRUE(fs::is_fifo(dir / "pipe.pdf"));
  if (device) {
    EXPECT_TRUE(fs::is_character_file(dir / "null"));
  }
  EXPECT_EQ(entries(dir.path()), files) << "nothing written, nothing left behind";
}

// Whether the file system of `dir` takes unnamed files (O_TMPFILE).
bool takes_unnamed_files(const fs::path& dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The size of a file `pid` has open in `dir` other than `except`, or 0.
std::uintmax_t open_output_size(pid_t pid, const fs::path& dir, const fs::path& except) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fs::path target = fs::read_symlink(e.path(), ec);
    if (ec || target == except || !target.string().starts_with(dir.string() + "/")) continue;
    struct stat st {};
    if (stat(e.path().c_str(), &st) == 0 && st.st_size > 0) return static_cast<std::uintmax_t>(st.st_size);
  }
  return 0;
}

// A signing process killed (SIGKILL) while it writes its output leaves no
// file behind: the output has no name until it is complete.
TEST_F(SigtoolRig, AKilledSigningLeavesNothingBehind) {
  TempDir dir;
  if (!takes_unnamed_files(dir.path())) GTEST_SKIP() << dir.path() << " is on a file system without O_TMPFILE";
  pid_t pid = start_big_signing(dir.path());
  fs::path input = dir / "big.bin";

  std::uintmax_t written = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!written && std::chrono::steady_clock::now() < give_up) {
    written = open_output_size(pid, dir.path(), input);
    if (!written) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "signing ended before it could be caught midway";
  EXPECT_GT(written, 0u);
  std::vector<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"big.bin"});
}

// On a file system without unnamed files the output is written under a
// hidden temporary name; a signing ended midway by SIGTERM, SIGINT or SIGHUP
// removes it, and the exit status tells the signal.
TEST_F(SigtoolRig, ASignalMidwayRemovesTheNamedTemporaryFile) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    pid_t pid = start_big_signing(dir.path(),
                                  {{"LD_PRELOAD", std::string(QUERVEL_BINARY_DIR) + "/lib/libtest_no_tmpfile.so"},
                                   // The preloaded file comes before the sanitizer's run-time library.
                                   {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}});

    // The hidden temporary file, once something is written to it.
    std::optional<fs::path> temporary;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!temporary && std::chrono::steady_clock::now() < give_up) {
      std::error_code ec;
      for (const fs::directory_entry& e : fs::directory_iterator(dir.path(), ec)) {
        std::string name = e.path().filename();
        if (name.starts_with(".big.p7m.") && name.ends_with(".tmp") && fs::file_size(e.path(), ec) > 0) {
          temporary = e.path();
        }
      }
      if (!temporary) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(temporary.has_value()) << "no temporary file was seen";
    ASSERT_TRUE(WIFSIGNALED(status)) << "signing ended before it could be caught midway";
    EXPECT_EQ(WTERMSIG(status), sig);
    std::vector<std::string> left;
    for (const fs::directory_entry& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"big.bin"});
  }
}

}  // namespace
