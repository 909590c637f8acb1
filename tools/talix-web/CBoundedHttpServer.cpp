#include "CBoundedHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace TalixWeb {
namespace {

using Clock = std::chrono::steady_clock;

int toMs(time_t sec, time_t usec) {
  return static_cast<int>(sec * 1000 + usec / 1000);
}

bool waitFor(int fd, short events, int timeoutMs) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = poll(&entry, 1, std::max(timeoutMs, 0));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (entry.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  const int got = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                       : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ip.clear();
  port = 0;
  if (got != 0 || address.ss_family != AF_INET) return;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(v4->sin_port);
}

// The connection as the library reads and writes it: buffered reads that stop
// (as an error) once the current request has used its bytes or its time, and
// writes bounded by the write timeout only, so an event stream lives on.
class CBoundedStream : public httplib::Stream {
 public:
  CBoundedStream(int fd, int readTimeoutMs, int writeTimeoutMs)
      : mFd(fd), mReadTimeoutMs(readTimeoutMs), mWriteTimeoutMs(writeTimeoutMs) {}

  // A new request starts: its budget of bytes and time begins.
  void StartRequest() {
    mRequestBytes = 0;
    mRequestEnd = Clock::now() + CBoundedHttpServer::kMaxRequestTime;
  }
  bool HasBuffered() const { return mBegin < mEnd; }
  // True once a read was refused for the request's bytes or time, or found
  // nothing in time: the connection is not used for another request.
  bool Exhausted() const { return mExhausted; }

  bool is_readable() const override { return HasBuffered() || waitFor(mFd, POLLIN, readWaitMs()); }
  bool is_writable() const override { return waitFor(mFd, POLLOUT, mWriteTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (mRequestBytes >= CBoundedHttpServer::kMaxRequestBytes || Clock::now() >= mRequestEnd) {
      mExhausted = true;
      return -1;
    }
    if (!HasBuffered()) {
      if (!waitFor(mFd, POLLIN, readWaitMs())) {
        mExhausted = true;  // a client that stalls gets no further request
        return -1;
      }
      ssize_t got;
      do {
        got = recv(mFd, mBuffer, sizeof mBuffer, 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      mBegin = 0;
      mEnd = static_cast<size_t>(got);
    }
    const size_t allowed = CBoundedHttpServer::kMaxRequestBytes - mRequestBytes;
    const size_t count = std::min({size, mEnd - mBegin, allowed});
    std::copy(mBuffer + mBegin, mBuffer + mBegin + count, ptr);
    mBegin += count;
    mRequestBytes += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent;
    do {
      sent = send(mFd, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(mFd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(mFd, false, ip, port);
  }
  socket_t socket() const override { return mFd; }

 private:
  // The read timeout, cut short by the end of the request's time.
  int readWaitMs() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(mRequestEnd - Clock::now()).count();
    return static_cast<int>(std::min<long long>(mReadTimeoutMs, std::max<long long>(left, 0)));
  }

  const int mFd;
  const int mReadTimeoutMs;
  const int mWriteTimeoutMs;
  char mBuffer[4096];
  size_t mBegin = 0;
  size_t mEnd = 0;
  size_t mRequestBytes = 0;
  bool mExhausted = false;
  Clock::time_point mRequestEnd = Clock::now();
};

}  // namespace

bool CBoundedHttpServer::process_and_close_socket(socket_t sock) {
  CBoundedStream stream(sock, toMs(read_timeout_sec_, read_timeout_usec_),
                        toMs(write_timeout_sec_, write_timeout_usec_));
  const int keepAliveMs = static_cast<int>(keep_alive_timeout_sec_ * 1000);
  bool served = true;
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    // The first request may take the read timeout to start; a later one the
    // keep-alive timeout.
    const int waitMs =
        left == keep_alive_max_count_ ? toMs(read_timeout_sec_, read_timeout_usec_) : keepAliveMs;
    if (!stream.HasBuffered() && !waitFor(sock, POLLIN, waitMs)) break;
    stream.StartRequest();
    bool closed = false;
    served = process_request(stream, left == 1, closed, nullptr);
    if (!served || closed || stream.Exhausted()) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace TalixWeb
