/*
 * Turns what the discovery service leaves in its runtime folder into values the web page can use.
 * ReadSmallFile fetches a file as text under a size limit, and ParseServiceStatus turns status
 * text into a tServiceStatus through three typed field readers. Both report trouble as a problem
 * string. Neither keeps state between calls.
 */
#include "ServiceStatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/XdgFolders.h"

namespace TalixWeb {
namespace {

std::string textField(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing field, a string or a fraction such as 3.5 gives 0, so 0 can also mean that the file
// held no usable value.
long long integerField(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// Keeps "no age given" apart from an age of 0 seconds, which integerField cannot do. Whole numbers
// are accepted as well as fractions.
std::optional<double> ageField(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

tServiceStatus ParseServiceStatus(const std::string& text) {
  tServiceStatus status;
  // The false argument makes a syntax error return a discarded value instead of throwing, which
  // the next test catches.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    status.problem = "the status file is not a JSON object";
    return status;
  }
  status.present = true;
  const auto written = doc.find("written_unix");
  if (written != doc.end() && written->is_number()) status.writtenUnix = written->get<double>();
  status.pid = integerField(doc, "pid");
  status.state = textField(doc, "state");
  status.generation = integerField(doc, "generation");
  status.hostId = textField(doc, "host_id");
  status.hostName = textField(doc, "host_name");
  status.address = textField(doc, "address");
  status.link = textField(doc, "link");
  status.instance = integerField(doc, "instance");
  status.ownPingHeardAgeS = ageField(doc, "own_ping_heard_age_s");
  const auto hosts = doc.find("hosts");
  if (hosts != doc.end() && hosts->is_array()) {
    for (const nlohmann::json& entry : *hosts) {
      if (!entry.is_object()) continue;
      tLinkedHostStatus host;
      host.hostId = textField(entry, "host_id");
      // An entry without an identifier is dropped alone; the hosts after it are still read.
      if (host.hostId.empty()) continue;
      host.instance = integerField(entry, "instance");
      const auto replicated = entry.find("replicated");
      host.replicated =
          replicated != entry.end() && replicated->is_boolean() && replicated->get<bool>();
      host.lastHeardAgeS = ageField(entry, "last_heard_age_s");
      host.source = textField(entry, "source");
      host.relay = textField(entry, "relay");
      host.trader = textField(entry, "trader");
      status.hosts.push_back(std::move(host));
    }
  }
  // Must stay last: written, hosts and entry all refer into doc, which is given up here.
  status.raw = std::move(doc);
  return status;
}

bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string& text,
                   std::string& problem) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    problem = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // Checks the descriptor already open, not the path, so the file tested is the one read even if
  // the name is replaced meanwhile.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (!ok) problem = path + ": not a regular file";
  std::string read;
  char buffer[16384];
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem = path + ": " + std::strerror(errno);
      ok = false;
    } else if (got == 0) {
      // Tested before the append, so read never grows past maxBytes. With a limit of 10, ten bytes
      // pass and an eleventh fails.
      break;
    } else if (read.size() + static_cast<size_t>(got) > maxBytes) {
      problem = path + ": larger than " + std::to_string(maxBytes) + " bytes";
      ok = false;
    } else {
      read.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  // On failure the caller's text keeps its old content.
  if (ok) text = std::move(read);
  return ok;
}

std::string ServiceRuntimeFolder() {
  const std::string runtime = KoXdg::PrivateRuntimeFolder();
  return runtime.empty() ? std::string() : runtime + "/talix";
}

}  // namespace TalixWeb
