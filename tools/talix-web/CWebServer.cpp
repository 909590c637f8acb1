/*
 * Serves the shared view over HTTP as a page, JSON, metrics and a live event stream. The
 * constructor registers the routes; after that Bind() comes before Run(), which blocks, while
 * WaitRunning() and Stop() are for other threads. Most handlers render from their own Snapshot(),
 * so no view lock is held while a client is written to. A stream alternates between waiting on the
 * view and sending what changed, with its position kept in a tStreamState. Closing the view is
 * what ends the streams.
 */
#include "CWebServer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "CBoundedHttpServer.h"

#include <map>
#include <thread>

#include "PageRender.h"
#include "ToolText.h"
#include "WebAssets.h"

namespace TalixWeb {
namespace {

using httplib::DataSink;
using httplib::Request;
using httplib::Response;

// Bytes of a request body accepted (the server takes none; a body is read
// and dropped only to keep the connection in step).
constexpr size_t kMaxBodyBytes = 64 * 1024;
// Metrics files larger than this are not served.
constexpr size_t kMaxMetricsBytes = 8 * 1024 * 1024;
// A stream with nothing new sends a comment this often, so a client gone
// away is noticed.
constexpr std::chrono::seconds kKeepAliveEvery{5};
// A stream sends at most this often.
constexpr std::chrono::milliseconds kGatherChanges{200};

// Scripts and styles load from this server's own files and nowhere else, so inline script or style
// added to the page would not take effect. connect-src is what lets the page open /events.
const char* const kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Changes ASCII letters alone and so does not depend on the locale.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Words for the plain-text body of errors that arrive without one. A status not listed falls back
// by class: 502 gives "Server Error", 409 "Client Error".
const char* reasonOf(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return status >= 500 ? "Server Error" : "Client Error";
  }
}

std::string machineName() {
  // One byte is held back from gethostname, which may leave a truncated name unterminated; the
  // zeroed last byte then ends it.
  char name[256] = {};
  // An empty name makes AcceptableHostHeader() skip its comparison with the machine's name.
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

// A blank line ends an event and a line break ends its data field, so the JSON is dumped without
// the indentation sendJson() asks for.
std::string sseEvent(const char* name, const nlohmann::json& data) {
  return std::string("event: ") + name + "\ndata: " + TalixTools::DumpJson(data) + "\n\n";
}

// Carries whole fragments rather than differences, so a client that skipped some versions is up to
// date after the next one.
std::string viewEvent(const tViewSnapshot& view) {
  return sseEvent("view", {{"summary", RenderSummary(view)},
                           {"hosts", RenderHostRows(view)},
                           {"offers", RenderOffers(view)}});
}

std::string stripResetEvent(const tViewSnapshot& view) {
  return sseEvent("strip-reset", {{"html", RenderStrip(view)}});
}

void sendJson(Response& res, const nlohmann::json& value, int status = 200) {
  res.status = status;
  res.set_content(TalixTools::DumpJson(value, 2) + "\n", "application/json");
}

// Where one event stream stands.
struct tStreamState {
  // False until the first piece is built; the two counters below then hold what the client has
  // been sent.
  bool started = false;
  std::uint64_t version = 0;
  std::uint64_t stripSeq = 0;
};

// The next piece of one stream: everything at the start, then what changed,
// or a comment after a quiet while. Empty once the view is closed.
std::string nextStreamText(const CNetworkView& view, tStreamState& state) {
  // The first call does not wait, so a new client gets the full state at once. Later calls block
  // for up to five seconds and then gather for 200 milliseconds.
  if (state.started) {
    if (!view.WaitForChange(state.version, state.stripSeq,
                            std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAliveEvery)))
      return view.Closed() ? std::string() : std::string(": quiet\n\n");
    // Changes that come close together (a burst of log records) go out as one.
    std::this_thread::sleep_for(kGatherChanges);
  }
  // Taken after the gathering pause, so it includes what arrived meanwhile.
  const tViewSnapshot snapshot = view.Snapshot();
  std::string text;
  if (!state.started) {
    // The retry field asks the browser to wait 3000 milliseconds before it reconnects. A new
    // connection has a fresh state and so starts with everything again.
    text = "retry: 3000\n\n" + viewEvent(snapshot) + stripResetEvent(snapshot);
    state.started = true;
  } else {
    if (snapshot.version != state.version) text += viewEvent(snapshot);
    // Detects entries trimmed before this stream could send them. With 40 sent last, a strip
    // beginning at 42 has lost 41 and is sent whole; one beginning at 41 continues without a gap.
    const bool missed = !snapshot.strip.empty() && snapshot.strip.front().seq > state.stripSeq + 1;
    if (missed && snapshot.lastStripSeq != state.stripSeq) {
      text += stripResetEvent(snapshot);
    } else {
      // Entries go out oldest first, one event each, while a reset holds the list newest first.
      for (const tStripEntry& entry : snapshot.strip)
        if (entry.seq > state.stripSeq)
          text += sseEvent("strip", {{"html", RenderStripEntry(entry)}});
    }
  }
  // Taken from the snapshot and not from the view as it is now, so a change made since then ends
  // the next wait at once.
  state.version = snapshot.version;
  state.stripSeq = snapshot.lastStripSeq;
  return text;
}

// Other kinds of entry are left out, as they carry no record. They share the strip's 200 places,
// so many arrivals leave fewer log records here.
nlohmann::json logRecords(const tViewSnapshot& view) {
  nlohmann::json records = nlohmann::json::array();
  for (const tStripEntry& entry : view.strip)
    if (entry.kind == tStripEntry::tKind::kLog) records.push_back(entry.record);
  return {{"records", records}};
}

}  // namespace

