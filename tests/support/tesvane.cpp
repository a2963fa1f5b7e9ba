/*
 * Keeps the settings of the tesvane module in memory, mirrors them to its configuration file, and
 * reads the module's call counters through the dynamic loader. Each change to a setting rewrites
 * the entire file, so the file follows the maps. TesvaneLoaded holds a reference to the library,
 * and its counter() goes through tesvane_counter().
 */
#include "support/tesvane.h"

#include <dlfcn.h>

#include <fstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace testing_support {

std::filesystem::path tesvane_module() {
  return std::filesystem::path(QUERVEL_BINARY_DIR) / "tesvane" / "build" / "libtesvane.so";
}

std::filesystem::path tesvane_noprogress_module() {
  return std::filesystem::path(QUERVEL_BINARY_DIR) / "rigs" / "tesvane-noprogress" / "libtesvane.so";
}

TesvaneConfig::TesvaneConfig(std::filesystem::path file) : file_(std::move(file)) {
  // The file is written before the variable names it, so a reader of TESVANE_CONFIG finds a file
  // there, even if it is still empty.
  write();
  env_ = std::make_unique<ScopedEnv>("TESVANE_CONFIG", file_.string());
}

TesvaneConfig& TesvaneConfig::set(const std::string& key, const std::string& value) {
  global_[key] = value;
  write();
  return *this;
}

TesvaneConfig& TesvaneConfig::unset(const std::string& key) {
  global_.erase(key);
  write();
  return *this;
}

TesvaneConfig& TesvaneConfig::token(const std::string& real_label, const std::string& key,
                                    const std::string& value) {
  tokens_[real_label][key] = value;
  write();
  return *this;
}

void TesvaneConfig::write() const {
  std::string text;
  // Global settings come first, because a line after a "[token ...]" heading would belong to that
  // token.
  for (const auto& [k, v] : global_) text += k + " = \"" + v + "\"\n";
  for (const auto& [label, settings] : tokens_) {
    text += "[token " + label + "]\n";
    for (const auto& [k, v] : settings) text += k + " = \"" + v + "\"\n";
  }
  // Written whole and renamed: the module may read it at any moment.
  std::filesystem::path tmp = file_;
  // The temporary file sits beside the real one, so the rename stays within one file system and
  // replaces the old file in a single step.
  tmp += ".tmp";
  write_file(tmp, text);
  std::filesystem::rename(tmp, file_);
}

unsigned long tesvane_counter(const std::filesystem::path& module, const char* name) {
  // RTLD_NOLOAD gives a handle only if the module is already loaded, so asking for a counter never
  // loads it. A handle obtained this way still adds a reference, which dlclose gives back.
  void* h = dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  if (!h) return 0;
  auto fn = reinterpret_cast<unsigned long (*)(const char*)>(dlsym(h, "tesvane_test_counter"));
  unsigned long n = fn ? fn(name) : 0;
  dlclose(h);
  return n;
}

TesvaneLoaded::TesvaneLoaded(const std::filesystem::path& module) : module_(module) {
  handle_ = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error("cannot load " + module.string() + ": " + dlerror());
}

// Gives up this object's reference only; the module stays loaded while others hold one.
TesvaneLoaded::~TesvaneLoaded() { dlclose(handle_); }

unsigned long TesvaneLoaded::counter(const char* name) const { return tesvane_counter(module_, name); }

}  // namespace testing_support
