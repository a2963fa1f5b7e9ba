#include "support/private_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/process.h"

namespace testing_support {

// The server ends by itself once its last client has gone (-terminate),
// never before: Tk keeps a display open until the process ends, and a
// display lost earlier would end the process. Until Tk's own connection is
// open, ours keeps it up.
PrivateDisplay::PrivateDisplay(int dpi, std::optional<int> xft_dpi) : xft_dpi_(xft_dpi) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // Xvfb picks a free display number itself and writes it to the pipe.
  ChildArgs child({"Xvfb", "-displayfd", "3", "-terminate", "-screen", "0", "1700x1300x24", "-dpi", std::to_string(dpi),
                   "-nolisten", "tcp"},
                  {});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, child.path(), &actions, nullptr, child.argv(), child.envp());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return;
  }
  number_fd_ = fds[0];
}

PrivateDisplay::~PrivateDisplay() {
  if (number_fd_ >= 0) close(number_fd_);
  if (display_) XCloseDisplay(display_);
}

const std::string& PrivateDisplay::name() {
  if (display_) return name_;
  std::string number;
  pollfd p{number_fd_, POLLIN, 0};
  char c = 0;
  while (number_fd_ >= 0 && poll(&p, 1, 20000) > 0 && read(number_fd_, &c, 1) == 1 && c != '\n') number += c;
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  close(number_fd_);
  number_fd_ = -1;
  name_ = ":" + number;
  display_ = XOpenDisplay(name_.c_str());
  if (!display_) throw std::runtime_error("cannot open the display " + name_);
  if (xft_dpi_) {
    std::string resources = "Xft.dpi:\t" + std::to_string(*xft_dpi_) + "\n";
    XChangeProperty(display_, DefaultRootWindow(display_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    XSync(display_, False);
  }
  return name_;
}

bool xvfb_available() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && access((dir + "/Xvfb").c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace testing_support
