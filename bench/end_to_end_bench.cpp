// End to end: trees submitted to a server hosted in this process (with its default file server)
// and synced into an empty folder, beside `svn import` + `svn checkout` against a local svnserve
// and `git add/commit/push` + `git clone` against a local git daemon, on the same trees in the
// same run. Ours runs two ways: the workspace engine in this process, and tavcli processes (what a
// user runs).
//
//   end_to_end_bench [small files = 10000] [small size = 4096] [large MiB = 256] [rounds = 3]
//                    [files of the small-file trees = 20000] [their size = 512]
//                    [incremental sizes = 10000,100000]
//   `end_to_end_bench 0 0 0 3 100000 512 0` times the 100,000 files of 512 bytes alone against git
//   (about half an hour at a load of 24).
//   TAVRIN_BENCH_TREE_HOLD=<file> stops each tavcli round of the trees after its submit, to profile
//   syncs by hand. TAVRIN_BENCH_TAVCLI=<program> runs that tavcli instead of this build's.
//   TAVRIN_BENCH_OURS_ONLY=1 times our side only. TAVRIN_BENCH_SVN_UP_TO=<files> leaves svn out of
//   the small-file trees with more files (20000 unless set) and of the incremental rounds of larger
//   workspaces (none unless set): its import of 100,000 files takes over 20 minutes.
//
// Trees: <small files> small files and one large file (0 small files and 0 MiB leave it out); then
// one tree of small files alone for each count of a comma-separated list ("20000,50000,100000"; 0
// leaves them out). Each tree is written before its rounds and removed after them. Each round,
// every contender submits into a repository of its own and syncs into an empty folder; the
// contenders' order rotates from round to round. Timed: ours in process from the scan of the tree
// (reconcile, marking for add, submit with the push of every file), and the sync from the refresh
// of a new empty workspace to its last file written; tavcli as `add --directory:.` +
// `submit-changelist` on a new workspace over the tree, and `sync` on a new empty workspace (making
// the workspaces is not timed); svn import and checkout; git add + commit + push, and clone.
// Printed per tree, with the machine's load before it: each contender's wall times
// (min/median/max), then the ratio ours / theirs of each round (min/median/max) against the aims,
// judged by the median: with the large file, submit 0.2x svn and 0.25x git, sync 0.35x svn and
// 0.6x git; small files alone, submit and sync 0.5x git (and svn's figures where it takes part);
// and for the tavcli rounds the CPU of this process (the server and its file server) per submitted
// file over `add` and `submit-changelist`, against the aim of 0.1 ms.
// Then the incremental rounds of bench/IncrementalRounds.h: 100 files edited, submitted and synced
// in workspaces of each incremental size ("0" leaves them out).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "Common/base/LogManager.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Workspace/Workspace.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/store/RepositoryChangeLists.h"
#include "bench/BenchSupport.h"
#include "bench/Daemon.h"
#include "bench/HostedServer.h"
#include "bench/IncrementalRounds.h"

using namespace tavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Alice.Pass-1";

using bench::Daemon;
using bench::WaitForPort;

fs::path outputFile;  // where each command's output goes

// Runs the program (in the folder when given); false, with its output on stderr, when it fails.
bool Run(const std::vector<std::string>& argv, const fs::path& folder = {}) {
  return bench::RunOrReport(argv, folder.string(), outputFile.string());
}

// A copy of the tree made of hard links: each contender submits from a folder of its own, and
// nothing is copied.
bool LinkTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
  if (ec) std::fprintf(stderr, "the tree could not be linked to %s: %s\n", to.c_str(), ec.message().c_str());
  return !ec;
}

struct Times {
  double submit = 0, sync = 0;
  double serverCpuPerFile = 0;  // tavcli rounds: ms of this process's CPU per submitted file
};

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return bench::CpuSeconds(usage);
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One tree: where it lies, what it holds, and the file that proves a sync finished.
struct Tree {
  fs::path folder;
  std::string label;
  std::string lastFile;
  std::uintmax_t lastFileSize = 0;
  int files = 0;
  bool smallFilesOnly = false;
  std::function<void()> make;  // writes the tree
};

