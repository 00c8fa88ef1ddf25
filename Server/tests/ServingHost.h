#pragma once
// The server test host (TAVRIN_SERVER_TEST_HOST) run as a child process that serves one storage
// folder, with FS-DEFAULT beside it, until its standard input ends or a failpoint ends it: for the
// tests that end a server at a chosen step and start it again on the same folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Common/text/Text.h"
#include "FileServer/FileServerFailpoints.h"
#include "Server/ServerFailpoints.h"
#include "TestSupport/Ports.h"
#include "TestSupport/Process.h"
#include "TestSupport/TestFolders.h"
#include "TestSupport/Waiting.h"

namespace tavrin::testing {

// The test host serving one storage folder until its input ends (or a failpoint ends it).
class ServingHost {
 public:
  // failpointVariable/failpoint, when given, go into the host's environment only. The commands of
  // the test host run before "serve"; ("port", "<n>") first makes it listen on that port.
  ServingHost(const std::string& folder, const std::string& serverName, const std::vector<std::string>& commands,
              const std::string& failpointVariable, const std::string& failpoint)
      : outputPath_(folder + "/host-output-" + std::to_string(++runs_) + ".txt"), process_([&] {
          testsupport::ProcessStart start;
          start.Arguments = {TAVRIN_SERVER_TEST_HOST, folder, serverName};
          start.Arguments.insert(start.Arguments.end(), commands.begin(), commands.end());
          start.Arguments.push_back("serve");
          std::vector<std::string> added = {"TAVRIN_SCM_APPDATA=" + folder + "/appdata"};
          if (!failpoint.empty()) added.push_back(failpointVariable + "=" + failpoint);
          start.Environment =
              testsupport::EnvironmentWith(added, {"TAVRIN_SCM_APPDATA", ServerFailpoints::kEnvironmentVariable,
                                                   FileServerFailpoints::kEnvironmentVariable});
          start.Input = testsupport::Redirect::Pipe();
          start.Output = testsupport::Redirect::File(outputPath_);
          return start;
        }()) {
    if (!process_.Started()) ADD_FAILURE() << process_.Error();
  }

  // Reads "ready <server port> <file server port> <pin>"; false when the host ended first.
  bool WaitUntilReady() {
    using namespace std::chrono_literals;
    return testsupport::WaitUntil(
               [&] {
                 std::istringstream lines(Output());
                 std::string line;
                 while (std::getline(lines, line)) {
                   std::istringstream words(line);
                   std::string word;
                   if (words >> word && word == "ready" && words >> ServerPort >> FileServerPort >> Pin) return true;
                 }
                 return Exited();
               },
               120s) &&
           ServerPort != 0;
  }
  // Starts the host on loopback ports picked free, ("port", "fsport") before the commands, and
  // waits until it is ready. Another process may take a picked port before the host binds it: the
  // start then fails at its listener, and the host is started again on fresh ports (at most five
  // starts), in the folder emptied first: a start that failed may have recorded the taken port.
  // For a first start in an empty folder. The last host started; its ports are ServerPort and
  // FileServerPort once ready. `pick` picks each port (a test's own picker).
  static std::unique_ptr<ServingHost> StartOnFreePorts(
      const std::string& folder, const std::string& serverName, const std::vector<std::string>& commands,
      const std::string& failpointVariable = "", const std::string& failpoint = "",
      const std::function<int()>& pick = testsupport::FreeLoopbackPort) {
    const std::string listenerFailed = Text::Diag(DiagTextId::TavrinServer_Log_FailedToCreateTcpChannel);
    const std::string fileServerFailed = "Failed to initialize default file server (FS-DEFAULT)";
    constexpr int kStarts = 5;
    for (int start = 1;; ++start) {
      const int port = pick();
      std::vector<std::string> all = {"port", std::to_string(port), "fsport", std::to_string(pick())};
      all.insert(all.end(), commands.begin(), commands.end());
      auto host = std::make_unique<ServingHost>(folder, serverName, all, failpointVariable, failpoint);
      if (host->WaitUntilReady() || start == kStarts) return host;
      const std::string output = host->Output();
      if (output.find(listenerFailed) == std::string::npos && output.find(fileServerFailed) == std::string::npos)
        return host;
      host->Wait();
      host.reset();
      for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(entry.path());
    }
  }

  bool Exited() { return process_.Ended(); }
  // Ends the host's input (it shuts down) and gives its exit code.
  int Stop() {
    process_.CloseInput();
    return Wait();
  }
  int Wait() { return process_.Wait(); }
  std::string Output() const { return testsupport::ReadFile(outputPath_); }

  int ServerPort = 0;
  int FileServerPort = 0;
  std::string Pin;

 private:
  static inline int runs_ = 0;
  std::string outputPath_;
  testsupport::Process process_;
};

}  // namespace tavrin::testing
