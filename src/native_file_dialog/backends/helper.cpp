/*
 * Shows a file dialog by running a separate helper program and turning its exit status and output
 * into paths, a cancellation or an error. A request becomes an argument vector, run_helper spawns
 * the program with its output on two pipes, and a Watch gathers what arrives until the helper
 * ends. The wait goes through the Tcl event loop when the thread has an interpreter, so that its
 * windows keep redrawing, and through poll otherwise. In both cases the child is reaped before
 * run_helper returns or throws.
 */
#include "native_file_dialog/backends/helper.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tcl.h>
#include <tk.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "native_file_dialog/backends/tk.h"
#include "native_file_dialog/helper_protocol.h"
#include "spawn/spawn.h"
#include "tk/tk.h"


namespace native_file_dialog::detail {

namespace hp = helper_protocol;

namespace {

// Sole owner of one descriptor, with -1 for none. A move leaves -1 in the source, so the
// descriptor is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile. A write end
  // inherited elsewhere would hold the pipe open after the helper has gone.
  if (pipe2(fds, O_CLOEXEC) != 0) throw DialogError(std::string("Cannot make a pipe: ") + std::strerror(errno));
  return {Fd(fds[0]), Fd(fds[1])};
}

// What is known of the running helper while the caller waits.
struct Watch {
  int out = -1;
  int err = -1;
  int pidfd = -1;
  bool out_open = true;
  bool err_open = true;
  bool exited = false;
  // Borrowed from run_helper, and must be set before the first read.
  HelperOutcome* outcome = nullptr;

  // Without a process descriptor the end of both pipes stands for the end.
  bool done() const { return pidfd >= 0 ? exited : !out_open && !err_open; }

  // Drains one pipe into its text until nothing is waiting. The descriptor must be non-blocking,
  // or the loop would stall on a quiet helper. End of file and errors other than EINTR and EAGAIN
  // close the stream for good, after which further calls do nothing.
  void read_from(int fd) {
    bool& open = fd == out ? out_open : err_open;
    std::string& sink = fd == out ? outcome->out : outcome->err;
    char buf[65536];
    while (open) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        open = false;
      }
    }
  }
};

struct Source {
  Watch* watch;
  int fd;
};

void on_ready(ClientData data, int) {
  auto* s = static_cast<Source*>(data);
  Watch& w = *s->watch;
  // A process descriptor becomes readable when its process ends, and there is nothing to read from
  // it.
  if (s->fd == w.pidfd) {
    w.exited = true;
  } else {
    w.read_from(s->fd);
  }
  bool open = s->fd == w.pidfd ? !w.exited : (s->fd == w.out ? w.out_open : w.err_open);
  // A pipe at its end stays readable, so a handler left in place would be called again and again.
  if (!open) Tcl_DeleteFileHandler(s->fd);
}

// Drops the input of the Tk application while a helper's dialog is open.
struct InputBlock {
  Atom protocols = None;
  Atom delete_window = None;
  Tk_RestrictProc* previous = nullptr;
  ClientData previous_data = nullptr;

  static Tk_RestrictAction filter(ClientData data, XEvent* event) {
    auto* self = static_cast<InputBlock*>(data);
    switch (event->type) {
      case KeyPress:
      case KeyRelease:
      case ButtonPress:
      case ButtonRelease:
      case MotionNotify:
        return TK_DISCARD_EVENT;
      case ClientMessage:
        if (event->xclient.message_type == self->protocols &&
            static_cast<Atom>(event->xclient.data.l[0]) == self->delete_window) {
          return TK_DISCARD_EVENT;
        }
        break;
      default:
        break;
    }
    // A restriction that was already in force still decides about the events not dropped here.
    return self->previous ? self->previous(self->previous_data, event) : TK_PROCESS_EVENT;
  }
};