bool AcceptableHostHeader(const std::string& host, const std::string& machine) {
  if (host.empty()) return true;  // HTTP/1.0 clients send none
  std::string name = host;
  // An IPv6 literal stands in brackets because it contains colons itself; it is handled before the
  // port is cut at the last colon.
  if (name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string::npos) return false;
    in6_addr address{};
    return inet_pton(AF_INET6, name.substr(1, close - 1).c_str(), &address) == 1;
  }
  const size_t colon = name.rfind(':');
  // Drops the port: "localhost:8080" becomes "localhost".
  if (colon != std::string::npos) name.resize(colon);
  in_addr address{};
  if (inet_pton(AF_INET, name.c_str(), &address) == 1) return true;
  name = lower(name);
  const std::string own = lower(machine);
  // For a machine called Box, "box" and "box.local" pass in any letter case. Without the test for
  // an empty own name, a bare ".local" would match when the machine's name is unknown.
  return name == "localhost" || (!own.empty() && (name == own || name == own + ".local"));
}

CWebServer::CWebServer(CNetworkView& view, std::string runtimeFolder)
    : mView(view),
      mRuntimeFolder(std::move(runtimeFolder)),
      mServer(std::make_unique<CBoundedHttpServer>()) {
  // The library owns the queue it gets from this factory.
  mServer->new_task_queue = [] { return new httplib::ThreadPool(kPoolThreads); };
  mServer->set_read_timeout(kIoTimeoutS, 0);
  mServer->set_write_timeout(kIoTimeoutS, 0);
  // An idle connection occupies a pool thread, so short limits on its idle time and its number of
  // requests give threads back to other clients.
  mServer->set_keep_alive_timeout(2);
  mServer->set_keep_alive_max_count(20);
  mServer->set_payload_max_length(kMaxBodyBytes);
  mServer->set_default_headers({{"Content-Security-Policy", kSecurityPolicy},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"},
                                {"Cache-Control", "no-store"}});
  routes();
}

// Run() must have returned before destruction, because the server it runs in is destroyed with
// this object.
CWebServer::~CWebServer() {
  Stop();
}

