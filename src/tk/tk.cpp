/*
 * Wraps a Tcl interpreter with Tk so that C++ functions can serve as Tcl commands, variable
 * traces, window-destroy hooks and events posted from other threads. Calls into Tcl pass counted
 * objects and turn Tcl errors into TclError; exceptions thrown by callbacks end in Interp::report
 * instead, because they must not unwind through Tcl's C frames. Posted events and traces share a
 * Dispatcher::Shared, whose alive flag the destructor clears first, so that those arriving late do
 * nothing. Commands and hooks tied to a window are released when that window is destroyed.
 */
#include "tk/tk.h"

#include <X11/Xlib.h>
#include <tcl.h>
#include <tk.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>

#include "text/ascii.h"
#include "text/type_name.h"

namespace tk {
namespace {

// The newest living interpreter of this thread; each one remembers its predecessor and puts it
// back when it ends.
thread_local Interp* t_current = nullptr;
std::atomic<std::uint64_t> g_serial{0};

// Tcl_FindExecutable initialises the Tcl library and has to run before the first interpreter is
// created. The flag makes that once per process, even when several threads create interpreters.
void init_tcl_once() {
  static std::once_flag once;
  std::call_once(once, [] { Tcl_FindExecutable(nullptr); });
}

// Copies the text at once, since the next Tcl command replaces the interpreter's result.
std::string result_text(Tcl_Interp* interp) { return Tcl_GetString(Tcl_GetObjResult(interp)); }

// Asked only after Tk failed to start: a display that opens now means the
// failure had another cause.
bool display_opens() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Obj

Obj::Obj(Tcl_Obj* p) : p_(p) {
  // A fresh Tcl object has a count of 0, so this makes the wrapper its first owner; for an object
  // held elsewhere it adds one more share.
  if (p_) Tcl_IncrRefCount(p_);
}
Obj::Obj(const Obj& o) : p_(o.p_) {
  if (p_) Tcl_IncrRefCount(p_);
}
Obj::~Obj() {
  // Dropping the last share frees the object.
  if (p_) Tcl_DecrRefCount(p_);
}
Obj Obj::string(std::string_view s) {
  return Obj(Tcl_NewStringObj(s.data(), static_cast<int>(s.size())));
}
Obj Obj::integer(long long v) { return Obj(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v))); }
Obj Obj::real(double v) { return Obj(Tcl_NewDoubleObj(v)); }
Obj Obj::list(const std::vector<Obj>& items) {
  Tcl_Obj* l = Tcl_NewListObj(0, nullptr);
  // The list takes its own reference to each element, so the items may go away afterwards.
  for (const Obj& o : items) Tcl_ListObjAppendElement(nullptr, l, o.get());
  return Obj(l);
}
std::string Obj::str() const {
  // An Obj without a Tcl object reads as empty text.
  if (!p_) return {};
  int len = 0;
  const char* s = Tcl_GetStringFromObj(p_, &len);
  return std::string(s, static_cast<std::size_t>(len));
}

Arg::Arg(const std::vector<std::string>& items) {
  std::vector<Obj> objs;
  objs.reserve(items.size());
  // Each string becomes one list element, so blanks or braces in it need no quoting.
  for (const auto& s : items) objs.push_back(Obj::string(s));
  obj_ = Obj::list(objs);
}

