// Reconcile and status of a workspace as a user runs them, against `git status` on the same tree,
// and the fixed cost of one request, against `svn info` of a local svnserve, measured in the same
// run: the whole `tavcli` process (start, loading the workspace, log-in, refresh, the walk, the
// report, exit) and the same reconcile warm in this process, at each tree size.
//
//   workspace_reconcile_bench [sizes = 10000,100000] [rounds = 5] [touched = 100]
//
// A server is hosted in this process (with its default file server). For each size, a tree of
// <size>/100 folders of 100 small files is added and submitted through tavcli processes, so the
// workspace is what a user has after a submit; git commits the same tree (its repository kept
// beside the tree, its index fresh). The rounds begin once the tree's write times are older than
// the 2 s a reconcile waits before it trusts a write time (a file written within them is hashed at
// every reconcile until its time has settled), so they measure the workspace a user comes back
// to, not the seconds after it was written. Each round runs tavcli reconcile and git status
// --porcelain, then tavcli status and git status again, the order alternating from round to
// round; a second set of rounds first gives <touched> files new write times (same bytes: each is
// hashed once again). Printed per size: wall times min/median/max, the median CPU of each
// process, the ratio tavcli / git of each round (min/median/max) against the aim of 1, and the
// warm in-process request against git's median. Then the one-request rounds: `tavcli list-users`
// (a saved log-in, one request) against `svn info` of a repository served by svnserve on
// loopback, against the aim of 0.8 (left out when svnserve is missing): the wall times, the
// client's CPU, and the CPU of both ends per request (the client's, and the server's: this
// process's own while tavcli runs, svnserve's with the children it forks over all its rounds). A failed command ends
// the benchmark with exit code 1. TAVRIN_BENCH_TAVCLI=<program> runs that tavcli instead of this build's (old
// against new binaries in alternating runs). With RECONCILE_BENCH_HOLD set, the benchmark stops before each size's
// rounds, and before the one-request rounds, printing how to run tavcli there (to profile it), and goes on at a
// line on standard input.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "WorkspaceHelper/WorkspaceHelper.h"
#include "bench/BenchSupport.h"
#include "bench/Daemon.h"
#include "bench/HostedServer.h"

using namespace tavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Alice.Pass-1";

struct Sample {
  double wall = 0, cpu = 0;
};

fs::path outputFile;  // where each command's output goes

// Runs the program in the folder and adds its times to the samples; false (with the command and
// its output on stderr) when it fails.
bool Timed(const std::vector<std::string>& argv, const fs::path& folder, std::vector<Sample>& into) {
  Sample sample;
  const auto start = Clock::now();
  if (!bench::RunOrReport(argv, folder.string(), outputFile.string(), &sample.cpu)) return false;
  sample.wall = bench::Seconds(Clock::now() - start);
  into.push_back(sample);
  return true;
}

bool Run(const std::vector<std::string>& argv, const fs::path& folder) {
  return bench::RunOrReport(argv, folder.string(), outputFile.string());
}

std::vector<double> Walls(const std::vector<Sample>& samples) {
  std::vector<double> out;
  for (const auto& s : samples) out.push_back(s.wall);
  return out;
}
double MedianCpu(const std::vector<Sample>& samples) {
  std::vector<double> out;
  for (const auto& s : samples) out.push_back(s.cpu);
  return bench::SpreadOf(out).median;
}

void PrintWalls(const char* what, const std::vector<Sample>& samples) {
  const bench::Spread wall = bench::SpreadOf(Walls(samples));
  std::printf("  %-24s wall min %.3f s, median %.3f s, max %.3f s; CPU median %.3f s\n", what, wall.min, wall.median,
              wall.max, MedianCpu(samples));
}

// The first three fields of /proc/loadavg: the machine is shared, and the figures say how busy.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The CPU seconds this process has used (the hosted server's threads, and this one waiting).
double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The CPU seconds of a process and of the children it has reaped (from /proc, in clock ticks).
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime, stime, cutime and cstime are fields 14 to 17.
  for (int number = 3; number <= 17 && fields >> field; ++number)
    if (number >= 14) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The ratio of each round's two wall times.
