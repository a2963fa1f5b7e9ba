// The Validate tab's rules without a window: the input checks, the report's
// lines and their escaping, and the content of a .p7m: names, the refusal
// of content that runs code, the private copies and the opener.
#include "quervel/ui/tab_validate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "pathval/pathval.h"
#include "quervel/i18n.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

using namespace quervel::ui;
using namespace std::string_literals;
using quervel::signer::IssuerInfo;
using quervel::signer::QualifiedInfo;
using quervel::signer::RevocationInfo;
using quervel::signer::SignatureResult;
using quervel::signer::SignerInfo;
using quervel::signer::ValidationResult;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// Turns test text into the byte vectors the content functions take. A literal passed directly ends
// at its first zero byte; a std::string keeps its zeros, which the "MZ" case with the s suffix
// relies on.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reads the entry itself and not a link's target, and masks off the file type so that the result
// compares directly with 0700 or 0600. A failed lstat is recorded and gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ValidateChecks, InTheirOrder) {
  TempDir dir;
  // One byte of content is enough, as these checks go by the name and the kind of entry; whether
  // the content is a PDF or an envelope is not their concern.
  for (const char* name : {"a.pdf", "B.P7M", "c.Pdf", "notes.txt", ".p7m", "plain"}) write_file(dir / name, "x");
  // Has an accepted extension but is a folder, so it shows that existence alone is not enough.
  fs::create_directory(dir / "folder.pdf");
  struct Case {
    std::string text;
    std::optional<std::string> error;
    // Lower-cased whatever the case of the name: "B.P7M" gives ".p7m". It stays empty when the
    // check stops before the type, and is filled even for a type that is refused, as ".txt" shows.
    std::string extension;
  } cases[] = {
      {"", "Error: no file selected.", ""},
      {" \t ", "Error: no file selected.", ""},
      {(dir / "missing.pdf").string(), "Error: file does not exist.", ""},
      {(dir / "folder.pdf").string(), "Error: file does not exist.", ""},
      {"  " + (dir / "a.pdf").string() + " ", std::nullopt, ".pdf"},
      {(dir / "B.P7M").string(), std::nullopt, ".p7m"},
      {(dir / "c.Pdf").string(), std::nullopt, ".pdf"},
      {(dir / "notes.txt").string(), "Error: unsupported file type. Use PDF or P7M files.", ".txt"},
      // A name that is only ".p7m" has no extension.
      {(dir / ".p7m").string(), "Error: unsupported file type. Use PDF or P7M files.", ""},
      {(dir / "plain").string(), "Error: unsupported file type. Use PDF or P7M files.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ValidateInput v = check_validate_input(c.text);
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.extension, c.extension);
  }
  // The spaces are gone from the returned path, so callers must use it and not the text that was
  // typed.
  EXPECT_EQ(check_validate_input("  " + (dir / "a.pdf").string() + " ").path, (dir / "a.pdf").string());
  struct Buttons {
    const char* text;
    bool shown;
  } buttons[] = {{"x.p7m", true}, {" X.P7M  ", true}, {".p7m", true}, {"x.p7m.pdf", false}, {"", false}};
  // This rule looks at the trimmed text alone and asks for no file, since it is applied while the
  // user types. It is also looser about names: ".p7m" shows the buttons here but is refused by
  // check_validate_input.
  for (const auto& b : buttons) EXPECT_EQ(shows_content_buttons(b.text), b.shown) << b.text;
}

TEST(ValidateReport, EscapesWhatCouldForgeOrReorderLines) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"Mario Rossi", "Mario Rossi"},
      {"Rossi\nTrusted: True", "Rossi\\u000ATrusted: True"},
      {"a\rb\tc\x1b[31m", "a\\u000Db\\u0009c\\u001B[31m"},
      {"del\x7F", "del\\u007F"},
      {"c1\u0085x", "c1\\u0085x"},
      {"line\u2028para\u2029", "line\\u2028para\\u2029"},
      {"\u202Eeurt\u202C", "\\u202Eeurt\\u202C"},
      {"\u2066a\u2069\u200E\u200F\u061C", "\\u2066a\\u2069\\u200E\\u200F\\u061C"},
      {"bad \xC3 byte", "bad \uFFFD byte"},
      {"Nicolò Żółć 日本", "Nicolò Żółć 日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_report_text(c.text), c.shown);
}

