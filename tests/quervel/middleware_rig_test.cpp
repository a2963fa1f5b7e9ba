// The middleware search, sharing, reader matching and progress reports,
// against SoftHSM through the tesvane test module.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "quervel/middleware.h"
#include "quervel/token.h"
#include "quervel/utils/resource_loader.h"
#include "support/rig.h"
#include "support/temp_dir.h"
#include "support/token_rig.h"

namespace {

using namespace testing_support;
using quervel::Middleware;
namespace fs = std::filesystem;

// Sorted, so that tests do not depend on slot order; duplicates and empty labels are kept.
std::vector<std::string> labels(const std::vector<std::shared_ptr<quervel::Token>>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t->label());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a fresh token rig and puts the installation root back afterwards, because
// root_with changes it for the whole process.
class MiddlewareRig : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_RIG(softhsm_available(), "SoftHSM2");
    rig = std::make_unique<TokenRig>();
    saved_root = quervel::installation_root();
  }
  void TearDown() override {
    quervel::set_installation_root_for_testing(saved_root);
    rig.reset();
  }

  // An installation root of our own holding copies of a test module (or,
  // from kFifo, a named pipe).
  static constexpr const char* kFifo = "fifo";
  // Each pair is a source file and its place relative to the new root. Every call makes another
  // folder and points the process at it, so rows of a table cannot see each other's modules.
  fs::path root_with(const std::vector<std::pair<fs::path, fs::path>>& copies) {
    fs::path root = dir.path() / ("root" + std::to_string(roots++));
    for (const auto& [from, to] : copies) {
      fs::create_directories((root / to).parent_path());
      if (from == kFifo) {
        EXPECT_EQ(mkfifo((root / to).c_str(), 0644), 0);
      } else {
        fs::copy_file(from, root / to);
      }
    }
    // Needed when the list is empty, as no copy has then created the root.
    fs::create_directories(root);
    quervel::set_installation_root_for_testing(root);
    return root;
  }

  std::unique_ptr<TokenRig> rig;
  fs::path saved_root;
  TempDir dir;
  int roots = 0;
};

TEST_F(MiddlewareRig, SearchesTheThreeCandidatesInOrder) {
  rig->add_token("ALPHA", "Reader A");
  struct Case {
    std::string name;
    std::vector<std::pair<fs::path, fs::path>> copies;
    std::string loaded;          // relative to the root; empty: fails
    std::string error_mentions;  // for a failure
  };
  const Case cases[] = {
      {"foo", {{tesvane_module(), "tesvane/build/libfoo.so"}, {tesvane_module(), "libfoo.so"}}, "tesvane/build/libfoo.so", ""},
      {"foo", {{tesvane_module(), "libfoo.so"}}, "libfoo.so", ""},
      // A named pipe in the first place is passed over, not waited on.
      {"foo", {{kFifo, "tesvane/build/libfoo.so"}, {tesvane_module(), "libfoo.so"}}, "libfoo.so", ""},
      // The folder names are fixed whatever the name.
      {"foo", {{tesvane_module(), "foo/build/libfoo.so"}}, "", "libfoo.so"},
      // Nothing in the root and nothing on the system: the second candidate's error.
      {"quervel-nowhere", {}, "", "libquervel-nowhere.so"},
      // The system's search finds libffi, which is no PKCS#11 module: its error.
      {"ffi", {}, "", "Not a PKCS#11 module"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.loaded);
    fs::path root = root_with(c.copies);
    ScopedEnv env("QUERVEL_MIDDLEWARE", c.name);
    // Walks the candidates without loading: first tesvane/build/ under the root, then the root
    // itself. The third, the system's own search, shows only through the loading below.
    quervel::LibraryPaths paths(c.name);
    EXPECT_EQ(paths.next(), (root / "tesvane" / "build" / ("lib" + c.name + ".so")).string());
    EXPECT_EQ(paths.next(), (root / ("lib" + c.name + ".so")).string());
    if (c.loaded.empty()) {
      try {
        Middleware::shared();
        FAIL() << "loaded";
      } catch (const p11::Error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error_mentions), std::string::npos) << e.what();
      }
    } else {
      auto m = Middleware::shared();
      EXPECT_EQ(m->lib_path(), (root / c.loaded).string());
      EXPECT_EQ(m->name(), c.name);
      EXPECT_EQ(m->module(), c.name);
      EXPECT_FALSE(m->supports_progress());  // only the default middleware reports
      // Otherwise the next row could be handed this module instead of searching with its own name
      // and root.
      Middleware::reset_shared();
    }
  }
}

