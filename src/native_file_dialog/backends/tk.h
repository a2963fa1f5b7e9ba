// The Tk backend: Tk's own dialogs (tk_getOpenFile, tk_getSaveFile,
// tk_chooseDirectory), wherever Tk runs.
#pragma once

#include <memory>

#include "native_file_dialog/native_file_dialog.h"
#include "tk/tk.h"

namespace native_file_dialog::detail {

// The Tk application the dialogs belong to: the calling thread's
// interpreter (the program's main window), else a hidden root made on the
// first dialog and kept, withdrawn, until the process ends. A creation that
// fails (no display) throws tk::TclError and is tried again next time.
tk::Interp& get_root();

// Tk's list of file types: one {description {glob ...}} per pair, the
// pattern split at blanks; empty without filters.
tk::Obj tk_filetypes(const FilterSpec& filters);

std::unique_ptr<DialogBackend> make_tk_backend();

}  // namespace native_file_dialog::detail
