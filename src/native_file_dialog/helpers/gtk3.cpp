// quervel-file-dialog-gtk3: one GTK 3 file chooser, run in a process of its
// own so that GTK never touches the program's locale, signals or event loop.
// Command line and answer: see native_file_dialog/helper_protocol.h.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "native_file_dialog/helper_protocol.h"

namespace hp = native_file_dialog::helper_protocol;

namespace {

// Returns the failure status so that main can report and leave in one statement.
int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return hp::kFailed;
}

void make_transient(GtkWidget* dialog, unsigned long xid) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gtk_widget_get_display(dialog);
  if (!GDK_IS_X11_DISPLAY(display)) return;
  // The dialog has no GdkWindow until it is realized, and the transient hint is set on that
  // window. Doing it before gtk_dialog_run has the hint in place when the dialog is mapped.
  gtk_widget_realize(dialog);
  GdkWindow* parent = gdk_x11_window_foreign_new_for_display(display, static_cast<Window>(xid));
  // Null when no such window exists any more; the dialog then opens without a parent.
  if (!parent) return;
  gdk_window_set_transient_for(gtk_widget_get_window(dialog), parent);
  g_object_unref(parent);
#else
  (void)dialog;
  (void)xid;
#endif
}

}  // namespace

// Runs one request from arguments to exit status. Arguments are parsed before GTK starts, so a bad
// command line is reported even without a display. Choosing the GDK backend has to precede
// initialisation, which opens the display.
int main(int argc, char** argv) {
  hp::Request request;
  try {
    request = hp::parse_args(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The parent is an X11 window: the dialog must live on the same server.
  if (request.parent) gdk_set_allowed_backends("x11");
  // gtk_init would end the process with status 1 on failure, which the caller would read as a
  // cancelled dialog; the checking form leaves the status to this program.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

  // These defaults serve both open operations, which differ only in the multiple-selection setting
  // further down.
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  const char* default_title = "Open";
  if (request.op == hp::Op::save) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
    default_title = "Save";
  } else if (request.op == hp::Op::dir) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
    default_title = "Select Folder";
  }
  const char* title = request.title.empty() ? default_title : request.title.c_str();
  // Button texts from GTK's own catalogue, in the desktop's language.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title, nullptr, action, g_dgettext("gtk30", "_Cancel"),
                                                  GTK_RESPONSE_CANCEL, g_dgettext("gtk30", accept),
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The answer consists of file names, so the chooser is limited to files that have a local path.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request.op == hp::Op::open_multiple);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, request.op == hp::Op::save);
  if (!request.initialdir.empty()) {
    std::error_code ec;
    // GTK wants an absolute folder. A relative one such as "." is resolved against this process's
    // working directory; if that fails, the chooser keeps its own starting folder.
    std::filesystem::path folder = std::filesystem::absolute(request.initialdir, ec);
    if (!ec) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  }
  // Filters describe files, so a folder request ignores them.
  if (request.op != hp::Op::dir) {
    for (const auto& [description, pattern] : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, description.c_str());
      for (const std::string& glob : hp::split_globs(pattern)) gtk_file_filter_add_pattern(filter, glob.c_str());
      // The chooser takes over the new filter's floating reference, so there is nothing to release
      // here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  if (request.parent) make_transient(dialog, *request.parent);

  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  // Closing the window or pressing Escape gives a different response code from the Cancel button,
  // so everything but acceptance counts as cancelled.
  if (response != GTK_RESPONSE_ACCEPT) return hp::kCancelled;
  std::vector<std::string> paths;
  // The list and its strings belong to the caller: each string is copied and then freed, and the
  // list nodes are freed after the loop.
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* f = files; f; f = f->next) {
    paths.emplace_back(static_cast<char*>(f->data));
    g_free(f->data);
  }
  g_slist_free(files);
  // An accepted item without a local path leaves the list empty. The check also comes first
  // because resize(1) on an empty list would invent an empty path.
  if (paths.empty()) return fail("the chosen item is not a local file");
  if (request.op != hp::Op::open_multiple) paths.resize(1);
  std::string out = hp::encode_paths(paths);
  // fwrite takes a length because the answer contains NUL bytes. Output is buffered, so a full
  // disk or closed pipe may show only at the flush; without that check a lost answer would exit as
  // chosen.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return fail("cannot write the answer");
  }
  return hp::kChosen;
}
