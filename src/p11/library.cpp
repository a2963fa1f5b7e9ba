#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "log/log.h"
#include "p11/p11.h"
#include "text/ascii.h"

namespace p11 {
namespace {

constexpr std::string_view kLogger = "p11";

using text::N_;
using text::Sentence;

}  // namespace

namespace detail {

// One loaded module file: the dlopen handle, its function list and the login
// locks of its tokens. Made and destroyed under the registry's lifecycle lock, so a module that
// is being finalized is never handed out and a new one never starts on top of it.
class Module {
 public:
  Module(void* handle, ck_function_list* functions, bool finalize, std::string path)
      : handle_(handle), functions_(functions), finalize_(finalize), path_(std::move(path)) {}
  ~Module();

  ck_function_list* functions() const { return functions_; }
  void* handle() const { return handle_; }

  std::shared_ptr<TokenLock> token_lock(ck_slot_id_t slot) {
    std::lock_guard lock(locks_mutex_);
    auto& l = locks_[slot];
    if (!l) l = std::make_shared<TokenLock>();
    return l;
  }

 private:
  void* handle_;
  ck_function_list* functions_;
  bool finalize_;
  std::string path_;  // as first loaded, for the log
  std::mutex locks_mutex_;
  std::map<ck_slot_id_t, std::shared_ptr<TokenLock>> locks_;
};

}  // namespace detail

namespace {

using detail::Module;

// The registries live until the process ends and are never destroyed: a
// module still held at exit must not be finalized after them.
struct Registry {
  // Guards the making and unmaking of modules and `modules`.
  std::mutex lifecycle;
  // Signalled when a module has been finalized and closed.
  std::condition_variable module_gone;
  // Every live module, by dlopen handle (one per file however it was named).
  std::map<void*, std::weak_ptr<Module>> modules;
  // Guards `held`; taken before `lifecycle` when both are needed.
  std::mutex held_mutex;
  // The binding's own references, by dlopen handle.
  std::map<void*, std::shared_ptr<Library>> held;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The largest module file loaded; real ones are a few MiB.
constexpr off_t kMaxModuleSize = off_t{256} << 20;

// Why the file at `path` cannot be a module (a sentence naming it), or
// nothing: a module named by
// a path must be a regular file of a sane size (dlopen of a named pipe
// blocks until a writer comes, of a device reads without end). dlopen
// takes a path, not a descriptor, so the path is checked here and opened
// again by dlopen: one swapped for something else in between still reaches
// it. A bare name is left to the system's library search, a missing file
// to dlopen's own message.
std::optional<Sentence> not_a_module_file(const std::string& path) {
  struct stat st {};
  if (path.find('/') == std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  const char* what = S_ISDIR(st.st_mode)                          ? N_("a folder")
                     : S_ISFIFO(st.st_mode)                       ? N_("a named pipe")
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? N_("a device")
                     : S_ISSOCK(st.st_mode)                       ? N_("a socket")
                     : S_ISREG(st.st_mode)                        ? nullptr
                                                                  : N_("something else");
  if (what) {
    return Sentence(N_("Cannot load PKCS#11 module {module}: it is {what}, not a regular file."),
                    {{"module", path}, {"what", what, true}});
  }
  if (st.st_size > kMaxModuleSize) {
    return Sentence(N_("Cannot load PKCS#11 module {module}: it is larger than {size} MiB, too large for a PKCS#11 "
                       "module."),
                    {{"module", path}, {"size", std::to_string(kMaxModuleSize >> 20)}});
  }
  return std::nullopt;
}

std::string dl_error() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

// A fixed-size field as text: without its blank padding, and cut at a NUL
// that some modules write although the standard pads with blanks only.
std::string field_text(const unsigned char* p, std::size_t n) {
  std::string s(text::trim({reinterpret_cast<const char*>(p), n}, " ", text::TrimEnds::TRAILING));
  std::size_t nul = s.find('\0');
  if (nul != std::string::npos) s.erase(nul);
  return s;
}

Bytes raw(const unsigned char* p, std::size_t n) { return Bytes(p, p + n); }

// Destroys a module under the lifecycle lock (its last holder has gone).
void destroy_module(Module* m) {
  Registry& r = registry();
  std::lock_guard lock(r.lifecycle);
  r.modules.erase(m->handle());
  delete m;
  r.module_gone.notify_all();
}

// The live module for `handle`, or a new one. Consumes one dlopen reference.
std::shared_ptr<Module> module_for(void* handle, const std::string& path) {
  Registry& r = registry();
  std::unique_lock lock(r.lifecycle);
  std::shared_ptr<Module> live;
  // A module whose last holder has just gone is finalized before a new one
  // may start on the same file.
  r.module_gone.wait(lock, [&] {
    auto it = r.modules.find(handle);
    if (it == r.modules.end()) return true;
    live = it->second.lock();
    return live != nullptr;
  });
  if (live) {
    dlclose(handle);  // the module keeps its own reference
    return live;
  }
  dlerror();
  auto get_list = reinterpret_cast<ck_rv_t (*)(ck_function_list**)>(dlsym(handle, "C_GetFunctionList"));
  if (!get_list) {
    std::string why = dl_error();
    qlog::debug(kLogger, path + " has no C_GetFunctionList: " + why);
    dlclose(handle);
    throw Error::binding(Sentence(N_("Not a PKCS#11 module: {module}: {reason}"), {{"module", path}, {"reason", why}}));
  }
  ck_function_list* functions = nullptr;
  ck_rv_t rv = get_list(&functions);
  if (rv != CKR_OK || !functions) {
    dlclose(handle);
    qlog::debug(kLogger, "C_GetFunctionList of " + path + " failed: " + rv_name(rv == CKR_OK ? CKR_GENERAL_ERROR : rv));
    throw Error::failed(rv == CKR_OK ? CKR_GENERAL_ERROR : rv, path, "C_GetFunctionList");
  }
  ck_c_initialize_args args{};
  args.flags = CKF_OS_LOCKING_OK;
  rv = functions->C_Initialize(&args);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    dlclose(handle);
    qlog::debug(kLogger, "C_Initialize of " + path + " failed: " + rv_name(rv));
    throw Error::failed(rv, path, "C_Initialize");
  }
  qlog::debug(kLogger, rv == CKR_OK ? "Initialized PKCS#11 module " + path
                                    : "PKCS#11 module " + path + " was already initialized in this process");
  // A module someone else initialised is not ours to finalize.
  auto m = std::shared_ptr<Module>(new Module(handle, functions, rv == CKR_OK, path), destroy_module);
  r.modules[handle] = m;
  return m;
}

}  // namespace

namespace detail {

Module::~Module() {
  if (finalize_) functions_->C_Finalize(nullptr);
  dlclose(handle_);
  qlog::debug(kLogger, std::string(finalize_ ? "Finalized and closed" : "Closed") + " PKCS#11 module " + path_);
}

}  // namespace detail

Library::Library(std::string path, std::shared_ptr<detail::Module> module)
    : path_(std::move(path)), module_(std::move(module)) {}

std::shared_ptr<Library> Library::load(const std::string& path) {
  qlog::debug(kLogger, "Loading PKCS#11 module " + path);
  if (std::optional<Sentence> why = not_a_module_file(path)) {
    Error e = Error::binding(std::move(*why));
    qlog::debug(kLogger, e.message());
    throw e;  // NOLINT(cert-err09-cpp,cert-err61-cpp): the local is moved out, not sliced
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    Error e = Error::binding(
        Sentence(N_("Cannot load PKCS#11 module {module}: {reason}"), {{"module", path}, {"reason", dl_error()}}));
    qlog::debug(kLogger, e.message());
    throw e;  // NOLINT(cert-err09-cpp,cert-err61-cpp): the local is moved out, not sliced
  }
  Registry& r = registry();
  std::lock_guard held(r.held_mutex);
  auto it = r.held.find(handle);
  if (it != r.held.end()) {
    dlclose(handle);
    qlog::debug(kLogger, "PKCS#11 module " + path + " is already loaded");
    return it->second;
  }
  auto lib = std::make_shared<Library>(path, module_for(handle, path));
  r.held[handle] = lib;
  qlog::debug(kLogger, "Loaded PKCS#11 module " + path);
  return lib;
}

void Library::unload(const std::string& path) {
  // Never loaded, and dlopen would wait on a named pipe even to look.
  if (not_a_module_file(path)) return;
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  if (!handle) return;
  std::shared_ptr<Library> dropped;
  {
    Registry& r = registry();
    std::lock_guard held(r.held_mutex);
    auto it = r.held.find(handle);
    if (it != r.held.end()) {
      dropped = std::move(it->second);
      r.held.erase(it);
    }
  }
  dlclose(handle);
  if (dropped) qlog::debug(kLogger, "Unloading PKCS#11 module " + path + " (finalized when its last user lets go)");
  // `dropped` goes here, outside the lock; the module goes with its last holder.
}

ck_function_list* Library::functions() const { return module_->functions(); }

LibraryInfo Library::info() const {
  ck_info i{};
  check(functions()->C_GetInfo(&i), path_, "C_GetInfo");
  LibraryInfo out;
  out.cryptoki_version = {i.cryptoki_version.major, i.cryptoki_version.minor};
  out.manufacturer_id = field_text(i.manufacturer_id, sizeof i.manufacturer_id);
  out.description = field_text(i.library_description, sizeof i.library_description);
  out.library_version = {i.library_version.major, i.library_version.minor};
  return out;
}

std::vector<Slot> Library::slots(bool token_present) const {
  std::vector<ck_slot_id_t> ids;
  for (int tries = 1;; ++tries) {
    unsigned long n = 0;
    check(functions()->C_GetSlotList(token_present, nullptr, &n), path_, "C_GetSlotList");
    if (n > kMaxSlots) {
      qlog::debug(kLogger, path_ + " announced " + std::to_string(n) + " slots");
      throw Error::binding(
          Sentence(N_("The PKCS#11 module {module} announced {count} slots, more than the {limit} it may have."),
                   {{"module", path_}, {"count", std::to_string(n)}, {"limit", std::to_string(kMaxSlots)}}));
    }
    // Room for one more: an empty list would ask for the size again.
    ids.resize(n + 1);
    unsigned long room = n;
    ck_rv_t rv = functions()->C_GetSlotList(token_present, ids.data(), &room);
    if (rv == CKR_OK && room > n) rv = CKR_BUFFER_TOO_SMALL;  // wrote past what it announced
    if (rv == CKR_BUFFER_TOO_SMALL) {
      // A slot may appear between the two calls: ask again, a few times.
      qlog::debug(kLogger, path_ + " announced " + std::to_string(n) + " slots, then wanted room for " +
                               std::to_string(room) + " (try " + std::to_string(tries) + ")");
      if (tries < kSlotListTries) continue;
      throw Error::binding(Sentence(N_("The PKCS#11 module {module} gave no slot list: the list never fit the size "
                                       "it announced, {tries} times in a row."),
                                    {{"module", path_}, {"tries", std::to_string(kSlotListTries)}}));
    }
    check(rv, path_, "C_GetSlotList");
    ids.resize(room);
    break;
  }
  std::vector<Slot> out;
  auto self = shared_from_this();
  for (ck_slot_id_t id : ids) out.emplace_back(self, id);
  return out;
}

std::vector<Token> Library::tokens() const {
  std::vector<Token> out;
  for (const Slot& slot : slots(true)) {
    Token t = slot.token();
    std::optional<SlotInfo> si;
    try {
      si = slot.info();
    } catch (const Error&) {
      // A slot without readable information matches no reader by name.
    }
    out.emplace_back(t.library(), t.slot_id(), t.info(), std::move(si));
  }
  return out;
}

SlotInfo Slot::info() const {
  ck_slot_info i{};
  check(lib_->functions()->C_GetSlotInfo(id_, &i), lib_->path(), "C_GetSlotInfo");
  SlotInfo out;
  out.id = id_;
  out.description = raw(i.slot_description, sizeof i.slot_description);
  out.manufacturer_id = raw(i.manufacturer_id, sizeof i.manufacturer_id);
  out.flags = i.flags;
  return out;
}

Token Slot::token() const {
  ck_token_info i{};
  check(lib_->functions()->C_GetTokenInfo(id_, &i), lib_->path(), "C_GetTokenInfo");
  TokenInfo out;
  out.label = raw(i.label, sizeof i.label);
  out.manufacturer_id = raw(i.manufacturer_id, sizeof i.manufacturer_id);
  out.model = raw(i.model, sizeof i.model);
  out.serial_number = raw(i.serial_number, sizeof i.serial_number);
  out.flags = i.flags;
  return Token(lib_, id_, std::move(out));
}

Token::Token(std::shared_ptr<const Library> library, ck_slot_id_t slot, TokenInfo info,
             std::optional<SlotInfo> slot_info)
    : lib_(std::move(library)), slot_(slot), info_(std::move(info)), slot_info_(std::move(slot_info)) {}

std::string Token::label() const { return field_text(info_.label.data(), info_.label.size()); }

TokenLock::Guard Token::lock() const { return TokenLock::Guard(lib_->module_->token_lock(slot_)); }

std::optional<TokenLock::Guard> Token::try_lock() const {
  std::shared_ptr<TokenLock> l = lib_->module_->token_lock(slot_);
  {
    std::lock_guard g(l->mutex_);
    if (l->locked_) return std::nullopt;
    l->locked_ = true;
  }
  return TokenLock::Guard(std::move(l), std::adopt_lock);
}

TokenLock::Guard::Guard(std::shared_ptr<TokenLock> lock) : lock_(std::move(lock)) {
  std::unique_lock l(lock_->mutex_);
  lock_->cv_.wait(l, [&] { return !lock_->locked_; });
  lock_->locked_ = true;
}

TokenLock::Guard& TokenLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void TokenLock::Guard::release() {
  if (!lock_) return;
  {
    std::lock_guard l(lock_->mutex_);
    lock_->locked_ = false;
  }
  lock_->cv_.notify_one();
  lock_.reset();
}

}  // namespace p11
