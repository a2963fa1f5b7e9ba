// quervel-file-dialog-qt: one Qt 5 file dialog, run in a process of its own
// so that Qt never touches the program's locale, signals or event loop.
// Command line and answer: see native_file_dialog/helper_protocol.h.
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QStringList>
#include <QWindow>

#include <cstdio>
#include <string>
#include <vector>

#include "native_file_dialog/helper_protocol.h"

namespace hp = native_file_dialog::helper_protocol;

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return hp::kFailed;
}

QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace

int main(int argc, char** argv) {
  hp::Request request;
  try {
    request = hp::parse_args(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Qt reads options of its own from the command line: give it none.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);

  QFileDialog dialog(nullptr, text(request.title), QFile::decodeName(request.initialdir.c_str()));
  switch (request.op) {
    case hp::Op::open:
      dialog.setFileMode(QFileDialog::ExistingFile);
      break;
    case hp::Op::open_multiple:
      dialog.setFileMode(QFileDialog::ExistingFiles);
      break;
    case hp::Op::save:
      // QFileDialog asks before an existing file is replaced.
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      dialog.setFileMode(QFileDialog::AnyFile);
      break;
    case hp::Op::dir:
      dialog.setFileMode(QFileDialog::Directory);
      dialog.setOption(QFileDialog::ShowDirsOnly, true);
      break;
  }
  if (request.op != hp::Op::dir && !request.filters.empty()) {
    QStringList filters;
    for (const std::string& f : hp::qt_name_filters(request.filters)) filters << text(f);
    dialog.setNameFilters(filters);
  }
  if (request.parent && QGuiApplication::platformName() == QLatin1String("xcb")) {
    dialog.winId();  // makes the dialog's own window
    if (QWindow* parent = QWindow::fromWinId(static_cast<WId>(*request.parent))) {
      dialog.windowHandle()->setTransientParent(parent);
    }
  }

  if (dialog.exec() != QDialog::Accepted) return hp::kCancelled;
  std::vector<std::string> paths;
  for (const QString& p : dialog.selectedFiles()) paths.push_back(QFile::encodeName(p).toStdString());
  if (paths.empty()) return fail("nothing was chosen");
  if (request.op != hp::Op::open_multiple) paths.resize(1);
  std::string out = hp::encode_paths(paths);
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return fail("cannot write the answer");
  }
  return hp::kChosen;
}
