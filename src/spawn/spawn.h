// What child processes (gsettings, the file dialog helpers, the program
// that opens extracted content) get from us: our environment without the
// variables that may hold a secret, as `PIN` does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace spawn {

// Whether a variable of this name stays out of child processes.
bool secret_variable(std::string_view name);

// A copy of an environment without its secret variables, as a
// NULL-terminated array for posix_spawn and execve. The copy is taken when
// the object is made; later changes of the environment do not reach it.
class ChildEnvironment {
 public:
  ChildEnvironment();                         // from the process's environment
  explicit ChildEnvironment(char** environment);
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  char* const* envp() const { return pointers_.data(); }
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace spawn