void wait_with_tcl(Watch& w, tk::Interp& interp) {
  InputBlock block;
  if (Tk_Window main = Tk_MainWindow(interp.raw())) {
    block.protocols = Tk_InternAtom(main, "WM_PROTOCOLS");
    block.delete_window = Tk_InternAtom(main, "WM_DELETE_WINDOW");
  }
  block.previous = Tk_RestrictEvents(&InputBlock::filter, &block, &block.previous_data);
  // The handlers hold pointers into this array and Tk holds one to `block`, so both must stay in
  // place until the clean-up below has run.
  Source sources[] = {{&w, w.out}, {&w, w.err}, {&w, w.pidfd}};
  for (Source& s : sources) {
    if (s.fd >= 0) Tcl_CreateFileHandler(s.fd, TCL_READABLE, on_ready, &s);
  }
  while (!w.done()) Tcl_DoOneEvent(0);
  // on_ready has already removed the handlers of finished sources. Others can remain, for example
  // when the helper has exited but a pipe is still open.
  if (w.out_open) Tcl_DeleteFileHandler(w.out);
  if (w.err_open) Tcl_DeleteFileHandler(w.err);
  if (w.pidfd >= 0 && !w.exited) Tcl_DeleteFileHandler(w.pidfd);
  // Tk_RestrictEvents always stores the data of the procedure it replaces. Here that is our own
  // block, which is no longer needed.
  ClientData ours = nullptr;
  Tk_RestrictEvents(block.previous, block.previous_data, &ours);
}

void wait_with_poll(Watch& w) {
  while (!w.done()) {
    pollfd fds[3];
    nfds_t n = 0;
    // A finished pipe is left out, since poll would report its hang-up at once each time and the
    // loop would spin. With a process descriptor the exit alone ends the wait, even if a process
    // started by the helper still holds a pipe open.
    if (w.out_open) fds[n++] = {w.out, POLLIN, 0};
    if (w.err_open) fds[n++] = {w.err, POLLIN, 0};
    if (w.pidfd >= 0) fds[n++] = {w.pidfd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw DialogError(std::string("Waiting for a file dialog failed: ") + std::strerror(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read is
      // what notices its end.
      if (!fds[i].revents) continue;
      if (fds[i].fd == w.pidfd) {
        w.exited = true;
      } else {
        w.read_from(fds[i].fd);
      }
    }
  }
}

// Prefers the helper's own words: an error text of "no display\n" from helper X gives "X: no
// display". Only when that text is blank does the message fall back to the signal or the exit
// status.
std::string helper_failure(const std::string& who, const HelperOutcome& o) {
  std::string text = o.err;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (!text.empty()) return who + ": " + text;
  if (o.exit_status < 0) return who + " was ended by signal " + std::to_string(o.signal);
  return who + " failed with exit status " + std::to_string(o.exit_status);
}

class HelperBackend final : public DialogBackend {
 public:
  HelperBackend(std::string name, std::filesystem::path program)
      : name_(std::move(name)), program_(std::move(program)) {}

  std::string_view name() const override { return name_; }

  std::optional<std::vector<std::string>> open_file(const std::string& title, const std::string& initialdir,
                                                    const FilterSpec& filters, bool multiple) override {
    return run({multiple ? hp::Op::open_multiple : hp::Op::open, title, initialdir, filters, {}}, multiple);
  }

  std::optional<std::string> save_file(const std::string& title, const std::string& initialdir,
                                       const FilterSpec& filters) override {
    return first(run({hp::Op::save, title, initialdir, filters, {}}, false));
  }

  std::optional<std::string> open_directory(const std::string& title, const std::string& initialdir) override {
    return first(run({hp::Op::dir, title, initialdir, {}, {}}, false));
  }

 private:
  static std::optional<std::string> first(std::optional<std::vector<std::string>> paths) {
    if (!paths) return std::nullopt;
    // run() was called with `several` false and so has checked that there is exactly one path.
    return std::move(paths->front());
  }

  // The exit status decides before the output is looked at: kCancelled gives nullopt, kChosen goes
  // on to decode the paths, and anything else is an error, including the -1 of a helper ended by a
  // signal. `several` only relaxes the check on the number of paths.
  std::optional<std::vector<std::string>> run(hp::Request request, bool several) {
    request.parent = main_window_xid();
    std::vector<std::string> argv{program_.string()};
    for (std::string& a : hp::to_args(request)) argv.push_back(std::move(a));
    HelperOutcome o = run_helper(argv);
    std::string who = program_.filename().string();
    if (o.exit_status == hp::kCancelled) return std::nullopt;
    if (o.exit_status != hp::kChosen) throw DialogError(helper_failure(who, o));
    auto paths = hp::decode_paths(o.out);
    if (!paths || (!several && paths->size() != 1)) {
      throw DialogError(who + " answered with something other than " + (several ? "paths" : "one path") +
                        " ending in NUL bytes");
    }
    return paths;
  }

  std::string name_;
  std::filesystem::path program_;
};

std::filesystem::path find_helper(const std::filesystem::path& dir, std::string_view name) {
  std::filesystem::path p = dir / name;
  std::error_code ec;
  // The error_code overload makes a missing or unreachable file come out as false, so it ends in
  // the LoadError below instead of a filesystem_error.
  if (!std::filesystem::is_regular_file(p, ec) || ::access(p.c_str(), X_OK) != 0) {
    throw LoadError("File dialog helper not found: " + p.string());
  }
  return p;
}

}  // namespace

std::filesystem::path helper_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw LoadError("Cannot find the program's folder: " + ec.message());
  return exe.parent_path();
}

