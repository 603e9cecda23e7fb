// The owner of a GLib value that outlives one scope (a member, a value handed back): a unique_ptr
// releasing through the value's own unref or free call. Inside one scope g_autoptr / g_autofree /
// g_auto(GStrv) serve instead. Not thread-safe beyond what the owned value itself allows.
#pragma once

#include <glib-object.h>

#include <memory>

namespace platform {

template <auto Release>
struct GlibRelease {
  template <typename T>
  void operator()(T* value) const {
    Release(value);
  }
};

// A null owner releases nothing, so a failed constructor call can be held as it comes.
template <typename T, auto Release = &g_object_unref>
using GlibOwner = std::unique_ptr<T, GlibRelease<Release>>;

template <typename T>
using GObjectOwner = GlibOwner<T>;

}  // namespace platform
