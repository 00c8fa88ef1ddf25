#pragma once
// A temporary server folder and an engine started from it on a free 127.0.0.1 port.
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

// Sends the process's log to a file of its own, kept until the process ends (the first
// configuration of a process is the one that holds, so it must outlive every test). The file's path.
inline std::string QuietLog() {
  static const TempFolder folder;
  const std::string path = folder.Path() + "/server-tests.log";
  LogManager::Configure(path, false);
  return path;
}

// The names the kernel shows for this process's threads.
inline std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

inline TavrinServer::InitParams TestParams(const std::string& location, const std::string& name = "TestServer") {
  TavrinServer::InitParams params;
  params.ServerLocation = location;
  params.ServerName = name;
  params.ServerPort = 0;
  params.BindAddress = "127.0.0.1";
  return params;
}

}  // namespace tavrin::testing
