// CFileDescriptor: the one owner of a POSIX file descriptor, closed when the
// owner goes or is reset. Move-only. Closing is async-signal-safe, so an owner
// may be reset between fork and exec; an owner left behind by _exit closes
// nothing.
#pragma once

#include <unistd.h>

class CFileDescriptor {
 public:
  CFileDescriptor() = default;
  // Takes fd (-1: owns nothing).
  explicit CFileDescriptor(int fd) : mFd(fd) {}
  ~CFileDescriptor() { reset(); }
  CFileDescriptor(const CFileDescriptor&) = delete;
  CFileDescriptor& operator=(const CFileDescriptor&) = delete;
  CFileDescriptor(CFileDescriptor&& other) noexcept : mFd(other.release()) {}
  CFileDescriptor& operator=(CFileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return mFd; }
  bool valid() const { return mFd >= 0; }
  // Gives up ownership without closing; returns the descriptor.
  int release() {
    const int fd = mFd;
    mFd = -1;
    return fd;
  }
  // Closes the owned descriptor, then takes fd.
  void reset(int fd = -1) {
    if (mFd >= 0) ::close(mFd);
    mFd = fd;
  }

 private:
  int mFd = -1;
};