// Follows one module through its life: shared, replaced while a token still uses it, finalized
// when the last holder goes, and loaded again. The counters are compared as differences from a
// value read just before.
TEST_F(MiddlewareRig, SharedUntilResetAndTheModuleStaysWhileUsed) {
  rig->add_token("ALPHA", "Reader A");
  ScopedEnv env("QUERVEL_MIDDLEWARE", "");
  Middleware::reset_shared();  // nothing shared: nothing happens

  auto first = Middleware::shared();
  // An empty variable counts as no choice, so the default name is used.
  EXPECT_EQ(first->name(), "tesvane");
  EXPECT_EQ(first->lib_path(), tesvane_module().string());
  EXPECT_EQ(Middleware::shared(), first);
  auto token = first->get_tokens("Reader A").at(0);

  unsigned long finalized = tesvane_counter(tesvane_module(), "finalize");
  Middleware::reset_shared();
  auto second = Middleware::shared();
  EXPECT_NE(second, first);
  EXPECT_NE(second->lib(), first->lib());
  // The old token's module was not pulled away: its work goes on.
  EXPECT_EQ(tesvane_counter(tesvane_module(), "finalize"), finalized);
  // A real login on the old token, to show that its module still works after the reset.
  token->refresh(kUserPin);
  EXPECT_FALSE(token->detect_error()) << token->detect_error()->what();

  // Once nothing holds it, the module is finalized and the next use loads it afresh.
  Middleware::reset_shared();
  // All three handles have to go, since the token too keeps its module loaded.
  first.reset();
  second.reset();
  token.reset();
  // One finalize in all, although first and second had different lib objects: it waits until
  // neither is in use.
  EXPECT_EQ(tesvane_counter(tesvane_module(), "finalize"), finalized + 1);
  unsigned long initialized = tesvane_counter(tesvane_module(), "initialize");
  EXPECT_EQ(Middleware::shared()->get_tokens("Reader A").size(), 1u);
  EXPECT_EQ(tesvane_counter(tesvane_module(), "initialize"), initialized + 1);
}

TEST_F(MiddlewareRig, AssignsTokensToReadersBySlotDescription) {
  // Longer than the 64-byte slot description of PKCS#11, which keeps only the first 64 of the 70
  // letters. The " 00 00" ending is therefore lost from the slot, and a match needs the asked name
  // cut in the same way.
  const std::string long_reader(70, 'R');
  rig->add_token("ALPHA", "Reader A");
  rig->add_token("BETA", "Reader B");
  rig->add_token("GAMMA", long_reader + " 00 00");
  auto m = Middleware::shared();
  struct Case {
    std::string reader;
    std::vector<std::string> expected;
  };
  // Apart from the padding, names match exactly: case counts, and a blank at the end of the asked
  // name is not forgiven.
  const Case cases[] = {
      {"Reader A", {"ALPHA"}},  // the description is blank-padded
      {"reader a", {}},
      {"Reader A ", {}},
      {"Reader C", {}},
      {long_reader + " 00 00", {"GAMMA"}},  // compared as cut to the 64 bytes of the field
      {"", {"", "ALPHA", "BETA", "GAMMA"}},  // every token, SoftHSM's free one too
  };
  for (const Case& c : cases) EXPECT_EQ(labels(m->get_tokens(c.reader)), c.expected) << c.reader;
}

