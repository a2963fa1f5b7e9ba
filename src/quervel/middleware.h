// The PKCS#11 middleware: found by name, loaded, shared by all cards until the
// cards change, and the default middleware's progress reports.
//
// Ownership and threads: Middleware objects are shared (shared_ptr); cards and
// tokens hold theirs. shared() and reset_shared() may be called from any
// thread (the card monitor's and the Tk thread): the registry is guarded, and
// a reset only makes the registry and the PKCS#11 binding forget their
// references, so a module that cards, tokens or a running operation still
// use stays loaded until they let go. run_with_progress may run on many
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "p11/p11.h"

namespace quervel {

class Token;

// The phases the default middleware reports.
enum class Progress : int {
  CONNECT_CARD = 1,
  SELECT_IAS = 2,
  READ_CARD_DATA = 3,
  ESTABLISH_SECURE_SESSION = 4,
  VERIFY_PIN = 5,
  LOAD_CERTIFICATE = 6,
  PREPARE_SIGNATURE = 7,
  SIGN = 8,
  DONE = 9,
  ERROR = 10,
};

// The translated text of a phase.
std::string message(Progress phase);
// The text to show for one reported pair: the phase's text for phases 1 to 9,
// the fallback (untranslated) or "Error" for the error phase, and for any
// other number the fallback or nothing.
std::string phase_message(std::int64_t phase, std::string_view fallback);

// Receives (phase, message decoded as UTF-8 with replacement characters).
using ProgressCallback = std::function<void(std::uint32_t phase, const std::string& message)>;

// "3B 8F 80".
std::string atr_to_string(std::span<const std::uint8_t> atr);
// "lib" + name + ".so".
std::string platform_library_name(std::string_view name);
// The path the system's library search loads for the bare name, or none.
std::optional<std::string> system_library_search(std::string_view name);
// QUERVEL_MIDDLEWARE when set and not empty, else "tesvane"; read afresh.
std::string configured_middleware_name();

// The candidate paths for a middleware name, one at a time: the installation
// root's "tesvane/build" folder, the installation root, then the system's
// search (run only when asked for the third).
class LibraryPaths {
 public:
  explicit LibraryPaths(std::string name) : name_(std::move(name)) {}
  std::optional<std::string> next();

 private:
  std::string name_;
  int step_ = 0;
};

class Middleware : public std::enable_shared_from_this<Middleware> {
 public:
  // The shared instance for the configured name, loaded on first use.
  // Throws the last PKCS#11 error of the search when no candidate loads.
  static std::shared_ptr<Middleware> shared();
  // Forgets the shared instance and has the binding forget its module.
  // Never throws.
  static void reset_shared();

  ~Middleware();
  Middleware(const Middleware&) = delete;
  Middleware& operator=(const Middleware&) = delete;

  const std::string& name() const { return name_; }
  const std::string& module() const { return module_; }
  const std::string& lib_path() const { return lib_path_; }
  const std::shared_ptr<p11::Library>& lib() const { return lib_; }
  bool supports_progress() const;

  // A Token for each token of the module that belongs to `reader` (empty:
  // every token), in the module's order.
  std::vector<std::shared_ptr<Token>> get_tokens(std::string_view reader = {});
  bool token_matches_reader(const p11::Token& token, std::string_view reader) const;

  // "<description> - v<major>.<minor>".
  std::string info() const;
  // "<Middleware: NAME (INFO)>".
  std::string to_string() const;

  // Runs func, reporting the middleware's progress to callback meanwhile
  // (only the default middleware reports); returns func's result and lets
  // its errors through. The registration is undone exactly once.
  template <class F>
  std::invoke_result_t<F&> run_with_progress(const ProgressCallback& callback, F&& func) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      void* f = const_cast<void*>(static_cast<const void*>(std::addressof(func)));
      run_progress(callback, [](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, f);
    } else {
      std::optional<R> result;
      auto call = [&] { result.emplace(func()); };
      run_progress(callback, [](void* c) { (*static_cast<decltype(call)*>(c))(); }, &call);
      return std::move(*result);
    }
  }

 private:
  struct ProgressApi;
  explicit Middleware(std::string name);
  void init_progress_api();
  void run_progress(const ProgressCallback& callback, void (*func)(void*), void* context);

  std::string name_;
  std::string module_;
  std::string lib_path_;
  std::shared_ptr<p11::Library> lib_;
  std::shared_ptr<ProgressApi> progress_;  // shared_ptr: complete only where it is made
};

}  // namespace quervel
