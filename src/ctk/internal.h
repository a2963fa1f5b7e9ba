// Helpers shared by the toolkit's sources.
#pragma once

#include <memory>

#include "ctk/ctk.h"

namespace ctk {

Font theme_font();
void register_context(Context* c);
void unregister_context(Context* c);
// A Tcl list of the two paddings, scaled.
tk::Arg pad_arg(const Pad& p);

// A weak pointer to a widget made by create(), for callbacks.
template <typename T>
std::weak_ptr<T> weak_of(T* w) {
  return std::static_pointer_cast<T>(w->shared_from_this());
}

}  // namespace ctk