TEST_F(MiddlewareRig, EagerDetectionOnlyForTheDefaultMiddleware) {
  rig->add_token("CIE-A", "Reader A");
  // The module now reports this token as a CIE, while the rig still addresses it as CIE-A.
  rig->tesvane().token("CIE-A", "label", "CIE").token("CIE-A", "serial", "123456789012");
  rig->add_cert("CIE-A", rig->issue_qualified("leaf", "/CN=Mario Rossi"), "01", "firma");

  auto tesvane = Middleware::shared()->get_tokens("Reader A");
  ASSERT_EQ(tesvane.size(), 1u);
  EXPECT_FALSE(tesvane[0]->detection_deferred());
  // The certificate is there without a login, because detection already ran inside get_tokens.
  EXPECT_EQ(tesvane[0]->certs().size(), 1u);
  // Both the shared middleware and the CIE cache are dropped, so nothing found in the first half
  // can show up in the second.
  Middleware::reset_shared();
  quervel::Token::clear_cie_cache_for_testing();

  // The same module under another name: what differs below comes from the name, not from the
  // library.
  root_with({{tesvane_module(), "tesvane/build/libother.so"}});
  ScopedEnv env("QUERVEL_MIDDLEWARE", "other");
  auto other = Middleware::shared()->get_tokens("No Such Reader");  // every token for any reader
  auto cie = std::find_if(other.begin(), other.end(), [](const auto& t) { return t->label() == "CIE"; });
  ASSERT_NE(cie, other.end());
  // The CIE and SoftHSM's free token.
  EXPECT_EQ(other.size(), 2u);
  EXPECT_TRUE((*cie)->detection_deferred());
  EXPECT_TRUE((*cie)->certs().empty());
  EXPECT_TRUE((*cie)->needs_login());
}

// The minor version is a whole number of its own, not a decimal fraction: 1.10 must not be
// shortened to 1.1.
TEST_F(MiddlewareRig, DescribesTheLibrary) {
  rig->add_token("ALPHA");
  struct Case {
    std::string version;
    std::string info;
  };
  for (const Case& c : {Case{"2.5", "Test Middleware - v2.5"}, Case{"1.10", "Test Middleware - v1.10"}}) {
    rig->tesvane().set("description", "Test Middleware").set("version", c.version);
    auto m = Middleware::shared();
    EXPECT_EQ(m->info(), c.info);
    EXPECT_EQ(m->to_string(), "<Middleware: tesvane (" + c.info + ")>");
  }
}

class ProgressRig : public MiddlewareRig {
 protected:
  void SetUp() override {
    MiddlewareRig::SetUp();
    // A skip inside the base SetUp returns only from that function, so a missing rig has to be
    // noticed here before it is used.
    if (!rig) return;
    rig->add_token("CNS-A", "Reader A");
    rig->tesvane().token("CNS-A", "label", "CNS");
  }

  std::shared_ptr<quervel::Token> token() { return Middleware::shared()->get_tokens("Reader A").at(0); }

  struct Report {
    std::uint32_t phase;
    std::string message;
    std::thread::id thread;
    // The thread is left out, so expected reports can be written with an empty id.
    bool operator==(const Report& o) const { return phase == o.phase && message == o.message; }
  };
  // The callback holds a pointer to the fixture and may run on another thread, hence the lock
  // around reports.
  quervel::ProgressCallback recorder() {
    return [this](std::uint32_t phase, const std::string& message) {
      std::lock_guard lock(mutex);
      reports.push_back({phase, message, std::this_thread::get_id()});
    };
  }
  // The module's running total for one event. Tests read it before and after and compare the
  // difference.
  unsigned long count(const char* what) { return tesvane_counter(tesvane_module(), what); }

  std::mutex mutex;
  std::vector<Report> reports;
};

