// Shared helpers of the Windows platform layer: owned handles, UTF-8 and
// UTF-16 conversions, system error texts and environment variables.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace brenix::platform::win32 {

// A kernel handle closed when the owner goes; both "no handle" values of the
// API (null and INVALID_HANDLE_VALUE) count as empty.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : handle_(h) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = handle_;
        handle_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (*this) ::CloseHandle(handle_);
        handle_ = h;
    }

  private:
    HANDLE handle_ = nullptr;
};

// UTF-8 to UTF-16; invalid sequences become U+FFFD first.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD. Never fails.
std::string narrow(std::wstring_view utf16);

// Whether the text holds an unpaired surrogate (and so is no Unicode text).
bool has_unpaired_surrogate(std::wstring_view utf16);

// The system's text for an error code, trailing white space removed.
std::string system_message(DWORD code);

// "<system text> (os error N)".
std::string error_text(DWORD code);

// The variable's value; nothing when it is unset.
std::optional<std::wstring> environment_variable(const wchar_t* name);

}  // namespace brenix::platform::win32
