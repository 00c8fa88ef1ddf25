// Landing order: several users submit at the same time against one server hosted in this process,
// long uploads beside short ones, so that change lists land out of the order of their ids; after
// each submit every user refreshes and syncs. At the end every workspace syncs once more and must
// hold exactly what a fresh workspace gets from one sync, which must be what the users submitted.
//
//   landing_order_bench [users = 4] [rounds = 10] [seed = 1]
//
// Printed: the submissions, how many landed below an id that had landed before them, the time,
// and the workspaces that differ from the fresh sync against the limit 0. Exit code 1 when any
// differs (or the run could not be made).
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "bench/BenchSupport.h"
#include "bench/HostedServer.h"

using namespace tavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "Bench.Pass-1";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file below the folder: relative path ("/" first) -> content.
std::map<std::string, std::string> ReadTree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) files["/" + fs::relative(it->path(), folder).generic_string()] = ReadAll(it->path());
  return files;
}

// Refreshes the workspace and syncs it whole to the newest change list it knows.
bool SyncToNewest(Workspace& workspace) {
  if (!bench::RunAndWait(workspace, std::make_shared<RequestRefreshWorkspace>())->Succeeded()) return false;
  const std::uint64_t newest = workspace.Settings().MostRecentCLID;
  if (newest == 0) return true;
  auto sync = std::make_shared<RequestSyncToRevision>();
  sync->DirectoryWUIDs = {0};
  sync->ChangeListId = newest;
  return bench::RunAndWait(workspace, sync)->Succeeded();
}

// What the users' submissions add up to, and the order their change lists landed in.
struct Ledger {
  std::mutex lock;
  std::map<std::string, std::string> expected;  // path -> content on the server's head
  std::set<std::string> unsettled;              // paths whose submit failed: left out of the comparison
  std::uint64_t highestLanded = 0;
  int submissions = 0;
  int landedBelow = 0;  // landed with an id below one that had landed before
  int failures = 0;
};

