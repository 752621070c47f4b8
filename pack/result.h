// SPDX-License-Identifier: MIT
// How the host library reports what went wrong: every function that can
// fail returns a Result, and the library never prints. A failure carries
// one message per fault found (a manifest can have several), each one line
// without the command's prefix; sorvane-pack's commands say them.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sorvane::pack {

struct Error {
    std::vector<std::string> messages;  // at least one

    explicit Error(std::string message) : messages{std::move(message)} {}
    explicit Error(std::vector<std::string> all) : messages(std::move(all)) {}

    const std::string& first() const { return messages.front(); }
};

// A value or an Error. Asking an error for its value (or a value for its
// error) is a caller's bug and aborts.
template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit, as for return
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return ok() ? std::get<0>(state_) : (std::abort(), std::get<0>(state_)); }
    const T& value() const& {
        return ok() ? std::get<0>(state_) : (std::abort(), std::get<0>(state_));
    }
    T&& value() && { return std::move(value()); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const {
        return ok() ? (std::abort(), std::get<1>(state_)) : std::get<1>(state_);
    }

  private:
    std::variant<T, Error> state_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return failed_ ? error_ : (std::abort(), error_); }

  private:
    Error error_{std::vector<std::string>{}};
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace sorvane::pack
