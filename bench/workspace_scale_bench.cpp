// How the workspace's per-file work grows with the number of files: the same steps on a tree of
// N small files and on one of N/10, in interleaved rounds against a server hosted in this process.
// Work that looks every file up in a table the size of the tree (instead of by its key) shows as
// a cost per file that grows tenfold between the two.
//
//   workspace_scale_bench [files = 100000] [rounds = 3]
//
// Steps per round and size, each on a fresh repository: marking every file for add (with the
// reconcile that finds them), submit, sync into an empty second workspace, marking every file for
// edit, and revert. Printed per step and size: min/median/max seconds; then per step the ratio of
// the cost per file at N to that at N/10 (min/median/max over the rounds), against a limit of 1.5.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/files/UtilsPaths.h"
#include "bench/BenchSupport.h"
#include "bench/HostedServer.h"

using namespace tavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kLimit = 1.5;
const char* const kSteps[] = {"mark for add", "submit", "sync", "mark for edit", "revert"};

void WriteTree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << "content of file " << i << "\n";
  }
}

// One round on one tree: the seconds of each step, or an empty list when a step failed.
std::vector<double> RunRound(bench::HostedServer& host, const fs::path& tree, const fs::path& scratch,
                             const std::string& tag) {
  std::vector<double> seconds;
  const std::string repository = "R" + tag;
  if (!host.CreateRepository(repository)) return {};
  auto workspace = host.StartWorkspace("submit-" + tag, tree, bench::HostedServer::kAdmin,
                                       bench::HostedServer::kPassword, repository);
  if (!workspace) return {};
  auto timed = [&](const char* what, const std::shared_ptr<Request>& request, Workspace& target) {
    const auto start = Clock::now();
    const bool ok = bench::Check(bench::RunAndWait(target, request), what);
    seconds.push_back(bench::Seconds(Clock::now() - start));
    return ok;
  };

  const auto start = Clock::now();
  if (!bench::Check(bench::RunAndWait(*workspace, std::make_shared<RequestReconcileDirectory>(
                                                      workspace->WorkspacePath(), true, false)),
                    "reconcile"))
    return {};
  auto add = std::make_shared<RequestMarkForAdd>();
  add->DirectoryWUIDs = {0};
  if (!bench::Check(bench::RunAndWait(*workspace, add), "mark for add")) return {};
  seconds.push_back(bench::Seconds(Clock::now() - start));

  // The marking made a change list of its own for the files.
  const auto changeList = workspace->GetWorkspaceCLContainingFile(Utils::GenerateUID("/d0/f0.txt"));
  if (!changeList) return {};
  auto submit = std::make_shared<RequestSubmitWorkspaceCL>();
  submit->ChangeList = changeList->CloneMe();
  submit->Description = "scale";
  if (!timed("submit", submit, *workspace)) return {};

  {
    const fs::path target = scratch / ("sync-" + tag);
    fs::create_directories(target);
    auto second = host.StartWorkspace("sync-" + tag, target, bench::HostedServer::kAdmin,
                                      bench::HostedServer::kPassword, repository);
    if (!second) return {};
    const auto syncStart = Clock::now();
    if (!bench::Check(bench::RunAndWait(*second, std::make_shared<RequestRefreshWorkspace>()), "refresh")) return {};
    auto sync = std::make_shared<RequestSyncToRevision>();
    sync->DirectoryWUIDs = {0};
    sync->ChangeListId =
        second->SubmittedChangeLists().CopyOf(*second->Model().CopyListOfRepositoryLinks().front()).back()->Id;
    if (!bench::Check(bench::RunAndWait(*second, sync), "sync")) return {};
    seconds.push_back(bench::Seconds(Clock::now() - syncStart));
    second->Shutdown();
    std::error_code ec;
    fs::remove_all(target, ec);
  }

  // The submit queued a refresh: it brings the submitted revisions in before the edit.
  if (!bench::Check(bench::RunAndWait(*workspace, std::make_shared<RequestRefreshWorkspace>()), "refresh")) return {};
  auto edit = std::make_shared<RequestMarkForEdit>();
  edit->DirectoryWUIDs = {0};
  if (!timed("mark for edit", edit, *workspace)) return {};
  auto revert = std::make_shared<RequestRevert>();
  revert->DirectoryWUIDs = {0};
  if (!timed("revert", revert, *workspace)) return {};
  workspace->Shutdown();
  return seconds;
}

void PrintTimes(const char* what, int files, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%-14s %7d files: min %.2f s, median %.2f s, max %.2f s\n", what, files, values.front(),
              values[values.size() / 2], values.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int large = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 3, 1);
  const int small = std::max(large / 10, 1);
  const fs::path root = bench::MakeTempDir("scale");
  std::string error;
  Utils::SetApplicationDataPathPathOverride((root / "appdata").string(), error);
  LogManager::Configure((root / "bench.log").string(), false);

  const std::map<int, fs::path> trees{{small, root / "small"}, {large, root / "large"}};
  for (const auto& [files, folder] : trees) WriteTree(folder, files);
  std::printf("trees: %d and %d small files, %d rounds\n", small, large, rounds);
  std::fflush(stdout);

  bench::HostedServer host;
  if (!host.Start(root)) return 1;
  // times[size][step] over the rounds; the sizes take turns, the first one alternating.
  std::map<int, std::vector<std::vector<double>>> times;
  for (int round = 0; round < rounds; ++round) {
    std::vector<int> order{small, large};
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (const int files : order) {
      const auto seconds = RunRound(host, trees.at(files), root, std::to_string(files) + "x" + std::to_string(round));
      if (seconds.size() != std::size(kSteps)) {
        std::fprintf(stderr, "round %d on %d files failed\n", round, files);
        return 1;
      }
      auto& table = times[files];
      table.resize(std::size(kSteps));
      for (std::size_t step = 0; step < seconds.size(); ++step) table[step].push_back(seconds[step]);
    }
  }
  host.Stop();

  for (std::size_t step = 0; step < std::size(kSteps); ++step)
    for (const int files : {small, large}) PrintTimes(kSteps[step], files, times[files][step]);
  for (std::size_t step = 0; step < std::size(kSteps); ++step) {
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round)
      ratios.push_back((times[large][step][round] / large) / (times[small][step][round] / small));
    const std::string what = std::string("cost per file at ") + std::to_string(large) + " / at " +
                             std::to_string(small) + ", " + kSteps[step];
    bench::PrintRatios(what.c_str(), ratios, kLimit);
  }
  std::fflush(stdout);  // the figures before the long removal of the trees
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
