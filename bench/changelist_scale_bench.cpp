// A branch with many change lists: a server restart and its first page of history, against reading
// the same files with a bare JSON parse.
//
//   changelist_scale_bench [change lists = 100000] [rounds = 3]
//
// A server in a process of its own makes the repository "Game"; with the server stopped, its
// branch main is given the change lists as files in the server's own layout (each adds one file
// and edits the one added before it). Then, in interleaved rounds:
// - the bare read: every change-list file of the branch listed, read and parsed by RapidJSON with
//   its default flags (bench/BareJson.h), on one thread;
// - a restart without digests (they are deleted first): the server process started until it
//   serves, then a client logs in and asks for the first page of the history (50 change lists),
//   which must list the change lists from the first; the server writes the digests again;
// - the bare read of the digests alone (what a restart with digests has to parse);
// - a restart with the digests, timed the same way.
// Printed per round and as min / median / max: the times, and the ratios of the restarts (up to the
// first page) to the bare reads, against their limits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Client/TavrinClient.h"
#include "Common/base/LogManager.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Server/repository/Branch.h"
#include "TavrinSCM/RegisterJsonTypes.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "bench/BareJson.h"
#include "bench/BenchSupport.h"
#include "bench/ServerProcess.h"

using namespace tavrin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kDigestLimit = 1.0;    // a restart with digests against the bare read of the files
constexpr double kNoDigestLimit = 2.0;  // a restart that reads every file against the same
constexpr double kParseLimit = 2.0;     // a restart with digests against the bare read of the digests
constexpr std::size_t kPage = 50;

std::shared_ptr<ChangeList::Operation> Operation(std::string_view name, const std::string& file, std::uint32_t revision,
                                                 std::uint64_t seed) {
  auto op = std::make_shared<ChangeList::Operation>();
  op->Op = std::string(name);
  op->F = file;
  op->RUID = Utils::GenerateUID(file);
  op->R = revision;
  op->FS = static_cast<std::int64_t>(1000 + seed % 5000);
  op->MD5 = (static_cast<UInt128>(seed * 0x9E3779B97F4A7C15ull) << 64) | (seed ^ 0xABCDEF);
  return op;
}

std::string FileOf(std::uint64_t i) {
  return "/src/module" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".cpp";
}

// Writes change lists 1..count of the branch as the server lays them out; false when one could
// not be written.
bool WriteChangeLists(const fs::path& branch, std::uint64_t count) {
  const std::string folder = (branch / std::string(Branch::kChangeListsFolder)).string() + "/";
  for (std::uint64_t id = 1; id <= count; ++id) {
    ChangeList cl;
    cl.Id = id;
    cl.R = std::string("Game");
    cl.B = std::string("main");
    cl.U = std::string(bench::kServerUser);
    cl.W = std::string("bench-workspace");
    cl.D = "Change " + std::to_string(id) + ": one file added, the one before it edited";
    cl.T = 638000000000000000ull + id * 10000000ull;
    cl.O->push_back(Operation(FileOperationNames::Add, FileOf(id), 1, id));
    if (id > 1) cl.O->push_back(Operation(FileOperationNames::Edit, FileOf(id - 1), 2, id + count));
    if (!Utils::SaveTextToFile(Utils::SerializeJson(cl, true), folder + Branch::ChangeListFileRelativePath(id),
                               std::nullopt, false))
      return false;
  }
  return true;
}

// The change-list files (digests: the digests) of the branch, found by a walk of its folder.
std::vector<fs::path> ListFiles(const fs::path& branch, bool digests) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(branch / std::string(Branch::kChangeListsFolder), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const bool digest = it->path().filename() == std::string(Branch::kDigestFileName);
    if (digest == digests) files.push_back(it->path());
  }
  return files;
}

// Lists, reads and parses the files; the seconds, or -1 when one is not valid JSON. count: the
// files read.
double BareRead(const fs::path& branch, bool digests, std::size_t& count) {
  const auto start = Clock::now();
  const std::vector<fs::path> files = ListFiles(branch, digests);
  for (const fs::path& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bench::BareJsonParse(text) == 0) {
      std::fprintf(stderr, "%s is not valid JSON\n", path.c_str());
      return -1;
    }
  }
  count = files.size();
  return bench::Seconds(Clock::now() - start);
}

struct Restart {
  double serving = 0;    // from the start of the process until it serves
  double firstPage = 0;  // from then until the first page of the history arrived
  double Total() const { return serving + firstPage; }
};

// Starts the server process, logs in and asks for the first page; false (with the reason on
// stderr) when it did not serve, or the page was not the first 50 of `count` change lists.
bool RestartAndFirstPage(const std::string& self, const fs::path& serverFolder, std::uint64_t count, Restart& out) {
  const auto start = Clock::now();
  bench::ServerProcess server(self, serverFolder);
  if (!server.Ready()) {
    std::fprintf(stderr, "the server process did not start\n");
    return false;
  }
  const auto serving = Clock::now();
  TavrinClient client;
  client.Initialize("bench-history", server.Endpoint());
  const TavrinResult login = client.Login(bench::kServerUser, Crypto::GenerateTavrinKey(bench::kServerPassword), false,
                                          {}, nullptr, {}, 300000, server.Thumbprint(), nullptr);
  if (login.Code != ResultCode::Ok) {
    std::fprintf(stderr, "log-in failed: %s\n", login.ToString().c_str());
    return false;
  }
  const RequestChangeListsResult page = client.RequestChangeLists("Game", "main", 0);
  const auto end = Clock::now();
  client.Release();
  if (page.Code != ResultCode::Ok || !page.ChangeLists ||
      page.ChangeLists->size() != std::min<std::uint64_t>(kPage, count) || page.ChangeLists->front()->Id != 1 ||
      static_cast<std::uint64_t>(page.HigherCLID) != count) {
    std::fprintf(stderr, "the first page is not the first %zu of %llu change lists: %s, %zu change lists, %d in all\n",
                 kPage, static_cast<unsigned long long>(count), page.ToString().c_str(),
                 page.ChangeLists ? page.ChangeLists->size() : 0, page.HigherCLID);
    return false;
  }
  out.serving = bench::Seconds(serving - start);
  out.firstPage = bench::Seconds(end - serving);
  return true;
}

