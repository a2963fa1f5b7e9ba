// A small Windows program over the front end and the real Windows backend.
// The tests build it with mingw-w64 so that the Windows code compiles and
// links against the SDK's own headers and libraries; it is not run here.
//   win32_driver open|open-multiple|save|dir [tk]
#include <cstdio>
#include <string>

#include "native_file_dialog/backends/tk.h"
#include "native_file_dialog/native_file_dialog.h"

namespace native_file_dialog::detail {

// Tk is not part of this program.
std::unique_ptr<DialogBackend> make_tk_backend() { throw LoadError("Tk is not built into this program"); }

}  // namespace native_file_dialog::detail

namespace nfd = native_file_dialog;

int main(int argc, char** argv) {
  std::string op = argc > 1 ? argv[1] : "open";
  std::optional<nfd::Backend> backend;
  if (argc > 2 && std::string(argv[2]) == "tk") backend = nfd::Backend::tk;
  nfd::FilterSpec filters{{"Signed files", "*.pdf *.p7m"}, {"All files", "*.*"}};
  try {
    std::optional<std::vector<std::string>> paths;
    if (op == "open" || op == "open-multiple") {
      paths = nfd::open_file({.filters = filters, .multiple = op == "open-multiple", .backend = backend});
    } else if (op == "save") {
      if (auto p = nfd::save_file({.filters = filters, .backend = backend})) paths = {{*p}};
    } else {
      if (auto p = nfd::open_directory({.backend = backend})) paths = {{*p}};
    }
    if (!paths) return 1;
    for (const std::string& p : *paths) std::printf("%s\n", p.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", nfd::resolve_backend(std::nullopt).name().data(), e.what());
    return 2;
  }
}
