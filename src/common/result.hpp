// Result<T, E>: a value or an error, returned instead of thrown.
//
//   Result<int, DaemonError> f();
//   auto r = f();
//   if (!r) return Err(std::move(r).error());
//   use(r.value());
//
// A Result is constructed implicitly from a T (success) or from Err(e) (failure).
// Result<void, E> carries no value; construct success with Ok().
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace ov {

template <class E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};
template <class E>
Err(E) -> Err<E>;

struct Ok {};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result(Ok) : ok_(true) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : ok_(false), err_(std::in_place, E(std::move(e.error))) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  E& error() & { assert(!ok_); return *err_; }
  const E& error() const& { assert(!ok_); return *err_; }
  E&& error() && { assert(!ok_); return std::move(*err_); }

 private:
  bool ok_;
  std::optional<E> err_;
};

}  // namespace ov

// Propagates the error of a Result-returning expression; for Result<void, E> or when the
// value is not needed.
#define OV_TRY(expr)                                     \
  do {                                                   \
    auto ov_try_result_ = (expr);                        \
    if (!ov_try_result_) {                               \
      return ::ov::Err(std::move(ov_try_result_).error()); \
    }                                                    \
  } while (0)

#define OV_CONCAT_INNER_(a, b) a##b
#define OV_CONCAT_(a, b) OV_CONCAT_INNER_(a, b)
// Declares `lhs` from the value of `expr`, or returns its error.
#define OV_ASSIGN_OR_RETURN(lhs, expr) \
  OV_ASSIGN_OR_RETURN_IMPL_(OV_CONCAT_(ov_result_, __LINE__), lhs, expr)
#define OV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp) {                                      \
    return ::ov::Err(std::move(tmp).error());      \
  }                                                \
  lhs = std::move(tmp).value()
