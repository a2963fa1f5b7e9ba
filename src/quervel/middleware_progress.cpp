#include <dlfcn.h>
#include <ffi.h>

#include <mutex>
#include <new>
#include <stdexcept>

#include "log/log.h"
#include "quervel/i18n.h"
#include "quervel/middleware.h"
#include "quervel/utf8.h"

namespace quervel {
namespace {

constexpr std::string_view kLogger = "quervel.middleware";

}  // namespace

// The two exports of the default middleware and the C type of its callback:
// void callback(uint64_t, uint32_t phase, const char* message, void*).
struct Middleware::ProgressApi {
  void* handle = nullptr;  // a second load of the file, never released
  std::uint64_t (*register_fn)(void*, void*) = nullptr;
  void (*unregister_fn)(std::uint64_t) = nullptr;
  ffi_type* args[4] = {&ffi_type_uint64, &ffi_type_uint32, &ffi_type_pointer, &ffi_type_pointer};
  ffi_cif cif{};
};

Middleware::~Middleware() = default;

namespace {

// Called by the middleware on a thread of its choosing. No exception may
// leave here: the caller is C.
void dispatch(ffi_cif*, void*, void** args, void* user) {
  try {
    std::uint32_t phase = *static_cast<std::uint32_t*>(args[1]);
    const char* msg = *static_cast<const char**>(args[2]);
    std::string text = msg ? utf8_replace_invalid(msg) : std::string();
    qlog::debug(kLogger, "Progress phase " + std::to_string(phase) + ": " + text);
    (*static_cast<const ProgressCallback*>(user))(phase, text);
  } catch (...) {
    // A failing callback costs the report, nothing else.
  }
}

// libffi's closure allocator sets itself up lazily with locks of its own
// that race checkers cannot see; one lock of ours keeps that plain.
std::mutex g_closure_mutex;

struct ClosureFree {
  void operator()(ffi_closure* c) const {
    std::lock_guard lock(g_closure_mutex);
    ffi_closure_free(c);
  }
};

ffi_closure* closure_alloc(void** code) {
  std::lock_guard lock(g_closure_mutex);
  return static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), code));
}

}  // namespace

std::string message(Progress phase) {
  switch (phase) {
    case Progress::CONNECT_CARD: return _("Connecting to card");
    case Progress::SELECT_IAS: return _("Selecting IAS application");
    case Progress::READ_CARD_DATA: return _("Reading card data");
    case Progress::ESTABLISH_SECURE_SESSION: return _("Establishing secure session");
    case Progress::VERIFY_PIN: return _("Verifying PIN");
    case Progress::LOAD_CERTIFICATE: return _("Loading certificate");
    case Progress::PREPARE_SIGNATURE: return _("Preparing signature");
    case Progress::SIGN: return _("Signing");
    case Progress::DONE: return _("Done.");
    case Progress::ERROR: return _("Error");
  }
  return {};
}

std::string phase_message(std::int64_t phase, std::string_view fallback) {
  if (phase < static_cast<int>(Progress::CONNECT_CARD) || phase > static_cast<int>(Progress::ERROR)) {
    return std::string(fallback);
  }
  auto p = static_cast<Progress>(phase);
  if (p == Progress::ERROR && !fallback.empty()) return std::string(fallback);
  return message(p);
}

bool Middleware::supports_progress() const { return progress_ != nullptr; }

void Middleware::init_progress_api() {
  if (name_ != "tesvane" || lib_path_.empty()) return;
  void* handle = dlopen(lib_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    qlog::debug(kLogger, "No progress reports from " + lib_path_);
    return;
  }
  auto api = std::make_shared<ProgressApi>();
  if (ffi_prep_cif(&api->cif, FFI_DEFAULT_ABI, 4, &ffi_type_void, api->args) != FFI_OK) {
    dlclose(handle);
    throw std::runtime_error("Cannot describe the progress callback type");
  }
  api->register_fn = reinterpret_cast<std::uint64_t (*)(void*, void*)>(dlsym(handle, "tesvane_progress_register"));
  api->unregister_fn = reinterpret_cast<void (*)(std::uint64_t)>(dlsym(handle, "tesvane_progress_unregister"));
  if (!api->register_fn || !api->unregister_fn) {
    qlog::debug(kLogger, "No progress reports from " + lib_path_ + ": it does not export them");
    dlclose(handle);
    return;
  }
  api->handle = handle;
  progress_ = std::move(api);
}

void Middleware::run_progress(const ProgressCallback& callback, void (*func)(void*), void* context) {
  if (!progress_) {
    func(context);
    return;
  }
  // One C callback per registration, valid until unregister has returned.
  void* code = nullptr;
  std::unique_ptr<ffi_closure, ClosureFree> closure(closure_alloc(&code));
  if (!closure) throw std::bad_alloc();
  if (ffi_prep_closure_loc(closure.get(), &progress_->cif, dispatch, const_cast<ProgressCallback*>(&callback),
                           code) != FFI_OK) {
    throw std::runtime_error("Cannot make the progress callback");
  }
  std::uint64_t id = progress_->register_fn(code, nullptr);
  if (id == 0) {
    qlog::debug(kLogger, "The middleware refused the progress registration: running without progress reports");
    func(context);
    return;
  }
  try {
    func(context);
  } catch (...) {
    progress_->unregister_fn(id);
    throw;
  }
  progress_->unregister_fn(id);
}

}  // namespace quervel
