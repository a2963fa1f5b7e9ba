// The Validate tab: the validation report of a signed PDF or .p7m file, run
// on a worker thread, and the content of a .p7m, opened with the desktop's
// application or saved.
//
// The rules that need no window are the free functions below; the page
// renders them. Everything of the class runs on the Tk thread, except the
// worker of a validation, which hands its outcome back with safe_after.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cleanup/cleanup.h"
#include "quervel/signer/records.h"
#include "quervel/ui/base.h"
#include "quervel/ui/utils.h"

namespace quervel::ui {

// ---- the checks of a press of Validate

struct ValidateInput {
  std::string path;                  // stripped of surrounding blanks
  std::string extension;             // lower case: ".pdf" or ".p7m" when accepted
  std::optional<std::string> error;  // the status line (translated) of a refused input
};
// In this order: no file, no regular file there, an extension other than
// ".pdf" or ".p7m" (any letter case).
ValidateInput check_validate_input(const std::string& text);
// Whether the open and save buttons show for this input text.
bool shows_content_buttons(const std::string& text);
// The filters of the dialog that picks the file to validate.
FilterSpec validate_input_filters();

// ---- the report

// The text with every C0 and C1 control, DEL, U+2028, U+2029 and bidi
// control written as "\uXXXX" (invalid UTF-8 as U+FFFD first): a name in a
// certificate can neither start a line of its own nor reorder the report.
std::string escape_report_text(std::string_view text);
// The lines of a report: one block per signature and the verdict, or the
// file-level error alone. Every line escaped. A signature whose revocation
// could not be checked gets one more line saying so and why, after its
// details.
std::vector<std::string> format_report(const signer::ValidationResult& result);
// The line of a validation that raised: "Error: " and its stripped text, or
// its kind's name; escaped.
std::string validate_error_line(const std::exception& err);

// ---- the content of a .p7m

// Every trailing ".p7m" (any letter case) removed; "extracted" when nothing is left.
std::string strip_p7m_extensions(std::string_view filename);
// A name that is safe as a file name here and on Windows: separators,
// controls and the characters Windows refuses become "_", trailing dots and
// blanks go, a Windows device name (CON, NUL, COM1, ...) gets a leading "_";
// "extracted" when nothing usable is left.
std::string safe_content_name(std::string_view name);
// Whether opening content of this name and these first bytes with the
// desktop's application could run code: programs, scripts, installers,
// shortcuts, desktop entries, Java archives.
bool opening_runs_code(std::string_view name, std::span<const std::uint8_t> content);
// The save dialog's filters: "<EXT> files" with "*<ext>" for a name with an
// extension, then "All files".
FilterSpec content_save_filters(const std::string& content_name);
// Writes `content` into a new numbered folder (0700) inside `folder`, as a
// new file (0600, never following a link) named `name`; returns its path.
// Both are added to `on_signal`, when given, before they are made. Throws
// std::system_error naming the path.
std::filesystem::path write_opened_copy(const std::filesystem::path& folder, const std::string& name,
                                        std::span<const std::uint8_t> content,
                                        std::vector<cleanup::OnSignal>* on_signal = nullptr);
// Starts the desktop's opener (xdg-open) on `file` as a child process: an
// argument vector, the environment without PIN. Throws std::system_error
// when it cannot start. The caller reaps the child.
pid_t spawn_desktop_opener(const std::filesystem::path& file);

class ValidateTab {
 public:
  // Makes the tab's private temporary folder ("quervel_" and a random part, 0700).
  explicit ValidateTab(UI& ui);
  // Waits for a running validation, then removes the folder.
  ~ValidateTab();
  ValidateTab(const ValidateTab&) = delete;
  ValidateTab& operator=(const ValidateTab&) = delete;

  void build();
  // The command-line preload (runs the input handler).
  void preload(const std::string& input);
  // Removes the temporary folder and everything in it; harmless twice.
  void release_extract_tmpdir();
  const std::filesystem::path& extract_tmpdir() const { return extract_tmpdir_; }

  void browse_validate_file();
  // Any change of the input clears the report: what is on screen is always
  // about the file the field names.
  void on_validate_input_change();
  // Appends one line to the result box.
  void validate_status(const std::string& message);
  // The Validate button's command.
  void do_validate();
  // The content of the .p7m the input names (the validated file whenever a
  // report is shown), and its name; none (after an "Extract" dialog for a
  // file that does not unwrap) when there is none.
  std::optional<std::pair<std::vector<std::uint8_t>, std::string>> extract_content();
  void open_p7m_content();
  void save_p7m_content();

  // The file dialogs and the opener of extracted content (tests put their
  // own). The opener throws when it cannot open the file.
  using Opener = std::function<void(const std::filesystem::path& file)>;
  void set_file_chooser(FileChooser chooser) { chooser_ = std::move(chooser); }
  void set_opener(Opener opener) { opener_ = std::move(opener); }
  bool running() const { return running_; }

  // The path of the file to validate; every write runs the page's input handler.
  const ctk::StringVar& validate_input_var() const { return validate_input_var_; }
  // The result box's text.
  std::string report_text() const;

 private:
  void clear_result();
  // The outcome of the validation of `path`; shown only while the input
  // still names that file.
  void on_done(const std::string& path, const std::optional<signer::ValidationResult>& result, std::exception_ptr err);
  void show_extract_error(const std::string& message);
  void open_with_desktop(const std::filesystem::path& file);
  void watch_opener(pid_t pid, std::string file_name, int polls_left);

  UI& ui_;
  FileChooser chooser_;
  Opener opener_;
  Workers workers_;
  bool running_ = false;
  std::filesystem::path extract_tmpdir_;
  // The folder and what the tab put into it, removed should a signal end
  // the program.
  std::vector<cleanup::OnSignal> on_signal_;
  ctk::StringVar validate_input_var_;
  std::shared_ptr<ctk::CTkButton> validate_btn_;
  std::shared_ptr<ctk::CTkButton> open_btn_;
  std::shared_ptr<ctk::CTkButton> save_btn_;
  std::shared_ptr<ctk::CTkTextbox> validate_result_box_;
};

}  // namespace quervel::ui