std::string describe(std::exception_ptr e) {
  try {
    // Rethrowing is the way to reach the object behind an exception_ptr; typeid on the caught
    // reference then names its actual class, not std::exception.
    if (e) std::rethrow_exception(e);
    return "unknown error";
  } catch (const std::exception& ex) {
    return text::type_name(typeid(ex)) + ": " + ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// ---------------------------------------------------------------- Dispatcher

struct Dispatcher::Shared {
  Tcl_ThreadId thread{};
  // Outlives the interpreter through the shared pointers held by events and traces, which test it
  // before they touch interp.
  std::atomic<bool> alive{true};
  Interp* interp = nullptr;  // read only on the interpreter's thread
};

namespace {

// Tcl handles the event as raw memory and runs no C++ destructor on it, so the C++ parts hang on
// pointers that run_post takes over. The header must stay first, because Tcl's pointer to it is
// cast back to this struct.
struct PostEvent {
  Tcl_Event header;
  std::shared_ptr<Dispatcher::Shared>* shared;
  std::function<void()>* fn;
};

int run_post(Tcl_Event* ev, int flags) {
  // Returning 0 leaves the event in the queue, so posted work waits while the loop serves only
  // other kinds of events, such as timers.
  if (!(flags & TCL_WINDOW_EVENTS)) return 0;
  auto* pe = reinterpret_cast<PostEvent*>(ev);
  // From here both heap objects are freed on every way out; Tcl frees the event itself once 1 is
  // returned.
  std::unique_ptr<std::shared_ptr<Dispatcher::Shared>> shared(pe->shared);
  std::unique_ptr<std::function<void()>> fn(pe->fn);
  pe->shared = nullptr;
  pe->fn = nullptr;
  // Work that arrives after the interpreter's end is dropped, and so is an empty function such as
  // the one the constructor posts.
  if ((*shared)->alive.load() && *fn) {
    Interp* interp = (*shared)->interp;
    try {
      (*fn)();
    } catch (...) {
      interp->report(std::current_exception());
    }
  }
  return 1;
}

}  // namespace

bool Dispatcher::post(std::function<void()> fn) const {
  // True means queued, not run: the interpreter may still end before the event's turn, which is
  // why run_post tests the flag again.
  if (!shared_ || !shared_->alive.load()) return false;
  // Must come from Tcl's allocator, because Tcl releases a handled event with its own free.
  auto* pe = reinterpret_cast<PostEvent*>(Tcl_Alloc(sizeof(PostEvent)));
  pe->header.proc = run_post;
  pe->header.nextPtr = nullptr;
  // The event gets its own share, so the flag stays readable even if the interpreter and this
  // dispatcher are gone by then.
  pe->shared = new std::shared_ptr<Shared>(shared_);
  pe->fn = new std::function<void()>(std::move(fn));
  Tcl_ThreadQueueEvent(shared_->thread, &pe->header, TCL_QUEUE_TAIL);
  // Wakes the target thread when it sleeps waiting for events; queueing alone does not.
  Tcl_ThreadAlert(shared_->thread);
  return true;
}

bool Dispatcher::alive() const { return shared_ && shared_->alive.load(); }

// ---------------------------------------------------------------- Trace

struct Trace::State {
  Tcl_Interp* interp = nullptr;
  // Lets a Trace outlive its interpreter: reset() reads the flag here before it uses the raw
  // pointers.
  std::shared_ptr<Dispatcher::Shared> life;
  Interp* owner = nullptr;
  std::string name;
  std::function<void()> fn;
};

namespace {

// Runs after each write to the variable. Null tells Tcl that the write succeeded, so an exception
// in the callback is reported but does not fail the script that set the variable.
char* trace_proc(ClientData cd, Tcl_Interp*, const char*, const char*, int flags) {
  auto* st = static_cast<Trace::State*>(cd);
  if (flags & TCL_INTERP_DESTROYED) return nullptr;
  if (!st->life->alive.load()) return nullptr;
  auto fn = st->fn;  // the callback may drop the trace
  Interp* owner = st->owner;
  try {
    fn();
  } catch (...) {
    owner->report(std::current_exception());
  }
  return nullptr;
}

}  // namespace

Trace::Trace() = default;
Trace::Trace(Trace&&) noexcept = default;
Trace& Trace::operator=(Trace&& o) noexcept {
  if (this != &o) {
    // The old trace has to be removed from Tcl before its State is freed, as Tcl still holds that
    // address. The incoming State keeps its address when the unique_ptr moves, so its trace stays
    // valid.
    reset();
    state_ = std::move(o.state_);
  }
  return *this;
}
Trace::~Trace() { reset(); }
void Trace::reset() {
  if (!state_) return;
  if (state_->life->alive.load()) {
    // Tcl finds the trace by name, flags, procedure and client data, so these must equal what
    // trace_write passed.
    Tcl_UntraceVar2(state_->interp, state_->name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES,
                    trace_proc, state_.get());
  }
  state_.reset();
}

// ---------------------------------------------------------------- commands

struct Interp::CommandState {
  Interp* interp = nullptr;
  std::shared_ptr<Command> fn;
  // When set, the command answers with a boolean from this and fn is not called.
  std::shared_ptr<std::function<bool(const CommandArgs&)>> pred;
  // Path of the window whose destruction deletes the command; empty when no window owns it.
  std::string owner;
  std::string name;

  static int proc(ClientData cd, Tcl_Interp* ti, int objc, Tcl_Obj* const objv[]) {
    auto* st = static_cast<CommandState*>(cd);
    // The callback may delete this very command: keep what we need.
    Interp* interp = st->interp;
    auto fn = st->fn;
    auto pred = st->pred;
    CommandArgs args;
    args.reserve(static_cast<std::size_t>(objc > 0 ? objc - 1 : 0));
    // objv[0] is the command's own name, so an objc of 3 gives two arguments.
    for (int i = 1; i < objc; ++i) {
      int len = 0;
      const char* s = Tcl_GetStringFromObj(objv[i], &len);
      args.emplace_back(s, static_cast<std::size_t>(len));
    }
    if (pred) {
      bool ok = false;
      try {
        ok = (*pred)(args);
      } catch (...) {
        interp->report(std::current_exception());
        // A predicate that throws counts as false, and the script still gets a proper boolean.
        ok = false;
      }
      Tcl_SetObjResult(ti, Tcl_NewBooleanObj(ok ? 1 : 0));
      return TCL_OK;
    }
    try {
      std::string out = (*fn)(args);
      Tcl_SetObjResult(ti, Tcl_NewStringObj(out.data(), static_cast<int>(out.size())));
    } catch (...) {
      interp->report(std::current_exception());
      // The script sees an empty result and success, whatever text the error handler left in the
      // interpreter.
      Tcl_ResetResult(ti);
    }
    return TCL_OK;
  }

  static void on_delete(ClientData cd) {
    auto* st = static_cast<CommandState*>(cd);
    // Keeps the owner's set in step when a command goes before its window does. When the window's
    // hook deletes the commands, the set is already gone and this finds nothing.
    if (!st->owner.empty() && !st->interp->tearing_down_) st->interp->forget_owned(st->owner, st->name);
    // Tcl calls this however the command ends, by name or with the interpreter, so the state is
    // freed in this one place.
    delete st;
  }
};

struct Interp::Owned {
  // Window path to the names of the commands that go with it.
  std::map<std::string, std::set<std::string>, std::less<>> by_owner;
  // Paths that already have a destroy hook, so that several commands of one window share a single
  // hook.
  std::set<std::string, std::less<>> hooked;
};

namespace {

struct DestroyHook {
  Interp* interp;
  std::function<void()> fn;
  Tk_Window win;
};

void destroy_proc(ClientData cd, XEvent* ev) {
  // The same event mask also brings moves, resizes and mapping, which are ignored.
  if (ev->type != DestroyNotify) return;
  auto* h = static_cast<DestroyHook*>(cd);
  // Unregistered before the hook is freed, so Tk keeps no pointer to it.
  Tk_DeleteEventHandler(h->win, StructureNotifyMask, destroy_proc, cd);
  std::unique_ptr<DestroyHook> owned(h);
  try {
    owned->fn();
  } catch (...) {
    owned->interp->report(std::current_exception());
  }
}

}  // namespace

// ---------------------------------------------------------------- Interp

Interp::Interp(std::string_view app_name) : owned_(std::make_unique<Owned>()) {
  init_tcl_once();
  interp_ = Tcl_CreateInterp();
  if (!app_name.empty()) {
    Obj name = Obj::string(app_name);
    // Set before Tk_Init, which takes the application's name from argv0.
    Tcl_SetVar2Ex(interp_, "argv0", nullptr, name.get(), TCL_GLOBAL_ONLY);
  }
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    // Copied before the interpreter that holds the message is deleted.
    std::string msg = result_text(interp_);
    // Deleted by hand because a constructor that throws gets no destructor call.
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    if (!display_opens()) {
      const char* display = std::getenv("DISPLAY");
      throw NoDisplay(display ? display : "", msg);
    }
    throw TclError(msg);
  }
  serial_ = ++g_serial;
  dispatcher_.shared_ = std::make_shared<Dispatcher::Shared>();
  dispatcher_.shared_->thread = Tcl_GetCurrentThread();
  dispatcher_.shared_->interp = this;
  previous_current_ = t_current;
  t_current = this;
  // Tcl makes a thread's event-queue lock on first use: make it here, so
  // that no other thread's first post races with this thread.
  dispatcher_.post(nullptr);
  // Errors of Tcl's own scripts (bindings, timers) go where callback errors go,
  // never to Tk's error dialog.
  std::string handler = register_command([this](const CommandArgs& a) -> std::string {
    // Tcl appends the error message and a dictionary of return options to the handler's name; they
    // arrive as a[0] and a[1].
    std::string text = a.empty() ? "" : a[0];
    // The options carry Tcl's own traceback of the failing script.
    if (a.size() > 1) {
      try {
        // If the dictionary has no such entry the call throws, and the message is reported alone.
        std::string info = call({"dict", "get", a[1], "-errorinfo"});
        if (!info.empty() && info != text) text += "\n" + info;
      } catch (const TclError&) {
      }
    }
    report(std::make_exception_ptr(TclError(text)));
    return {};
  });
  // The empty path stands for this interpreter itself.
  call({"interp", "bgerror", "", handler});
}

Interp::~Interp() {
  if (!interp_) return;
  // Cleared first, so that destroying the windows below no longer runs traces or posted work.
  dispatcher_.shared_->alive = false;
  try {
    // Windows go while the interpreter is still whole, so destroy hooks and bindings can still
    // call commands.
    if (call_bool({"winfo", "exists", "."})) call({"destroy", "."});
  } catch (...) {
  }
  // Set only after the windows are gone: commands deleted by their hooks still do their
  // bookkeeping, while those deleted with the interpreter skip it.
  tearing_down_ = true;
  Tcl_DeleteInterp(interp_);
  interp_ = nullptr;
  if (t_current == this) t_current = previous_current_;
}

Interp* Interp::current() { return t_current; }

// Passes each argument as one finished word with no parsing or substitution, so "a b" or "$x"
// reaches the command as written.
Obj Interp::call_obj(const Args& args) {
  std::vector<Tcl_Obj*> objv;
  objv.reserve(args.size());
  for (const Arg& a : args) objv.push_back(a.obj().get());
  // Hold our own references for the duration of the call.
  std::vector<Obj> hold;
  hold.reserve(args.size());
  for (const Arg& a : args) hold.push_back(a.obj());
  int rc = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  // Takes a share of the result before a later command can replace it.
  Obj result(Tcl_GetObjResult(interp_));
  // Only TCL_ERROR throws; any other completion code gives back the result like success.
  if (rc == TCL_ERROR) throw TclError(result.str());
  return result;
}

long long Interp::call_int(const Args& args) { return to_int(call_obj(args)); }
double Interp::call_double(const Args& args) { return to_double(call_obj(args)); }
bool Interp::call_bool(const Args& args) { return to_bool(call_obj(args)); }
std::vector<std::string> Interp::call_list(const Args& args) { return split_list(call_obj(args)); }

std::vector<std::string> Interp::split_list(const Obj& list) {
  int n = 0;
  Tcl_Obj** items = nullptr;
  // The array belongs to the list object, so the strings are copied out before anything else can
  // change it.
  if (Tcl_ListObjGetElements(interp_, list.get(), &n, &items) != TCL_OK) throw TclError(result_text(interp_));
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(Obj(items[i]).str());
  return out;
}

long long Interp::to_int(const Obj& o) {
  Tcl_WideInt v = 0;
  if (Tcl_GetWideIntFromObj(interp_, o.get(), &v) == TCL_OK) return v;
  double d = 0;
  // Text that is no integer is tried as a real number and cut towards zero: "2.9" gives 2 and
  // "-2.9" gives -2.
  if (Tcl_GetDoubleFromObj(interp_, o.get(), &d) == TCL_OK) return static_cast<long long>(d);
  throw TclError(result_text(interp_));
}

double Interp::to_double(const Obj& o) {
  double d = 0;
  if (Tcl_GetDoubleFromObj(interp_, o.get(), &d) != TCL_OK) throw TclError(result_text(interp_));
  return d;
}

bool Interp::to_bool(const Obj& o) {
  int b = 0;
  // Besides numbers Tcl accepts words such as yes, no, on, off, true and false.
  if (Tcl_GetBooleanFromObj(interp_, o.get(), &b) != TCL_OK) throw TclError(result_text(interp_));
  return b != 0;
}

std::string Interp::register_command(Command fn, std::string_view owner) {
  auto* st = new CommandState();
  st->interp = this;
  st->fn = std::make_shared<Command>(std::move(fn));
  st->owner = std::string(owner);
  // The counter also serves new_path and does not go back, so a deleted command's name is not
  // handed out again.
  st->name = "::tk::cb" + std::to_string(++next_id_);
  Tcl_CreateObjCommand(interp_, st->name.c_str(), &CommandState::proc, st, &CommandState::on_delete);
  std::string name = st->name;
  if (!owner.empty()) {
    owned_->by_owner[std::string(owner)].insert(name);
    if (!owned_->hooked.count(owner)) {
      std::string path(owner);
      try {
        on_destroy(path, [this, path] {
          auto it = owned_->by_owner.find(path);
          if (it != owned_->by_owner.end()) {
            // Taken out of the map before the loop, because each deletion comes back through
            // on_delete and forget_owned and would otherwise erase from the set being walked.
            auto names = std::move(it->second);
            owned_->by_owner.erase(it);
            for (const auto& n : names) Tcl_DeleteCommand(interp_, n.c_str());
          }
          // A later window with the same path then gets a hook of its own.
          owned_->hooked.erase(path);
        });
      } catch (...) {
        // The hook could not be set, for example because no such window exists. Deleting the
        // command also frees its state and takes its name out of the owner's set.
        Tcl_DeleteCommand(interp_, name.c_str());
        throw;
      }
      owned_->hooked.insert(path);
    }
  }
  return name;
}

std::string Interp::register_predicate(std::function<bool(const CommandArgs&)> fn, std::string_view owner) {
  // The placeholder function is there only to create the command with its ownership; the predicate
  // is then put into the state that Tcl hands back as client data.
  std::string name = register_command([](const CommandArgs&) { return std::string(); }, owner);
  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(interp_, name.c_str(), &info)) {
    auto* st = static_cast<CommandState*>(info.objClientData);
    st->pred = std::make_shared<std::function<bool(const CommandArgs&)>>(std::move(fn));
  }
  return name;
}

