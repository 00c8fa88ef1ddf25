#pragma once
// The server engine's tests: engines started from a temporary folder on a free 127.0.0.1 port,
// what an engine reports, and the process log; the test-support library does most of the work
// (TestSupport/), under the names these tests knew it by.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Server/TavrinServer.h"
#include "TestSupport/LiveServer.h"
#include "TestSupport/Process.h"
#include "TestSupport/TestFolders.h"
#include "TestSupport/TestLog.h"

namespace tavrin::testing {

using testsupport::ThreadNames;

// A temporary folder whose path reads as a string.
class TempFolder : public testsupport::TempFolder {
 public:
  TempFolder() : testsupport::TempFolder("server"), text_(str()) {}
  const std::string& Path() const { return text_; }

 private:
  std::string text_;
};

// Records every status the engine raises.
struct StatusLog {
  std::mutex Lock;
  std::vector<std::pair<TavrinServer::Status, std::string>> Entries;

  void Attach(TavrinServer& server) {
    server.AddStatusHandler([this](TavrinServer::Status status, const std::optional<std::string>& message) {
      std::lock_guard guard(Lock);
      Entries.emplace_back(status, message.value_or("<null>"));
    });
  }
  std::vector<std::pair<TavrinServer::Status, std::string>> Copy() {
    std::lock_guard guard(Lock);
    return Entries;
  }
};

// The process's log file (the tests' own, see TestSupport/TestLog.h).
inline std::string QuietLog() { return testsupport::TestLog::Instance().Path().string(); }

inline TavrinServer::InitParams TestParams(const std::string& location, const std::string& name = "TestServer") {
  return testsupport::ServerParams(location, name);
}

}  // namespace tavrin::testing