// One user's rounds: add, edit or delete files of its own folder, submit them, refresh and sync.
void RunUser(int index, Workspace& workspace, const fs::path& folder, int rounds, std::uint64_t seed, Ledger& ledger) {
  std::mt19937_64 random(seed * 7919 + static_cast<std::uint64_t>(index));
  std::map<std::string, std::string> mine;  // path -> content this user submitted
  int made = 0;
  auto content = [&](const std::string& path) {
    const bool large = random() % 10 < 3;
    const std::size_t size = large ? (4u << 20) + random() % (12u << 20) : 100 + random() % (64u << 10);
    bench::WriteRandomFile((folder / path.substr(1)).string(), size, random);
    return ReadAll(folder / path.substr(1));
  };
  auto atHead = [&](const std::string& path) {
    const auto file = workspace.Model().GetWorkspaceFileByWUID(Utils::GenerateUID(path));
    return file && file->RevisionCount() > 0 &&
           workspace.GetCurrentFileRevisionNumberByWUID(file->WUID()) == file->RevisionCount();
  };

  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> ready;
    for (const auto& [path, text] : mine)
      if (atHead(path)) ready.push_back(path);
    const int choice = static_cast<int>(random() % 10);
    std::map<std::string, std::optional<std::string>> changes;  // path -> new content, none: deleted
    if (ready.empty() || choice < 5) {
      const int count = 1 + static_cast<int>(random() % 2);
      for (int i = 0; i < count; ++i) {
        const std::string path = "/u" + std::to_string(index) + "/f" + std::to_string(made++) + ".bin";
        changes[path] = content(path);
      }
      if (!bench::RunAndWait(workspace,
                             std::make_shared<RequestReconcileDirectory>(workspace.WorkspacePath(), true, false))
               ->Succeeded())
        continue;
      auto mark = std::make_shared<RequestMarkForAdd>();
      for (const auto& [path, text] : changes) mark->FileWUIDs.push_back(Utils::GenerateUID(path));
      bench::RunAndWait(workspace, mark);
    } else {
      const std::string path = ready[random() % ready.size()];
      if (choice < 8) {
        auto mark = std::make_shared<RequestMarkForEdit>();
        mark->FileWUIDs = {Utils::GenerateUID(path)};
        bench::RunAndWait(workspace, mark);
        changes[path] = content(path);
      } else {
        auto mark = std::make_shared<RequestMarkForDelete>();
        mark->FileWUIDs = {Utils::GenerateUID(path)};
        bench::RunAndWait(workspace, mark);
        changes[path] = std::nullopt;
      }
    }

    auto submit = std::make_shared<RequestSubmitWorkspaceFiles>();
    for (const auto& [path, text] : changes) submit->FileWUIDs.push_back(Utils::GenerateUID(path));
    submit->Description = "user " + std::to_string(index) + ", round " + std::to_string(round);
    const auto result = bench::RunAndWait(workspace, submit);
    const auto submitted = std::dynamic_pointer_cast<const SubmitFileOpsResult>(result);
    {
      std::lock_guard guard(ledger.lock);
      ++ledger.submissions;
      if (!result->Succeeded() || !submitted) {
        ++ledger.failures;
        std::fprintf(stderr, "user %d, round %d: submit failed: %s\n", index, round, result->ToString().c_str());
        for (const auto& [path, text] : changes) ledger.unsettled.insert(path);
      } else {
        if (submitted->AssignedId < ledger.highestLanded) ++ledger.landedBelow;
        ledger.highestLanded = std::max(ledger.highestLanded, submitted->AssignedId);
        for (const auto& [path, text] : changes) {
          if (text) {
            ledger.expected[path] = *text;
            mine[path] = *text;
          } else {
            ledger.expected.erase(path);
            mine.erase(path);
          }
        }
      }
    }
    SyncToNewest(workspace);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::max(2, std::atoi(argv[1])) : 4;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;

  const fs::path root = bench::MakeTempDir("landing-order");
  std::string error;
  Utils::SetApplicationDataPathPathOverride((root / "appdata").string(), error);
  LogManager::Configure((root / "bench.log").string(), false);
  bench::HostedServer host;
  if (!host.Start(root)) return 1;

  std::vector<std::unique_ptr<Workspace>> workspaces;
  std::vector<fs::path> folders;
  for (int i = 0; i < users; ++i) {
    const std::string user = "user" + std::to_string(i);
    folders.push_back(root / ("ws" + std::to_string(i)));
    if (!host.CreateUser(user, kPassword)) return 1;
    workspaces.push_back(host.StartWorkspace("bench-ws" + std::to_string(i), folders.back(), user, kPassword));
    if (!workspaces.back()) {
      std::fprintf(stderr, "workspace %d did not start\n", i);
      return 1;
    }
  }

  Ledger ledger;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < users; ++i)
    threads.emplace_back([&, i] { RunUser(i, *workspaces[i], folders[i], rounds, seed, ledger); });
  for (auto& thread : threads) thread.join();
  const double seconds = bench::Seconds(Clock::now() - start);

  // Every workspace catches up; a fresh one syncs once.
  for (auto& workspace : workspaces) SyncToNewest(*workspace);
  const fs::path freshFolder = root / "fresh";
  auto fresh = host.StartWorkspace("bench-fresh", freshFolder, "user0", kPassword);
  if (!fresh || !SyncToNewest(*fresh)) {
    std::fprintf(stderr, "the fresh workspace did not sync\n");
    return 1;
  }
  auto settled = [&](std::map<std::string, std::string> tree) {
    for (const std::string& path : ledger.unsettled) tree.erase(path);
    return tree;
  };
  const auto freshTree = settled(ReadTree(freshFolder));
  int differing = 0;
  if (freshTree != settled(ledger.expected)) {
    std::fprintf(stderr, "the fresh sync differs from what was submitted (%zu files against %zu)\n", freshTree.size(),
                 settled(ledger.expected).size());
    ++differing;
  }
  for (int i = 0; i < users; ++i) {
    const auto tree = settled(ReadTree(folders[i]));
    if (tree == freshTree) continue;
    ++differing;
    for (const auto& [path, text] : freshTree)
      if (!tree.contains(path) || tree.at(path) != text)
        std::fprintf(stderr, "workspace %d: %s %s\n", i, path.c_str(), tree.contains(path) ? "differs" : "missing");
  }

  for (auto& workspace : workspaces) workspace->Shutdown();
  fresh->Shutdown();
  host.Stop();
  std::printf("%d users, %d rounds: %d submissions (%d failed), %d landed below an id landed before them, %.1f s\n",
              users, rounds, ledger.submissions, ledger.failures, ledger.landedBelow, seconds);
  std::printf("workspaces differing from a fresh sync: %d of %d (limit 0): %s\n", differing, users + 1,
              differing == 0 ? "within" : "OVER");
  std::error_code ec;
  if (differing == 0) fs::remove_all(root, ec);
  return differing == 0 ? 0 : 1;
}
