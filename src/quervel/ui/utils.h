// Small helpers shared by the main window, the dialogs and the tabs.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctk/ctk.h"
#include "native_file_dialog/native_file_dialog.h"

namespace quervel {
namespace ui {

// Pack options in one call, as the pages lay out their rows.
ctk::PackOpts packed(std::string side, std::string fill, bool expand, ctk::Pad padx, ctk::Pad pady);

// A frame that shows its parent's colour.
ctk::FrameOpts transparent();

// Whether a failed login is a passing condition that is not reported: either
// error is a PKCS#11 error for CKR_FUNCTION_NOT_SUPPORTED or
// CKR_TOKEN_NOT_PRESENT. Null pointers stand for no error.
bool is_transient_unlock_error(const std::exception* err, const std::exception* detect_error);

// Control-a in an entry or a text widget selects all of it and returns
// "break"; elsewhere it changes nothing and returns "".
std::string select_all_in_input(tk::Interp& interp, const ctk::Event& event);

// Shows or masks a secret entry and swaps its button's eye icon.
void toggle_secret(ctk::CTkEntry& entry, ctk::CTkButton& button);

// The tooltip of an icon-only button (shown on hover and while it has the
// keyboard focus), in the badges' style; with a function, its text is
// asked each time it shows.
std::shared_ptr<ctk::ToolTip> attach_tooltip(ctk::Widget& widget, std::string message);
std::shared_ptr<ctk::ToolTip> attach_tooltip(ctk::Widget& widget, std::function<std::string()> message);
// The eye of a secret entry: "Show ..." while it is masked, "Hide ..." while shown.
std::shared_ptr<ctk::ToolTip> attach_secret_tooltip(ctk::CTkButton& eye, const ctk::CTkEntry& entry,
                                                    std::string show_text, std::string hide_text);

// The mask of secret fields.
inline constexpr std::string_view kSecretMask = "\u25CF";

// The key filter of PIN fields: a non-empty text of ASCII digits only. A
// "digit" of another script ("²", "٣") could only be a wrong PIN and would
// cost one of the card's tries.
bool is_pin_digits(std::string_view text);

// The extension of a path's last element: from its last dot, dot included,
// in the letter case given; dots that lead the name begin none (".profile"
// and "..p7m" have none), nor does a name without another dot.
std::string file_extension(std::string_view path);

// The file dialogs the tabs ask, as (description, pattern) filters; none
// when nothing was chosen. Tests put a chooser of their own in place.
using FilterSpec = native_file_dialog::FilterSpec;
struct FileChooser {
  std::function<std::optional<std::vector<std::string>>(const FilterSpec& filters)> open_file;
  std::function<std::optional<std::string>(const FilterSpec& filters)> save_file;
};
// The program's own file dialogs.
FileChooser native_file_chooser();

}  // namespace ui
}  // namespace quervel
