// Ownership of GLib/GObject references: one unref per reference, never copied by hand.
#pragma once

#include <glib-object.h>

#include <utility>

namespace quorvel::shell::gtk {

// Holds one reference of a GObject and drops it when it goes away.
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (a "transfer full" return value).
  explicit GObjectPtr(T* owned) : p_(owned) {}
  GObjectPtr(const GObjectPtr& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GObjectPtr() {
    if (p_) g_object_unref(p_);
  }
  // Adds a reference to an object someone else owns.
  static GObjectPtr borrow(T* p) {
    if (p) g_object_ref(p);
    return GObjectPtr(p);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A g_free'd string.
struct GCharsDeleter {
  void operator()(gchar* p) const { g_free(p); }
};

}  // namespace quorvel::shell::gtk