TEST(ValidateReport, LinesOfEveryBlock) {
  // Has each optional part filled, so its block shows the full order of lines. Signatures below
  // leave parts out to show which lines then disappear.
  SignatureResult full;
  full.field_name = "Signature1";
  full.intact = true;
  full.valid = true;
  full.trusted = false;
  full.coverage = "ENTIRE_FILE";
  full.summary = "path not trusted";
  full.signing_time = "2025-01-31 10:20:30+00:00";
  // The given name and surname win over the common name: the first field is in capitals, yet the
  // report shows the last two, trimmed and joined by a space.
  full.signer = SignerInfo{"MARIO ROSSI", "ACME", "IT", "TINIT-RSSMRA80A01H501U", " Mario", "Rossi "};
  full.issuer = IssuerInfo{"Test CA", "Test Org", "IT"};
  // The third flag adds "[SSCD/QSCD]" and the text goes in brackets after "signature". With that
  // flag false and the text empty, as in by_cn, the line is just "Qualified eIDAS signature".
  full.qualified = QualifiedInfo{true, true, true, "eSignature"};

  // Signer, issuer and qualification are absent here, not empty, so their lines are left out and
  // the block goes from its title straight to the flags.
  SignatureResult bare;  // the signer's certificate could not be read
  bare.field_name = "Signer #2";
  bare.coverage = "ERROR";
  bare.summary = "bad signature";

  SignatureResult by_cn;
  by_cn.field_name = "[2] Bob\nTrusted: True";
  by_cn.coverage = "ENTIRE_FILE";
  // Without given name and surname the common name is used, escaped. The empty tax ID and
  // organization drop their lines, whereas an issuer with an empty name still prints "CA: " with
  // nothing after it.
  by_cn.signer = SignerInfo{"Bob\u202E", "", "", "", "", ""};
  by_cn.issuer = IssuerInfo{"", "", ""};
  by_cn.qualified = QualifiedInfo{true, true, false, ""};

  SignatureResult nobody;
  nobody.field_name = "x";
  nobody.coverage = "UNKNOWN";
  // A signer that is present but empty still gets its line, and a default qualification reads as
  // "Not a qualified signature". The issuer was not set, so there is no CA line.
  nobody.signer = SignerInfo{};
  nobody.qualified = QualifiedInfo{};

  ValidationResult r;
  // The verdict follows this flag of the whole result; the last line is "Validation failed." when
  // it is false.
  r.all_valid = false;
  r.signatures = {full, bare, by_cn, nobody};
  // Blocks come in the order of the signatures, each closed by an empty line, with a single
  // verdict after the last one.
  std::vector<std::string> want = {
      "\u2500\u2500 Signature1 \u2500\u2500",
      "  Signer: Mario Rossi",
      "  Tax ID: TINIT-RSSMRA80A01H501U",
      "  CA: Test CA",
      "  Organization: Test Org",
      "  Qualified eIDAS signature (eSignature) [SSCD/QSCD]",
      "  Signed: 2025-01-31 10:20:30+00:00",
      "  Intact: True  Valid: True  Trusted: False",
      "  Coverage: ENTIRE_FILE",
      "  Details: path not trusted",
      "",
      "\u2500\u2500 Signer #2 \u2500\u2500",
      "  Intact: False  Valid: False  Trusted: False",
      "  Coverage: ERROR",
      "  Details: bad signature",
      "",
      "\u2500\u2500 [2] Bob\\u000ATrusted: True \u2500\u2500",
      "  Signer: Bob\\u202E",
      "  CA: ",
      "  Qualified eIDAS signature",
      "  Intact: False  Valid: False  Trusted: False",
      "  Coverage: ENTIRE_FILE",
      "",
      "\u2500\u2500 x \u2500\u2500",
      "  Signer: ",
      "  Not a qualified signature",
      "  Intact: False  Valid: False  Trusted: False",
      "  Coverage: UNKNOWN",
      "",
      "Validation failed.",
  };
  EXPECT_EQ(format_report(r), want);

  ValidationResult valid;
  valid.all_valid = true;
  // With no signatures and no error the verdict stands alone, without an empty line before it.
  EXPECT_EQ(format_report(valid), std::vector<std::string>{"All signatures are valid."});
  ValidationResult file_level;
  file_level.error = "No signatures found in the PDF.";
  // The signature is there to show that an error of the whole file wins: neither its block nor a
  // verdict is printed.
  file_level.signatures = {full};
  EXPECT_EQ(format_report(file_level), std::vector<std::string>{"No signatures found in the PDF."});
  // An error text can quote bytes of the file, so it is escaped like a certificate's text and
  // stays on one line.
  file_level.error = "Failed to parse P7M (layer 2): bad\ntag";
  EXPECT_EQ(format_report(file_level), std::vector<std::string>{"Failed to parse P7M (layer 2): bad\\u000Atag"});
  EXPECT_EQ(validate_error_line(std::runtime_error("  cannot read x.pdf\n")), "Error: cannot read x.pdf");
  // A message that is blank after trimming would leave "Error: " with nothing behind it, so the
  // name of the exception's type is shown instead.
  EXPECT_EQ(validate_error_line(std::runtime_error(" ")), "Error: std::runtime_error");
}

