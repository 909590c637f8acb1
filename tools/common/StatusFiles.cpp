/*
 * Turns the JSON status files of the runtime folder into records. readPublished settles the
 * folder, has readFile load a bounded regular file and hands the text to a parser. Each parser
 * checks the schema through openRecord and open, then takes its fields through small typed getters
 * that replace a missing or mistyped value by a default. Parsers and readFile build their result
 * in a local and move it out last, so a failure leaves the caller's output as it was.
 */
#include "StatusFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/XdgFolders.h"

namespace TalixTools {
namespace {

using nlohmann::json;

// A field read with the type it must have; anything else reads as absent.
std::string text(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives an empty optional rather than 0, so that an age that is not known stays apart from an age
// of zero.
std::optional<double> number(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Only a JSON integer counts: 3 is taken, while 3.0 is a float to the library and gives absent.
long long integer(const json& object, const char* name, long long absent) {
  const auto it = object.find(name);
  return it != object.end() && it->is_number_integer() ? it->get<long long>() : absent;
}

// The library stores a parsed integer without a minus sign as unsigned, so 7 is taken, while -7
// and 7.5 read as 0.
unsigned long long count(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_number_unsigned() ? it->get<unsigned long long>() : 0;
}

bool flag(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Entries are judged one by one: {"a": 3, "b": -1} gives only a, and the bad entry does not spoil
// the rest.
std::map<std::string, unsigned long long> counts(const json& object, const char* name) {
  std::map<std::string, unsigned long long> out;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_object()) return out;
  for (const auto& [key, value] : it->items())
    if (value.is_number_unsigned()) out[key] = value.get<unsigned long long>();
  return out;
}

// The array field's objects; other elements are skipped.
std::vector<const json*> objects(const json& object, const char* name) {
  // The pointers lead into the caller's document, so they hold only while it is neither changed
  // nor moved from.
  std::vector<const json*> out;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& element : *it)
    if (element.is_object()) out.push_back(&element);
  return out;
}

// The document's top object when it is one of the known schema.
bool open(const std::string& textIn, json& document, std::string& error) {
  // With false as the third argument, malformed text gives a discarded value instead of an
  // exception.
  document = json::parse(textIn, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    error = "not a JSON object";
    return false;
  }
  // A missing or non-integer schema becomes -1, which cannot equal kStatusSchema, so it is refused
  // by the same test and reported as schema -1.
  const long long schema = integer(document, "schema", -1);
  if (schema != kStatusSchema) {
    error = "schema " + std::to_string(schema) + " is not the known schema " +
            std::to_string(kStatusSchema);
    return false;
  }
  return true;
}

// The document of a file and what every file of the folder starts with
// (when it was written, by which process) into record.
template <class Record>
bool openRecord(const std::string& textIn, json& document, Record& record, std::string& error) {
  if (!open(textIn, document, error)) return false;
  record.writtenUnix = number(document, "written_unix").value_or(0);
  record.pid = integer(document, "pid", 0);
  return true;
}

// ReadSmallFile, with the errno of a failed open in openError (0 otherwise).
bool readFile(const std::string& path, std::size_t maxBytes, std::string& text,
              std::string& problem, int& openError) {
  openError = 0;
  // O_NONBLOCK: a FIFO planted under the name must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because building the message below may itself change errno.
    openError = errno;
    problem = path + ": " + std::strerror(openError);
    return false;
  }
  struct stat info {};
  // Checks the file already opened, not its name, so the answer holds for what is read below. A
  // FIFO, which O_NONBLOCK lets open without waiting, is turned away here.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (!ok) problem = path + ": not a regular file";
  std::string read;
  char buffer[16384];
  // The limit is tested on the bytes that arrive, before they are appended, so a file that grows
  // while being read is bounded too. With maxBytes 20000, a first read of 16384 is kept; 3616 more
  // still fit, and 3617 end the read with an error.
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem = path + ": " + std::strerror(errno);
      ok = false;
    } else if (got == 0) {
      break;
    } else if (read.size() + static_cast<std::size_t>(got) > maxBytes) {
      problem = path + ": larger than " + std::to_string(maxBytes) + " bytes";
      ok = false;
    } else {
      read.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (ok) text = std::move(read);
  return ok;
}

// Joins reading and parsing for either kind of file. On return either record or error is set;
// present tells a file that is not there from one that cannot be used.
template <class Record>
tPublished<Record> readPublished(const std::string& folderIn, const char* fileName,
                                 bool (*parse)(const std::string&, Record&, std::string&)) {
  tPublished<Record> out;
  const std::string folder = folderIn.empty() ? StatusFolder() : folderIn;
  if (folder.empty()) {
    out.error = "no private runtime folder";
    return out;
  }
  const std::string path = folder + "/" + fileName;
  std::string text;
  int openError = 0;
  if (!readFile(path, kMaxStatusFileBytes, text, out.error, openError)) {
    // Only ENOENT means absent. A refused open (EACCES) counts as present, and so does a failure
    // after the open, where openError is still 0.
    out.present = openError != ENOENT;
    return out;
  }
  out.present = true;
  Record record;
  if (parse(text, record, out.error))
    out.record = std::move(record);
  else
    out.error = path + ": " + out.error;
  return out;
}

}  // namespace

bool ParseServiceStatus(const std::string& textIn, tServiceStatus& out, std::string& error) {
  json d;
  tServiceStatus s;
  if (!openRecord(textIn, d, s, error)) return false;
  s.uid = integer(d, "uid", -1);
  s.state = text(d, "state");
  s.generation = integer(d, "generation", 0);
  s.hostId = text(d, "host_id");
  s.hostName = text(d, "host_name");
  s.address = text(d, "address");
  s.link = text(d, "link");
  s.linkHw = text(d, "link_hw");
  s.traderIor = text(d, "trader_ior");
  s.instance = integer(d, "instance", 0);
  s.lastOwnPingAgeS = number(d, "last_own_ping_age_s");
  s.ownPingHeardAgeS = number(d, "own_ping_heard_age_s");
  for (const json* h : objects(d, "hosts")) {
    tHostStatus host;
    host.hostId = text(*h, "host_id");
    if (host.hostId.empty()) continue;  // names no host
    host.instance = integer(*h, "instance", 0);
    host.replicated = flag(*h, "replicated");
    host.lastHeardAgeS = number(*h, "last_heard_age_s");
    host.source = text(*h, "source");
    host.relay = text(*h, "relay");
    host.trader = text(*h, "trader");
    s.hosts.push_back(std::move(host));
  }
  s.drops = counts(d, "drops");
  // Moves the document away, so this has to follow the last field read from d, including those
  // reached through the pointers of objects().
  s.raw = std::move(d);
  out = std::move(s);
  return true;
}

bool ParseRelayStatus(const std::string& textIn, tRelayStatus& out, std::string& error) {
  json d;
  tRelayStatus r;
  if (!openRecord(textIn, d, r, error)) return false;
  r.listen = text(d, "listen");
  r.runningS = number(d, "running_s");
  // Unlike a host without an identifier, a peer without a name is kept, with peer empty.
  for (const json* p : objects(d, "peers")) {
    tPeerStatus peer;
    peer.peer = text(*p, "peer");
    peer.lastHeardAgeS = number(*p, "last_heard_age_s");
    peer.sent = count(*p, "sent");
    peer.received = count(*p, "received");
    r.peers.push_back(std::move(peer));
  }
  // The two totals sit one level down; without a carried object they stay 0.
  const auto carried = d.find("carried");
  if (carried != d.end() && carried->is_object()) {
    r.toPeers = count(*carried, "to_peers");
    r.fromPeers = count(*carried, "from_peers");
  }
  r.dropped = counts(d, "dropped");
  out = std::move(r);
  return true;
}

std::string StatusFolder() {
  // An empty runtime folder is passed on as empty; appending to it would name a folder at the file
  // system's root.
  const std::string runtime = KoXdg::PrivateRuntimeFolder();
  return runtime.empty() ? std::string() : runtime + "/" + kStatusFolderName;
}

bool ReadSmallFile(const std::string& path, std::size_t maxBytes, std::string& text,
                   std::string& problem) {
  int openError = 0;
  return readFile(path, maxBytes, text, problem, openError);
}

tPublished<tServiceStatus> ReadServiceStatus(const std::string& folder) {
  return readPublished<tServiceStatus>(folder, kServiceStatusFileName, &ParseServiceStatus);
}

tPublished<tRelayStatus> ReadRelayStatus(const std::string& folder) {
  return readPublished<tRelayStatus>(folder, kRelayStatusFileName, &ParseRelayStatus);
}

}  // namespace TalixTools
