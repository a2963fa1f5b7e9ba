#include "quervel/i18n.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "mo/mo.h"
#include "quervel/utils/resource_loader.h"
#include "text/ascii.h"
#include "text/sentence.h"

namespace quervel {
namespace {

// The installed catalogue. A translation takes its own reference under the
// lock and reads after releasing it, so installing another catalogue (tests
// do, any thread may be translating) never frees one that is being read.
// A plain mutex rather than atomic<shared_ptr>: libstdc++ 12 implements that
// with a lock bit ThreadSanitizer cannot see. Never destroyed: threads may
// translate until the process ends.
class Installed {
 public:
  std::shared_ptr<const mo::Catalog> load() const {
    std::lock_guard lock(mutex_);
    return catalog_;
  }
  void store(std::shared_ptr<const mo::Catalog> catalog) {
    std::lock_guard lock(mutex_);
    catalog_.swap(catalog);
    // The old catalogue, if last, goes when `catalog` leaves, outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const mo::Catalog> catalog_;
};

Installed& installed() {
  static auto* catalog = new Installed();
  return *catalog;
}

}  // namespace

std::string _(std::string_view text) {
  if (std::shared_ptr<const mo::Catalog> cat = installed().load()) {
    if (const std::string* t = cat->find(text)) return *t;
  }
  return std::string(text);
}

std::string _f(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  return text::fill(_(text), {values.begin(), values.size()}, text);
}

std::vector<std::string> expand_language(std::string_view lang) {
  std::string loc(lang);
  std::string modifier, codeset, territory;
  enum { CODESET = 1, TERRITORY = 2, MODIFIER = 4 };
  int mask = 0;
  if (auto p = loc.find('@'); p != std::string::npos) {
    modifier = loc.substr(p);
    loc.resize(p);
    mask |= MODIFIER;
  }
  if (auto p = loc.find('.'); p != std::string::npos) {
    codeset = loc.substr(p);
    loc.resize(p);
    mask |= CODESET;
  }
  if (auto p = loc.find('_'); p != std::string::npos) {
    territory = loc.substr(p);
    loc.resize(p);
    mask |= TERRITORY;
  }
  std::string language = text::ascii_lower(loc);
  std::vector<std::string> out;
  for (int i = mask; i >= 0; --i) {
    if (i & ~mask) continue;
    std::string v = language;
    if (i & TERRITORY) v += territory;
    if (i & CODESET) v += codeset;
    if (i & MODIFIER) v += modifier;
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<std::string> system_language() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string value(v);
    std::string language = value.substr(0, value.find_first_of("_.@"));
    if (language == "C" || language == "POSIX" || language.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

void setup_locale(std::optional<std::string> lang) {
  if (!lang) {
    auto sys = system_language();
    lang = sys ? sys->substr(0, 2) : std::string("en");
  }
  std::filesystem::path dir = get_package_resource_path("quervel", "locales");
  for (const std::string& candidate : expand_language(*lang)) {
    std::string code = text::ascii_lower(candidate.substr(0, candidate.find_first_of("_.@")));
    if (candidate.empty() || code == "c" || code == "posix") break;
    std::filesystem::path file = dir / candidate / "LC_MESSAGES" / "quervel.mo";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    installed().store(std::make_shared<const mo::Catalog>(mo::Catalog::load(file)));
    return;
  }
}

void reset_translator_for_testing() { installed().store(nullptr); }

}  // namespace quervel