void PrintSpread(const char* what, const std::vector<double>& seconds) {
  const bench::Spread s = bench::SpreadOf(seconds);
  std::printf("%-48s min %7.2f, median %7.2f, max %7.2f s\n", what, s.min, s.median, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == bench::kServeOption) return bench::Serve(argv[2]);
  const std::uint64_t count = argc > 1 ? std::max<std::uint64_t>(kPage, std::strtoull(argv[1], nullptr, 10)) : 100000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string self = bench::OwnProgramPath();
  if (self.empty()) return 1;
  LogManager::Configure("", false);
  RegisterAllJsonTypes();
  const fs::path root = bench::MakeTempDir("changelist-scale");
  const fs::path serverFolder = root / "server";
  std::string error;
  Utils::SetApplicationDataPathPathOverride((root / "client-appdata").string(), error);
  auto finish = [&](int code) {
    std::error_code ec;
    fs::remove_all(root, ec);
    return code;
  };

  {
    bench::ServerProcess server(self, serverFolder);
    if (!server.Ready()) return finish(1);
    TavrinClient admin;
    admin.Initialize("bench-admin", server.Endpoint());
    if (admin.Login(bench::kServerUser, Crypto::GenerateTavrinKey(bench::kServerPassword), false, {}, nullptr, {},
                    300000, server.Thumbprint(), nullptr)
                .Code != ResultCode::Ok ||
        !admin.CreateRepository("Game").Succeeded()) {
      std::fprintf(stderr, "the repository could not be made\n");
      return finish(1);
    }
    admin.Release();
  }
  // The server's folder "BENCH" holds the repositories' folders, named as they are.
  const fs::path branch = serverFolder / "BENCH" / "Repos" / "Game" / "Branches" / "main";
  if (!fs::is_directory(branch.parent_path().parent_path()) ||
      fs::exists(branch / std::string(Branch::kChangeListsFolder))) {
    std::fprintf(stderr, "the repository Game is not in %s, or its branch main is not empty\n",
                 branch.parent_path().parent_path().c_str());
    return finish(1);
  }
  const auto writeStart = Clock::now();
  if (!WriteChangeLists(branch, count)) {
    std::fprintf(stderr, "the change lists could not be written\n");
    return finish(1);
  }
  std::printf("%llu change lists written in %.1f s; %d rounds\n", static_cast<unsigned long long>(count),
              bench::Seconds(Clock::now() - writeStart), rounds);
  std::printf("%5s %14s %22s %14s %22s\n", "round", "bare files", "restart no digests", "bare digests",
              "restart with digests");
  std::fflush(stdout);

  std::vector<double> bareFiles, bareDigests, noDigests, withDigests, noDigestsServing, withDigestsServing;
  std::vector<double> noDigestRatios, digestRatios, digestParseRatios;
  for (int round = 0; round < rounds; ++round) {
    std::size_t files = 0, digests = 0;
    const double bare = BareRead(branch, false, files);
    for (const fs::path& digest : ListFiles(branch, true)) fs::remove(digest);
    Restart cold, warm;
    if (bare < 0 || files != count || !RestartAndFirstPage(self, serverFolder, count, cold)) return finish(1);
    const double bareDigest = BareRead(branch, true, digests);
    if (bareDigest < 0 || digests == 0 || !RestartAndFirstPage(self, serverFolder, count, warm)) return finish(1);
    bareFiles.push_back(bare);
    bareDigests.push_back(bareDigest);
    noDigests.push_back(cold.Total());
    withDigests.push_back(warm.Total());
    noDigestsServing.push_back(cold.serving);
    withDigestsServing.push_back(warm.serving);
    noDigestRatios.push_back(cold.Total() / bare);
    digestRatios.push_back(warm.Total() / bare);
    digestParseRatios.push_back(warm.Total() / bareDigest);
    std::printf("%5d %12.2f s %13.2f s (%.2f) %12.2f s %13.2f s (%.2f)\n", round + 1, bare, cold.Total(),
                cold.Total() / bare, bareDigest, warm.Total(), warm.Total() / bare);
    std::fflush(stdout);
  }

  std::printf("\n");
  PrintSpread("bare read of the change-list files", bareFiles);
  PrintSpread("bare read of the digests", bareDigests);
  PrintSpread("restart without digests, until it serves", noDigestsServing);
  PrintSpread("restart without digests, up to the first page", noDigests);
  PrintSpread("restart with digests, until it serves", withDigestsServing);
  PrintSpread("restart with digests, up to the first page", withDigests);
  bench::PrintRatios("restart with digests / bare read of the files", digestRatios, kDigestLimit);
  bench::PrintRatios("restart without digests / bare read of the files", noDigestRatios, kNoDigestLimit);
  bench::PrintRatios("restart with digests / bare read of the digests", digestParseRatios, kParseLimit);
  return finish(0);
}
