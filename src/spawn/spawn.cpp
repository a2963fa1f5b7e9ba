/*
 * Copies the entries of an environment that are not secret and builds a NULL-terminated pointer
 * array over the copies.
 */
#include "spawn/spawn.h"

extern char** environ;

namespace spawn {

bool secret_variable(std::string_view name) { return name == "PIN"; }

ChildEnvironment::ChildEnvironment() : ChildEnvironment(environ) {}

ChildEnvironment::ChildEnvironment(char** environment) {
  for (char** e = environment; e && *e; ++e) {
    std::string_view entry(*e);
    if (!secret_variable(entry.substr(0, entry.find('=')))) entries_.emplace_back(entry);
  }
  // Done only once entries_ is complete: growing the vector moves its strings and could leave
  // earlier pointers dangling.
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace spawn
