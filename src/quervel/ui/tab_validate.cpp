/*
 * Validates the signatures of a PDF or P7M file and shows the outcome as lines of text; for a P7M
 * it can also open or save the document inside. The input field drives it all: each change clears
 * the report and shows or hides the two content buttons. A validation runs on a worker that gets
 * copies of its inputs and posts its outcome back to the Tk thread, where on_done drops it if the
 * field has changed since. Text that comes from the file goes through escape_report_text before it
 * is shown. Opened content is written under a private temporary folder that lives as long as the
 * tab, so the workers are joined before that folder is removed.
 */
#include "quervel/ui/tab_validate.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "quervel/i18n.h"
#include "quervel/signer.h"
#include "quervel/token.h"
#include "quervel/ui/dialog.h"
#include "quervel/utf8.h"
#include "quervel/utils/image_loader.h"
#include "text/ascii.h"
#include "text/sentence.h"

// POSIX leaves this declaration to the program; spawn_desktop_opener copies the list from it.
extern char** environ;

namespace quervel::ui {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogger = "quervel.ui.validate";

// The code point of the UTF-8 sequence at s[i] (well formed), and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // Goes through unsigned char because plain char may be signed, and a byte such as 0xE2 would
  // then compare as negative and pass for ASCII.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  // For example E2 80 AE gives 2 << 12 | 0 << 6 | 0x2E = U+202E, which needs_escape then picks
  // out.
  if (c < 0xF0) {
    len = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  len = 4;
  return (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Tells which characters could change how a line reads without being seen. Line feed and tab are
// among them, so a name taken from a file cannot start a line of its own in the report.
bool needs_escape(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;  // C0, DEL, C1
  if (cp == 0x2028 || cp == 0x2029) return true;             // line and paragraph separators
  // Bidi controls: ALM, LRM, RLM, LRE..RLO, LRI..PDI.
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string flag(bool v) { return v ? "True" : "False"; }

// Why revocation could not be checked, in the user's words; an unknown word as it is.
std::string revocation_reason_text(std::string_view word) {
  if (word == "FOREIGN_SIGNER") {
    return _("the answer is signed by a key that is neither the CA's nor its delegated responder's");
  }
  if (word == "BAD_SIGNATURE") return _("the answer's signature does not verify");
  if (word == "NOT_CURRENT") return _("the answer is out of date");
  if (word == "NOT_COVERED") return _("the answer does not cover this certificate");
  if (word == "UNKNOWN_CERT") return _("the responder does not know this certificate");
  if (word == "BAD_ANSWER") return _("the server's answer is not a usable OCSP response or CRL");
  if (word == "TOO_LARGE") return _("the server's answer is too large");
  if (word == "HTTP_ERROR") return _("the server answered with an HTTP error");
  if (word == "TIMEOUT") return _("the server did not answer in time");
  if (word == "UNREACHABLE") return _("the server could not be reached");
  if (word == "FETCH_LIMIT") return _("too many downloads for one validation");
  if (word == "NOT_FETCHED") return _("downloading is off");
  if (word == "NO_HTTP_SOURCE") return _("its revocation services are not at HTTP addresses");
  if (word == "NO_SOURCE") return _("the certificate names no revocation service");
  // A word that matches nothing comes back unchanged; format_report escapes the whole line
  // afterwards.
  return std::string(word);
}

std::string revocation_line(const signer::RevocationInfo& r) {
  std::string reason = revocation_reason_text(r.reason);
  // Position 0 gets the sentence that names no certificate; any other position is reported as a CA
  // and named.
  if (r.position == 0) return _f("Revocation not checked: {reason}", {{"reason", reason}});
  return _f("Revocation of CA {certificate} not checked: {reason}",
            {{"certificate", r.certificate}, {"reason", reason}});
}

// `sentence` (translated, naming the file) and the system's reason.
[[noreturn]] void throw_errno(int err, const std::string& sentence) {
  // The error number comes in as an argument because the calls made since the failure, such as
  // building the sentence, may have changed errno.
  throw std::system_error(err, std::generic_category(), sentence);
}

// Names Windows gives to devices, whatever the extension after them.
bool is_windows_device_name(std::string_view name) {
  // Cut at the first dot, not the last: "nul.tar.gz" gives "NUL". Blanks left before the dot go
  // too, so "con .txt" gives "CON".
  std::string base = text::ascii_upper(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static const std::set<std::string> devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (devices.count(base)) return true;
  // COM1 matches, while COM10 has five bytes and does not.
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9') {
    return true;
  }
  // COM and LPT with a superscript digit.
  for (const char* prefix : {"COM", "LPT"}) {
    // Such a digit takes two bytes in UTF-8, so these names are five bytes long and the four-byte
    // test above misses them.
    for (const char* sup : {"\u00B9", "\u00B2", "\u00B3"}) {
      if (base == std::string(prefix) + sup) return true;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- rules

ValidateInput check_validate_input(const std::string& text) {
  // Stops at the first rule that fails; a result without an error is what do_validate needs to
  // start a run.
  ValidateInput v;
  v.path = std::string(text::trim(text));
  if (v.path.empty()) {
    v.error = _("Error: no file selected.");
    return v;
  }
  std::error_code ec;
  // The error_code form does not throw: a folder, or a path that cannot be examined, gives the
  // same message as a missing file.
  if (!fs::is_regular_file(v.path, ec)) {
    v.error = _("Error: file does not exist.");
    return v;
  }
  // Kept in lower case with its dot, since do_validate chooses the validator by comparing it with
  // ".p7m".
  v.extension = text::ascii_lower(file_extension(v.path));
  if (v.extension != ".pdf" && v.extension != ".p7m") {
    v.error = _("Error: unsupported file type. Use PDF or P7M files.");
  }
  return v;
}

// Judges the text alone, without looking at the disk, so the buttons can show for a file that does
// not exist; the button commands check that themselves.
bool shows_content_buttons(const std::string& text) { return text::ascii_lower(text::trim(text)).ends_with(".p7m"); }

FilterSpec validate_input_filters() {
  return {{_("Signed files"), "*.pdf *.p7m"},
          {_("PDF files"), "*.pdf"},
          {_("P7M files"), "*.p7m"},
          {_("All files"), "*.*"}};
}

std::string escape_report_text(std::string_view text) {
  // Must come before the loop: decode_at trusts the lead byte for the length, and a sequence cut
  // short at the end would make it read past the string.
  std::string clean = utf8_replace_invalid(text);
  std::string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size();) {
    std::size_t len = 1;
    char32_t cp = decode_at(clean, i, len);
    if (needs_escape(cp)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(clean, i, len);
    }
    i += len;
  }
  return out;
}

std::vector<std::string> format_report(const signer::ValidationResult& result) {
  std::vector<std::string> lines;
  // Escapes each finished line as a whole, so a new field added through it needs no escaping of
  // its own.
  auto line = [&](const std::string& s) { lines.push_back(escape_report_text(s)); };
  // An error stands alone: no signature and no verdict follow it.
  if (result.error) {
    line(*result.error);
    return lines;
  }
  for (const auto& sig : result.signatures) {
    line("\u2500\u2500 " + sig.field_name + " \u2500\u2500");
    if (sig.signer) {
      // Trimming removes the joining blank when one of the names is missing; when both are,
      // nothing is left and the common name is used.
      std::string name = std::string(text::trim(sig.signer->given_name + " " + sig.signer->surname));
      if (name.empty()) name = sig.signer->common_name;
      line("  " + _("Signer") + ": " + name);
      if (!sig.signer->serial_number.empty()) line("  " + _("Tax ID") + ": " + sig.signer->serial_number);
    }
    if (sig.issuer) {
      line("  " + _("CA") + ": " + sig.issuer->common_name);
      if (!sig.issuer->organization.empty()) line("  " + _("Organization") + ": " + sig.issuer->organization);
    }
    // Without this value the report says nothing about qualification, which differs from saying
    // that the signature is not qualified.
    if (sig.qualified) {
      if (sig.qualified->is_qualified) {
        std::string q = "  " + _("Qualified eIDAS signature");
        if (!sig.qualified->qc_type.empty()) q += " (" + sig.qualified->qc_type + ")";
        if (sig.qualified->qc_sscd) q += " [SSCD/QSCD]";
        line(q);
      } else {
        line("  " + _("Not a qualified signature"));
      }
    }
    if (!sig.signing_time.empty()) line("  " + _("Signed") + ": " + sig.signing_time);
    line("  " + _("Intact") + ": " + flag(sig.intact) + "  " + _("Valid") + ": " + flag(sig.valid) + "  " +
         _("Trusted") + ": " + flag(sig.trusted));
    line("  " + _("Coverage") + ": " + sig.coverage);
    if (!sig.summary.empty()) line("  " + _("Details") + ": " + sig.summary);
    if (sig.revocation) line("  " + revocation_line(*sig.revocation));
    lines.emplace_back();
  }
  // The verdict is the validator's own and is not worked out again from the lines above. With no
  // signatures and no error it is the only line.
  lines.push_back(result.all_valid ? _("All signatures are valid.") : _("Validation failed."));
  return lines;
}

std::string validate_error_line(const std::exception& err) {
  // A file that cannot be read is said in the user's language; the
  // validator's own texts stay as they are.
  std::string said = dynamic_cast<const text::Worded*>(&err) ? error_message(err) : signer::describe_error(err);
  // Escaped because an exception's text can quote a file name or words from the file.
  return escape_report_text(_("Error") + ": " + said);
}

// Removes every such ending, whatever its case: "contract.pdf.P7M.p7m" gives "contract.pdf", and
// ".p7m" alone leaves nothing and gives "extracted".
std::string strip_p7m_extensions(std::string_view filename) {
  std::string name(filename);
  while (text::ascii_lower(name).ends_with(".p7m")) name.resize(name.size() - 4);
  return name.empty() ? "extracted" : name;
}

// Makes one plain file name out of any text: "a/b:c.pdf" becomes "a_b_c.pdf". With the separators
// replaced, the name cannot lead out of the folder that write_opened_copy puts it in.
std::string safe_content_name(std::string_view name) {
  std::string clean = utf8_replace_invalid(name);
  std::string out;
  for (std::size_t i = 0; i < clean.size();) {
    std::size_t len = 1;
    char32_t cp = decode_at(clean, i, len);
    // The range test has to come before the cast: U+012F cut down to a char would be 0x2F, a
    // slash, and a harmless letter would be replaced.
    bool refused = needs_escape(cp) ||
                   (cp < 0x80 && std::string_view("/\\<>:\"|?*").find(static_cast<char>(cp)) != std::string_view::npos);
    if (refused) {
      out += '_';
    } else {
      out.append(clean, i, len);
    }
    i += len;
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // Checked after the trailing dots and blanks are gone: ".." ends up empty here, and "CON." has
  // become "CON" for the device test below.
  if (out.empty()) return "extracted";
  if (is_windows_device_name(out)) out = "_" + out;
  return out;
}

// Either test is enough: the extension of the name or the first bytes of the content. Empty
// content can be caught by its name only.
bool opening_runs_code(std::string_view name, std::span<const std::uint8_t> content) {
  static const std::set<std::string> code_extensions = {
      // Windows programs, scripts, installers and shortcuts.
      ".exe", ".com", ".scr", ".pif", ".cpl", ".msc", ".msi", ".msp", ".mst", ".msix", ".msixbundle", ".appx",
      ".appxbundle", ".appinstaller", ".application", ".appref-ms", ".bat", ".cmd", ".vb", ".vbs", ".vbe", ".js",
      ".jse", ".ws", ".wsf", ".wsc", ".wsh", ".ps1", ".ps1xml", ".ps2", ".ps2xml", ".psc1", ".psc2", ".psd1", ".psm1",
      ".hta", ".reg", ".inf", ".lnk", ".url", ".scf", ".gadget", ".settingcontent-ms", ".diagcab", ".dll", ".ocx",
      ".sys", ".cpl", ".xll",
      // Java archives and launchers.
      ".jar", ".jnlp", ".class",
      // Unix programs, scripts, packages and desktop entries.
      ".desktop", ".sh", ".bash", ".zsh", ".csh", ".ksh", ".fish", ".run", ".bin", ".appimage", ".deb", ".rpm", ".snap",
      ".flatpakref", ".py", ".pyc", ".pyw", ".pl", ".rb", ".php", ".lua", ".tcl", ".so", ".elf",
      // macOS applications, installers, scripts and shortcuts.
      ".app", ".pkg", ".mpkg", ".command", ".tool", ".workflow", ".scpt", ".applescript", ".terminal", ".webloc",
      ".inetloc", ".fileloc"};
  if (code_extensions.count(text::ascii_lower(file_extension(name)))) return true;
  // Whatever the name: programs (ELF, PE), scripts and desktop entries.
  std::string_view head(reinterpret_cast<const char*>(content.data()), std::min<std::size_t>(content.size(), 4096));
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // is one. The first three marks must open the file; the desktop entry's may stand anywhere in
  // the first 4096 bytes, since comments can come before it.
  return head.starts_with(
             "\x7F"
             "ELF") ||
         head.starts_with("MZ") || head.starts_with("#!") || head.find("[Desktop Entry]") != std::string_view::npos;
}

FilterSpec content_save_filters(const std::string& content_name) {
  FilterSpec filters;
  std::string ext = file_extension(content_name);
  // "report.pdf" gives "PDF files" with "*.pdf"; a name without an extension gets just the entry
  // for all files.
  if (!ext.empty()) filters.emplace_back(text::ascii_upper(ext.substr(1)) + " files", "*" + ext);
  filters.emplace_back(_("All files"), "*.*");
  return filters;
}

// Returns the path of a new file such as folder/2/contract.pdf, keeping the document's name
// because the number is on the folder. Failures are thrown as system_error. With no on_signal
// list, nothing is registered.
fs::path write_opened_copy(const fs::path& folder, const std::string& name, std::span<const std::uint8_t> content,
                           std::vector<cleanup::OnSignal>* on_signal) {
  // Registered before it is made; forgotten again when it was not ours to make.
  auto registered = [&](const fs::path& path, cleanup::Kind kind) {
    if (on_signal) on_signal->emplace_back(path, kind);
  };
  auto forget = [&] {
    // Drops the newest entry, so it must follow its own registration with no other in between.
    if (on_signal) on_signal->pop_back();
  };
  // A folder of its own per copy: an earlier copy may still be open in
  // the application that shows it.
  fs::path dir;
  for (unsigned n = 1;; ++n) {
    dir = folder / std::to_string(n);
    registered(dir, cleanup::Kind::FOLDER);
    // The call itself tells whether the number is free, leaving no gap between a check and the
    // making. A taken number (EEXIST) moves on to the next one; any other error ends the search.
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    int e = errno;
    forget();
    if (e != EEXIST) throw_errno(e, _f("Cannot make the folder {folder}", {{"folder", dir.string()}}));
  }
  // The name must be a single component: an absolute path would replace dir in this join. The
  // caller passes it through safe_content_name first.
  fs::path path = dir / name;
  registered(path, cleanup::Kind::FILE);
  // O_EXCL and O_NOFOLLOW refuse anything already standing there, a link included, and O_CLOEXEC
  // keeps the descriptor out of the opener started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    // Takes back the file's entry alone; the folder was made and stays registered.
    forget();
    throw_errno(e, _f("Cannot create {file}", {{"file", path.string()}}));
  }
  const std::uint8_t* p = content.data();
  std::size_t left = content.size();
  // A write may take fewer bytes than asked, so the loop goes on from where it stopped. Empty
  // content skips it and leaves an empty file.
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      // Both entries stay registered, since the folder and the unfinished file exist and go with
      // the temporary folder.
      throw_errno(err, _f("Cannot write {file}", {{"file", path.string()}}));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on closing, so the path is not handed out before
  // this succeeds.
  if (::close(fd) != 0) {
    int err = errno;
    throw_errno(err, _f("Cannot write {file}", {{"file", path.string()}}));
  }
  return path;
}

// Starts the opener without waiting for it. The caller must wait for the returned pid, or the
// ended child stays a zombie; watch_opener does that.
pid_t spawn_desktop_opener(const fs::path& file) {
  // The child gets everything of the environment but a PIN.
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    // The equals sign is part of the comparison, so a variable such as PINENTRY is kept.
    if (std::strncmp(*e, "PIN=", 4) != 0) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  std::string program = "xdg-open";
  std::string arg = file.string();
  std::array<char*, 3> argv{program.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty standard input the opener cannot read from the terminal Quervel was started in.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number and need not set errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start xdg-open");
  return pid;
}

// ---------------------------------------------------------------- the page

ValidateTab::ValidateTab(UI& ui) : ui_(ui), chooser_(native_file_chooser()) {
  opener_ = [this](const fs::path& file) { open_with_desktop(file); };
  std::string templ = (fs::temp_directory_path() / "quervel_XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in a zero.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp makes the folder 0700.
  if (!mkdtemp(buf.data())) {
    throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder");
  }
  extract_tmpdir_ = buf.data();
  // From its making on (a signal in between leaves the empty folder).
  on_signal_.emplace_back(extract_tmpdir_, cleanup::Kind::FOLDER);
}

ValidateTab::~ValidateTab() {
  // Comes first because a running worker uses this object and its UI.
  workers_.join_all();
  release_extract_tmpdir();
}

void ValidateTab::release_extract_tmpdir() {
  if (extract_tmpdir_.empty()) return;
  // Errors are dropped here: this also runs from the destructor, which must not throw. A second
  // call finds the path empty and does nothing.
  std::error_code ec;
  fs::remove_all(extract_tmpdir_, ec);
  on_signal_.clear();
  extract_tmpdir_.clear();
}

void ValidateTab::build() {
  auto page = ui_.tabview->tab(_("Validate"));
  auto validate_frame = ctk::CTkFrame::create(*page, transparent());
  validate_frame->pack(packed("", "both", true, 10, 10));

  auto file_row = ctk::CTkFrame::create(*validate_frame, transparent());
  file_row->pack(packed("top", "x", false, 5, ctk::Pad(0, 5)));
  ctk::LabelOpts fl;
  fl.text = _("Signed file:");
  fl.anchor = "w";
  fl.width = 120;
  ctk::CTkLabel::create(*file_row, fl)->pack(packed("left", "", false, 0, 0));
  validate_input_var_ = ctk::StringVar(ui_.main_window(), "");
  ctk::EntryOpts eo;
  eo.textvariable = validate_input_var_;
  eo.placeholder_text = _("Select signed file...");
  eo.width = 300;
  auto entry = ctk::CTkEntry::create(*file_row, eo);
  entry->pack(packed("left", "x", true, ctk::Pad(0, 5), 0));
  ctk::ButtonOpts bb;
  bb.text = _("Browse");
  bb.width = 80;
  bb.command = [this] { browse_validate_file(); };
  ctk::CTkButton::create(*file_row, bb)->pack(packed("left", "", false, 0, 0));

  auto button_row = ctk::CTkFrame::create(*validate_frame, transparent());
  button_row->pack(packed("top", "", false, 0, ctk::Pad(12, 0)));
  ctk::ButtonOpts vb;
  vb.text = _("Validate");
  vb.command = [this] { do_validate(); };
  validate_btn_ = ctk::CTkButton::create(*button_row, vb);
  validate_btn_->pack(packed("left", "", false, 0, 0));
  ctk::ButtonOpts ob;
  ob.text = "";
  ob.width = 32;
  ob.image = load_icon("open", 20);
  ob.command = [this] { open_p7m_content(); };
  // Created but not packed: it appears once on_validate_input_change sees a P7M name.
  open_btn_ = ctk::CTkButton::create(*button_row, ob);
  // Takes over the size and the empty text; the image and command must both be replaced, or this
  // button would open the content instead.
  ctk::ButtonOpts sb = ob;
  sb.image = load_icon("download", 20);
  sb.command = [this] { save_p7m_content(); };
  save_btn_ = ctk::CTkButton::create(*button_row, sb);
  attach_tooltip(*open_btn_, _("Open content"));
  attach_tooltip(*save_btn_, _("Save content"));
  // Return in the file field presses Validate (nothing while a run is on).
  auto press_validate = [this](const ctk::Event&) -> std::string {
    validate_btn_->invoke();
    return "break";
  };
  entry->bind_focus("<Return>", press_validate);
  entry->bind_focus("<KP_Enter>", press_validate);
  // Hooked up after both content buttons exist, because the handler packs them. The result box is
  // made later, which is why the handler tests for it.
  validate_input_var_.trace_write([this] { on_validate_input_change(); });

  ctk::LabelOpts rl;
  rl.text = _("Result:");
  rl.anchor = "w";
  ctk::CTkLabel::create(*validate_frame, rl)->pack(packed("top", "x", false, 5, ctk::Pad(10, 2)));
  ctk::TextboxOpts to;
  to.height = 200;
  to.wrap = "word";
  validate_result_box_ = ctk::CTkTextbox::create(*validate_frame, to);
  validate_result_box_->configure_state("disabled");
  validate_result_box_->pack(packed("top", "both", true, 5, ctk::Pad(0, 5)));
}

// Needs build() first, which creates the variable. Setting it runs the change handler, so the
// content buttons follow.
void ValidateTab::preload(const std::string& input) { validate_input_var_.set(input); }

void ValidateTab::browse_validate_file() {
  auto chosen = chooser_.open_file(validate_input_filters());
  if (chosen && !chosen->empty()) validate_input_var_.set(chosen->front());
}

void ValidateTab::on_validate_input_change() {
  if (validate_result_box_) clear_result();
  if (shows_content_buttons(validate_input_var_.get())) {
    open_btn_->pack(packed("left", "", false, ctk::Pad(8, 0), 0));
    save_btn_->pack(packed("left", "", false, ctk::Pad(4, 0), 0));
  } else {
    open_btn_->pack_forget();
    save_btn_->pack_forget();
  }
}

void ValidateTab::validate_status(const std::string& message) {
  // Tk ignores insertions into a disabled text widget, so it is enabled just for the change and
  // stays read-only for the user.
  validate_result_box_->configure_state("normal");
  validate_result_box_->insert("end", message + "\n");
  validate_result_box_->see("end");
  validate_result_box_->configure_state("disabled");
}

void ValidateTab::clear_result() {
  validate_result_box_->configure_state("normal");
  validate_result_box_->delete_text("1.0", "end");
  validate_result_box_->configure_state("disabled");
}

// "end-1c" leaves out the newline that Tk itself keeps at the end; the one validate_status adds
// after each line remains.
std::string ValidateTab::report_text() const { return validate_result_box_->get("1.0", "end-1c"); }

void ValidateTab::do_validate() {
  if (running_) return;
  ValidateInput input = check_validate_input(validate_input_var_.get());
  // Done before the input is judged, so an error does not appear under an earlier report.
  clear_result();
  if (input.error) {
    validate_status(*input.error);
    return;
  }
  validate_status(_("Validating..."));
  validate_btn_->set_enabled(false);
  running_ = true;
  // The worker gets the path and type as copies because widgets may be read on the Tk thread only.
  workers_.start([this, path = input.path, p7m = input.extension == ".p7m"] {
    std::optional<signer::ValidationResult> result;
    std::exception_ptr err;
    try {
      result = p7m ? signer::validate_p7m(path) : signer::validate_pdf(path);
    } catch (...) {
      // Kept and passed on: an exception leaving the worker would skip the call to on_done, and
      // running_ would stay set.
      err = std::current_exception();
    }
    ui_.safe_after(0, [this, path, result = std::move(result), err] { on_done(path, result, err); });
  });
}

void ValidateTab::on_done(const std::string& path, const std::optional<signer::ValidationResult>& result,
                          std::exception_ptr err) {
  if (!ui_.ui_available()) return;
  // Reset before the path is compared, since a run whose report is dropped must still free the
  // button.
  running_ = false;
  validate_btn_->set_enabled(true);
  clear_result();
  // The field names another file now: this report would stand beside it.
  if (std::string(text::trim(validate_input_var_.get())) != path) return;
  if (err) {
    try {
      std::rethrow_exception(err);
    } catch (const std::exception& e) {
      validate_status(validate_error_line(e));
    } catch (...) {
      validate_status(_("Error") + ": " + escape_report_text(tk::describe(std::current_exception())));
    }
    return;
  }
  // Without an exception the worker has set the result, so it can be dereferenced here.
  for (const std::string& line : format_report(*result)) validate_status(line);
}

void ValidateTab::show_extract_error(const std::string& message) {
  CTkMessageDialog::create(ui_.main_window(), _("Extract"), message);
}

// Unwraps the whole document into memory, on the calling thread. Nothing comes back either for a
// missing file, silently, or after the error has been shown, so the caller just returns.
std::optional<std::pair<std::vector<std::uint8_t>, std::string>> ValidateTab::extract_content() {
  std::string path = std::string(text::trim(validate_input_var_.get()));
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
  std::string name = strip_p7m_extensions(fs::path(path).filename().string());
  try {
    return std::make_pair(signer::extract_p7m(path), name);
  } catch (const std::exception& e) {
    show_extract_error(error_message(e));
    return std::nullopt;
  }
}

void ValidateTab::open_p7m_content() {
  auto content = extract_content();
  if (!content) return;
  // Cleaned before it is tested, so the extension judged is the one the file will have:
  // "setup.exe." has become "setup.exe" by then.
  std::string name = safe_content_name(content->second);
  if (opening_runs_code(name, content->first)) {
    show_extract_error(
        _f("\"{name}\" could run programs when it is opened, so Quervel does not open it. "
           "You can save it instead.",
           {{"name", escape_report_text(name)}}));
    return;
  }
  fs::path copy;
  try {
    copy = write_opened_copy(extract_tmpdir_, name, content->first, &on_signal_);
  } catch (const std::exception& e) {
    show_extract_error(error_message(e));
    return;
  }
  try {
    // An exception here means the opener could not be started; one that starts and then fails is
    // reported by watch_opener.
    opener_(copy);
  } catch (const std::exception& e) {
    // The opener's own words (xdg-open missing, ...) are for the debug records.
    qlog::debug(kLogger, "Cannot open " + copy.string() + ": " + e.what());
    show_extract_error(
        _f("No application can open \"{name}\" here. Save the content instead.", {{"name", escape_report_text(name)}}));
  }
}

void ValidateTab::save_p7m_content() {
  std::string path = std::string(text::trim(validate_input_var_.get()));
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return;
  std::string name = strip_p7m_extensions(fs::path(path).filename().string());
  auto target = chooser_.save_file(content_save_filters(name));
  // A cancelled dialog ends it without a message.
  if (!target || target->empty()) return;
  // Streamed from the envelope into a file beside the target that replaces
  // it only when complete: a file that does not unwrap leaves it as it was.
  try {
    signer::extract_p7m_to_file(path, *target);
  } catch (const std::exception& e) {
    show_extract_error(error_message(e));
  }
}

void ValidateTab::open_with_desktop(const fs::path& file) {
  pid_t pid = spawn_desktop_opener(file);
  // Forty waits of 250 ms: the opener is watched for about ten seconds.
  watch_opener(pid, file.filename().string(), 40);
}

// The opener usually hands the file to an application and ends at once; its
// failure (no application for the type) is told. One that keeps running
// is left to a thread that only reaps it.
void ValidateTab::watch_opener(pid_t pid, std::string file_name, int polls_left) {
  int status = 0;
  // WNOHANG returns 0 while the child runs, so the Tk thread does not block.
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    // An opener ended by a signal counts as failed, just like one with a nonzero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      show_extract_error(_f("No application could open \"{name}\".", {{"name", escape_report_text(file_name)}}));
    }
    return;
  }
  // The child can no longer be waited for, so its outcome stays unknown and nothing is said.
  if (r < 0) return;
  if (polls_left <= 0) {
    // Captures the pid and not this, so the thread may outlive the tab; it can wait as long as the
    // application stays open.
    std::thread([pid] {
      int ignored = 0;
      ::waitpid(pid, &ignored, 0);
    }).detach();
    return;
  }
  ui_.safe_after(250, [this, pid, file_name, polls_left] { watch_opener(pid, file_name, polls_left - 1); });
}

}  // namespace quervel::ui
