// The HTTP side of talix-web: the page, its event stream, the JSON under
// /api/ and the service's metrics. Read-only: it answers GET and HEAD only.
//
// Each event stream holds one thread of the server's fixed pool for its
// life, so streams are bounded well below the pool: ordinary requests always
// find a thread. Slow or stalled clients are cut off by the read and write
// timeouts and the bounds of CBoundedHttpServer; oversized requests get 4xx.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "CNetworkView.h"

namespace TalixWeb {

class CBoundedHttpServer;

class CWebServer {
 public:
  static constexpr size_t kPoolThreads = 24;
  static constexpr size_t kMaxEventStreams = 8;
  // Seconds a client may take for one read or write of a request.
  static constexpr int kIoTimeoutS = 5;

  // view: borrowed, outlives the server. runtimeFolder: where the service
  // writes its status and metrics (may be empty: it publishes nothing).
  CWebServer(CNetworkView& view, std::string runtimeFolder);
  ~CWebServer();
  CWebServer(const CWebServer&) = delete;
  CWebServer& operator=(const CWebServer&) = delete;

  // Binds address:port (port 0: any). Returns the bound port, or -1.
  int Bind(const std::string& address, int port);
  // Serves until Stop(); false when it could not.
  bool Run();
  // Waits until Run() accepts connections; false after timeout.
  bool WaitRunning(std::chrono::milliseconds timeout) const;
  // Ends the event streams and the server; any thread.
  void Stop();

 private:
  void routes();

  CNetworkView& mView;
  const std::string mRuntimeFolder;
  std::unique_ptr<CBoundedHttpServer> mServer;
  std::atomic<size_t> mStreams{0};
};

// True for a Host header a page of this server may be asked for under: an
// IP address literal (with or without a port), localhost, or this machine's
// name alone or under .local. Other names are what a DNS-rebinding page
// would send.
bool AcceptableHostHeader(const std::string& host, const std::string& machineName);

}  // namespace TalixWeb
