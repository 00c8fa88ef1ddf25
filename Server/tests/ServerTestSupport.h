#pragma once
// A temporary server folder and an engine started from it on a free 127.0.0.1 port.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Server/TavrinServer.h"
#include "TavrinSCM/LogManager.h"

namespace tavrin::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-server-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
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

inline void QuietLog(const std::string& folder) { LogManager::Configure(folder + "/server-tests.log", false); }

inline TavrinServer::InitParams TestParams(const std::string& location, const std::string& name = "TestServer") {
  TavrinServer::InitParams params;
  params.ServerLocation = location;
  params.ServerName = name;
  params.ServerPort = 0;
  params.BindAddress = "127.0.0.1";
  return params;
}

}  // namespace tavrin::testing
