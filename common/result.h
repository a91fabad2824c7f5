// A value or an error, for internal steps that can fail (C++20 has no std::expected).
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

namespace tk {

// Where and why a step failed. `code` is an area's own enum class value.
template <typename Code>
struct Error {
  Code code;
  const char* where = "";
  uint64_t offset = 0;
};

template <typename T, typename Code>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}                 // NOLINT: implicit by design
  Result(Error<Code> error) : state_(std::move(error)) {}       // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error<Code>& error() const { return std::get<Error<Code>>(state_); }

 private:
  std::variant<T, Error<Code>> state_;
};

}  // namespace tk
