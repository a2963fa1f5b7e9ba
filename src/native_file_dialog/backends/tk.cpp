#include "native_file_dialog/backends/tk.h"

#include "native_file_dialog/helper_protocol.h"

namespace native_file_dialog::detail {

tk::Interp& get_root() {
  if (tk::Interp* current = tk::Interp::current()) return *current;
  auto root = std::make_unique<tk::Interp>();
  root->call({"wm", "withdraw", "."});
  // Kept for the life of the process; from now on it is the thread's interpreter.
  return *root.release();
}

tk::Obj tk_filetypes(const FilterSpec& filters) {
  std::vector<tk::Obj> types;
  for (const auto& [description, pattern] : filters) {
    std::vector<tk::Obj> globs;
    for (const std::string& glob : helper_protocol::split_globs(pattern)) globs.push_back(tk::Obj::string(glob));
    types.push_back(tk::Obj::list({tk::Obj::string(description), tk::Obj::list(globs)}));
  }
  return tk::Obj::list(types);
}

namespace {

// Tk's X11 save dialog takes the first extension of the chosen file type as
// a default extension and appends it to a typed name that has none. The
// contract has no default extension: for the length of one dialog, a write
// trace on the dialog's state keeps it switched off, so the name comes back
// as typed (and the overwrite question is asked about that name).
class KeepTypedName {
 public:
  explicit KeepTypedName(tk::Interp& interp) : interp_(interp) {
    if (interp_.call({"tk", "windowingsystem"}) != "x11") return;
    interp_.call({"namespace", "eval", "::tk::dialog::file", ""});
    command_ = interp_.register_command([this](const tk::CommandArgs& a) {
      if (a.size() >= 2 && a[1] == "extUsed") {
        interp_.set_var(std::string(kState) + "(extUsed)", "1");
        interp_.set_var(std::string(kState) + "(-defaultextension)", "");
      }
      return std::string();
    });
    interp_.call({"trace", "add", "variable", kState, "write", command_});
  }
  ~KeepTypedName() {
    if (command_.empty()) return;
    try {
      interp_.call({"trace", "remove", "variable", kState, "write", command_});
    } catch (const tk::TclError&) {
    }
    interp_.delete_command(command_);
  }
  KeepTypedName(const KeepTypedName&) = delete;
  KeepTypedName& operator=(const KeepTypedName&) = delete;

 private:
  static constexpr const char* kState = "::tk::dialog::file::__tk_filedialog";
  tk::Interp& interp_;
  std::string command_;
};

void add_title_and_folder(tk::Args& args, const std::string& title, const std::string& initialdir) {
  args.insert(args.end(), {"-title", title});
  // Only a direct call leaves the folder out; the front end always gives one.
  if (!initialdir.empty()) args.insert(args.end(), {"-initialdir", initialdir});
}

class TkBackend final : public DialogBackend {
 public:
  std::string_view name() const override { return "tk"; }

  std::optional<std::vector<std::string>> open_file(const std::string& title, const std::string& initialdir,
                                                    const FilterSpec& filters, bool multiple) override {
    tk::Interp& root = get_root();
    tk::Args args{"tk_getOpenFile"};
    if (multiple) args.insert(args.end(), {"-multiple", 1});
    add_title_and_folder(args, title, initialdir);
    args.insert(args.end(), {"-filetypes", tk_filetypes(filters)});
    tk::Obj answer = root.call_obj(args);
    if (multiple) {
      std::vector<std::string> paths = root.split_list(answer);
      if (paths.empty()) return std::nullopt;
      return paths;
    }
    std::string path = answer.str();
    if (path.empty()) return std::nullopt;
    return std::vector<std::string>{path};
  }

  std::optional<std::string> save_file(const std::string& title, const std::string& initialdir,
                                       const FilterSpec& filters) override {
    tk::Interp& root = get_root();
    tk::Args args{"tk_getSaveFile"};
    add_title_and_folder(args, title, initialdir);
    args.insert(args.end(), {"-filetypes", tk_filetypes(filters)});
    KeepTypedName keep(root);
    std::string path = root.call(args);
    if (path.empty()) return std::nullopt;
    return path;
  }

  std::optional<std::string> open_directory(const std::string& title, const std::string& initialdir) override {
    tk::Interp& root = get_root();
    tk::Args args{"tk_chooseDirectory"};
    add_title_and_folder(args, title, initialdir);
    std::string path = root.call(args);
    if (path.empty()) return std::nullopt;
    return path;
  }
};

}  // namespace

std::unique_ptr<DialogBackend> make_tk_backend() { return std::make_unique<TkBackend>(); }

}  // namespace native_file_dialog::detail
