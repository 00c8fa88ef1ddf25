// The README's quick start, run as it stands: its lines are read from the README itself (so the
// two cannot drift apart) and run by bash against a server that `tavcli host-server` hosts with
// standard input redirected, as `make run < /dev/null` does. Only the placeholders the README
// asks a reader to fill in, and the server's address, are replaced.
#include <gtest/gtest.h>

#include <sstream>

#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using tavcli_testing::HostServer;
using tavcli_testing::ReadWhole;
using tavcli_testing::RunResult;
using tavcli_testing::TempFolder;

// The first indented block below the heading "## Quick start", without its indent.
std::string QuickStartLines(const std::string& readme) {
  const std::size_t heading = readme.find("\n## Quick start");
  if (heading == std::string::npos) return {};
  std::istringstream in(readme.substr(heading + 1));
  std::string line;
  std::getline(in, line);
  std::string script;
  while (std::getline(in, line)) {
    if (line.rfind("    ", 0) == 0) {
      script += line.substr(4) + "\n";
    } else if (!script.empty() || line.rfind("## ", 0) == 0) {
      break;
    }
  }
  return script;
}

// Replaces every occurrence; false when there was none (the README no longer says it).
bool ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  bool found = false;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    found = true;
  }
  return found;
}

TEST(TavcliQuickStart, TheReadmeQuickStartRunsAsWritten) {
  std::string script = QuickStartLines(ReadWhole(fs::path(TAVCLI_SOURCE_DIR) / "README.md"));
  ASSERT_FALSE(script.empty()) << "no quick start block in the README";

  TempFolder serverData;
  TempFolder clientData;
  TempFolder top;   // the top of a tree: build/tavcli/tavcli is the program under test
  TempFolder home;  // the reader's home folder
  const int port = tavcli_testing::FreeLoopbackPort();
  HostServer host(serverData.str(), port);
  host.WaitForOutput("\nPassword: ");
  const std::string thumbprint = host.ValueAfter("Server certificate SHA-256 thumbprint: ").value_or("");
  ASSERT_EQ(thumbprint.size(), 64u) << host.Output();

  EXPECT_TRUE(ReplaceAll(script, "<admin name>", host.ValueAfter("Username: ").value_or("")));
  EXPECT_TRUE(ReplaceAll(script, "<admin password>", host.ValueAfter("Password: ").value_or("")));
  EXPECT_TRUE(ReplaceAll(script, "<thumbprint>", thumbprint));
  EXPECT_TRUE(ReplaceAll(script, "127.0.0.1:8666", "127.0.0.1:" + std::to_string(port)));
  fs::create_directories(top.path() / "build" / "tavcli");
  fs::create_symlink(TAVCLI_PROGRAM, top.path() / "build" / "tavcli" / "tavcli");

  std::vector<std::string> env = tavcli_testing::Environment(clientData.str());
  std::erase_if(env, [](const std::string& entry) { return entry.rfind("HOME=", 0) == 0; });
  env.push_back("HOME=" + home.str());
  // Each line as a reader types it; the first that fails ends the run.
  const RunResult run = tavcli_testing::RunProcess("bash", {"-e", "-c", script}, env, {}, top.str());
  ASSERT_EQ(run.exitCode, 0) << script << "\n--- out:\n" << run.out << "\n--- err:\n" << run.err;

  // a.txt arrived in the second workspace, and its history shows the change list.
  EXPECT_EQ(ReadWhole(home.path() / "ws-second" / "a.txt"), "hello\n");
  EXPECT_NE(run.out.find("Workspace Status:\n  Name                  : second\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("No active operations found."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("First files"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("[trace]"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tavrin