void Interp::forget_owned(std::string_view owner, const std::string& command) {
  auto it = owned_->by_owner.find(owner);
  if (it != owned_->by_owner.end()) it->second.erase(command);
}

void Interp::delete_command(std::string_view name) { Tcl_DeleteCommand(interp_, std::string(name).c_str()); }

bool Interp::command_exists(std::string_view name) {
  Tcl_CmdInfo info;
  return Tcl_GetCommandInfo(interp_, std::string(name).c_str(), &info) != 0;
}

void Interp::on_destroy(std::string_view path, std::function<void()> fn) {
  Tk_Window main = Tk_MainWindow(interp_);
  if (!main) throw TclError("no main window");
  Tk_Window win = Tk_NameToWindow(interp_, std::string(path).c_str(), main);
  if (!win) throw TclError(result_text(interp_));
  // Belongs to the event handler until destroy_proc takes it back.
  auto* h = new DestroyHook{this, std::move(fn), win};
  Tk_CreateEventHandler(win, StructureNotifyMask, destroy_proc, h);
}

std::string Interp::one_shot_command(std::function<void()> fn, std::string_view owner) {
  // Shared with the lambda because the name exists only after registration, when the lambda has
  // already been moved away.
  auto name = std::make_shared<std::string>();
  *name = register_command(
      [this, fn = std::move(fn), name](const CommandArgs&) -> std::string {
        // Deleted before fn runs, so the command is gone even if fn throws or enters the event
        // loop. The running lambda survives because CommandState::proc holds its own share of it.
        delete_command(*name);
        fn();
        return {};
      },
      owner);
  return *name;
}