// A signature whose revocation could not be checked keeps its flags and
// verdict, and gets one more line saying so and why, in the user's language.
TEST(ValidateReport, RevocationThatCouldNotBeChecked) {
  // No signer, issuer or qualification is set, which keeps the report at 7 lines: title, flags,
  // coverage, details, revocation, an empty line and the verdict.
  SignatureResult sig;
  sig.field_name = "Signature1";
  sig.intact = sig.valid = sig.trusted = sig.bottom_line = true;
  sig.coverage = "ENTIRE_FILE";
  sig.summary = "INTACT:TRUSTED,UNTOUCHED";
  struct Case {
    // The second value is the reason, turned into words. The number picks the sentence: 0 speaks
    // of the signature itself, and 1 names the CA given in the third value. The last value, filled
    // in the first case, does not appear in the line. An unknown reason is printed as it stands.
    RevocationInfo info;
    std::string english, italian;
  } cases[] = {
      {{"UNCHECKED", "TIMEOUT", "Mario Rossi", 0, "OCSP http://a/: timed out"},
       "  Revocation not checked: the server did not answer in time",
       "  Revoca non verificata: il server non ha risposto in tempo"},
      {{"UNCHECKED", "FOREIGN_SIGNER", "Mario Rossi", 0, ""},
       "  Revocation not checked: the answer is signed by a key that is neither the CA's nor its delegated "
       "responder's",
       "  Revoca non verificata: la risposta è firmata da una chiave che non è né quella della CA né quella del suo "
       "responder delegato"},
      // A CA's name is escaped like every other text of a certificate.
      {{"UNCHECKED", "HTTP_ERROR", "Test CA\nTrusted: True", 1, ""},
       "  Revocation of CA Test CA\\u000ATrusted: True not checked: the server answered with an HTTP error",
       "  Revoca della CA Test CA\\u000ATrusted: True non verificata: il server ha risposto con un errore HTTP"},
      {{"UNCHECKED", "SOMETHING_NEW", "Mario Rossi", 0, ""},
       "  Revocation not checked: SOMETHING_NEW",
       "  Revoca non verificata: SOMETHING_NEW"},
  };
  // English has to come first, because setup_locale stays in force until the reset after the loop.
  for (bool italian : {false, true}) {
    if (italian) quervel::setup_locale("it");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.info.reason);
      sig.revocation = c.info;
      // The first value is the overall verdict, true here: an unchecked revocation adds its line
      // but must not turn the verdict into a failure.
      ValidationResult r{true, {sig}, std::nullopt};
      std::vector<std::string> lines = format_report(r);
      ASSERT_EQ(lines.size(), 7u);
      EXPECT_EQ(lines[3], italian ? "  Dettagli: INTACT:TRUSTED,UNTOUCHED" : "  Details: INTACT:TRUSTED,UNTOUCHED");
      EXPECT_EQ(lines[4], italian ? c.italian : c.english);
      EXPECT_EQ(lines[5], "");
      EXPECT_EQ(lines[6], italian ? "Tutte le firme sono valide." : "All signatures are valid.");
    }
  }
  // Back to English for the reasons checked below and for the tests that run after this one.
  quervel::reset_translator_for_testing();

  // Every reason the validator gives has words of its own (NO_SOURCE is the last).
  for (int i = 0; i <= static_cast<int>(pathval::Unchecked::NO_SOURCE); ++i) {
    std::string word = pathval::to_string(static_cast<pathval::Unchecked>(i));
    sig.revocation = RevocationInfo{"UNCHECKED", word, "Mario Rossi", 0, ""};
    std::vector<std::string> lines = format_report(ValidationResult{true, {sig}, std::nullopt});
    ASSERT_EQ(lines.size(), 7u);
    // A reason without a text of its own is printed as its bare word, as SOMETHING_NEW was above,
    // so finding that word in the line means a missing text.
    EXPECT_EQ(lines[4].find(word), std::string::npos) << lines[4];
  }
}

