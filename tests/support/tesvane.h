// The forwarding PKCS#11 test module "tesvane" (tests/rigs/tesvane) and its
// configuration file, named by TESVANE_CONFIG for the life of the object.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/env.h"

namespace testing_support {

// Where the middleware search finds the module in the build tree.
std::filesystem::path tesvane_module();
// The same module built without the two progress exports.
std::filesystem::path tesvane_noprogress_module();

class TesvaneConfig {
 public:
  explicit TesvaneConfig(std::filesystem::path file);

  // A global setting ("register_returns_zero", "extra_progress", the
  // misbehaving modes "signature", "hang", ...), and its removal.
  TesvaneConfig& set(const std::string& key, const std::string& value);
  TesvaneConfig& unset(const std::string& key);
  // A setting of the SoftHSM token with this (real) label: "reader", "label",
  // "model", "manufacturer", "serial", "lock_after", "pin_length", "open_session_error",
  // "attribute_error".
  TesvaneConfig& token(const std::string& real_label, const std::string& key, const std::string& value);

  const std::filesystem::path& file() const { return file_; }

 private:
  void write() const;
  std::filesystem::path file_;
  std::map<std::string, std::string> global_;
  std::map<std::string, std::map<std::string, std::string>> tokens_;
  std::unique_ptr<ScopedEnv> env_;
};

// A call counter of the loaded module at `module` ("initialize", "finalize",
// "register", "unregister", "login", "login_failed": user logins refused,
// "hanging": calls waiting in a hang now); 0 when it is not loaded.
unsigned long tesvane_counter(const std::filesystem::path& module, const char* name);

// Keeps the module at `module` loaded while the object lives: the program
// unloads its middleware at every card change, and the module's counters and
// PIN lock states would go with it.
class TesvaneLoaded {
 public:
  explicit TesvaneLoaded(const std::filesystem::path& module = tesvane_module());
  ~TesvaneLoaded();
  TesvaneLoaded(const TesvaneLoaded&) = delete;
  TesvaneLoaded& operator=(const TesvaneLoaded&) = delete;
  unsigned long counter(const char* name) const;

 private:
  std::filesystem::path module_;
  void* handle_ = nullptr;
};

}  // namespace testing_support
