// The HTTP server of talix-web: the library's server, given each connection
// through a stream that bounds what one request may make it read. The
// library bounds each header line but not their number, nor the time a
// client may take to send them, so a client could otherwise grow the
// server's memory without end or hold a thread for as long as it trickles.
#pragma once

#include <chrono>

#include <httplib.h>

namespace TalixWeb {

class CBoundedHttpServer : public httplib::Server {
 public:
  // Bytes of one request the library may read: its line, headers and any body.
  static constexpr size_t kMaxRequestBytes = 64 * 1024;
  // Time from the first byte of a request to the last one the library reads.
  static constexpr std::chrono::seconds kMaxRequestTime{10};

 private:
  // Serves one connection: its requests in turn, at most the keep-alive
  // count, while the server runs; then closes it.
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace TalixWeb
