/*
 * Demangles a type's name through the C++ ABI and, for the short form, cuts off the qualification
 * by scanning for "::" at bracket depth 0.
 */
#include "text/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace text {

std::string type_name(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string short_type_name(const std::type_info& type) {
  std::string name = type_name(type);
  // The last "::" outside template arguments ends the qualification.
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<' || name[i] == '(') {
      ++depth;
    } else if ((name[i] == '>' || name[i] == ')') && depth > 0) {
      --depth;
    } else if (depth == 0 && name.compare(i, 2, "::") == 0) {
      // In "std::vector<std::string>" start becomes 5; the inner "::" is at depth 1 and is passed
      // over, which leaves "vector<std::string>".
      start = i + 2;
      ++i;
    }
  }
  return name.substr(start);
}

}  // namespace text
