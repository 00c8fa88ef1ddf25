// Reconcile of a workspace of many files against `git status` on the same tree, measured in the
// same run: the engine's pass over an unchanged tree (one attribute read per file, no hashing),
// then after a number of files got new write times (those are hashed once).
//
//   workspace_reconcile_bench [files = 10000] [touched = 100] [runs = 5]
//
// The tree is <files>/100 folders of 100 files each. Every file is known to the model at revision
// 1 (as after a sync), so an unchanged tree needs no hashing. Printed per case: the best of
// <runs> wall times of one whole-workspace reconcile, the best of <runs> `git status --porcelain`
// (a committed repository of the same files, its index fresh), and the ratio of the two.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/crypto/Md5.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "TavrinSCM/LogManager.h"
#include "Workspace/Workspace.h"

extern char** environ;

using namespace tavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path MakeTempDir(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / ("tavrin-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Runs a program (argument vector, no shell) in the folder with its output discarded; its exit code.
int Run(const std::vector<std::string>& argv, const fs::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
double Best(int runs, F&& body) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    best = std::min(best, Millis(Clock::now() - start));
  }
  return best;
}

bool RunAndWait(Workspace& workspace, std::shared_ptr<Request> request) {
  workspace.AddRequest(request);
  const auto limit = Clock::now() + std::chrono::minutes(10);
  while (!request->Completed()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int fileCount = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int touched = argc > 2 ? std::atoi(argv[2]) : 100;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const fs::path scratch = MakeTempDir("workspace-bench");
  const fs::path tree = scratch / "tree";
  LogManager::Configure((scratch / "bench.log").string(), false);
  std::string error;
  if (!Utils::SetApplicationDataPathPathOverride((scratch / "appdata").string(), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  std::vector<std::string> names;
  for (int i = 0; i < fileCount; ++i) {
    const std::string name = "/d" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt";
    fs::create_directories(tree.string() + "/d" + std::to_string(i / 100));
    std::ofstream(tree.string() + name, std::ios::binary) << "content of " << name << "\n";
    names.push_back(name);
  }
  if (Run({"git", "init", "-q"}, tree) != 0 || Run({"git", "add", "-A"}, tree) != 0 ||
      Run({"git", "-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-q", "-m", "tree"}, tree) !=
          0) {
    std::fprintf(stderr, "git is needed to compare with\n");
    return 1;
  }

  Workspace workspace;
  WorkspaceDesc settings;
  settings.Name = "bench";
  settings.Username = "bench";
  settings.ServerGUID = "00000000-0000-4000-8000-000000000001";
  settings.WorkspacePath = tree.string();
  RepositoryMap map("bench");
  map.Entries->push_back(RepositoryMap::Entry{"/", "Bench", "main"});
  settings.RepositoryMap = map;
  Workspace::InitializationParams params;
  params.ServerEndpoint = "127.0.0.1:1";
  params.LogInOnce = true;
  params.WatchFiles = false;
  params.ReconcileOnStart = false;
  if (!workspace.Initialize(settings, params).Succeeded()) return 1;
  // Every file at revision 1 with its size and MD5, as a sync leaves them.
  auto known = std::make_shared<Workspace::RequestInvoke>([&](Workspace& w) -> std::shared_ptr<const TavrinResult> {
    for (const auto& name : names) {
      auto file = w.GetWorkspaceFile(name);
      auto op = std::make_shared<ChangeList::Operation>();
      op->Op = std::string("add");
      op->R = 1;
      op->FS = static_cast<std::int64_t>(fs::file_size(tree.string() + name));
      op->MD5 = Md5OfFile(tree.string() + name).value_or(0);
      file->AddOperation(op);
      file->SetFlag(kPresentOnDepot, true);
      w.SetCurrentFileRevisionNumberByWorkspaceFile(*file, 1);
    }
    return nullptr;
  });
  if (!RunAndWait(workspace, known)) return 1;
  auto reconcile = [&] {
    RunAndWait(workspace, std::make_shared<Workspace::RequestReconcileDirectory>(tree.string(), true, false));
  };
  reconcile();  // first pass: hashes everything once and caches the write times
  auto gitStatus = [&] { Run({"git", "status", "--porcelain"}, tree); };
  gitStatus();

  const double unchanged = Best(runs, reconcile);
  const double gitUnchanged = Best(runs, gitStatus);
  std::printf("unchanged %d files: reconcile %.2f ms, git status %.2f ms, ratio %.2f\n", fileCount, unchanged,
              gitUnchanged, unchanged / gitUnchanged);

  // New write times on some files (same bytes): each pass hashes them once again.
  double touchedBest = 1e300;
  double gitTouchedBest = 1e300;
  for (int run = 0; run < runs; ++run) {
    const auto when = fs::file_time_type::clock::now() + std::chrono::seconds(10 + run);
    for (int i = 0; i < touched && i < fileCount; ++i)
      fs::last_write_time(tree.string() + names[static_cast<std::size_t>(i) * fileCount / std::max(touched, 1)], when);
    const auto start = Clock::now();
    reconcile();
    touchedBest = std::min(touchedBest, Millis(Clock::now() - start));
    for (int i = 0; i < touched && i < fileCount; ++i)
      fs::last_write_time(tree.string() + names[static_cast<std::size_t>(i) * fileCount / std::max(touched, 1)],
                          when + std::chrono::seconds(1));
    const auto gitStart = Clock::now();
    gitStatus();
    gitTouchedBest = std::min(gitTouchedBest, Millis(Clock::now() - gitStart));
  }
  std::printf("%d of %d files touched: reconcile %.2f ms, git status %.2f ms, ratio %.2f\n", touched, fileCount,
              touchedBest, gitTouchedBest, touchedBest / gitTouchedBest);

  workspace.Shutdown();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
