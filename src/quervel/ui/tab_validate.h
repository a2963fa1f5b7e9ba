// The Validate tab component (its page is filled by the Validate tab's own code).
#pragma once

#include <filesystem>

#include "quervel/ui/base.h"

namespace quervel::ui {

class ValidateTabMixin : public virtual UI {
 public:
  // Makes the tab's private temporary folder ("quervel_" and a random part).
  ValidateTabMixin();
  // Removes the folder when the window object goes (the program ends with
  // release_extract_tmpdir instead, see Quervel::release_at_exit).
  ~ValidateTabMixin() override;

  void build() override;
  // Removes the temporary folder and everything in it; harmless twice.
  void release_extract_tmpdir();
  const std::filesystem::path& extract_tmpdir() const { return extract_tmpdir_; }

  // The path of the file to validate; every write runs the page's input handler.
  ctk::StringVar validate_input_var;

 private:
  std::filesystem::path extract_tmpdir_;
};

}  // namespace quervel::ui
