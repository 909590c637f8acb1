/*
 * Drives one browser through a WebDriver server on the loopback address. The constructor opens a
 * session and keeps its id, which each later command puts in its URL path until the destructor
 * deletes the session. POST and DELETE go through call(), which unwraps the answer's "value" and
 * turns a failed exchange into std::runtime_error. The readiness probe and the screenshot are GET
 * requests and check their answers themselves.
 */
#include "WebDriverClient.h"

#include <stdexcept>

#include <httplib.h>

namespace {

// Page loads and scripts; a browser start may take longer on a loaded machine.
constexpr int kCallTimeoutS = 60;

std::unique_ptr<httplib::Client> clientFor(int port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_read_timeout(kCallTimeoutS, 0);
  client->set_write_timeout(kCallTimeoutS, 0);
  client->set_connection_timeout(5, 0);
  return client;
}

}  // namespace

// Each character adds six bits to buffer, and a byte leaves as soon as eight are waiting: for
// "TWFu", T (19) and W (22) make 12 bits, whose top eight are 77, 'M', with four kept for the next
// character. Bits left at the end are dropped, so "TQ==" gives just "M". Older bits shifted out of
// the unsigned buffer do no harm, as they have been written already.
std::string DecodeBase64(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+')
      value = 62;
    else if (c == '/')
      value = 63;
    else
      continue;  // padding, line breaks
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

bool WebDriverReady(int driverPort) {
  auto client = clientFor(driverPort);
  // Replaces the 60 s of clientFor(), so that a caller polling for readiness is not held long by a
  // driver that accepts but does not answer.
  client->set_read_timeout(2, 0);
  const auto result = client->Get("/status");
  if (!result || result->status != 200) return false;
  // With exceptions turned off, a body that is not JSON yields a discarded value, which counts as
  // not ready.
  const nlohmann::json status = nlohmann::json::parse(result->body, nullptr, false);
  return !status.is_discarded() && status["value"]["ready"] == true;
}

CWebDriverSession::CWebDriverSession(int driverPort, const std::string& browser,
                                     const std::vector<std::string>& args)
    : mClient(clientFor(driverPort)) {
  const nlohmann::json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"browserName", "chrome"},
          {"goog:chromeOptions", {{"binary", browser}, {"args", args}}}}}}}};
  const nlohmann::json value = call("POST", "/session", capabilities);
  mSession = value.value("sessionId", "");
  // A throw here means the destructor never runs, so no DELETE is sent for an empty id.
  if (mSession.empty()) throw std::runtime_error("no WebDriver session: " + value.dump());
}

CWebDriverSession::~CWebDriverSession() {
  try {
    call("DELETE", "/session/" + mSession, nullptr);
  } catch (const std::exception&) {
    // the driver is gone already; the test stops it anyway
  }
}

nlohmann::json CWebDriverSession::call(const char* method, const std::string& path,
                                       const nlohmann::json& body) {
  // Any method other than "DELETE" is sent as a POST; body is ignored for DELETE.
  httplib::Result result = std::string(method) == "DELETE"
                               ? mClient->Delete(path)
                               : mClient->Post(path, body.dump(), "application/json");
  if (!result)
    throw std::runtime_error(std::string("WebDriver ") + method + " " + path + ": " +
                             httplib::to_string(result.error()));
  const nlohmann::json answer = nlohmann::json::parse(result->body, nullptr, false);
  if (result->status != 200 || answer.is_discarded())
    throw std::runtime_error(std::string("WebDriver ") + method + " " + path + ": " +
                             std::to_string(result->status) + " " + result->body.substr(0, 500));
  return answer.contains("value") ? answer["value"] : nlohmann::json();
}

void CWebDriverSession::Navigate(const std::string& url) {
  call("POST", "/session/" + mSession + "/url", {{"url", url}});
}

nlohmann::json CWebDriverSession::Execute(const std::string& script) {
  // The explicit array() matters: an empty {} would become JSON null instead of an empty list.
  return call("POST", "/session/" + mSession + "/execute/sync",
              {{"script", script}, {"args", nlohmann::json::array()}});
}

std::string CWebDriverSession::ScreenshotPng() {
  const auto result = mClient->Get("/session/" + mSession + "/screenshot");
  if (!result || result->status != 200) throw std::runtime_error("no screenshot");
  const nlohmann::json answer = nlohmann::json::parse(result->body, nullptr, false);
  if (answer.is_discarded() || !answer["value"].is_string())
    throw std::runtime_error("no screenshot in the answer");
  return DecodeBase64(answer["value"].get<std::string>());
}