TEST(P7mContent, NamesFromTheEnvelopesOwnName) {
  // The extension is removed repeatedly and in either case, but just from the end, so "a.p7m.pdf"
  // is kept whole. When nothing is left the content is called "extracted".
  struct Strip {
    const char* name;
    const char* content;
  } strips[] = {
      {"doc.pdf.p7m.p7m.p7m", "doc.pdf"}, {"doc.pdf.P7M", "doc.pdf"},      {".p7m", "extracted"},
      {"a.p7m.pdf", "a.p7m.pdf"},         {"contract.p7m", "contract"},    {"x.P7m.p7M", "x"},
      {"", "extracted"},
  };
  for (const auto& s : strips) EXPECT_EQ(strip_p7m_extensions(s.name), s.content) << s.name;
  // Separators, control and direction characters and those reserved on Windows become "_"; dots
  // and spaces at the end are cut, so "name. . " gives "name" and "..." falls back to "extracted".
  // Device names get a leading "_" even with an extension, but "COM10" and "CONSOLE.txt" are no
  // device names. In " \t" the tab is replaced first, which keeps the space before it.
  struct Safe {
    std::string name;
    std::string safe;
  } safes[] = {
      {"doc.pdf", "doc.pdf"},
      {"..", "extracted"},
      {".", "extracted"},
      {"...", "extracted"},
      {"a\\..\\b.txt", "a_.._b.txt"},
      {"a/b", "a_b"},
      {"name. . ", "name"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Lpt9.pdf", "_Lpt9.pdf"},
      {"COM\u00B9", "_COM\u00B9"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"COM10", "COM10"},
      {"a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
      {"line\nbreak\x01", "line_break_"},
      {"\u202Etxt.exe", "_txt.exe"},
      {"Relazione è.pdf", "Relazione è.pdf"},
      {" \t", " _"},
  };
  for (const auto& s : safes) EXPECT_EQ(safe_content_name(s.name), s.safe) << s.name;
  EXPECT_EQ(content_save_filters("doc.pdf"), (FilterSpec{{"PDF files", "*.pdf"}, {"All files", "*.*"}}));
  // The label is in capitals while the pattern keeps the extension as written, so a file dialog
  // that minds case still lists the file. The last extension alone counts, and a name that merely
  // begins with a dot has none.
  EXPECT_EQ(content_save_filters("scan.Pdf"), (FilterSpec{{"PDF files", "*.Pdf"}, {"All files", "*.*"}}));
  EXPECT_EQ(content_save_filters("contract"), (FilterSpec{{"All files", "*.*"}}));
  EXPECT_EQ(content_save_filters(".profile"), (FilterSpec{{"All files", "*.*"}}));
  EXPECT_EQ(content_save_filters("a.tar.gz"), (FilterSpec{{"GZ files", "*.gz"}, {"All files", "*.*"}}));
}

TEST(P7mContent, ContentThatWouldRunCodeIsNotOpened) {
  struct Case {
    const char* name;
    // A std::string and not a plain pointer, because one case contains a zero byte. The many empty
    // heads show that the name alone is enough for a refusal.
    std::string head;
    bool runs;
  } cases[] = {
      {"doc.pdf", "%PDF-1.7", false},
      {"photo.JPG", "\xFF\xD8\xFF", false},
      {"notes.txt", "hello", false},
      {"setup.exe", "MZ", true},
      {"SETUP.EXE", "", true},
      {"run.bat", "", true},
      {"x.cmd", "", true},
      {"script.ps1", "", true},
      {"a.vbs", "", true},
      {"a.js", "", true},
      {"install.msi", "", true},
      {"link.lnk", "", true},
      {"site.url", "", true},
      {"app.desktop", "", true},
      {"tool.jar", "PK\x03\x04", true},
      {"x.sh", "", true},
      {"x.py", "", true},
      {"x.appimage", "", true},
      {"x.deb", "", true},
      {"x.command", "", true},
      // Whatever the name, by the first bytes.
      {"report.pdf", "\x7F" "ELF\x02\x01", true},
      {"readme", "#!/bin/sh\nrm -rf ~\n", true},
      {"letter.doc", "MZ\x90\x00"s, true},
      {"notes", "# a comment\n[Desktop Entry]\nExec=sh\n", true},
  };
  // Name and first bytes are judged independently and either is enough: "report.pdf" is refused
  // for its ELF header, and "notes" for a desktop entry that begins after a comment line.
  for (const auto& c : cases) {
    EXPECT_EQ(opening_runs_code(c.name, bytes(c.head)), c.runs) << c.name;
  }
}

TEST(P7mContent, OpenedCopiesArePrivateAndNewEachTime) {
  TempDir dir;
  fs::path folder = dir / "quervel_x";
  // The folder must exist before the first copy is written. It is made with mode 0700, as the
  // private folder would be.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  fs::path a = write_opened_copy(folder, "doc.pdf", bytes("first"));
  fs::path b = write_opened_copy(folder, "doc.pdf", bytes("second"));
  // Each copy gets a numbered folder of its own, so the file keeps the name that the user will see
  // in the application while equal names don't collide.
  EXPECT_EQ(a, folder / "1" / "doc.pdf");
  EXPECT_EQ(b, folder / "2" / "doc.pdf");
  // An earlier copy, maybe still shown by its application, is left alone.
  EXPECT_EQ(read_file(a), "first");
  EXPECT_EQ(read_file(b), "second");
  EXPECT_EQ(mode_of(a.parent_path()), 0700u);
  EXPECT_EQ(mode_of(a), 0600u);
  // A number taken by something else is skipped, never reused.
  fs::create_symlink("/etc", folder / "3");
  fs::path c = write_opened_copy(folder, "doc.pdf", bytes(""));
  EXPECT_EQ(c, folder / "4" / "doc.pdf");
  // Empty content is valid: it gives an empty file and not an error.
  EXPECT_EQ(read_file(c), "");
  // A folder that cannot be written: the error names the path.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  // Root may write whatever the permission bits say, so the failure can't be provoked when the
  // test runs as root.
  if (::geteuid() != 0) {
    try {
      write_opened_copy(folder, "doc.pdf", bytes("x"));
      ADD_FAILURE() << "written";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
    }
  }
  // Write permission is given back so that the temporary folder can remove its contents at the
  // end.
  fs::permissions(folder, fs::perms::owner_all);
}

// The program ended by a signal takes the tab's private folder and its
// copies with it (a child process that the signal really ends).
TEST(P7mContent, OpenedCopiesGoWithTheFolderOnASignal) {
  TempDir dir;
  fs::path folder = dir / "quervel_x";
  // The block runs in a child process, which makes the folder itself. The folder is registered
  // before it is created, so there is no moment at which it exists unregistered, and the list is
  // still alive when the signal comes. If the signal did not end the child, _exit would, and the
  // exit predicate would fail.
  EXPECT_EXIT(
      {
        cleanup::remove_on_signals();
        std::vector<cleanup::OnSignal> registered;
        registered.emplace_back(folder, cleanup::Kind::FOLDER);
        ::mkdir(folder.c_str(), 0700);
        write_opened_copy(folder, "doc.pdf", bytes("first"), &registered);
        write_opened_copy(folder, "doc.pdf", bytes("second"), &registered);
        kill(getpid(), SIGTERM);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  // Checked by the parent once the child is dead, so what removed the folder is the child's
  // handling of the signal.
  EXPECT_FALSE(fs::exists(folder));
}

TEST(P7mContent, TheDesktopOpenerGetsAnArgumentVectorAndNoPin) {
  TempDir dir;
  // A stand-in for xdg-open that writes down what it was given.
  fs::path bin = dir / "bin";
  fs::create_directory(bin);
  // The log gets the number of arguments, the first argument and the count of PIN variables in the
  // environment. The closing exit 0 is needed because grep -c ends with status 1 when it counts
  // none.
  write_file(bin / "xdg-open",
             "#!/bin/sh\n"
             "printf '%s\\n' \"$#\" \"$1\" > \"$OPENER_LOG\"\n"
             "env | grep -c '^PIN=' >> \"$OPENER_LOG\"\n"
             "exit 0\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  testing_support::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  testing_support::ScopedEnv log("OPENER_LOG", (dir / "log").string());
  testing_support::ScopedEnv pin("PIN", "12345678");
  // Spaces, a semicolon, quotes and a command substitution: passed through a shell, this name
  // would be split or partly run. It has to arrive as a single argument, unchanged.
  fs::path file = dir / "a b; $(touch pwned) 'c'.pdf";
  write_file(file, "x");
  // The call returns without waiting for the opener, and the caller owns the child: it has to be
  // waited for, both to learn its status and to leave no zombie.
  pid_t pid = spawn_desktop_opener(file);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // One argument, then the path itself, then 0: PIN is set in this process but must not reach the
  // opener's environment.
  EXPECT_EQ(read_file(dir / "log"), "1\n" + file.string() + "\n0\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  // No opener at all: the error says so.
  testing_support::ScopedEnv nothing("PATH", (dir / "empty").string());
  EXPECT_THROW(spawn_desktop_opener(file), std::system_error);
}

}  // namespace
