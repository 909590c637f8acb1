// Helpers shared by the platform tests: a private preferences home per test
// and a capture of the framework log.
#pragma once

#include <stdlib.h>

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform_test {

// A fresh temporary folder, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talix-platform-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    mPath = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(mPath, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(mPath, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

// Points the user's and the all-users' configuration folders into a temp dir,
// so that a test never touches real preferences.
class PreferencesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    mUserConfig = mRoot.path() / "user";
    mSystemConfig = mRoot.path() / "system";
    ::setenv("XDG_CONFIG_HOME", mUserConfig.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", mSystemConfig.c_str(), 1);
  }
  std::filesystem::path userStore() const {
    return mUserConfig / "com.ostrel.talix" / "preferences.sqlite";
  }
  std::filesystem::path systemStore() const {
    return mSystemConfig / "com.ostrel.talix" / "preferences.sqlite";
  }

  TempDir mRoot;
  std::filesystem::path mUserConfig;
  std::filesystem::path mSystemConfig;
};

// Collects the framework log lines of the calling thread while it lives.
class LogCapture : public ACE_Log_Msg_Callback {
 public:
  LogCapture() {
    ACE_Log_Msg* log = ACE_LOG_MSG;
    mOldCallback = log->msg_callback(this);
    mOldFlags = log->flags();
    log->set_flags(ACE_Log_Msg::MSG_CALLBACK);
    log->clr_flags(ACE_Log_Msg::STDERR);
  }
  ~LogCapture() override {
    ACE_Log_Msg* log = ACE_LOG_MSG;
    log->msg_callback(mOldCallback);
    log->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
    log->set_flags(mOldFlags);
  }
  void log(ACE_Log_Record& record) override { lines.emplace_back(record.msg_data()); }

  std::vector<std::string> lines;

 private:
  ACE_Log_Msg_Callback* mOldCallback = nullptr;
  unsigned long mOldFlags = 0;
};

}  // namespace platform_test