std::vector<double> Ratios(const std::vector<Sample>& ours, const std::vector<Sample>& theirs) {
  std::vector<double> out;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) out.push_back(ours[i].wall / theirs[i].wall);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  {
    std::stringstream list(argc > 1 ? argv[1] : "10000,100000");
    for (std::string item; std::getline(list, item, ',');)
      if (std::atoi(item.c_str()) > 0) sizes.push_back(std::atoi(item.c_str()));
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int touched = argc > 3 ? std::max(0, std::atoi(argv[3])) : 100;

  const fs::path scratch = bench::MakeTempDir("reconcile-bench");
  const fs::path appData = scratch / "appdata";
  outputFile = scratch / "command-output.txt";
  // tavcli and this process share one application-data folder: the log-in tavcli saves, and the
  // workspaces it makes, are what the in-process request loads.
  ::setenv("TAVRIN_SCM_APPDATA", appData.c_str(), 1);
  std::string error;
  if (!Utils::SetApplicationDataPathPathOverride(appData.string(), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  LogManager::Configure((scratch / "bench.log").string(), false);
  // Another build's tavcli may be named (old against new binaries in alternating runs).
  const char* otherTavcli = std::getenv("TAVRIN_BENCH_TAVCLI");
  const std::string tavcli = otherTavcli != nullptr && *otherTavcli != 0 ? otherTavcli : TAVCLI_PROGRAM;

  bench::HostedServer server;
  if (!server.Start(scratch / "server") || !server.CreateUser(kUser, kPassword)) return 1;
  if (!Run(server.TavcliLogin(tavcli, kUser, kPassword), scratch)) return 1;

  bool allWithin = true;
  for (const int size : sizes) {
    const std::string name = "tree" + std::to_string(size);
    const fs::path tree = scratch / name;
    std::vector<std::string> names;
    for (int i = 0; i < size; ++i) {
      const std::string folder = "d" + std::to_string(i / 100);
      if (i % 100 == 0) fs::create_directories(tree / folder);
      names.push_back(folder + "/file" + std::to_string(i) + ".txt");
      std::ofstream(tree / names.back(), std::ios::binary) << "content of " << names.back() << "\n";
    }
    // The moment after which no file of the tree was written.
    const auto written = Clock::now();
    if (!server.CreateRepository(name)) return 1;
    if (!Run({tavcli, "create-workspace", "--name:" + name, "--path:" + tree.string(), "--repomap:" + name + "-main",
              "--secondaryfsname:NONE"},
             scratch) ||
        !Run({tavcli, "add", "--directory:."}, tree) ||
        !Run({tavcli, "submit-changelist", "--clid:0", "--description:tree"}, tree))
      return 1;
    const std::string gitDir = "--git-dir=" + (scratch / (name + ".git")).string();
    const std::string workTree = "--work-tree=" + tree.string();
    if (!Run({"git", "init", "-q", "--bare", (scratch / (name + ".git")).string()}, scratch) ||
        !Run({"git", gitDir, workTree, "add", "-A"}, tree) ||
        !Run({"git", gitDir, workTree, "-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-q",
              "-m", "tree"},
             tree))
      return 1;
    const std::vector<std::string> reconcile{tavcli, "reconcile"};
    const std::vector<std::string> status{"git", gitDir, workTree, "status", "--porcelain"};
    // The write times settle 2 s after the last write (2.5 s: a margin for the clocks' steps).
    std::this_thread::sleep_until(written + std::chrono::milliseconds(2500));
    // One of each first: the caches of both are warm when the rounds start.
    if (!Run(reconcile, tree) || !Run(status, tree)) return 1;
    if (std::getenv("RECONCILE_BENCH_HOLD")) {
      std::printf("HOLD: cd %s && TAVRIN_SCM_APPDATA=%s %s reconcile   (press Enter to go on)\n", tree.c_str(),
                  appData.c_str(), tavcli.c_str());
      std::fflush(stdout);
      std::getchar();
    }

    std::printf("%d files in %d folders, %d rounds (load %s)\n", size, (size + 99) / 100, rounds,
                LoadAverage().c_str());
    const std::vector<std::string> tavStatus{tavcli, "status"};
    // Rounds of one tavcli command against git status, the order alternating.
    auto measure = [&](const char* what, const std::vector<std::string>& command, const char* label, bool touch) {
      std::vector<Sample> ours, theirs;
      for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
          const bool oursNow = (turn == 0) == (round % 2 == 0);
          if (touch) {
            const auto when = fs::file_time_type::clock::now() + std::chrono::seconds(10 + 2 * round + turn);
            for (int i = 0; i < touched && i < size; ++i)
              fs::last_write_time(tree / names[static_cast<std::size_t>(i) * size / std::max(touched, 1)], when);
          }
          if (!Timed(oursNow ? command : status, tree, oursNow ? ours : theirs)) return false;
        }
      }
      std::printf(" %s\n", what);
      PrintWalls((std::string("tavcli ") + label + ":").c_str(), ours);
      PrintWalls("git status:", theirs);
      const auto ratios = Ratios(ours, theirs);
      const bench::Spread spread = bench::SpreadOf(ratios);
      allWithin = allWithin && spread.median <= 1.0;
      bench::PrintRatios(("  tavcli " + std::string(label) + " / git status").c_str(), ratios, 1.0);
      return true;
    };
    const std::string touchedText = std::to_string(touched) + " files with new write times";
    if (!measure("unchanged:", reconcile, "reconcile", false)) return 1;
    if (touched > 0 && !measure((touchedText + ":").c_str(), reconcile, "reconcile", true)) return 1;
    if (!measure("status, unchanged:", tavStatus, "status", false)) return 1;
    if (touched > 0 && !measure(("status, " + touchedText + ":").c_str(), tavStatus, "status", true)) return 1;

    // The same request warm in this process: the workspace loaded and logged in once.
    {
      auto& helper = WorkspaceHelper::GetInstance();
      helper.Init();
      helper.SetWatchFiles(false);
      WorkspaceHelper::LoadWorkspaceRequest load;
      load.Workspace = name;
      const auto loaded = helper.LoadWorkspace(Utils::SerializeObjectToJsonString(load, true));
      if (!loaded.Succeeded()) {
        std::fprintf(stderr, "the workspace could not be loaded here: %s\n", loaded.ToString().c_str());
        return 1;
      }
      std::vector<Sample> warm;
      for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        const auto result = helper.ProcessRequest(
            "ReconcileStatus", Utils::SerializeObjectToJsonString(WorkspaceHelper::ReconcileStatusParams(), true));
        if (!result || !result->Succeeded()) {
          std::fprintf(stderr, "the warm reconcile failed\n");
          return 1;
        }
        warm.push_back({bench::Seconds(Clock::now() - start), 0});
      }
      helper.UnloadWorkspace();
      const bench::Spread wall = bench::SpreadOf(Walls(warm));
      std::printf("  %-24s wall min %.3f s, median %.3f s, max %.3f s\n", "warm in-process request:", wall.min,
                  wall.median, wall.max);
    }
    std::fflush(stdout);
  }
  if (!sizes.empty())
    std::printf("aim (whole tavcli reconcile and status <= git status, by the median): %s\n",
                allWithin ? "met" : "not met");

  // One request: a saved log-in and one answer, against svn info of a local svnserve.
  {
    const fs::path svnRoot = scratch / "svn";
    fs::create_directories(svnRoot);
    const int svnPort = bench::FreePort();
    if (!Run({"svnadmin", "create", (svnRoot / "one").string()}, scratch)) {
      std::printf("one request: svnadmin is missing, left out\n");
    } else {
      std::ofstream((svnRoot / "one" / "conf" / "svnserve.conf").string()) << "[general]\nanon-access = write\n";
      bench::Daemon svnserve({"svnserve", "-d", "--foreground", "-r", svnRoot.string(), "--listen-host", "127.0.0.1",
                              "--listen-port", std::to_string(svnPort)});
      if (!svnserve.Started() || !bench::WaitForPort(svnPort)) {
        std::printf("one request: svnserve did not start, left out\n");
      } else {
        const std::vector<std::string> users{tavcli, "list-users"};
        const std::vector<std::string> info{"svn", "info", "--non-interactive",
                                            "svn://127.0.0.1:" + std::to_string(svnPort) + "/one"};
        if (!Run(users, scratch) || !Run(info, scratch)) return 1;
        if (std::getenv("RECONCILE_BENCH_HOLD")) {
          std::printf("HOLD: cd %s && TAVRIN_SCM_APPDATA=%s %s list-users   (press Enter to go on)\n", scratch.c_str(),
                      appData.c_str(), tavcli.c_str());
          std::fflush(stdout);
          std::getchar();
        }
        const int requestRounds = std::max(rounds, 10);
        std::vector<Sample> ours, theirs;
        double ourServerCpu = 0;
        const double svnserveBefore = ProcessCpuSeconds(svnserve.Pid());
        for (int round = 0; round < requestRounds; ++round) {
          for (int turn = 0; turn < 2; ++turn) {
            const bool oursNow = (turn == 0) == (round % 2 == 0);
            const double before = OwnCpuSeconds();
            if (!Timed(oursNow ? users : info, scratch, oursNow ? ours : theirs)) return 1;
            if (oursNow) ourServerCpu += OwnCpuSeconds() - before;
          }
        }
        const double svnserveCpu = ProcessCpuSeconds(svnserve.Pid()) - svnserveBefore;
        std::printf("one request, %d rounds\n", requestRounds);
        PrintWalls("tavcli list-users:", ours);
        PrintWalls("svn info svn://:", theirs);
        bench::PrintRatios("  tavcli list-users / svn info", Ratios(ours, theirs), 0.8);
        std::vector<double> cpu;
        for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
          if (theirs[i].cpu > 0) cpu.push_back(ours[i].cpu / theirs[i].cpu);
        bench::PrintRatios("  tavcli list-users / svn info, CPU", cpu, 0.8);
        double ourClientCpu = 0, theirClientCpu = 0;
        for (const auto& sample : ours) ourClientCpu += sample.cpu;
        for (const auto& sample : theirs) theirClientCpu += sample.cpu;
        const double n = static_cast<double>(requestRounds);
        std::printf(
            "  both ends' CPU per request: tavcli %.1f ms + server %.1f ms, svn %.1f ms + svnserve %.1f ms; "
            "ratio %.2f (limit 0.80)\n",
            1000 * ourClientCpu / n, 1000 * ourServerCpu / n, 1000 * theirClientCpu / n, 1000 * svnserveCpu / n,
            (ourClientCpu + ourServerCpu) / std::max(theirClientCpu + svnserveCpu, 1e-9));
      }
    }
  }
  std::printf("load average at the end: %s\n", LoadAverage().c_str());

  server.Stop();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
