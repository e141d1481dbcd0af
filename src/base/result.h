// base/result.h: Result<T>, a value or a CoreError. g++ 12 has no std::expected in C++20,
// so this is ours. Propagate by early return: if (!r.ok()) return r.error();
#pragma once
#include <cassert>
#include <optional>
#include <utility>
#include <variant>
#include "base/core_error.h"

namespace tandrel {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const CoreError& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, CoreError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(CoreError error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const CoreError& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<CoreError> error_;
};

using Status = Result<void>;

}  // namespace tandrel
