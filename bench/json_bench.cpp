// JSON engine throughput on a large message: writing, the full read into records, and RapidJSON's
// bare SAX parse of the same text with its default flags. After the benchmarks, interleaved rounds
// (TAVRIN_BENCH_ROUNDS, 7 by default) time what the product does with the largest record it reads,
// a change list of 200,000 operations: the read into records and freeing them again, with the
// allocator's own settings and, as in every program that reads one, more than one thread in the
// process (shared counts are then atomic), against RapidJSON's fastest read with its default flags
// of the same text (from a NUL-ended string, the stream its SSE2 string scan serves, into a handler
// that only counts). Printed per round and as min / median / max, by wall time and by the thread's
// CPU time (the aim's measure): the parse's time over the read's, against the aim of at least 0.50
// by the median and in every round.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "Common/Json/Json.h"
#include "Common/base/TransportRecords.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "bench/BareJson.h"
#include "bench/BenchSupport.h"

namespace tavrin::bench {

enum class Op : std::int32_t { None = 0, Add = 1, Edit = 2, Delete = 3 };

// Shaped like a file operation of a change list: texts, identifiers, a digest through the
// decimal-string converter, an enumeration and a list.
struct FileOp {
  std::optional<std::string> Repository;
  std::optional<std::string> Branch;
  std::optional<std::string> File;
  std::uint64_t RUID = 0;
  std::uint32_t R = 0;
  std::int64_t FS = 0;
  UInt128 MD5 = 0;
  Op Kind = Op::None;
  bool Locked = false;
  std::optional<std::vector<std::uint64_t>> Related;
};
TAVRIN_JSON_CONTRACT(FileOp);
TAVRIN_JSON_CONTRACT(FileOp) {
  static const auto& info = json::RecordContract<FileOp>("FileOp")
                                .Member("Repository", &FileOp::Repository)
                                .Member("Branch", &FileOp::Branch)
                                .Member("File", &FileOp::File)
                                .Member("RUID", &FileOp::RUID)
                                .Member("R", &FileOp::R)
                                .Member("FS", &FileOp::FS)
                                .Member("MD5", &FileOp::MD5, json::Converter<json::UInt128AsString>)
                                .Member("Kind", &FileOp::Kind)
                                .Member("Locked", &FileOp::Locked)
                                .Member("Related", &FileOp::Related)
                                .Build();
  return info;
}

struct Message {
  std::optional<std::vector<FileOp>> Operations;
  std::optional<std::vector<Auth>> Logins;
};
TAVRIN_JSON_CONTRACT(Message);
TAVRIN_JSON_CONTRACT(Message) {
  static const auto& info = json::RecordContract<Message>("Message")
                                .Member("Operations", &Message::Operations)
                                .Member("Logins", &Message::Logins)
                                .Build();
  return info;
}

const Message& LargeMessage() {
  static const Message m = [] {
    Message msg;
    msg.Operations.emplace();
    msg.Logins.emplace();
    for (int i = 0; i < 150000; ++i) {
      FileOp op;
      op.Repository = "MainRepository";
      op.Branch = "main";
      op.File = "/src/module" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".cpp";
      op.RUID = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1);
      op.R = static_cast<std::uint32_t>(i % 50 + 1);
      op.FS = 1000 + i * 37;
      op.MD5 = (static_cast<UInt128>(op.RUID) << 64) | (op.RUID ^ 0xABCDEF);
      op.Kind = static_cast<Op>(i % 4);
      op.Locked = i % 3 == 0;
      if (i % 5 == 0) op.Related = std::vector<std::uint64_t>{op.RUID, op.RUID + 1};
      msg.Operations->push_back(std::move(op));
    }
    for (int i = 0; i < 50000; ++i) {
      Auth a;
      a.User = "user" + std::to_string(i);
      a.Token = "t\xC3\xA9k+" + std::to_string(i * 7919);
      a.ClientVersion = Version("Beta", 0, 8, i % 10);
      msg.Logins->push_back(std::move(a));
    }
    return msg;
  }();
  return m;
}

