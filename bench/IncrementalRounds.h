#pragma once
// The everyday change: 100 files of a large workspace edited and submitted, and the same change
// synced into a second workspace of the same tree, against git and svn on the same tree in the
// same run. Part of end_to_end_bench.
//
// For each size, the tree (<size>/100 folders of 100 files of 512 bytes) is put on every side
// once, untimed: ours as a tavcli workspace submitted and a second tavcli workspace synced (the
// user's case), and as a pair of workspaces held in this process (a long-lived program's case);
// git as a work tree pushed to the git daemon and a clone; svn as an import into a repository of
// svnserve and two checkouts. Each round then writes new content into the same 100 files of every
// side's first tree and times, in an order rotated from round to round:
//   ours (tavcli):     `edit --files:<the 100>` + `submit-changelist --clid:0`, then `sync` in the
//                      second workspace;
//   ours (in process): marking the 100 files for edit + the submit of the default change list,
//                      then a refresh and a sync of the second workspace (both already loaded);
//   git:               `commit -a` + `push`, then `pull` in the clone;
//   svn:               `commit`, then `update` in the second checkout.
// Printed per size: each side's wall times (min/median/max), for ours through tavcli the CPU of
// this process (the server and its file server) per submitted file over edit + submit, and the
// ratio ours / theirs of each round (min/median/max) against the aim of 0.5, judged by the median.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Common/files/UtilsPaths.h"
#include "Workspace/Workspace.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/store/RepositoryChangeLists.h"
#include "bench/BenchSupport.h"
#include "bench/HostedServer.h"

