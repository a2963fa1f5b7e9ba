/*
 * Checks the readable names made from type_info objects, in full and without their scope, over
 * library, nested, template, unnamed-namespace, built-in and function-local types.
 */
#include "text/type_name.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace outer::inner {
struct Failure {};
template <class T>
struct Box {};
}  // namespace outer::inner

namespace {
struct Hidden {};
}  // namespace

TEST(TypeName, ReadableFullAndShortNames) {
  struct Local {};
  struct Case {
    const std::type_info& type;
    const char* full;
    const char* short_name;
  };
  // The Box row shows that the short name loses only the scope before the outermost name: cutting
  // at the last "::" would leave "Failure> >".
  const Case cases[] = {
      {typeid(std::runtime_error), "std::runtime_error", "runtime_error"},
      {typeid(outer::inner::Failure), "outer::inner::Failure", "Failure"},
      {typeid(outer::inner::Box<std::pair<int, outer::inner::Failure>>),
       "outer::inner::Box<std::pair<int, outer::inner::Failure> >", "Box<std::pair<int, outer::inner::Failure> >"},
      {typeid(Hidden), "(anonymous namespace)::Hidden", "Hidden"},
      {typeid(int), "int", "int"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::type_name(c.type), c.full);
    EXPECT_EQ(text::short_type_name(c.type), c.short_name);
  }
  // A class local to a function: the function's name is no part of it.
  EXPECT_EQ(text::short_type_name(typeid(Local)), "Local");
}
