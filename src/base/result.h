// A value or a failure text: the way expected failures travel in the back end.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace brenix {

struct Failure {
    std::string message;
};

template <class T>
class Result {
  public:
    Result(T value) : data_(std::move(value)) {}            // NOLINT: implicit by design
    Result(Failure failure) : data_(std::move(failure)) {}  // NOLINT

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(data_); }
    const T& value() const { return std::get<0>(data_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    const std::string& error() const { return std::get<1>(data_).message; }

  private:
    std::variant<T, Failure> data_;
};

// For operations that only succeed or fail.
class Status {
  public:
    Status() = default;
    Status(Failure failure) : error_(std::move(failure.message)), ok_(false) {}  // NOLINT
    static Status success() { return {}; }
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const std::string& error() const { return error_; }

  private:
    std::string error_;
    bool ok_ = true;
};

}  // namespace brenix
