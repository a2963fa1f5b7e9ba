// The Validate tab: the validation report of a signed file and the content
// of a .p7m.
#pragma once

#include <filesystem>
#include <string>

#include "quervel/ui/base.h"

namespace quervel::ui {

class ValidateTabMixin {
 public:
  // Makes the tab's private temporary folder ("quervel_" and a random part).
  explicit ValidateTabMixin(UI& ui);
  // Removes the folder when the window object goes (the program ends with
  // release_extract_tmpdir instead, see Quervel::release_at_exit).
  ~ValidateTabMixin();
  ValidateTabMixin(const ValidateTabMixin&) = delete;
  ValidateTabMixin& operator=(const ValidateTabMixin&) = delete;

  void build();
  // The command-line preload (runs the input handler).
  void preload(const std::string& input);
  // Removes the temporary folder and everything in it; harmless twice.
  void release_extract_tmpdir();
  const std::filesystem::path& extract_tmpdir() const { return extract_tmpdir_; }

  // The path of the file to validate; every write runs the page's input handler.
  const ctk::StringVar& validate_input_var() const { return validate_input_var_; }

 private:
  UI& ui_;
  std::filesystem::path extract_tmpdir_;
  ctk::StringVar validate_input_var_;
};

}  // namespace quervel::ui
