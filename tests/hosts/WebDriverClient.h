// A small WebDriver client (the W3C protocol over HTTP, JSON bodies) for the
// browser tests: one session of a headless Chromium through chromedriver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Client;
}

class CWebDriverSession {
 public:
  // Opens a session on the driver at 127.0.0.1:driverPort for the browser
  // binary with args. Throws std::runtime_error with the driver's answer.
  CWebDriverSession(int driverPort, const std::string& browser,
                    const std::vector<std::string>& args);
  // Ends the session (the browser quits).
  ~CWebDriverSession();
  CWebDriverSession(const CWebDriverSession&) = delete;
  CWebDriverSession& operator=(const CWebDriverSession&) = delete;

  void Navigate(const std::string& url);
  // Runs script (a function body) in the page and returns its value.
  nlohmann::json Execute(const std::string& script);
  // The page as PNG bytes.
  std::string ScreenshotPng();

 private:
  nlohmann::json call(const char* method, const std::string& path, const nlohmann::json& body);

  std::unique_ptr<httplib::Client> mClient;
  std::string mSession;
};

// True when the driver at 127.0.0.1:driverPort answers that it is ready.
bool WebDriverReady(int driverPort);

// The bytes of base64 text (padding and line breaks allowed).
std::string DecodeBase64(const std::string& text);