namespace tavrin::bench {

struct IncrementalSetting {
  std::filesystem::path root;  // scratch folder of the run
  std::string tavcli;          // the program
  std::string user, password;  // a user of the server
  int svnPort = -1;            // svnserve serving svnRepositories (-1: svn is left out)
  std::filesystem::path svnRepositories;
  int gitPort = -1;  // git daemon serving gitRepositories (-1: git is left out)
  std::filesystem::path gitRepositories;
  int rounds = 3;
  int changed = 100;  // files changed per round
  std::function<bool(const std::vector<std::string>&, const std::filesystem::path&)> run;
};

// One size: false when a side failed (the reason is on stderr).
inline bool RunIncrementalRounds(HostedServer& server, const IncrementalSetting& setting, int size) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  const auto& run = setting.run;
  const std::string tag = "inc" + std::to_string(size);
  const fs::path tree = setting.root / (tag + "-tree");
  std::mt19937_64 random(size);
  std::vector<std::string> names;  // relative paths of every file
  for (int i = 0; i < size; ++i) {
    names.push_back("d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin");
    WriteRandomFile((tree / names.back()).string(), 512, random);
  }
  std::vector<std::string> touched;
  const int changed = std::min(setting.changed, size);
  for (int i = 0; i < changed; ++i) touched.push_back(names[static_cast<std::size_t>(i) * size / changed]);
  std::string touchedList;
  for (const auto& name : touched) touchedList += (touchedList.empty() ? "" : ",") + name;
  auto copyTree = [&](const fs::path& to) {
    std::error_code ec;
    fs::copy(tree, to, fs::copy_options::recursive, ec);
    if (ec) std::fprintf(stderr, "the tree could not be copied to %s: %s\n", to.c_str(), ec.message().c_str());
    return !ec;
  };
  // The round's content of one changed file (the same on every side).
  auto writeChanges = [&](const fs::path& folder, int round) {
    std::mt19937_64 content(static_cast<std::uint64_t>(size) * 1000 + static_cast<std::uint64_t>(round));
    for (const auto& name : touched) WriteRandomFile((folder / name).string(), 512, content);
  };
  auto sameAsChanged = [&](const fs::path& folder, const fs::path& from, const char* who) {
    for (const auto& name : {touched.front(), touched.back()}) {
      std::ifstream a(folder / name, std::ios::binary), b(from / name, std::ios::binary);
      const std::string x((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
      const std::string y((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
      if (x.empty() || x != y) {
        std::fprintf(stderr, "%s: the sync into %s did not bring %s\n", who, folder.c_str(), name.c_str());
        return false;
      }
    }
    return true;
  };

  struct Side {
    std::string name;
    fs::path first, second;
    std::function<bool()> submit, sync;
    std::vector<double> submitTimes, syncTimes;
  };
  std::vector<Side> sides;
  std::vector<double> serverCpuPerFile;  // ours through tavcli: this process's CPU (ms) per submitted file
  const auto setupStart = Clock::now();

  // Ours through tavcli.
  {
    Side side{"ours (tavcli)", setting.root / (tag + "-tcli-a"), setting.root / (tag + "-tcli-b"), {}, {}, {}, {}};
    const std::string repository = tag + "t";
    fs::create_directories(side.second);
    if (!copyTree(side.first) || !server.CreateRepository(repository) ||
        !run({setting.tavcli, "create-workspace", "--name:" + tag + "-tcli-a", "--path:" + side.first.string(),
              "--repomap:" + repository + "-main", "--secondaryfsname:NONE"},
             setting.root) ||
        !run({setting.tavcli, "create-workspace", "--name:" + tag + "-tcli-b", "--path:" + side.second.string(),
              "--repomap:" + repository + "-main", "--secondaryfsname:NONE"},
             setting.root) ||
        !run({setting.tavcli, "add", "--directory:."}, side.first) ||
        !run({setting.tavcli, "submit-changelist", "--clid:0", "--description:tree"}, side.first) ||
        !run({setting.tavcli, "sync"}, side.second))
      return false;
    const fs::path a = side.first, b = side.second;
    side.submit = [&, a] {
      return run({setting.tavcli, "edit", "--files:" + touchedList}, a) &&
             run({setting.tavcli, "submit-changelist", "--clid:0", "--description:change"}, a);
    };
    side.sync = [&, b] { return run({setting.tavcli, "sync"}, b); };
    sides.push_back(std::move(side));
  }

  // Ours in this process: two workspaces held loaded.
  std::shared_ptr<Workspace> held[2];
  {
    Side side{"ours (in process)", setting.root / (tag + "-proc-a"), setting.root / (tag + "-proc-b"), {}, {}, {}, {}};
    const std::string repository = tag + "p";
    if (!copyTree(side.first) || !server.CreateRepository(repository)) return false;
    held[0] = server.StartWorkspace(tag + "-proc-a", side.first, setting.user, setting.password, repository);
    held[1] = server.StartWorkspace(tag + "-proc-b", side.second, setting.user, setting.password, repository);
    if (!held[0] || !held[1]) return false;
    Workspace& a = *held[0];
    Workspace& b = *held[1];
    if (!Check(RunAndWait(a, std::make_shared<RequestReconcileDirectory>(a.WorkspacePath(), true, false)), "reconcile"))
      return false;
    auto mark = std::make_shared<RequestMarkForAdd>();
    mark->DirectoryWUIDs = {0};
    mark->TargetChangeList = a.ChangeLists().GetWorkspaceCL(0)->CloneMe();
    auto submitDefault = [&a] {
      auto submit = std::make_shared<RequestSubmitWorkspaceCL>();
      submit->ChangeList = a.ChangeLists().GetWorkspaceCL(0)->CloneMe();
      submit->Description = "change";
      return Check(RunAndWait(a, submit), "submit");
    };
    auto syncLatest = [&b] {
      if (!Check(RunAndWait(b, std::make_shared<RequestRefreshWorkspace>()), "refresh")) return false;
      std::uint64_t newest = 0;
      for (const auto& link : b.Model().CopyListOfRepositoryLinks()) {
        const ChangeListArray lists = b.SubmittedChangeLists().CopyOf(*link);
        if (!lists.empty() && lists.back()) newest = std::max(newest, lists.back()->Id);
      }
      auto sync = std::make_shared<RequestSyncToRevision>();
      sync->DirectoryWUIDs = {0};
      sync->ChangeListId = newest;
      return Check(RunAndWait(b, sync), "sync");
    };
    if (!Check(RunAndWait(a, mark), "mark for add") || !submitDefault() || !syncLatest()) return false;
    std::vector<std::uint64_t> wuids;
    for (const auto& name : touched) wuids.push_back(Utils::GenerateUID("/" + name));
    side.submit = [&a, wuids, submitDefault] {
      auto edit = std::make_shared<RequestMarkForEdit>();
      edit->FileWUIDs = wuids;
      edit->TargetChangeList = a.ChangeLists().GetWorkspaceCL(0)->CloneMe();
      return Check(RunAndWait(a, edit), "mark for edit") && submitDefault();
    };
    side.sync = syncLatest;
    sides.push_back(std::move(side));
  }

  // git: a work tree pushed to the daemon, and a clone.
  if (setting.gitPort > 0) {
    Side side{"git", setting.root / (tag + "-git-a"), setting.root / (tag + "-git-b"), {}, {}, {}, {}};
    const std::string url = "git://127.0.0.1:" + std::to_string(setting.gitPort) + "/" + tag + ".git";
    const std::vector<std::string> who{"-c", "user.name=bench", "-c", "user.email=bench@localhost"};
    auto git = [who](const std::vector<std::string>& args) {
      std::vector<std::string> argv{"git"};
      argv.insert(argv.end(), who.begin(), who.end());
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    };
    if (!copyTree(side.first) ||
        !run({"git", "init", "-q", "--bare", (setting.gitRepositories / (tag + ".git")).string()}, {}) ||
        !run(git({"init", "-q", "-b", "main"}), side.first) || !run(git({"add", "-A"}), side.first) ||
        !run(git({"commit", "-q", "-m", "tree"}), side.first) ||
        !run(git({"push", "-q", url, "HEAD:refs/heads/main"}), side.first) ||
        !run(git({"clone", "-q", "--branch", "main", url, side.second.string()}), {}))
      return false;
    const fs::path a = side.first, b = side.second;
    side.submit = [run, git, url, a] {
      return run(git({"commit", "-q", "-a", "-m", "change"}), a) &&
             run(git({"push", "-q", url, "HEAD:refs/heads/main"}), a);
    };
    side.sync = [run, git, b] { return run(git({"pull", "-q", "--ff-only"}), b); };
    sides.push_back(std::move(side));
  }

  // svn: an import into a repository of svnserve, and two checkouts.
  if (setting.svnPort > 0) {
    Side side{"svn", setting.root / (tag + "-svn-a"), setting.root / (tag + "-svn-b"), {}, {}, {}, {}};
    const fs::path repository = setting.svnRepositories / tag;
    const std::string url = "svn://127.0.0.1:" + std::to_string(setting.svnPort) + "/" + tag + "/trunk";
    if (!run({"svnadmin", "create", repository.string()}, {})) return false;
    std::ofstream((repository / "conf/svnserve.conf").string()) << "[general]\nanon-access = write\n";
    if (!run({"svn", "import", "-q", "--non-interactive", "-m", "tree", tree.string(), url}, {}) ||
        !run({"svn", "checkout", "-q", "--non-interactive", url, side.first.string()}, {}) ||
        !run({"svn", "checkout", "-q", "--non-interactive", url, side.second.string()}, {}))
      return false;
    const fs::path a = side.first, b = side.second;
    side.submit = [run, a] { return run({"svn", "commit", "-q", "--non-interactive", "-m", "change"}, a); };
    side.sync = [run, b] { return run({"svn", "update", "-q", "--non-interactive"}, b); };
    sides.push_back(std::move(side));
  }
  std::printf("incremental: %d of %d files changed per round in %d folders, %d rounds (set up in %.1f s)\n", changed,
              size, (size + 99) / 100, setting.rounds, Seconds(Clock::now() - setupStart));
  std::fflush(stdout);
  if (const char* hold = std::getenv("TAVRIN_BENCH_HOLD")) {
    // To profile: the trees are set up and the server runs; tavcli can be run by hand on them
    // until the file named by the variable exists.
    std::printf("HOLD: tavcli workspaces %s and %s, in-process pid %d (create %s to go on)\n", sides[0].first.c_str(),
                sides[0].second.c_str(), static_cast<int>(::getpid()), hold);
    std::fflush(stdout);
    while (!fs::exists(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  for (int round = 0; round < setting.rounds; ++round) {
    for (std::size_t turn = 0; turn < sides.size(); ++turn) {
      Side& side = sides[(turn + static_cast<std::size_t>(round)) % sides.size()];
      writeChanges(side.first, round);
      // While tavcli runs, this process only serves it: the server and its file server.
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      auto start = Clock::now();
      if (!side.submit()) {
        std::fprintf(stderr, "%s: the submit failed in round %d\n", side.name.c_str(), round + 1);
        return false;
      }
      side.submitTimes.push_back(Seconds(Clock::now() - start));
      if (side.name == "ours (tavcli)") {
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        serverCpuPerFile.push_back((CpuSeconds(after) - CpuSeconds(before)) * 1000.0 / changed);
      }
      start = Clock::now();
      if (!side.sync() || !sameAsChanged(side.second, side.first, side.name.c_str())) {
        std::fprintf(stderr, "%s: the sync failed in round %d\n", side.name.c_str(), round + 1);
        return false;
      }
      side.syncTimes.push_back(Seconds(Clock::now() - start));
    }
  }
  for (auto& workspace : held) workspace->Shutdown();

  std::map<std::string, const Side*> byName;
  for (const auto& side : sides) {
    byName[side.name] = &side;
    const Spread submit = SpreadOf(side.submitTimes), sync = SpreadOf(side.syncTimes);
    std::printf("  %-18s submit min %.3f s, median %.3f s, max %.3f s; sync min %.3f s, median %.3f s, max %.3f s\n",
                side.name.c_str(), submit.min, submit.median, submit.max, sync.min, sync.median, sync.max);
    if (side.name == "ours (tavcli)" && !serverCpuPerFile.empty()) {
      const Spread cpu = SpreadOf(serverCpuPerFile);
      std::printf(
          "  %-18s server and file server CPU per submitted file (edit + submit) min %.3f ms, median %.3f ms, "
          "max %.3f ms\n",
          side.name.c_str(), cpu.min, cpu.median, cpu.max);
    }
  }
  auto ratios = [](const std::vector<double>& ours, const std::vector<double>& theirs) {
    std::vector<double> out;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) out.push_back(ours[i] / theirs[i]);
    return out;
  };
  for (const char* mine : {"ours (tavcli)", "ours (in process)"}) {
    for (const char* theirs : {"git", "svn"}) {
      if (!byName.contains(theirs)) continue;
      const Side& a = *byName[mine];
      const Side& b = *byName[theirs];
      PrintRatios(
          ("  " + std::string(mine) + " submit / " + (std::string(theirs) == "git" ? "git commit+push" : "svn commit"))
              .c_str(),
          ratios(a.submitTimes, b.submitTimes), 0.5);
      PrintRatios(
          ("  " + std::string(mine) + " sync / " + (std::string(theirs) == "git" ? "git pull" : "svn update")).c_str(),
          ratios(a.syncTimes, b.syncTimes), 0.5);
    }
  }
  std::fflush(stdout);
  // The trees are not needed again.
  for (const auto& side : sides)
    for (const auto& folder : {side.first, side.second}) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  std::error_code ec;
  fs::remove_all(tree, ec);
  return true;
}

}  // namespace tavrin::bench
