// A small C++ binding over the Tcl/Tk 8.6 C API.
//
// Every call passes its words as separate Tcl objects (Tcl_EvalObjv); no
// script is ever built from data, so reader names, file paths and error
// texts reach Tk literally. C++ callbacks become Tcl commands; a command
// registered for a widget is deleted when Tk destroys that widget. No C++
// exception crosses Tcl's C frames: everything Tcl calls catches and hands
// the error to the interpreter's error handler.
//
// One Interp belongs to the thread that made it; only that thread may call
// it. Other threads reach it only through a Dispatcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Tcl_Obj;
struct Tcl_Interp;

namespace tk {

// An error that Tcl reported (TCL_ERROR), with its result text.
class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Tk could not start because the X display cannot be opened. `display` is
// the display's name ($DISPLAY), empty when none is set.
class NoDisplay : public TclError {
 public:
  NoDisplay(std::string display, const std::string& message)
      : TclError(message), display_(std::move(display)) {}
  const std::string& display() const { return display_; }

 private:
  std::string display_;
};

// A counted reference to a Tcl object.
class Obj {
 public:
  Obj() = default;
  explicit Obj(Tcl_Obj* p);  // takes a new reference
  Obj(const Obj& o);
  Obj(Obj&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Obj& operator=(Obj o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Obj();

  static Obj string(std::string_view s);
  static Obj integer(long long v);
  static Obj real(double v);
  static Obj list(const std::vector<Obj>& items);

  Tcl_Obj* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  std::string str() const;

 private:
  Tcl_Obj* p_ = nullptr;
};

// One word of a call: text, a number or a ready object. Implicit on purpose,
// so calls read like the Tcl they stand for.
class Arg {
 public:
  Arg(std::string_view s) : obj_(Obj::string(s)) {}
  Arg(const std::string& s) : obj_(Obj::string(s)) {}
  Arg(const char* s) : obj_(Obj::string(s)) {}
  Arg(int v) : obj_(Obj::integer(v)) {}
  Arg(long v) : obj_(Obj::integer(v)) {}
  Arg(long long v) : obj_(Obj::integer(v)) {}
  Arg(unsigned v) : obj_(Obj::integer(v)) {}
  Arg(double v) : obj_(Obj::real(v)) {}
  Arg(Obj o) : obj_(std::move(o)) {}
  // A Tcl list of texts.
  Arg(const std::vector<std::string>& items);
  const Obj& obj() const { return obj_; }

 private:
  Obj obj_;
};

using Args = std::vector<Arg>;
// A command's arguments after its name, as texts.
using CommandArgs = std::vector<std::string>;
using Command = std::function<std::string(const CommandArgs&)>;

class Interp;

// Posts work to the thread of one interpreter from any thread. Posts run in
// the order they were made by each thread, about 1 ms later, on the
// interpreter's thread; once the interpreter is gone they are dropped.
class Dispatcher {
 public:
  Dispatcher() = default;
  // Returns false when the interpreter is gone (nothing was queued).
  bool post(std::function<void()> fn) const;
  bool alive() const;

  struct Shared;  // internal

 private:
  friend class Interp;
  std::shared_ptr<Shared> shared_;
};

// A write trace on a Tcl variable; removed when the handle goes.
class Trace {
 public:
  Trace();
  Trace(Trace&&) noexcept;
  Trace& operator=(Trace&&) noexcept;
  ~Trace();
  void reset();

  struct State;  // internal

 private:
  friend class Interp;
  std::unique_ptr<State> state_;
};

// One Tcl interpreter with Tk loaded: it owns the root window ".".
class Interp {
 public:
  // Throws NoDisplay when the display cannot be opened, TclError when Tk
  // cannot start for another reason. A non-empty
  // `app_name` names the application to the window system (its windows'
  // class is the name capitalised).
  explicit Interp(std::string_view app_name = {});
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // Evaluates one command whose words are `args`. Throws TclError.
  Obj call_obj(const Args& args);
  std::string call(const Args& args) { return call_obj(args).str(); }
  long long call_int(const Args& args);
  double call_double(const Args& args);
  bool call_bool(const Args& args);
  std::vector<std::string> call_list(const Args& args);

  // Parsing of Tcl values.
  std::vector<std::string> split_list(const Obj& list);
  long long to_int(const Obj& o);
  double to_double(const Obj& o);
  bool to_bool(const Obj& o);

  // Registers `fn` as a new Tcl command and returns its name. With an
  // `owner` widget path the command is deleted when that widget is
  // destroyed. An exception from `fn` goes to the error handler and the
  // command then returns an empty result.
  std::string register_command(Command fn, std::string_view owner = "");
  // Like register_command, for a command whose result must always be a
  // boolean (key validation): an exception counts as false.
  std::string register_predicate(std::function<bool(const CommandArgs&)> fn,
                                 std::string_view owner = "");
  void delete_command(std::string_view name);
  bool command_exists(std::string_view name);

  // Runs `fn` once when Tk destroys the widget at `path` (or when the
  // interpreter ends). Throws TclError for an unknown path.
  void on_destroy(std::string_view path, std::function<void()> fn);

  // `after ms` / `after idle` with a C++ callback; returns the timer id.
  std::string after(int ms, std::function<void()> fn, std::string_view owner = "");
  std::string after_idle(std::function<void()> fn, std::string_view owner = "");

  // Global variables.
  void set_var(std::string_view name, std::string_view value);
  std::optional<std::string> get_var(std::string_view name);
  void unset_var(std::string_view name);
  Trace trace_write(std::string_view name, std::function<void()> fn);

  // Event loop.
  void mainloop();  // until quit() or no main window is left
  void quit() { quit_ = true; }
  bool do_one_event(bool wait);
  // Runs events until `pred` holds or `timeout_ms` passed; returns pred().
  bool pump_until(const std::function<bool()>& pred, int timeout_ms);

  // Error handling for callbacks: the handler gets every exception a
  // callback raised; the default writes it to standard error.
  void set_error_handler(std::function<void(std::exception_ptr)> handler);
  void report(std::exception_ptr e) noexcept;

  Dispatcher dispatcher() const { return dispatcher_; }
  Tcl_Interp* raw() const { return interp_; }
  // Unique for the life of the process (unlike the object's address).
  std::uint64_t serial() const { return serial_; }
  // A fresh widget path below `parent` ("." for the root).
  std::string new_path(std::string_view parent, std::string_view kind);

  // Photo images (RGBA, 8 bits per channel, rows top to bottom).
  struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
  };
  Pixels photo_get(std::string_view name);
  void photo_put(std::string_view name, const Pixels& pixels);

  // Whether the window system's keyboard focus follows the pointer: no
  // window manager assigns it (it is the pointer root, or the root window).
  // Tk then claims and drops its focus as the pointer crosses the edges of
  // its top-level windows.
  bool input_focus_follows_pointer();

  // The dots per inch at which the display's fonts are drawn, as Xft counts
  // them: the resource Xft.dpi (the X server's RESOURCE_MANAGER, else
  // ~/.Xdefaults, as read when the display was opened), else the screen's
  // own resolution.
  double font_dpi();

  // The interpreter whose thread is the calling thread, if any.
  static Interp* current();

 private:
  struct CommandState;
  friend struct CommandState;
  void forget_owned(std::string_view owner, const std::string& command);
  // A command that deletes itself before it runs `fn`; its name.
  std::string one_shot_command(std::function<void()> fn, std::string_view owner);

  Tcl_Interp* interp_ = nullptr;
  std::uint64_t serial_ = 0;
  std::uint64_t next_id_ = 0;
  bool quit_ = false;
  bool tearing_down_ = false;
  std::function<void(std::exception_ptr)> error_handler_;
  Dispatcher dispatcher_;
  struct Owned;
  std::unique_ptr<Owned> owned_;
  Interp* previous_current_ = nullptr;
};

// Text of the current exception, for reports.
std::string describe(std::exception_ptr e);

}  // namespace tk