void CWebServer::routes() {
  // Read once and copied into the handler, so a renamed machine is accepted under its new name
  // after a restart.
  const std::string machine = machineName();
  // Runs ahead of route matching, so both checks cover each path, the event stream and unknown
  // paths included.
  mServer->set_pre_routing_handler([machine](const Request& req, Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_content("talix-web is read-only: GET and HEAD only\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!AcceptableHostHeader(req.get_header_value("Host"), machine)) {
      res.status = 421;
      res.set_content("unknown host name in the Host header\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  mServer->set_error_handler([](const Request&, Response& res) {
    // Texts set by the handlers are kept; an unknown path, which has none, gets "404 Not Found".
    if (res.body.empty())
      res.set_content(std::to_string(res.status) + " " + reasonOf(res.status) + "\n", "text/plain");
  });
  // The client learns nothing of the exception's own text.
  mServer->set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain");
  });

  mServer->Get("/", [this](const Request&, Response& res) {
    res.set_content(RenderPage(mView.Snapshot()), "text/html; charset=utf-8");
  });
  mServer->Get("/assets/talix-web.css", [](const Request&, Response& res) {
    res.set_content(kPageStyle, "text/css; charset=utf-8");
  });
  mServer->Get("/assets/talix-web.js", [](const Request&, Response& res) {
    res.set_content(kPageScript, "text/javascript; charset=utf-8");
  });
  mServer->Get("/events", [this](const Request&, Response& res) {
    // fetch_add returns the count before this stream. With eight open, the ninth request gets 8,
    // takes its place back and answers 503. Counting and testing in one atomic step keeps two
    // requests from both taking the last place.
    if (mStreams.fetch_add(1) >= kMaxEventStreams) {
      --mStreams;
      res.status = 503;
      res.set_header("Retry-After", "10");
      res.set_content("too many event streams open\n", "text/plain");
      return;
    }
    // Shared because the library stores the provider as a copyable function and calls it again for
    // each piece; the state has to last between those calls.
    auto state = std::make_shared<tStreamState>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, state](size_t, DataSink& sink) {
          // May block while the view is quiet, holding this pool thread. Empty text means the view
          // was closed, and the stream is then ended in order.
          const std::string text = nextStreamText(mView, *state);
          if (text.empty()) {
            sink.done();
            return true;
          }
          // Returning false drops the stream when the client has gone. The release callback below
          // runs however the stream ended and gives its place back.
          return sink.is_writable() && sink.write(text.data(), text.size());
        },
        [this](bool) { --mStreams; });
  });

  // The pattern is a regular expression: the last slash is optional, so /api works as well.
  mServer->Get("/api/?", [](const Request&, Response& res) {
    sendJson(res, {{"endpoints",
                    {{"/api/hosts", "the hosts with offers, as talix-offers hosts --json"},
                     {"/api/offers", "every offer by host, as talix-offers list --json"},
                     {"/api/status", "the discovery service's status file"},
                     {"/api/log", "recent network log records, as talix-logview --json"}}}});
  });
  mServer->Get("/api/hosts", [this](const Request&, Response& res) {
    const tViewSnapshot view = mView.Snapshot();
    std::vector<TalixOffers::tHostSummary> hosts =
        TalixOffers::SummariseHosts(view.offers, LocalHostId(view));
    // As talix-offers adds them: each host's link from the service's status file.
    const bool withLinks = view.status.record.has_value();
    // Links come from the status record, so without one the hosts are still listed, just without
    // them.
    if (withLinks)
      TalixOffers::AttachHostLinks(hosts, TalixOffers::HostLinksOf(*view.status.record));
    sendJson(res, TalixOffers::HostsJson(hosts, withLinks));
  });
  mServer->Get("/api/offers", [this](const Request&, Response& res) {
    const tViewSnapshot view = mView.Snapshot();
    sendJson(res, TalixOffers::ListJson(view.offers, LocalHostId(view)));
  });
  mServer->Get("/api/status", [this](const Request&, Response& res) {
    const tViewSnapshot view = mView.Snapshot();
    // The file's raw JSON is passed on rather than rebuilt from parsed fields. Without a record
    // the reason goes out with 503, so a script can tell by the status alone.
    if (view.status.record)
      sendJson(res, view.status.record->raw);
    else
      sendJson(res, {{"error", view.status.error}}, 503);
  });
  mServer->Get("/api/log", [this](const Request&, Response& res) {
    sendJson(res, logRecords(mView.Snapshot()));
  });
  mServer->Get("/metrics", [this](const Request&, Response& res) {
    // Read from disk for each request and not held in the view. On failure, problem explains the
    // 503 below, whether the folder is unset or the file could not be read.
    std::string text, problem;
    if (mRuntimeFolder.empty()) {
      problem = "no private runtime folder";
    } else if (TalixTools::ReadSmallFile(mRuntimeFolder + "/" + TalixTools::kMetricsFileName,
                                         kMaxMetricsBytes, text, problem)) {
      res.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
      return;
    }
    res.status = 503;
    res.set_content("the discovery service publishes no metrics: " + problem + "\n", "text/plain");
  });
}

// Separate from Run() so that the caller knows the port, above all one chosen by the system,
// before serving begins.
int CWebServer::Bind(const std::string& address, int port) {
  if (port == 0) return mServer->bind_to_any_port(address);
  return mServer->bind_to_port(address, port) ? port : -1;
}

bool CWebServer::WaitRunning(std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Polls every 10 milliseconds, testing the server before the deadline, so even a zero timeout
  // reports a server that is already running.
  while (!mServer->is_running()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool CWebServer::Run() {
  return mServer->listen_after_bind();
}

void CWebServer::Stop() {
  // Closing the view comes first: it wakes streams blocked in WaitForChange(), which then finish
  // and free their pool threads. Otherwise the server's shutdown would wait for them. The view
  // stays closed, so it cannot feed streams again afterwards.
  mView.Close();
  if (mServer->is_running()) mServer->stop();
}

}  // namespace TalixWeb
