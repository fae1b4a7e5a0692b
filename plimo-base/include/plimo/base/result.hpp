#pragma once
// A value or an error, for every fallible operation. A small stand-in for std::expected,
// which this toolchain only offers in C++23 mode.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace plimo::base {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Ok {};

template <class E>
using Status = Result<Ok, E>;

}  // namespace plimo::base

// Returns the error of a failed Result or Status from the enclosing function.
#define PLIMO_TRY(expr)                                                \
  do {                                                                 \
    if (auto plimo_try_ = (expr); !plimo_try_) {                       \
      return ::plimo::base::unexpected(std::move(plimo_try_).error()); \
    }                                                                  \
  } while (false)

// Declares `var` with the value of a Result, or returns its error from the enclosing function.
#define PLIMO_TRY_ASSIGN(var, expr)                                                 \
  auto var##_try_ = (expr);                                                         \
  if (!var##_try_) return ::plimo::base::unexpected(std::move(var##_try_).error()); \
  auto var = std::move(*var##_try_)
