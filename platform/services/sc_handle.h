// The one owner of a service control manager handle (the manager's or a service's).
#pragma once

#include "platform/services/services.h"

// Owns a handle from OpenSCManagerW, OpenServiceW or CreateServiceW and closes it.
class UniqueScHandle {
 public:
  UniqueScHandle() = default;
  explicit UniqueScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~UniqueScHandle() { reset(); }
  UniqueScHandle(const UniqueScHandle&) = delete;
  UniqueScHandle& operator=(const UniqueScHandle&) = delete;
  UniqueScHandle(UniqueScHandle&& o) noexcept : handle_(o.release()) {}
  UniqueScHandle& operator=(UniqueScHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(SC_HANDLE handle = nullptr) {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
    handle_ = handle;
  }
  SC_HANDLE release() {
    SC_HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  SC_HANDLE handle_ = nullptr;
};
