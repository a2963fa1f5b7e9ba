// The Sign tab's rules without a window: output naming, the checks of a
// press of Sign, the outcome's wording and the progress drain.
#include "quervel/ui/tab_sign.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "p11/p11.h"
#include "pdfsig/pdfsig.h"
#include "quervel/i18n.h"
#include "quervel/middleware.h"
#include "quervel/startup.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

using namespace quervel::ui;
using testing_support::TempDir;
namespace fs = std::filesystem;

// output_for_type answers a switch of signature type with a new output name, or with nullopt when
// the name is to stay. Towards CAdES one trailing ".pdf" and then one "_signed" come off before
// ".p7m" goes on, so "a.pdf_signed.pdf" becomes "a.pdf.p7m" and keeps its inner ".pdf". Towards
// PAdES only a name ending in ".p7m" changes, so "a.pdf.p7m" goes back to "a.pdf_signed.pdf".
TEST(SignNaming, ATypeChangeRenamesTheOutput) {
  struct Case {
    const char* type;
    const char* output;
    // nullopt means that the output stays as it is, which is not the same as a rename to an empty
    // name.
    std::optional<std::string> renamed;
  } cases[] = {
      {"CAdES", "report_signed.pdf", "report.p7m"},
      {"CAdES", "report.pdf", "report.p7m"},
      {"CAdES", "notes.txt", "notes.txt.p7m"},
      {"CAdES", "memo_signed", "memo.p7m"},
      {"CAdES", "report.p7m", std::nullopt},
      {"CAdES", "a.pdf_signed.pdf", "a.pdf.p7m"},
      // Endings in exact letter case.
      {"CAdES", "SCAN.PDF", "SCAN.PDF.p7m"},
      {"CAdES", "scan.P7M", "scan.P7M.p7m"},
      {"PAdES", "report.p7m", "report_signed.pdf"},
      {"PAdES", "a.pdf.p7m", "a.pdf_signed.pdf"},
      {"PAdES", "report.pdf", std::nullopt},
      {"PAdES", "notes.txt", std::nullopt},
      {"PAdES", "scan.P7M", std::nullopt},
      // An empty output is never touched; only the hint changes.
      {"CAdES", "", std::nullopt},
      {"PAdES", "", std::nullopt},
      // The output as in its field, blanks included.
      {"CAdES", " out ", " out .p7m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.output);
    // Both sides are optionals: they match when both are empty or both hold the same text, so an
    // unwanted rename fails here just as a missing one does.
    EXPECT_EQ(output_for_type(c.type, c.output), c.renamed);
  }
}

// proposed_output builds a name from a chosen input. For PAdES "_signed" goes in before the last
// extension of the file name and the extension keeps its letter case: "archive.tar.gz" gives
// "archive.tar_signed.gz". A dot in a folder's name, or one that starts the file name, does not
// count as an extension. For CAdES ".p7m" follows the whole name, so "Scan.PDF" gives
// "Scan.PDF.p7m".
TEST(SignNaming, ChoosingFilesProposesAndCompletesTheOutput) {
  struct Proposal {
    const char* type;
    const char* input;
    const char* output;
  } proposals[] = {
      {"PAdES", "/docs/Scan.PDF", "/docs/Scan_signed.PDF"},
      {"CAdES", "/docs/Scan.PDF", "/docs/Scan.PDF.p7m"},
      {"PAdES", "/docs/contract", "/docs/contract_signed"},
      {"PAdES", "/docs/.profile", "/docs/.profile_signed"},
      {"PAdES", "/my.docs/archive.tar.gz", "/my.docs/archive.tar_signed.gz"},
      {"PAdES", "/my.docs/README", "/my.docs/README_signed"},
  };
  for (const auto& p : proposals) {
    SCOPED_TRACE(p.input);
    EXPECT_EQ(proposed_output(p.type, p.input), p.output);
  }
  // with_default_ending completes a name chosen for the output. It compares the ending in exact
  // letter case, so "out.PDF" gets a second ending and becomes "out.PDF.pdf", while "out.pdf"
  // stays.
  struct Ending {
    const char* type;
    const char* chosen;
    const char* output;
  } endings[] = {
      {"PAdES", "out", "out.pdf"},       {"PAdES", "out.PDF", "out.PDF.pdf"}, {"PAdES", "out.pdf", "out.pdf"},
      {"CAdES", "out", "out.p7m"},       {"CAdES", "out.p7m", "out.p7m"},     {"CAdES", "out.P7M", "out.P7M.p7m"},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(std::string(e.type) + " " + e.chosen);
    EXPECT_EQ(with_default_ending(e.type, e.chosen), e.output);
  }
  EXPECT_EQ(sign_input_filters("PAdES"), (FilterSpec{{"PDF files", "*.pdf"}, {"All files", "*.*"}}));
  // CAdES takes an input of any kind, so its list has no PDF entry.
  EXPECT_EQ(sign_input_filters("CAdES"), (FilterSpec{{"All files", "*.*"}}));
  EXPECT_EQ(sign_output_filters("PAdES"), (FilterSpec{{"PDF files", "*.pdf"}, {"All files", "*.*"}}));
  EXPECT_EQ(sign_output_filters("CAdES"), (FilterSpec{{"P7M files", "*.p7m"}, {"All files", "*.*"}}));
  EXPECT_EQ(sign_type_hint("PAdES"), "Embedded signature in PDF");
  EXPECT_EQ(sign_type_hint("CAdES"), "Signature envelope (.p7m)");
  // A type without a hint gives an empty text and does not throw.
  EXPECT_EQ(sign_type_hint("XAdES"), "");
}

// Several cases hold more than one fault, and the error expected is that of the earliest check:
// blank input, blank output, missing input, wrong ending for PAdES, and the PIN last. With an
// empty PIN, "missing.pdf" still reports the missing file.
TEST(SignChecks, InTheirOrder) {
  TempDir dir;
  testing_support::write_file(dir / "in.pdf", "%PDF-1.4\n");
  testing_support::write_file(dir / "IN.PDF", "%PDF-1.4\n");
  testing_support::write_file(dir / "notes.txt", "x");
  // A folder whose name ends in ".pdf" must be refused as not existing: a path that is there is
  // not enough, it has to be a file.
  fs::create_directory(dir / "folder.pdf");
  const std::string pdf = (dir / "in.pdf").string();
  const std::string out = (dir / "out").string();
  struct Case {
    std::string input, output, type;
    // The request learns only whether the PIN is empty; the PIN itself is not handed to it.
    bool pin_empty;
    std::optional<std::string> error;
    // The output as the request holds it after the check, also when the check fails. Blanks around
    // it are gone, so " \t" ends up empty.
    std::string final_output;
  } cases[] = {
      {"   ", out, "PAdES", false, "Error: no input file selected.", out},
      {"", "", "PAdES", true, "Error: no input file selected.", ""},
      {pdf, " \t", "PAdES", true, "Error: no output file selected.", ""},
      {(dir / "missing.pdf").string(), out, "PAdES", true, "Error: input file does not exist.", out},
      {(dir / "folder.pdf").string(), out, "PAdES", true, "Error: input file does not exist.", out},
      {(dir / "notes.txt").string(), out, "PAdES", true, "Error: PAdES requires a PDF input file.", out},
      // The input's ending in any letter case.
      {(dir / "IN.PDF").string(), out, "PAdES", false, std::nullopt, out},
      // ".p7m" is appended before the PIN check, and stays when it fails.
      {(dir / "notes.txt").string(), out, "CAdES", true, "Error: PIN is required.", out + ".p7m"},
      {(dir / "notes.txt").string(), out + ".P7M", "CAdES", false, std::nullopt, out + ".P7M.p7m"},
      {(dir / "notes.txt").string(), out + ".p7m", "CAdES", false, std::nullopt, out + ".p7m"},
      // PAdES keeps an output ending in ".p7m".
      {"  " + pdf + " ", " " + out + ".p7m", "PAdES", false, std::nullopt, out + ".p7m"},
      {pdf, out, "PAdES", true, "Error: PIN is required.", out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " | " + c.output + " | " + c.type);
    SignRequest r = sign_request(c.input, c.output, c.type, c.pin_empty);
    EXPECT_EQ(check_sign_request(r), c.error);
    // Read after the check on purpose, to see what the request is left with, a ".p7m" added on the
    // way included.
    EXPECT_EQ(r.output, c.final_output);
  }
  // No check runs on this request, yet the blanks around the input are gone from its start line;
  // the one inside "/a b" stays.
  SignRequest r = sign_request(" /a b/in.pdf ", "/out.pdf", "PAdES", false);
  EXPECT_EQ(sign_start_line(r), "PAdES: /a b/in.pdf \u2192 /out.pdf");
  // The whole label is compared without regard to letter case. It is not trimmed, so "CIE " with
  // its blank is no match, and neither is a longer label such as "CIE2".
  for (const char* label : {"CIE", "cie", "Cie"}) EXPECT_TRUE(is_cie_token_label(label)) << label;
  for (const char* label : {"CNS", "CIE ", "", "CIE2"}) EXPECT_FALSE(is_cie_token_label(label)) << label;
}

// sign_error_message picks its words by the kind of error. For a refused PIN a detail replaces the
// standard sentence, and the advice on unlocking follows when the PIN is blocked. A module's
// failure ignores the detail. Other exceptions give their own text, trimmed, or the name of their
// type when that text is blank.
TEST(SignOutcome, WordingAndDialogErrors) {
  const std::string unlock = "Unlock it from the Tokens tab where the card supports it, or with the card's own tool.";
  struct Case {
    std::function<void()> raise;
    std::string detail;
    std::string message;
    // This goes by the error alone, not by its wording: CKR_PIN_INCORRECT counts as a dialog error
    // even when the detail says "PIN blocked.", while CKR_PIN_LOCKED does not.
    bool dialog;
  } cases[] = {
      {[] { throw p11::Error(CKR_PIN_INCORRECT); }, "", "Incorrect PIN.", true},
      {[] { throw p11::Error(CKR_PIN_INCORRECT); }, "Incorrect PIN. 2 tries left.", "Incorrect PIN. 2 tries left.",
       true},
      {[] { throw p11::Error(CKR_PIN_LEN_RANGE); }, "", "PIN length out of range.", true},
      // A blocked PIN, found at the login or by the try that blocked it: how to unlock it.
      {[] { throw p11::Error(CKR_PIN_LOCKED); }, "", "PIN blocked. " + unlock, false},
      {[] { throw p11::Error(CKR_PIN_INCORRECT); }, "PIN blocked.", "PIN blocked. " + unlock, true},
      {[] { throw p11::Error(CKR_PIN_INCORRECT); }, "Incorrect PIN. 1 try left.", "Incorrect PIN. 1 try left.", true},
      {[] { throw p11::Error(CKR_TOKEN_NOT_PRESENT); }, "", "TokenNotPresent", false},
      // A module's failure in words, whatever the middleware's detail.
      {[] { throw p11::Error::failed(CKR_DEVICE_ERROR, "/lib/libcard.so", "C_Sign"); }, "",
       "The card's module libcard.so failed in C_Sign: the device reported an error (CKR_DEVICE_ERROR).", false},
      {[] { throw p11::Error::failed(CKR_FUNCTION_FAILED, "/lib/libcard.so", "C_Sign"); }, "Errore carta",
       "The card's module libcard.so failed in C_Sign: the card could not carry out the request "
       "(CKR_FUNCTION_FAILED).",
       false},
      {[] { throw std::runtime_error("  Signature field with name Signature1 appears to be filled already.\n"); }, "",
       "Signature field with name Signature1 appears to be filled already.", false},
      {[] { throw std::runtime_error("   "); }, "", "std::runtime_error", false},
  };
  for (const auto& c : cases) {
    try {
      // The error is thrown and caught by its base class, so both functions have to find out the
      // real type from a std::exception reference.
      c.raise();
    } catch (const std::exception& e) {
      SCOPED_TRACE(c.message);
      EXPECT_EQ(sign_error_message(e, c.detail), c.message);
      EXPECT_EQ(is_pin_dialog_error(e), c.dialog);
    }
  }
}

// The translator is shared by the whole process, so it is reset after each test; otherwise tests
// that expect English sentences would get Italian ones.
struct ItalianOutcome : ::testing::Test {
  void SetUp() override { quervel::setup_locale("it"); }
  void TearDown() override { quervel::reset_translator_for_testing(); }
};

// What the engine and the layers below it say reaches the status line in
// the window's language; the system's reason is the C library's.
TEST_F(ItalianOutcome, TheEnginesSentencesInTheWindowsLanguage) {
  // Only the sentence is translated. The library's file name without its folder, the function's
  // name and the CKR_ name stay as they are.
  const p11::Error module = p11::Error::failed(CKR_DEVICE_ERROR, "/lib/libcard.so", "C_Sign");
  EXPECT_EQ(sign_error_message(module, ""),
            "Il modulo della carta libcard.so ha dato errore in C_Sign: il dispositivo ha segnalato un errore "
            "(CKR_DEVICE_ERROR).");
  // N_ marks the sentence for translation but leaves it in English, and the folder is kept apart
  // from it. The same error can thus give Italian to the status line and English from what().
  const pdfsig::FileError folder(
      EROFS, text::Sentence(text::N_("Cannot create a file in {folder}"), {{"folder", "/media/cdrom"}}));
  EXPECT_EQ(sign_error_message(folder, ""),
            "Impossibile creare un file in /media/cdrom: " + std::generic_category().message(EROFS));
  EXPECT_EQ(std::string(folder.what()),
            "Cannot create a file in /media/cdrom: " + std::generic_category().message(EROFS));
  // The signing facility's refusals, their values kept as they are.
  const std::pair<pdfsig::SigningError, std::string> refusals[] = {
      {pdfsig::SigningError(text::Sentence(text::N_("Cannot sign an encrypted document."))),
       "Impossibile firmare un documento cifrato."},
      {pdfsig::SigningError(text::Sentence(text::N_("Signature field with name {name} appears to be filled already."),
                                           {{"name", "Firma.1"}})),
       "Il campo firma Firma.1 è già firmato."},
      {pdfsig::SigningError(text::Sentence(text::N_("The input file changed while it was being signed."))),
       "Il file da firmare è cambiato durante la firma."},
  };
  for (const auto& [error, italian] : refusals) EXPECT_EQ(sign_error_message(error, ""), italian);
  EXPECT_EQ(std::string(refusals[1].first.what()), "Signature field with name Firma.1 appears to be filled already.");
}

// Under an Italian locale the C library's reason is its Italian one, in
// UTF-8 although the program keeps the C locale for everything else; the
// records keep the English.
TEST_F(ItalianOutcome, TheSystemsReasonInTheUsersLanguage) {
  // Only a probe for whether the locale is installed; it is freed at once, and the test is skipped
  // without it.
  locale_t it = newlocale(LC_MESSAGES_MASK, "it_IT.UTF-8", nullptr);
  if (it == nullptr) GTEST_SKIP() << "no it_IT.UTF-8 locale (Debian: locales-all)";
  freelocale(it);
  testing_support::ScopedEnv all("LC_ALL", "it_IT.UTF-8");
  // With GNU gettext, LANGUAGE takes precedence over LC_ALL in choosing the language of messages,
  // so a value from the caller's environment could change the expected text.
  testing_support::ScopedEnv language("LANGUAGE", std::nullopt);
  quervel::setup_system_messages();
  TempDir dir;
  testing_support::write_file(dir / "letter", "not a folder");
  try {
    // "letter" is a plain file used as a folder, so creating a file below it fails with "Not a
    // directory", whatever rights the user running the test has.
    pdfsig::OutputFile out(dir / "letter" / "out.pdf");
    ADD_FAILURE() << "created";
  } catch (const pdfsig::FileError& e) {
    const std::string folder = (dir / "letter").string();
    EXPECT_EQ(sign_error_message(e, ""), "Impossibile creare un file in " + folder + ": Non \u00e8 una directory");
    EXPECT_EQ(std::string(e.what()), "Cannot create a file in " + folder + ": Not a directory");
  }
  char number[16];
  // With Italian number formatting this would print "1,5"; the point shows that only the messages
  // changed their locale.
  std::snprintf(number, sizeof number, "%.1f", 1.5);
  EXPECT_STREQ(number, "1.5");
  // setlocale acts on the whole process and is not undone when the environment variables are
  // restored, so the messages are set back here.
  std::setlocale(LC_MESSAGES, "C");
}

// drain_progress empties the queue, passes on each line that differs from the one before it, and
// returns the text of the last error pair, or an empty text if there was none. A pair without a
// message takes its phase's own words.
TEST(ProgressDrain, KeepsTheDetailOfTheErrorPairsItTakes) {
  using quervel::Progress;
  const int error = static_cast<int>(Progress::ERROR);
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> queued;
    std::string last_before;
    std::vector<std::string> lines;
    std::string detail;
    std::string last_after;
  } cases[] = {
      {"nothing left", {}, "Signing", {}, "", "Signing"},
      {"the done phase once",
       {{static_cast<int>(Progress::SIGN), ""}, {static_cast<int>(Progress::DONE), ""}},
       "Verifying PIN",
       {"Signing", "Done."},
       "",
       "Done."},
      {"equal lines in a row give one", {{8, ""}, {8, ""}}, "", {"Signing"}, "", "Signing"},
      {"a line equal to the pump's last is not repeated", {{8, ""}}, "Signing", {}, "", "Signing"},
      {"the last error pair is the detail",
       {{error, "Incorrect PIN. 2 tries left."}, {error, "PIN blocked."}},
       "",
       {"Incorrect PIN. 2 tries left.", "PIN blocked."},
       "PIN blocked.",
       "PIN blocked."},
      {"an error pair equal to the last line still sets the detail",
       {{error, "Incorrect PIN. 1 try left."}},
       "Incorrect PIN. 1 try left.",
       {},
       "Incorrect PIN. 1 try left.",
       "Incorrect PIN. 1 try left."},
      {"an error pair without text is the phase's own", {{error, ""}}, "", {"Error"}, "Error", "Error"},
      {"an unknown phase without text gives nothing", {{42, ""}, {42, "vendor text"}}, "", {"vendor text"}, "",
       "vendor text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressQueue queue;
    for (const auto& [phase, message] : c.queued) queue.put(phase, message);
    ConsumerState state;
    // Stands for a line shown by an earlier drain. With "Signing" here, a queued phase 8 without
    // text gives no line, because its own words are "Signing" too.
    state.last = c.last_before;
    std::vector<std::string> lines;
    std::string detail = drain_progress(queue, state, [&](const std::string& s) { lines.push_back(s); });
    EXPECT_EQ(lines, c.lines);
    // The detail does not depend on the line being passed on: "Incorrect PIN. 1 try left." equal
    // to the last line gives no new line but is still returned.
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(state.last, c.last_after);
    // Pairs that give no line, such as phase 42 without text, must be taken out as well.
    EXPECT_TRUE(queue.empty());
  }
}

}  // namespace
