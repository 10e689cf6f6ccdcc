// Outcome of an operation that can fail with a text meant for the user.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace paperwick {

// The text of a failure, shown to the user as it stands.
struct Failure {
  std::string text;
};

// Either a value or a failure text.
template <class T>
class Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(state_).text; }

  // The next step, run on the value: `f` takes it and gives an Expected. A
  // failure passes on as it is.
  template <class F>
  auto and_then(F&& f) && -> decltype(f(std::move(value()))) {
    if (!ok()) return Failure{error()};
    return f(std::move(value()));
  }

  // The value turned into another by `f`; a failure passes on as it is.
  template <class F>
  auto transform(F&& f) && -> Expected<decltype(f(std::move(value())))> {
    if (!ok()) return Failure{error()};
    return f(std::move(value()));
  }

 private:
  std::variant<T, Failure> state_;
};

// Success without a value.
struct Done {};
using Status = Expected<Done>;

inline Status ok_status() { return Done{}; }

}  // namespace paperwick