TEST_F(ProgressRig, ReportsPhasesOfALogin) {
  auto t = token();
  auto m = t->middleware();
  ASSERT_TRUE(m->supports_progress());
  unsigned long registered = count("register"), unregistered = count("unregister");
  // A wrong PIN does not throw from refresh; it is kept in the token and read through
  // detect_error. The reports end with phase 10, which carries the message.
  m->run_with_progress(recorder(), [&] { t->refresh("00000000"); });
  const std::vector<Report> expected = {{1, "", {}}, {2, "", {}}, {4, "", {}}, {5, "", {}},
                                        {10, "Incorrect PIN. 2 tries left.", {}}};
  EXPECT_EQ(reports, expected);
  EXPECT_EQ(count("register"), registered + 1);
  EXPECT_EQ(count("unregister"), unregistered + 1);
  EXPECT_TRUE(t->detect_error()->is(CKR_PIN_INCORRECT));

  // The middleware may report from a thread of its own, with odd messages.
  reports.clear();
  // Adds a report with phase 42 and the bytes C3 28. C3 opens a two-byte UTF-8 sequence that 28
  // cannot continue, so only C3 is replaced and 28 stays "(".
  rig->tesvane().set("progress_thread", "true").set("extra_progress", "42 C328");
  // The result of the work is passed through as the result of run_with_progress.
  int result = m->run_with_progress(recorder(), [&] {
    t->refresh(kUserPin);
    return 42;
  });
  EXPECT_EQ(result, 42);
  // The extra report comes first, and a login that succeeds ends with phase 9 instead of 10.
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[0].phase, 42u);
  EXPECT_EQ(reports[0].message, "\xEF\xBF\xBD(");  // C3 28: a replacement character, then "("
  EXPECT_EQ(reports[1].message, "");               // a null message
  EXPECT_EQ(reports.back().phase, 9u);
  EXPECT_NE(reports[0].thread, std::this_thread::get_id());
}

TEST_F(ProgressRig, UnregistersExactlyOnceAndPassesErrorsOn) {
  auto t = token();
  auto m = t->middleware();
  unsigned long unregistered = count("unregister");
  try {
    // Unlike refresh, change_pin throws on a wrong PIN, which tests that the callback is
    // unregistered on the way out and the error still arrives unchanged.
    m->run_with_progress(recorder(), [&] { t->change_pin("00000000", "11112222"); });
    FAIL();
  } catch (const p11::Error& e) {
    EXPECT_TRUE(e.is(CKR_PIN_INCORRECT));
  }
  EXPECT_EQ(count("unregister"), unregistered + 1);

  // A callback that throws costs its reports, nothing else.
  int calls = 0;
  // The exception must not reach the work: the login still succeeds and the callback is still
  // unregistered, the second time in this test.
  m->run_with_progress([&](std::uint32_t, const std::string&) {
    ++calls;
    throw std::runtime_error("sink broken");
  }, [&] { t->refresh(kUserPin); });
  EXPECT_GT(calls, 0);
  EXPECT_FALSE(t->detect_error());
  EXPECT_EQ(count("unregister"), unregistered + 2);
}

// With a zero handle from the module there is nothing to unregister, so register goes up by one
// and unregister stays. The work must still run, and just once.
TEST_F(ProgressRig, ARefusedRegistrationRunsTheWorkAlone) {
  rig->tesvane().set("register_returns_zero", "true");
  auto t = token();
  unsigned long registered = count("register"), unregistered = count("unregister");
  int runs = 0;
  t->middleware()->run_with_progress(recorder(), [&] {
    ++runs;
    t->refresh("00000000");
  });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(count("register"), registered + 1);
  EXPECT_EQ(count("unregister"), unregistered);
}

TEST_F(ProgressRig, AModuleWithoutTheExportsWorksWithoutProgress) {
  // Placed under the default name where the search looks first, so it is loaded in place of the
  // usual test module.
  root_with({{tesvane_noprogress_module(), "tesvane/build/libtesvane.so"}});
  auto m = Middleware::shared();
  EXPECT_FALSE(m->supports_progress());
  auto tokens = m->get_tokens("Reader A");
  ASSERT_EQ(tokens.size(), 1u);
  int runs = 0;
  // Callers need not ask supports_progress first: without the exports the work simply runs once
  // and the callback stays silent. The wrong PIN is still recorded in the token.
  m->run_with_progress(recorder(), [&] {
    ++runs;
    tokens[0]->refresh("00000000");
  });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(tokens[0]->detect_error()->is(CKR_PIN_INCORRECT));
}

}  // namespace