const std::string& LargeText() {
  static const std::string text = json::Write(LargeMessage());
  return text;
}

void BM_Write(benchmark::State& state) {
  const Message& m = LargeMessage();
  LargeText();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(LargeText().size());
    json::Append(out, m);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB"] = static_cast<double>(LargeText().size()) / 1e6;
}

void BM_ReadIntoRecords(benchmark::State& state) {
  const std::string& text = LargeText();
  for (auto _ : state) {
    Message m = json::Read<Message>(text);
    benchmark::DoNotOptimize(m.Operations->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

std::size_t BareParse(const std::string& text) {
  const std::size_t tokens = BareJsonParse(text);
  if (tokens == 0) std::abort();
  return tokens;
}

void BareSax(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(BareParse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RapidJsonBareSax(benchmark::State& state) { BareSax(state, LargeText()); }

// A change list of 200,000 operations, the largest message the server sends.
const std::string& ChangeListText() {
  static const std::string text = [] {
    ChangeList cl;
    cl.R = "MainRepository";
    cl.B = "main";
    cl.U = "someone";
    cl.W = "someone-laptop";
    cl.D = "Import of the whole tree";
    cl.T = 638000000000000000ull;
    cl.Id = 4242;
    for (int i = 0; i < 200000; ++i) {
      auto op = std::make_shared<ChangeList::Operation>();
      op->Op = std::string(i % 7 == 0 ? FileOperationNames::Edit : FileOperationNames::Add);
      op->F = "/src/module" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".cpp";
      op->RUID = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1);
      op->R = static_cast<std::uint32_t>(i % 50 + 1);
      op->FS = 1000 + i * 37;
      op->MD5 = (static_cast<UInt128>(op->RUID) << 64) | (op->RUID ^ 0xABCDEF);
      cl.O->push_back(std::move(op));
    }
    return json::Write(cl);
  }();
  return text;
}

void BM_ChangeListRead(benchmark::State& state) {
  const std::string& text = ChangeListText();
  for (auto _ : state) {
    ChangeList cl = json::Read<ChangeList>(text);
    benchmark::DoNotOptimize(cl.O->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_ChangeListBareSax(benchmark::State& state) { BareSax(state, ChangeListText()); }

void BM_Indent(benchmark::State& state) {
  const std::string& text = LargeText();
  for (auto _ : state) {
    std::string out = json::Indent(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// What one run of a side cost: its wall time, the CPU time of the thread that ran it, and how
// often the scheduler took the processor from it meanwhile.
struct RunCost {
  double wall = 0, cpu = 0;
  long preempted = 0;
};

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long ThreadPreemptions() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

template <class F>
RunCost Measure(F&& run) {
  using Clock = std::chrono::steady_clock;
  const long preempted = ThreadPreemptions();
  const double cpu = ThreadCpuSeconds();
  const auto start = Clock::now();
  run();
  const auto end = Clock::now();
  return {Seconds(end - start), ThreadCpuSeconds() - cpu, ThreadPreemptions() - preempted};
}

void PrintAtLeastInEveryRound(const char* what, const std::vector<double>& ratios, double limit) {
  PrintRatiosAtLeast(what, ratios, limit);
  const bool every = std::all_of(ratios.begin(), ratios.end(), [&](double r) { return r >= limit; });
  std::printf("%s in every round: %s\n", what, every ? "within" : "UNDER");
}

// Rounds that alternate the engine's read of the change list (up to its records freed again) with
// RapidJSON's parse of the same text: five pairs of runs a round, one of each side, the side that
// goes first changing from pair to pair. Each side is measured two ways, the same way for both:
// - by wall time, the best of its runs in the round (the measure of the earlier rounds);
// - by the CPU time of the thread that ran it: the time the side spent on the processor, its page
//   faults and its allocator included, without the time another process held the processor. The
//   ratio of a pair is taken from its two runs, which follow each other within a tenth of a second
//   and so meet the same machine (the same neighbours on the caches, the memory and the core's other
//   thread), and a round's ratio is the median of its pairs'.
// The aim is judged by the second; the preemptions of each round's runs are printed beside it.
void PrintChangeListRatio() {
  const std::string& text = ChangeListText();
  int rounds = 7;
  if (const char* r = std::getenv("TAVRIN_BENCH_ROUNDS")) rounds = std::max(5, std::atoi(r));
  constexpr int kPairs = 5;
  std::vector<double> wallReads, wallParses, wallRatios, cpuReads, cpuParses, cpuRatios;
  std::printf(
      "\nChange-list read (%.1f MB), records freed, against RapidJSON's parse with default flags of the"
      " same text; %d pairs of runs a round\n",
      static_cast<double>(text.size()) / 1e6, kPairs);
  auto read = [&] {
    ChangeList cl = json::Read<ChangeList>(text);
    benchmark::DoNotOptimize(cl.O->data());
  };
  auto parse = [&] { benchmark::DoNotOptimize(BareParse(text)); };
  for (int round = 0; round < rounds; ++round) {
    double bestReadWall = 1e9, bestParseWall = 1e9;
    std::vector<double> pairReads, pairParses, pairRatios;
    long readPreempted = 0, parsePreempted = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
      RunCost r, p;
      if ((round * kPairs + pair) % 2 == 0) {
        r = Measure(read);
        p = Measure(parse);
      } else {
        p = Measure(parse);
        r = Measure(read);
      }
      bestReadWall = std::min(bestReadWall, r.wall);
      bestParseWall = std::min(bestParseWall, p.wall);
      pairReads.push_back(r.cpu * 1e3);
      pairParses.push_back(p.cpu * 1e3);
      pairRatios.push_back(p.cpu / r.cpu);
      readPreempted += r.preempted;
      parsePreempted += p.preempted;
    }
    const double readCpu = SpreadOf(pairReads).median, parseCpu = SpreadOf(pairParses).median;
    const double ratio = SpreadOf(pairRatios).median;
    wallReads.push_back(bestReadWall * 1e3);
    wallParses.push_back(bestParseWall * 1e3);
    wallRatios.push_back(bestParseWall / bestReadWall);
    cpuReads.push_back(readCpu);
    cpuParses.push_back(parseCpu);
    cpuRatios.push_back(ratio);
    std::printf(
        "round %d  best wall: read %6.1f ms parse %6.1f ms ratio %.2f  thread CPU, median: read %6.1f ms parse %6.1f "
        "ms, of the pairs' ratios %.2f  preempted: read %ld parse %ld\n",
        round + 1, bestReadWall * 1e3, bestParseWall * 1e3, bestParseWall / bestReadWall, readCpu, parseCpu, ratio,
        readPreempted, parsePreempted);
  }
  auto line = [](const char* what, const std::vector<double>& ms) {
    const Spread spread = SpreadOf(ms);
    std::printf("%s (ms): min %.1f, median %.1f, max %.1f\n", what, spread.min, spread.median, spread.max);
  };
  line("read, best wall", wallReads);
  line("parse, best wall", wallParses);
  line("read, thread CPU", cpuReads);
  line("parse, thread CPU", cpuParses);
  PrintAtLeastInEveryRound("parse / read by best wall time", wallRatios, 0.50);
  PrintAtLeastInEveryRound("parse / read by thread CPU time, pair by pair", cpuRatios, 0.50);
}

BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadIntoRecords)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RapidJsonBareSax)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ChangeListRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ChangeListBareSax)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Indent)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace tavrin::bench

int main(int argc, char** argv) {
  // Every program that reads change lists runs threads, and with more than one thread the shared
  // counts of records are atomic: one more thread, idle until the end, makes the reads here cost
  // what they cost there.
  std::jthread idle([](std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock hold(lock);
    wake.wait(hold, stop, [] { return false; });
  });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tavrin::bench::PrintChangeListRatio();
  return 0;
}
