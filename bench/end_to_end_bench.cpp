// End to end: a tree of many small files and one large file submitted from a workspace to a
// server hosted in this process (with its default file server), then synced into an empty second
// workspace; beside it, in the same run and on the same tree, `svn import` + `svn checkout`
// against a local svnserve and `git add/commit/push` + `git clone` against a local git daemon.
//
//   end_to_end_bench [small files = 10000] [small size = 4096] [large MiB = 256]
//   TAVRIN_BENCH_OURS_ONLY=1 times our submit and sync only.
//
// Our submit is timed from the scan of the new tree (reconcile, marking for add, submit with the
// push of every file); our sync from the refresh of the empty workspace to its last file written.
// Printed: each wall time and the ratios ours / theirs against the aims (submit 0.2x svn and 0.25x
// git, sync 0.35x svn and 0.6x git).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "Client/TavrinClient.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "FileServer/EmbeddedTavrinFileServer.h"
#include "Server/TavrinServer.h"
#include "TavrinSCM/LogManager.h"
#include "Workspace/Workspace.h"
#include "bench/BenchSupport.h"

using namespace tavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAdmin = "root";
constexpr const char* kPassword = "Root.Pass-1";

fs::path MakeTempDir(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / ("tavrin-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// A daemon started from an argument vector, ended at scope exit.
class Daemon {
 public:
  explicit Daemon(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

bool WaitForPort(int port) {
  for (int i = 0; i < 500; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::shared_ptr<const TavrinResult> RunAndWait(Workspace& workspace, const std::shared_ptr<Request>& request) {
  workspace.AddRequest(request);
  const auto limit = Clock::now() + std::chrono::minutes(30);
  while (!request->Completed()) {
    if (Clock::now() > limit) return std::make_shared<TavrinResult>(ResultCode::Timeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto result = request->Result();
  return result ? result : std::make_shared<TavrinResult>(ResultCode::Ok);
}

bool Check(const std::shared_ptr<const TavrinResult>& result, const char* what) {
  if (result->Succeeded()) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, result->ToString().c_str());
  return false;
}

std::unique_ptr<Workspace> StartWorkspace(const std::string& name, const fs::path& folder, TavrinServer& server,
                                          int fileServerPort) {
  WorkspaceDesc settings;
  settings.Name = name;
  settings.Username = kAdmin;
  settings.ServerGUID = "end-to-end-bench";
  settings.ServerName = "BENCH";
  settings.WorkspacePath = folder.string();
  RepositoryMap map("Game-main");
  map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  settings.RepositoryMap = map;
  WorkspaceDesc::PreferredEndpoint primary;
  primary.FSName = "FS-DEFAULT";
  primary.Endpoint = "127.0.0.1:" + std::to_string(fileServerPort);
  settings.PrimaryFS = primary;
  Workspace::InitializationParams params;
  params.ServerEndpoint = "127.0.0.1:" + std::to_string(server.ListeningPort());
  params.ServerCertificateSha256Thumbprint = server.ServerCertificate().Sha256Thumbprint();
  params.LoginNameOverride = kAdmin;
  params.UserKey = Crypto::GenerateTavrinKey(kPassword);
  params.WatchFiles = false;
  params.ReconcileOnStart = false;
  auto workspace = std::make_unique<Workspace>();
  if (!workspace->Initialize(settings, params).Succeeded()) return nullptr;
  const auto limit = Clock::now() + std::chrono::seconds(60);
  auto linksReady = [&] {
    for (const auto& link : workspace->CopyListOfRepositoryLinks())
      if (!link->Session().branchInfo.has_value()) return false;
    return true;
  };
  while (!(workspace->IsStartupDone() && workspace->LoginState() == 2 && linksReady())) {
    if (Clock::now() > limit) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return workspace;
}

}  // namespace

int main(int argc, char** argv) {
  const int smallFiles = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t smallSize = argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 4096;
  const std::size_t largeMiB = argc > 3 ? static_cast<std::size_t>(std::atoll(argv[3])) : 256;

  const fs::path root = MakeTempDir("end-to-end");
  std::string error;
  Utils::SetApplicationDataPathPathOverride((root / "appdata").string(), error);
  LogManager::Configure((root / "bench.log").string(), false);

  // The tree, written straight into the first workspace's folder (nothing else lives there).
  const fs::path tree = root / "ws1";
  std::mt19937_64 random(42);
  for (int i = 0; i < smallFiles; ++i)
    bench::WriteRandomFile((tree / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".bin")).string(),
                           smallSize, random);
  bench::WriteRandomFile((tree / "large.bin").string(), largeMiB << 20, random);
  std::printf("tree: %d files of %zu bytes and one of %zu MiB\n", smallFiles, smallSize, largeMiB);
  std::fflush(stdout);

  TavrinFileServer* fileServer = nullptr;
  TavrinServer server;
  TavrinServer::InitParams params;
  params.ServerName = "BENCH";
  params.ServerLocation = (root / "servers").string() + "/";
  params.DefaultFileServerLocation = (root / "fs").string() + "/";
  params.ServerPort = 0;
  params.DefaultFileServerPort = 0;
  params.BindAddress = "127.0.0.1";
  params.DefaultFileServerFactory = EmbeddedTavrinFileServer::Factory(&fileServer);
  server.Initialize(params);
  if (server.WaitUntilStarted(std::chrono::seconds(60)) != TavrinServer::Status::Running) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  server.CreateAdministrator(kAdmin, kPassword);
  {
    TavrinClient admin;
    admin.Initialize("bench", "127.0.0.1:" + std::to_string(server.ListeningPort()));
    admin.Login(kAdmin, Crypto::GenerateTavrinKey(kPassword), false, {}, nullptr, {}, 300000,
                server.ServerCertificate().Sha256Thumbprint(), nullptr);
    if (!admin.CreateRepository("Game").Succeeded()) {
      std::fprintf(stderr, "the repository could not be made\n");
      return 1;
    }
    admin.LogOut("done");
  }
  const auto fsLimit = Clock::now() + std::chrono::seconds(30);
  while (!(fileServer && server.FileServers().GetFSConnectionByName("FS-DEFAULT"))) {
    if (Clock::now() > fsLimit) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int fsPort = fileServer->ListeningPort();

  // Ours: submit.
  double oursSubmit = 0;
  {
    auto workspace = StartWorkspace("bench-submit", tree, server, fsPort);
    if (!workspace) return 1;
    const auto start = Clock::now();
    if (!Check(RunAndWait(*workspace, std::make_shared<Workspace::RequestReconcileDirectory>(workspace->WorkspacePath(),
                                                                                          true, false)),
               "reconcile"))
      return 1;
    auto mark = std::make_shared<Workspace::RequestMarkForAdd>();
    mark->DirectoryWUIDs = {0};
    mark->Description = "bench";
    if (!Check(RunAndWait(*workspace, mark), "mark for add")) return 1;
    const auto changeList = workspace->GetWorkspaceCLContainingFile(Utils::GenerateUID("/large.bin"));
    if (!changeList) return 1;
    auto submit = std::make_shared<Workspace::RequestSubmitWorkspaceCL>();
    submit->ChangeList = changeList->CloneMe();
    submit->Description = "bench";
    if (!Check(RunAndWait(*workspace, submit), "submit")) return 1;
    oursSubmit = bench::Seconds(Clock::now() - start);
    workspace->Shutdown();
  }
  // Ours: sync into an empty workspace.
  double oursSync = 0, oursRefresh = 0;
  {
    const fs::path target = root / "ws2";
    fs::create_directories(target);
    auto workspace = StartWorkspace("bench-sync", target, server, fsPort);
    if (!workspace) return 1;
    const auto start = Clock::now();
    if (!Check(RunAndWait(*workspace, std::make_shared<Workspace::RequestRefreshWorkspace>()), "refresh")) return 1;
    oursRefresh = bench::Seconds(Clock::now() - start);
    std::uint64_t newest = 0;
    for (const auto& link : workspace->CopyListOfRepositoryLinks()) {
      const ChangeListArray lists = workspace->CopyRepositoryChangeLists(*link);
      if (!lists.empty() && lists.back()) newest = std::max(newest, lists.back()->Id);
    }
    auto sync = std::make_shared<Workspace::RequestSyncToRevision>();
    sync->DirectoryWUIDs = {0};
    sync->ChangeListId = newest;
    if (!Check(RunAndWait(*workspace, sync), "sync")) return 1;
    oursSync = bench::Seconds(Clock::now() - start);
    workspace->Shutdown();
    if (!fs::exists(target / "large.bin") || fs::file_size(target / "large.bin") != (largeMiB << 20)) {
      std::fprintf(stderr, "the sync did not write the large file\n");
      return 1;
    }
  }
  server.Shutdown(true);

  // TAVRIN_BENCH_OURS_ONLY=1: our side alone, for profiling.
  if (const char* only = std::getenv("TAVRIN_BENCH_OURS_ONLY"); only != nullptr && *only != 0 && *only != '0') {
    std::printf("submit: ours %.2f s\nsync: ours %.2f s (refresh %.2f s)\n", oursSubmit, oursSync, oursRefresh);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
  }

  // svn against a local svnserve.
  double svnImport = 0, svnCheckout = 0;
  {
    const fs::path repositories = root / "svn";
    fs::create_directories(repositories);
    if (bench::Spawn({"svnadmin", "create", (repositories / "repo").string()}) != 0) {
      std::fprintf(stderr, "svnadmin is missing (package subversion)\n");
      return 1;
    }
    std::ofstream((repositories / "repo/conf/svnserve.conf").string()) << "[general]\nanon-access = write\n";
    const int port = FreePort();
    Daemon svnserve({"svnserve", "-d", "--foreground", "-r", repositories.string(), "--listen-host", "127.0.0.1",
                     "--listen-port", std::to_string(port)});
    if (!svnserve.Started() || !WaitForPort(port)) return 1;
    const std::string url = "svn://127.0.0.1:" + std::to_string(port) + "/repo/trunk";
    auto start = Clock::now();
    if (bench::Spawn({"svn", "import", "-q", "--non-interactive", "--force-log", "-m", "end to end", tree.string(), url}) != 0) return 1;
    svnImport = bench::Seconds(Clock::now() - start);
    start = Clock::now();
    if (bench::Spawn({"svn", "checkout", "-q", "--non-interactive", url, (root / "svn-co").string()}) != 0) return 1;
    svnCheckout = bench::Seconds(Clock::now() - start);
  }

  // git against a local git daemon.
  double gitPush = 0, gitClone = 0;
  {
    const fs::path repositories = root / "git";
    fs::create_directories(repositories);
    if (bench::Spawn({"git", "init", "-q", "--bare", (repositories / "repo.git").string()}) != 0) return 1;
    const int port = FreePort();
    Daemon daemon({"git", "daemon", "--reuseaddr", "--export-all", "--enable=receive-pack", "--listen=127.0.0.1",
                   "--port=" + std::to_string(port), "--base-path=" + repositories.string(), repositories.string()});
    if (!daemon.Started() || !WaitForPort(port)) return 1;
    const std::string url = "git://127.0.0.1:" + std::to_string(port) + "/repo.git";
    const std::string gitDir = "--git-dir=" + (root / "git-work.git").string();
    const std::string workTree = "--work-tree=" + tree.string();
    if (bench::Spawn({"git", "init", "-q", "--bare", (root / "git-work.git").string()}) != 0) return 1;
    auto start = Clock::now();
    if (bench::Spawn({"git", gitDir, workTree, "add", "-A"}) != 0 ||
        bench::Spawn({"git", gitDir, workTree, "-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit",
                      "-q", "-m", "bench"}) != 0 ||
        bench::Spawn({"git", gitDir, "push", "-q", url, "HEAD:refs/heads/main"}) != 0)
      return 1;
    gitPush = bench::Seconds(Clock::now() - start);
    start = Clock::now();
    if (bench::Spawn({"git", "clone", "-q", "--branch", "main", url, (root / "git-clone").string()}) != 0) return 1;
    gitClone = bench::Seconds(Clock::now() - start);
  }

  std::printf("submit: ours %.2f s, svn import %.2f s, git add+commit+push %.2f s\n", oursSubmit, svnImport, gitPush);
  std::printf("sync: ours %.2f s (refresh %.2f s), svn checkout %.2f s, git clone %.2f s\n", oursSync, oursRefresh,
              svnCheckout, gitClone);
  auto ratio = [](const char* what, double ours, double theirs, double aim) {
    const double value = ours / theirs;
    std::printf("%s: %.2f (aim %.2f): %s\n", what, value, aim, value <= aim ? "within" : "OVER");
  };
  ratio("submit / svn import", oursSubmit, svnImport, 0.2);
  ratio("submit / git add+commit+push", oursSubmit, gitPush, 0.25);
  ratio("sync / svn checkout", oursSync, svnCheckout, 0.35);
  ratio("sync / git clone", oursSync, gitClone, 0.6);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
