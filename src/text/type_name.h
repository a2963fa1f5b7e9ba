// Readable names of C++ types, for error reports: the one place that
// demangles.
#pragma once

#include <string>
#include <typeinfo>

namespace text {

// The name as the source writes it ("std::runtime_error"); the compiler's
// own name when it cannot be demangled.
std::string type_name(const std::type_info& type);

// The name without the namespaces and classes around it ("runtime_error"
// for std::runtime_error, "parse_error" for nlohmann::detail::parse_error);
// template arguments are kept whole.
std::string short_type_name(const std::type_info& type);

}  // namespace text
