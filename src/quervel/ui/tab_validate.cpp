#include "quervel/ui/tab_validate.h"

#include <stdlib.h>

#include <system_error>
#include <vector>

#include "quervel/i18n.h"

namespace quervel::ui {

ValidateTabMixin::ValidateTabMixin(UI& ui) : ui_(ui) {
  std::string templ = (std::filesystem::temp_directory_path() / "quervel_XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder");
  }
  extract_tmpdir_ = buf.data();
}

ValidateTabMixin::~ValidateTabMixin() { release_extract_tmpdir(); }

void ValidateTabMixin::release_extract_tmpdir() {
  if (extract_tmpdir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(extract_tmpdir_, ec);
  extract_tmpdir_.clear();
}

void ValidateTabMixin::build() {
  // The page exists from here on; its widgets come with the Validate tab.
  ui_.tabview->tab(_("Validate"));
  validate_input_var_ = ctk::StringVar(ui_.main_window(), "");
}

void ValidateTabMixin::preload(const std::string& input) { validate_input_var_.set(input); }

}  // namespace quervel::ui
