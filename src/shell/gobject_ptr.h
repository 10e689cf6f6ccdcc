// Small owners for GLib/GObject handles, so every reference taken is given back.
#pragma once

#include <glib-object.h>

#include <string>
#include <utility>

namespace paperwick::shell {

// Owns one reference to a GObject.
template <typename T>
class GPtr {
 public:
  GPtr() = default;
  // Adopts a reference the caller already owns (a "transfer full" result).
  explicit GPtr(T* adopted) : p_(adopted) {}
  static GPtr ref(T* borrowed) {
    if (borrowed) g_object_ref(borrowed);
    return GPtr(borrowed);
  }
  GPtr(const GPtr& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  GPtr(GPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GPtr& operator=(GPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GPtr() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Owns a GError.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() {
    if (e_) g_error_free(e_);
  }
  GError** out() { return &e_; }
  explicit operator bool() const { return e_ != nullptr; }
  std::string message() const { return e_ ? e_->message : ""; }

 private:
  GError* e_ = nullptr;
};

// Owns a g_malloc'ed string.
class GChars {
 public:
  explicit GChars(gchar* s = nullptr) : s_(s) {}
  GChars(const GChars&) = delete;
  GChars& operator=(const GChars&) = delete;
  ~GChars() { g_free(s_); }
  const char* get() const { return s_; }
  std::string str() const { return s_ ? s_ : ""; }

 private:
  gchar* s_;
};

// Owns a GBytes.
class GBytesPtr {
 public:
  explicit GBytesPtr(GBytes* b = nullptr) : b_(b) {}
  GBytesPtr(const GBytesPtr&) = delete;
  GBytesPtr& operator=(const GBytesPtr&) = delete;
  ~GBytesPtr() {
    if (b_) g_bytes_unref(b_);
  }
  GBytes* get() const { return b_; }

 private:
  GBytes* b_;
};

// Disconnects a signal handler when it goes out of scope.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {}
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  SignalConnection(SignalConnection&& o) noexcept
      : instance_(std::exchange(o.instance_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  ~SignalConnection() {
    if (instance_ && id_ && g_signal_handler_is_connected(instance_, id_))
      g_signal_handler_disconnect(instance_, id_);
  }

 private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

}  // namespace paperwick::shell