std::string Interp::after(int ms, std::function<void()> fn, std::string_view owner) {
  // Returns Tcl's identifier of the timer, which "after cancel" accepts. A negative delay counts
  // as 0.
  return call({"after", ms < 0 ? 0 : ms, one_shot_command(std::move(fn), owner)});
}

std::string Interp::after_idle(std::function<void()> fn, std::string_view owner) {
  return call({"after", "idle", one_shot_command(std::move(fn), owner)});
}

void Interp::set_var(std::string_view name, std::string_view value) {
  Obj v = Obj::string(value);
  if (!Tcl_SetVar2Ex(interp_, std::string(name).c_str(), nullptr, v.get(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG)) {
    throw TclError(result_text(interp_));
  }
}

std::optional<std::string> Interp::get_var(std::string_view name) {
  Tcl_Obj* v = Tcl_GetVar2Ex(interp_, std::string(name).c_str(), nullptr, TCL_GLOBAL_ONLY);
  // An unset variable gives nullopt, which differs from one that holds an empty string.
  if (!v) return std::nullopt;
  return Obj(v).str();
}

void Interp::unset_var(std::string_view name) {
  Tcl_UnsetVar2(interp_, std::string(name).c_str(), nullptr, TCL_GLOBAL_ONLY);
}

Trace Interp::trace_write(std::string_view name, std::function<void()> fn) {
  Trace t;
  // On the heap because its address is Tcl's client data and must not change when the Trace is
  // moved out.
  t.state_ = std::make_unique<Trace::State>();
  t.state_->interp = interp_;
  t.state_->life = dispatcher_.shared_;
  t.state_->owner = this;
  t.state_->name = std::string(name);
  t.state_->fn = std::move(fn);
  if (Tcl_TraceVar2(interp_, t.state_->name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES, trace_proc,
                    t.state_.get()) != TCL_OK) {
    throw TclError(result_text(interp_));
  }
  return t;
}

void Interp::mainloop() {
  // Forgets a quit asked for before this loop began. The loop also ends by itself once no main
  // window is left.
  quit_ = false;
  while (!quit_ && Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(0);
}

bool Interp::do_one_event(bool wait) { return Tcl_DoOneEvent(wait ? 0 : TCL_DONT_WAIT) != 0; }

bool Interp::pump_until(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    // The condition is asked once more at the deadline. With a timeout of 0 this returns without
    // running any event.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    // Does not block, or the deadline could pass unseen; the short sleep when nothing is pending
    // keeps the loop from using a whole processor.
    if (!Tcl_DoOneEvent(TCL_DONT_WAIT)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Interp::set_error_handler(std::function<void(std::exception_ptr)> handler) {
  error_handler_ = std::move(handler);
}

void Interp::report(std::exception_ptr e) noexcept {
  try {
    if (error_handler_) {
      error_handler_(e);
      return;
    }
  } catch (...) {
    // A handler that throws gets its own exception printed in place of the one it was given.
    // Nothing may leave here, since the callers are C callbacks and the function is noexcept.
    e = std::current_exception();
  }
  std::string text = describe(e);
  std::fprintf(stderr, "Exception in Tk callback\n%s\n", text.c_str());
  std::fflush(stderr);
}

std::string Interp::new_path(std::string_view parent, std::string_view kind) {
  // The root's path is itself a dot, so it is left out: with number 7 and kind "f", "." gives
  // ".f7" and ".a" gives ".a.f7".
  std::string p(parent == "." ? "" : parent);
  p += '.';
  p += kind;
  p += std::to_string(++next_id_);
  return p;
}

Interp::Pixels Interp::photo_get(std::string_view name) {
  Tk_PhotoHandle h = Tk_FindPhoto(interp_, std::string(name).c_str());
  if (!h) throw TclError("image \"" + std::string(name) + "\" doesn't exist");
  Tk_PhotoImageBlock b;
  Tk_PhotoGetImage(h, &b);
  Pixels px;
  px.width = b.width;
  px.height = b.height;
  // The cast comes first so that the product is computed in size_t and not in int.
  px.rgba.resize(static_cast<std::size_t>(b.width) * b.height * 4);
  for (int y = 0; y < b.height; ++y) {
    for (int x = 0; x < b.width; ++x) {
      // Rows are pitch bytes apart, which may be more than width * pixelSize, so the source is
      // addressed by pitch and the result by width: at width 3, pixel (1, 1) goes to byte (3 + 1)
      // * 4 = 16.
      const unsigned char* src = b.pixelPtr + y * b.pitch + x * b.pixelSize;
      std::uint8_t* dst = &px.rgba[(static_cast<std::size_t>(y) * b.width + x) * 4];
      // offset says where red, green, blue and alpha lie within a pixel, so the copy comes out as
      // RGBA whatever Tk's own order.
      for (int c = 0; c < 4; ++c) dst[c] = src[b.offset[c]];
    }
  }
  return px;
}

bool Interp::input_focus_follows_pointer() {
  Tk_Window main = Tk_MainWindow(interp_);
  if (!main) return false;
  Display* display = Tk_Display(main);
  Window focus = None;
  int revert_to = 0;
  XGetInputFocus(display, &focus, &revert_to);
  // With either value the X server sends key presses to the window under the pointer instead of to
  // one fixed window.
  return focus == PointerRoot || focus == RootWindow(display, Tk_ScreenNumber(main));
}

double Interp::font_dpi() {
  constexpr double kFallback = 96;
  Tk_Window main = Tk_MainWindow(interp_);
  if (!main) return kFallback;
  Display* display = Tk_Display(main);
  // Xft's own look-up: the resource as a number (any text after it ignored),
  // else the screen's height in pixels over its height in inches.
  if (const char* v = XGetDefault(display, "Xft", "dpi")) {
    std::string_view s = text::trim(v);
    double dpi = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), dpi);
    // "120 dpi" gives 120, while "abc", "0", "-5" and "inf" fall through to the screen's
    // measurements.
    if (ec == std::errc() && end != s.data() && std::isfinite(dpi) && dpi > 0) return dpi;
  }
  int screen = Tk_ScreenNumber(main);
  int mm = DisplayHeightMM(display, screen);
  // Some displays report no physical size; this also guards the division below.
  if (mm <= 0) return kFallback;
  // With 25.4 mm to the inch, 1080 pixels over 286 mm give about 95.9.
  return DisplayHeight(display, screen) * 25.4 / mm;
}

void Interp::photo_put(std::string_view name, const Pixels& px) {
  Tk_PhotoHandle h = Tk_FindPhoto(interp_, std::string(name).c_str());
  if (!h) throw TclError("image \"" + std::string(name) + "\" doesn't exist");
  Tk_PhotoImageBlock b;
  // Tk's block has no const pointer, though the pixels are only read here.
  b.pixelPtr = const_cast<unsigned char*>(px.rgba.data());
  b.width = px.width;
  b.height = px.height;
  // Rows follow each other without padding, so px.rgba must hold width * height * 4 bytes.
  b.pitch = px.width * 4;
  b.pixelSize = 4;
  b.offset[0] = 0;
  b.offset[1] = 1;
  b.offset[2] = 2;
  b.offset[3] = 3;
  // The size is set first so that a smaller picture leaves no rest of a larger one.
  // TK_PHOTO_COMPOSITE_SET replaces the old pixels, alpha included, instead of blending over them.
  if (Tk_PhotoSetSize(interp_, h, px.width, px.height) != TCL_OK ||
      Tk_PhotoPutBlock(interp_, h, &b, 0, 0, px.width, px.height, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
    throw TclError(result_text(interp_));
  }
}

}  // namespace tk
