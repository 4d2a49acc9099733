#pragma once
// Owning pointers for GLib objects, so no reference is ever leaked or dropped
// twice when an early return or an exception leaves a scope.

#include <glib-object.h>

#include <memory>

namespace velmora::shell::gtk {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};

// Holds one reference of a GObject. `adopt` takes over a reference the caller
// owns (a new object); `ref` takes a new one, sinking a floating reference.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* p) { return GObjectPtr(p); }
  static GObjectPtr ref(T* p) {
    if (p != nullptr) g_object_ref_sink(p);
    return GObjectPtr(p);
  }
  [[nodiscard]] T* get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { p_.reset(); }

 private:
  explicit GObjectPtr(T* p) : p_(p) {}
  std::unique_ptr<T, GObjectUnref> p_;
};

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
// A string GLib allocated.
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GKeyFileFree {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileFree>;

struct GErrorDeleter {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Output parameter for GLib calls that report a GError.
class ErrorOut {
 public:
  ErrorOut() = default;
  ErrorOut(const ErrorOut&) = delete;
  ErrorOut& operator=(const ErrorOut&) = delete;
  ~ErrorOut() {
    if (e_ != nullptr) g_error_free(e_);
  }
  GError** out() { return &e_; }
  explicit operator bool() const { return e_ != nullptr; }
  [[nodiscard]] const char* message() const { return e_ != nullptr ? e_->message : ""; }

 private:
  GError* e_ = nullptr;
};

}  // namespace velmora::shell::gtk