std::unique_ptr<DialogBackend> load_linux_backend(std::string_view name, const std::filesystem::path& dir) {
  if (name == "tk") return make_tk_backend();
  if (name == "gtk3") return std::make_unique<HelperBackend>("gtk3", find_helper(dir, kGtk3Helper));
  if (name == "qt") return std::make_unique<HelperBackend>("qt", find_helper(dir, kQtHelper));
  if (name == "gtk") {
    std::filesystem::path program;
    try {
      program = find_helper(dir, kGtkHelper);
    } catch (const LoadError&) {
      // If this lookup fails too, its LoadError reaches the caller and names the GTK 3 path.
      program = find_helper(dir, kGtk3Helper);
    }
    return std::make_unique<HelperBackend>("gtk", program);
  }
  throw LoadError("No file dialog backend " + std::string(name));
}

std::optional<unsigned long> main_window_xid() {
  tk::Interp* interp = tk::Interp::current();
  if (!interp) return std::nullopt;
  Tk_Window main = Tk_MainWindow(interp->raw());
  if (!main || !Tk_IsMapped(main) || Tk_WindowId(main) == None) return std::nullopt;
  // Tk keeps a toplevel inside a wrapper window of its own: the wrapper is
  // the window that the window manager knows.
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(Tk_Display(main), Tk_WindowId(main), &root, &parent, &children, &count)) return std::nullopt;
  // Xlib allocates the list of children even though only the parent is wanted.
  if (children) XFree(children);
  // A parent that is the root window means there is no wrapper, so the main window's own id is
  // used.
  return parent != None && parent != root ? parent : Tk_WindowId(main);
}

HelperOutcome run_helper(const std::vector<std::string>& argv) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 do not carry close-on-exec, so descriptors 1 and 2 survive into the
  // helper.
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  // Must come after the copies: it closes everything from 3 up, which normally includes the pipe
  // ends they are made from.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which must stay unchanged until the spawn.
  // posix_spawn does not write to them, despite its parameter type.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  spawn::ChildEnvironment env;

  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.envp());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, its read end never reaches end of file, and a wait that
  // relies on the pipes would not finish.
  out.write.reset();
  err.write.reset();
  if (rc != 0) throw DialogError("Cannot run " + argv[0] + ": " + std::strerror(rc));

  fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
  fcntl(err.read.get(), F_SETFL, O_NONBLOCK);
  // On a kernel without this call the result is -1, and Watch::done() then goes by the end of both
  // pipes.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  HelperOutcome outcome;
  Watch w;
  w.out = out.read.get();
  w.err = err.read.get();
  w.pidfd = pidfd.get();
  w.outcome = &outcome;
  try {
    if (tk::Interp* interp = tk::Interp::current()) {
      wait_with_tcl(w, *interp);
    } else {
      wait_with_poll(w);
    }
  } catch (...) {
    // Without this a failed wait would leave the dialog on screen and the child unreaped.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    throw;
  }
  int status = 0;
  // The wait above only noticed the end. This call collects the status and frees the process
  // entry, and is repeated when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // What the helper wrote before it ended is all in the pipes now.
  w.read_from(w.out);
  w.read_from(w.err);
  if (WIFEXITED(status)) {
    outcome.exit_status = WEXITSTATUS(status);
  } else {
    outcome.exit_status = -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return outcome;
}

}  // namespace native_file_dialog::detail
