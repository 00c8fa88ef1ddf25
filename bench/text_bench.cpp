// Text lookups and log lines: both happen for every line a component logs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "Common/base/LogManager.h"
#include "Common/text/CompositeFormat.h"
#include "Common/text/Culture.h"
#include "Common/text/Text.h"

namespace {

using namespace tavrin;

void BM_DiagText(benchmark::State& state) {
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping the call, since nothing else uses its result.
    benchmark::DoNotOptimize(
        Text::Diag(DiagTextId::Workspace_Log_SavedDigestContainingChangeListsInSeconds, 1234, 0.25));
  }
}
BENCHMARK(BM_DiagText);

void BM_UserTextFrench(benchmark::State& state) {
  // Set up before the loop, so the switch of culture is not part of the measured time.
  ScopedUICulture culture("fr-FR");
  for (auto _ : state) {
    benchmark::DoNotOptimize(Text::Get(UserTextId::TavrinDC_Status_ConnectingToEndpoint, "server:8666"));
  }
}
BENCHMARK(BM_UserTextFrench);

void BM_FormatNumbers(benchmark::State& state) {
  for (auto _ : state) {
    // By .NET's composite format rules, 1234567 takes seven digits and two group separators, nine
    // characters, so the width of 8 adds no padding; 255 becomes 000000FF, and 3.14159 becomes
    // 3,14 with the French decimal comma.
    benchmark::DoNotOptimize(
        FormatComposite("{0,8:N0} {1:X8} {2:F2}", {FormatArg(1234567), FormatArg(255), FormatArg(3.14159)}, "fr-FR"));
  }
}
BENCHMARK(BM_FormatNumbers);

// The library may call this function several times while it settles the iteration count, so the
// setup and the removal must bear repeating.
void BM_LogWrite(benchmark::State& state) {
  // The log is configured once per process; each run recreates its folder and removes it afterwards.
  static const auto path =
      std::filesystem::temp_directory_path() / ("tavrin-bench-" + std::to_string(::getpid())) / "bench.log";
  LogManager::Configure(path.string(), false);
  std::filesystem::create_directories(path.parent_path());
  const auto& log = LogManager::GetLogger("[bench]");
  for (auto _ : state) DiagLogExtensions::DiagInfo(log, DiagTextId::TavrinServer_Log_ServerName, "TAVRIN");
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_LogWrite);

}  // namespace

BENCHMARK_MAIN();