// svn takes part in small-file trees up to this size unless the environment says otherwise.
int SvnSmallFilesLimit() {
  const char* limit = std::getenv("TAVRIN_BENCH_SVN_UP_TO");
  return limit != nullptr && *limit != 0 ? std::atoi(limit) : 20000;
}

bool Synced(const Tree& tree, const fs::path& target) {
  std::error_code ec;
  if (fs::file_size(target / tree.lastFile, ec) == tree.lastFileSize && !ec) return true;
  std::fprintf(stderr, "the sync into %s did not write %s\n", target.c_str(), tree.lastFile.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int smallFiles = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t smallSize = argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 4096;
  const std::size_t largeMiB = argc > 3 ? static_cast<std::size_t>(std::atoll(argv[3])) : 256;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  std::vector<int> manyFiles;
  {
    std::stringstream list(argc > 5 ? argv[5] : "20000");
    for (std::string item; std::getline(list, item, ',');)
      if (std::atoi(item.c_str()) > 0) manyFiles.push_back(std::atoi(item.c_str()));
  }
  const std::size_t manySize = argc > 6 ? static_cast<std::size_t>(std::atoll(argv[6])) : 512;
  std::vector<int> incrementalSizes;
  {
    std::stringstream list(argc > 7 ? argv[7] : "10000,100000");
    for (std::string item; std::getline(list, item, ',');)
      if (std::atoi(item.c_str()) > 0) incrementalSizes.push_back(std::atoi(item.c_str()));
  }
  const char* only = std::getenv("TAVRIN_BENCH_OURS_ONLY");
  const bool oursOnly = only != nullptr && *only != 0 && *only != '0';

  const fs::path root = bench::MakeTempDir("end-to-end");
  const fs::path appData = root / "appdata";
  // tavcli and this process share one application-data folder.
  ::setenv("TAVRIN_SCM_APPDATA", appData.c_str(), 1);
  std::string error;
  Utils::SetApplicationDataPathPathOverride(appData.string(), error);
  LogManager::Configure((root / "bench.log").string(), false);
  outputFile = root / "command-output.txt";
  // Another build's tavcli may be named (old against new binaries in alternating runs).
  const char* otherTavcli = std::getenv("TAVRIN_BENCH_TAVCLI");
  const std::string tavcli = otherTavcli != nullptr && *otherTavcli != 0 ? otherTavcli : TAVCLI_PROGRAM;

  std::vector<Tree> trees;
  std::mt19937_64 random(42);
  if (smallFiles > 0 || largeMiB > 0) {
    Tree tree{root / "tree-mixed",
              std::to_string(smallFiles) + " files of " + std::to_string(smallSize) + " bytes and one of " +
                  std::to_string(largeMiB) + " MiB",
              "large.bin",
              largeMiB << 20,
              smallFiles + 1,
              false,
              {}};
    tree.make = [tree, &random, smallFiles, smallSize] {
      for (int i = 0; i < smallFiles; ++i)
        bench::WriteRandomFile(
            (tree.folder / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".bin")).string(), smallSize,
            random);
      bench::WriteRandomFile((tree.folder / tree.lastFile).string(), tree.lastFileSize, random);
    };
    trees.push_back(tree);
  }
  for (const int count : manyFiles) {
    const int last = count - 1;
    Tree tree{root / ("tree-many-" + std::to_string(count)),
              std::to_string(count) + " files of " + std::to_string(manySize) + " bytes",
              "d" + std::to_string(last / 100) + "/f" + std::to_string(last) + ".bin",
              manySize,
              count,
              true,
              {}};
    tree.make = [tree, &random, count, manySize] {
      for (int i = 0; i < count; ++i)
        bench::WriteRandomFile(
            (tree.folder / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".bin")).string(), manySize,
            random);
    };
    trees.push_back(tree);
  }

  bench::HostedServer server;
  if (!server.Start(root / "server") || !server.CreateUser(kUser, kPassword)) return 1;
  if (!Run(server.TavcliLogin(tavcli, kUser, kPassword), root)) return 1;

  // svn and git servers, one repository per tree, round and contender.
  const fs::path svnRepositories = root / "svn";
  const fs::path gitRepositories = root / "git";
  fs::create_directories(svnRepositories);
  fs::create_directories(gitRepositories);
  const int svnPort = bench::FreePort();
  const int gitPort = bench::FreePort();
  std::unique_ptr<Daemon> svnserve, gitDaemon;
  if (!oursOnly) {
    svnserve = std::make_unique<Daemon>(std::vector<std::string>{"svnserve", "-d", "--foreground", "-r",
                                                                 svnRepositories.string(), "--listen-host", "127.0.0.1",
                                                                 "--listen-port", std::to_string(svnPort)});
    gitDaemon = std::make_unique<Daemon>(std::vector<std::string>{
        "git", "daemon", "--reuseaddr", "--export-all", "--enable=receive-pack", "--listen=127.0.0.1",
        "--port=" + std::to_string(gitPort), "--base-path=" + gitRepositories.string(), gitRepositories.string()});
    if (!svnserve->Started() || !WaitForPort(svnPort) || !gitDaemon->Started() || !WaitForPort(gitPort)) {
      std::fprintf(stderr, "svnserve and git daemon are needed (packages subversion, git)\n");
      return 1;
    }
  }

  int serial = 0;
  // Each contender submits the tree from a folder of its own and syncs into an empty one.
  using Contender = std::function<bool(const Tree&, Times&)>;
  const Contender ours = [&](const Tree& tree, Times& times) {
    const std::string tag = "proc" + std::to_string(++serial);
    const fs::path source = root / (tag + "-submit");
    if (!LinkTree(tree.folder, source) || !server.CreateRepository(tag)) return false;
    {
      auto workspace = server.StartWorkspace(tag + "-submit", source, kUser, kPassword, tag);
      if (!workspace) return false;
      const auto start = Clock::now();
      if (!bench::Check(bench::RunAndWait(*workspace, std::make_shared<RequestReconcileDirectory>(
                                                          workspace->WorkspacePath(), true, false)),
                        "reconcile"))
        return false;
      auto mark = std::make_shared<RequestMarkForAdd>();
      mark->DirectoryWUIDs = {0};
      mark->Description = "bench";
      if (!bench::Check(bench::RunAndWait(*workspace, mark), "mark for add")) return false;
      const auto changeList =
          workspace->ChangeLists().GetWorkspaceCLContainingFile(Utils::GenerateUID("/" + tree.lastFile));
      if (!changeList) return false;
      auto submit = std::make_shared<RequestSubmitWorkspaceCL>();
      submit->ChangeList = changeList->CloneMe();
      submit->Description = "bench";
      if (!bench::Check(bench::RunAndWait(*workspace, submit), "submit")) return false;
      times.submit = bench::Seconds(Clock::now() - start);
      workspace->Shutdown();
    }
    const fs::path target = root / (tag + "-sync");
    auto workspace = server.StartWorkspace(tag + "-sync", target, kUser, kPassword, tag);
    if (!workspace) return false;
    const auto start = Clock::now();
    if (!bench::Check(bench::RunAndWait(*workspace, std::make_shared<RequestRefreshWorkspace>()), "refresh"))
      return false;
    std::uint64_t newest = 0;
    for (const auto& link : workspace->Model().CopyListOfRepositoryLinks()) {
      const ChangeListArray lists = workspace->SubmittedChangeLists().CopyOf(*link);
      if (!lists.empty() && lists.back()) newest = std::max(newest, lists.back()->Id);
    }
    auto sync = std::make_shared<RequestSyncToRevision>();
    sync->DirectoryWUIDs = {0};
    sync->ChangeListId = newest;
    if (!bench::Check(bench::RunAndWait(*workspace, sync), "sync")) return false;
    times.sync = bench::Seconds(Clock::now() - start);
    workspace->Shutdown();
    return Synced(tree, target);
  };
  const Contender oursTavcli = [&](const Tree& tree, Times& times) {
    const std::string tag = "tcli" + std::to_string(++serial);
    const fs::path source = root / (tag + "-submit");
    const fs::path target = root / (tag + "-sync");
    fs::create_directories(target);
    if (!LinkTree(tree.folder, source) || !server.CreateRepository(tag) ||
        !Run({tavcli, "create-workspace", "--name:" + tag + "-submit", "--path:" + source.string(),
              "--repomap:" + tag + "-main", "--secondaryfsname:NONE"},
             root) ||
        !Run({tavcli, "create-workspace", "--name:" + tag + "-sync", "--path:" + target.string(),
              "--repomap:" + tag + "-main", "--secondaryfsname:NONE"},
             root))
      return false;
    auto start = Clock::now();
    const double cpuStart = ProcessCpuSeconds();
    if (!Run({tavcli, "add", "--directory:."}, source) ||
        !Run({tavcli, "submit-changelist", "--clid:0", "--description:bench"}, source))
      return false;
    times.submit = bench::Seconds(Clock::now() - start);
    times.serverCpuPerFile = (ProcessCpuSeconds() - cpuStart) * 1e3 / std::max(1, tree.files);
    if (const char* hold = std::getenv("TAVRIN_BENCH_TREE_HOLD")) {
      // To profile: the tree is submitted and the server runs; more sync workspaces of the
      // repository map can be made and synced by hand until the file named by the variable exists.
      std::printf(
          "HOLD: TAVRIN_SCM_APPDATA=%s, repository map %s-main, sync workspace %s, in-process pid %d "
          "(create %s to go on)\n",
          appData.c_str(), tag.c_str(), target.c_str(), static_cast<int>(::getpid()), hold);
      std::fflush(stdout);
      while (!fs::exists(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      fs::remove(hold);
    }
    start = Clock::now();
    if (!Run({tavcli, "sync"}, target)) return false;
    times.sync = bench::Seconds(Clock::now() - start);
    return Synced(tree, target);
  };
  const Contender svn = [&](const Tree& tree, Times& times) {
    const std::string tag = "svn" + std::to_string(++serial);
    if (!Run({"svnadmin", "create", (svnRepositories / tag).string()})) return false;
    std::ofstream((svnRepositories / tag / "conf/svnserve.conf").string()) << "[general]\nanon-access = write\n";
    const std::string url = "svn://127.0.0.1:" + std::to_string(svnPort) + "/" + tag + "/trunk";
    auto start = Clock::now();
    if (!Run({"svn", "import", "-q", "--non-interactive", "--force-log", "-m", "bench", tree.folder.string(), url}))
      return false;
    times.submit = bench::Seconds(Clock::now() - start);
    const fs::path target = root / (tag + "-sync");
    start = Clock::now();
    if (!Run({"svn", "checkout", "-q", "--non-interactive", url, target.string()})) return false;
    times.sync = bench::Seconds(Clock::now() - start);
    return Synced(tree, target);
  };
  const Contender git = [&](const Tree& tree, Times& times) {
    const std::string tag = "git" + std::to_string(++serial);
    const fs::path work = root / (tag + "-work.git");
    if (!Run({"git", "init", "-q", "--bare", (gitRepositories / (tag + ".git")).string()}) ||
        !Run({"git", "init", "-q", "--bare", work.string()}))
      return false;
    const std::string url = "git://127.0.0.1:" + std::to_string(gitPort) + "/" + tag + ".git";
    const std::string gitDir = "--git-dir=" + work.string();
    const std::string workTree = "--work-tree=" + tree.folder.string();
    auto start = Clock::now();
    if (!Run({"git", gitDir, workTree, "add", "-A"}) ||
        !Run({"git", gitDir, workTree, "-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-q",
              "-m", "bench"}) ||
        !Run({"git", gitDir, "push", "-q", url, "HEAD:refs/heads/main"}))
      return false;
    times.submit = bench::Seconds(Clock::now() - start);
    const fs::path target = root / (tag + "-sync");
    start = Clock::now();
    if (!Run({"git", "clone", "-q", "--branch", "main", url, target.string()})) return false;
    times.sync = bench::Seconds(Clock::now() - start);
    return Synced(tree, target);
  };

  for (const auto& tree : trees) {
    const bool withSvn = !oursOnly && !(tree.smallFilesOnly && tree.files > SvnSmallFilesLimit());
    std::vector<std::pair<std::string, Contender>> contenders{{"ours (in process)", ours},
                                                              {"ours (tavcli)", oursTavcli}};
    if (withSvn) contenders.emplace_back("svn", svn);
    if (!oursOnly) contenders.emplace_back("git", git);
    tree.make();
    std::printf("tree: %s, %d rounds%s; load %s\n", tree.label.c_str(), rounds, withSvn ? "" : " (without svn)",
                Load().c_str());
    std::fflush(stdout);
    std::map<std::string, std::vector<Times>> measured;
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t turn = 0; turn < contenders.size(); ++turn) {
        const auto& [name, run] = contenders[(turn + static_cast<std::size_t>(round)) % contenders.size()];
        Times times;
        if (!run(tree, times)) {
          std::fprintf(stderr, "%s failed in round %d\n", name.c_str(), round + 1);
          return 1;
        }
        measured[name].push_back(times);
      }
      // The round's copies and the svn and git repositories are not needed again.
      std::vector<fs::path> done;
      for (const fs::path& folder : {root, svnRepositories, gitRepositories})
        for (const auto& entry : fs::directory_iterator(folder)) {
          const std::string leaf = entry.path().filename().string();
          if (leaf.ends_with("-submit") || leaf.ends_with("-sync") || leaf.ends_with(".git") || folder != root)
            done.push_back(entry.path());
        }
      for (const auto& path : done) {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    }
    auto pick = [](const std::vector<Times>& all, double Times::*field) {
      std::vector<double> out;
      for (const auto& t : all) out.push_back(t.*field);
      return out;
    };
    for (const auto& [name, run] : contenders) {
      const bench::Spread submit = bench::SpreadOf(pick(measured[name], &Times::submit));
      const bench::Spread sync = bench::SpreadOf(pick(measured[name], &Times::sync));
      std::printf("  %-18s submit min %.2f s, median %.2f s, max %.2f s; sync min %.2f s, median %.2f s, max %.2f s\n",
                  name.c_str(), submit.min, submit.median, submit.max, sync.min, sync.median, sync.max);
    }
    if (oursOnly) {
      std::error_code ec;
      fs::remove_all(tree.folder, ec);
      continue;
    }
    auto ratios = [&](const std::string& mine, const std::string& theirs, double Times::*field) {
      std::vector<double> out;
      const auto& a = measured[mine];
      const auto& b = measured[theirs];
      for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(a[i].*field / b[i].*field);
      return out;
    };
    // The aims against git: with the large file as before, for small files alone half of git.
    const double gitSubmitAim = tree.smallFilesOnly ? 0.5 : 0.25;
    const double gitSyncAim = tree.smallFilesOnly ? 0.5 : 0.6;
    for (const std::string mine : {"ours (in process)", "ours (tavcli)"}) {
      bench::PrintRatios(("  " + mine + " submit / svn import").c_str(), ratios(mine, "svn", &Times::submit), 0.2);
      bench::PrintRatios(("  " + mine + " submit / git add+commit+push").c_str(), ratios(mine, "git", &Times::submit),
                         gitSubmitAim);
      bench::PrintRatios(("  " + mine + " sync / svn checkout").c_str(), ratios(mine, "svn", &Times::sync), 0.35);
      bench::PrintRatios(("  " + mine + " sync / git clone").c_str(), ratios(mine, "git", &Times::sync), gitSyncAim);
    }
    bench::PrintRatios("  server CPU per submitted file (ms), tavcli rounds",
                       pick(measured["ours (tavcli)"], &Times::serverCpuPerFile), 0.1);
    std::printf("  load after the tree: %s\n", Load().c_str());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(tree.folder, ec);
  }

  for (const int size : incrementalSizes) {
    bench::IncrementalSetting setting;
    setting.root = root;
    setting.tavcli = tavcli;
    setting.user = kUser;
    setting.password = kPassword;
    setting.rounds = rounds;
    const char* svnUpTo = std::getenv("TAVRIN_BENCH_SVN_UP_TO");
    if (!oursOnly) {
      setting.gitPort = gitPort;
      setting.gitRepositories = gitRepositories;
      if (!svnUpTo || size <= std::atoi(svnUpTo)) {
        setting.svnPort = svnPort;
        setting.svnRepositories = svnRepositories;
      }
    }
    setting.run = [](const std::vector<std::string>& argv, const fs::path& folder) { return Run(argv, folder); };
    if (!bench::RunIncrementalRounds(server, setting, size)) return 1;
  }

  server.Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
