/*
 * Looks for a PKCS#11 module under a name, loads it and wraps its tokens for the rest of the
 * program. A new Middleware walks the candidate paths of LibraryPaths until one loads, then sets
 * up progress reports from that same file. shared() keeps one instance per name in a map behind a
 * mutex, and reset_shared() takes the instance out again so that the next shared() searches anew.
 * get_tokens() reads the module's tokens and passes on those that fit the reader.
 */
#include "quervel/middleware.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "log/log.h"
#include "quervel/i18n.h"
#include "quervel/token.h"
#include "quervel/utf8.h"
#include "quervel/utils/resource_loader.h"
#include "text/ascii.h"

namespace quervel {
namespace {

constexpr std::string_view kLogger = "quervel.middleware";
// Besides being the fallback name, this switches on the reader matching and the eager flag below.
// The progress set-up compares with a literal of its own, so both must change together.
constexpr std::string_view kDefaultMiddleware = "tesvane";
// A slot description is a fixed field of 64 bytes.
constexpr std::size_t kSlotDescriptionSize = 64;

// The shared middleware of each name. Guarded: the card monitor's thread
// and the Tk thread both share and reset. Never destroyed, so that nothing
// is finalized while the process exits.
struct SharedByName {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Middleware>> map;
};

SharedByName& shared_by_name() {
  static SharedByName* s = new SharedByName;
  return *s;
}

// If the path cannot be made absolute, it is returned as it came, so a candidate is still tried.
std::string absolute_text(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(p, ec);
  return (ec ? p : a).string();
}

}  // namespace

std::string atr_to_string(std::span<const std::uint8_t> atr) {
  return text::hex(atr, text::HexCase::UPPER, " ");
}

std::string platform_library_name(std::string_view name) { return "lib" + std::string(name) + ".so"; }

// The module is opened only to learn where the loader found it and is closed before returning: the
// caller gets a path, not a handle.
std::optional<std::string> system_library_search(std::string_view name) {
  std::string file = platform_library_name(name);
  void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return std::nullopt;
  std::string found = file;
  link_map* map = nullptr;
  // The name belongs to the link map, so it is copied before dlclose. Without a usable name the
  // bare file name stands.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) found = map->l_name;
  dlclose(handle);
  return found;
}

std::string configured_middleware_name() {
  const char* env = std::getenv("QUERVEL_MIDDLEWARE");
  return env && *env ? std::string(env) : std::string(kDefaultMiddleware);
}

std::optional<std::string> LibraryPaths::next() {
  std::filesystem::path root = installation_root();
  switch (step_++) {
    case 0:
      return absolute_text(root / "tesvane" / "build" / platform_library_name(name_));
    case 1:
      return absolute_text(root / platform_library_name(name_));
    case 2:
      if (auto found = system_library_search(name_)) return found;
      return std::nullopt;
    default:
      // Holds the counter at 3, so calls after the end keep giving none and it cannot grow without
      // limit.
      step_ = 3;
      return std::nullopt;
  }
}

// name_ is declared before module_, so it copies the argument before module_ moves it away. In the
// body the parameter is already spent, hence module_.
Middleware::Middleware(std::string name) : name_(name), module_(std::move(name)) {
  LibraryPaths paths(module_);
  std::optional<p11::Error> last;
  while (std::optional<std::string> path = paths.next()) {
    try {
      lib_ = p11::Library::load(*path);
      lib_path_ = *path;
      break;
    } catch (const p11::Error& e) {
      qlog::debug(kLogger, "Middleware " + module_ + " is not at " + *path + ": " + e.what());
      last = e;  // only a PKCS#11 error moves the search on
    }
  }
  if (!lib_) {
    qlog::debug(kLogger, "No PKCS#11 module found for middleware " + module_);
    // The last failure wins: if the system search finds nothing, the error is the one for the
    // installation root. The binding error serves when no load threw a PKCS#11 error.
    throw last ? *last : p11::Error::binding(_f("No PKCS#11 module for {name}", {{"name", module_}}));
  }
  qlog::debug(kLogger, "Middleware " + module_ + " loaded from " + lib_path_);
  // Needs name_ and lib_path_ set. An exception from here fails the construction.
  init_progress_api();
}

std::shared_ptr<Middleware> Middleware::shared() {
  std::string name = configured_middleware_name();
  SharedByName& s = shared_by_name();
  std::lock_guard lock(s.mutex);
  auto it = s.map.find(name);
  // Loading happens under the lock, so two threads asking at once get one instance. If the
  // constructor throws, nothing has been inserted and the next call searches again. The
  // constructor is private, which rules out make_shared.
  if (it == s.map.end()) it = s.map.emplace(name, std::shared_ptr<Middleware>(new Middleware(name))).first;
  return it->second;
}

void Middleware::reset_shared() {
  std::string name = configured_middleware_name();
  // Declared outside the block so that a last reference is dropped after the mutex is released,
  // and the unloading runs without the lock too. Only the name configured at this moment is reset.
  std::shared_ptr<Middleware> removed;
  {
    SharedByName& s = shared_by_name();
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(name);
    if (it == s.map.end()) return;
    removed = std::move(it->second);
    s.map.erase(it);
  }
  if (removed->lib_path_.empty()) return;
  qlog::debug(kLogger, "Middleware " + name + " reset: its module is unloaded and loaded again at the next use");
  try {
    p11::Library::unload(removed->lib_path_);
  } catch (...) {
    // Nothing to do: the next shared() loads afresh either way.
  }
  // Cards, tokens and running operations that hold `removed` keep it, and
  // its module, until they let go.
}

std::vector<std::shared_ptr<Token>> Middleware::get_tokens(std::string_view reader) {
  bool eager = name_ == kDefaultMiddleware;
  std::vector<std::shared_ptr<Token>> out;
  for (p11::Token& token : lib_->tokens()) {
    if (token_matches_reader(token, reader)) {
      qlog::debug(kLogger, "Token '" + token.label() + "' in slot " + std::to_string(token.slot_id()) +
                               " belongs to reader '" + std::string(reader) + "'");
      // shared_from_this() requires that a shared_ptr already owns this object, which shared()
      // ensures.
      out.push_back(Token::create(token, lib_path_, shared_from_this(), "Unknown", eager));
    } else {
      qlog::debug(kLogger, "Token '" + token.label() + "' in slot " + std::to_string(token.slot_id()) +
                               " belongs to another reader");
    }
  }
  return out;
}

bool Middleware::token_matches_reader(const p11::Token& token, std::string_view reader) const {
  if (name_ != kDefaultMiddleware || reader.empty()) return true;
  std::string description;
  if (token.slot_info()) {
    const p11::Bytes& d = token.slot_info()->description;
    // The field is raw bytes with padding, so it is cleaned before comparing. Without slot
    // information the description stays empty and cannot equal the non-empty reader.
    description =
        std::string(text::trim(utf8_drop_invalid(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()))));
  }
  if (description == reader) return true;
  // A reader name longer than the slot description's field arrives cut.
  if (reader.size() > kSlotDescriptionSize) {
    // A 70-byte reader name is compared by its first 64 bytes. The cut may split a character or
    // end in a space, so this side gets the same cleaning as the description.
    return description == std::string(text::trim(utf8_drop_invalid(reader.substr(0, kSlotDescriptionSize))));
  }
  return false;
}

std::string Middleware::info() const {
  // Asks the module on each call. Versions are joined without padding: 1 and 5 give "v1.5".
  p11::LibraryInfo i = lib_->info();
  return i.description + " - v" + std::to_string(i.library_version.major) + "." +
         std::to_string(i.library_version.minor);
}

std::string Middleware::to_string() const { return "<Middleware: " + name_ + " (" + info() + ")>"; }

}  // namespace quervel
