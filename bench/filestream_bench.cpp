// Throughput of a block file transfer on one disk: a FileStreamSplitter reading a tree into 10 MiB
// blocks and a FileStreamCombiner writing them out again (the sender and receiver of a transfer
// without the network in between), against `cp -r` of the same tree on the same disk.
//
//   filestream_bench [total MiB = 1024] [rounds = 5] [work folder = $TMPDIR or /tmp]
//   FILESTREAM_BENCH_ALL=1 adds std::filesystem::copy and a plain two-thread read + write copy;
//   FILESTREAM_BENCH_ONLY=<text> keeps cp -r and the methods whose name holds the text.
//
// The tree holds 10,000 small files (up to 3000 bytes), a few edge sizes, and files of mixed sizes
// (4 KiB to 64 MiB) up to the total: the full-size run is the default (about 10,100 files, 1 GiB);
// `filestream_bench 256` is a quicker look. Each round copies the tree once per method, in an
// interleaved, rotating order, into a fresh destination after a sync. The ratio of a round is
// cp -r's time divided by the method's time in that round; min / median / max over the rounds are
// printed last.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/files/FileStreamCombiner.h"
#include "Common/files/FileStreamSplitter.h"
#include "bench/BenchSupport.h"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t MiB = 1024 * 1024;

double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return bench::CpuSeconds(usage);
}

void FillPattern(std::vector<char>& buffer, std::uint64_t seed) {
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(buffer.data() + i, &z, 8);
  }
}

struct Tree {
  std::vector<std::string> files;
  std::int64_t bytes = 0;
};

Tree MakeTree(const fs::path& root, std::int64_t totalBytes) {
  Tree tree;
  std::mt19937_64 random(7);
  std::vector<char> pattern(static_cast<std::size_t>(64 * MiB) + 4096);
  FillPattern(pattern, 1);
  auto add = [&](const std::string& name, std::int64_t size) {
    fs::create_directories((root / name).parent_path());
    std::ofstream out(root / name, std::ios::binary | std::ios::trunc);
    const std::size_t offset = random() % 4096;  // files differ from each other
    out.write(pattern.data() + offset, static_cast<std::streamsize>(size));
    tree.files.push_back(name);
    tree.bytes += size;
  };
  for (int k = 0; k < 10000; ++k)
    add("small/d" + std::to_string(k % 100) + "/f" + std::to_string(k) + ".txt",
        std::uniform_int_distribution<std::int64_t>(0, 3000)(random));
  const std::int64_t sizes[] = {0, 1, 4096, 10 * MiB - 1, 10 * MiB, 10 * MiB + 1, 64 * MiB};
  for (std::int64_t size : sizes) add("edge/size" + std::to_string(size) + ".bin", size);
  // The rest in files of mixed sizes, many small to medium and a few large.
  for (int k = 0; tree.bytes < totalBytes; ++k) {
    const int kind = static_cast<int>(random() % 10);
    std::int64_t size = kind < 6   ? std::uniform_int_distribution<std::int64_t>(4096, 1 * MiB)(random)
                        : kind < 9 ? std::uniform_int_distribution<std::int64_t>(1 * MiB, 16 * MiB)(random)
                                   : std::uniform_int_distribution<std::int64_t>(16 * MiB, 64 * MiB)(random);
    size = std::min(size, totalBytes - tree.bytes);
    add("mixed/m" + std::to_string(k % 13) + "/file" + std::to_string(k) + ".dat", size);
  }
  return tree;
}

// Wall-clock seconds of one run; cpuSeconds receives the CPU time it used (this process and the
// children the run waited for).
double Seconds(const std::function<bool(double&)>& run, bool& ok, double& cpuSeconds) {
  cpuSeconds = 0;
  const double cpuBefore = SelfCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  ok = run(cpuSeconds);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cpuSeconds += SelfCpuSeconds() - cpuBefore;
  return wall;
}

// The simplest copy through user space: one thread reads each file in 10 MiB chunks, another
// writes them, 16 ordinary buffers circulating between the two.
bool PlainPipeline(const fs::path& source, const fs::path& target, const Tree& tree) {
  struct Chunk {
    std::vector<char>* buffer;
    std::size_t size;
    int file;  // index of the file this chunk begins, or -1 to continue the current one
    bool last;
  };
  constexpr std::size_t kChunk = 10 * MiB;
  std::vector<std::vector<char>> buffers(16);
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::vector<char>*> free;
  std::deque<Chunk> full;
  for (auto& b : buffers) free.push_back(&b);
  std::thread reader([&] {
    for (std::size_t i = 0; i < tree.files.size(); ++i) {
      const int fd = ::open((source / tree.files[i]).c_str(), O_RDONLY | O_CLOEXEC);
      bool first = true;
      for (;;) {
        std::vector<char>* b = nullptr;
        {
          std::unique_lock guard(lock);
          changed.wait(guard, [&] { return !free.empty(); });
          b = free.front();
          free.pop_front();
        }
        b->resize(kChunk);
        ssize_t got = 0;
        while (fd >= 0 && static_cast<std::size_t>(got) < kChunk) {
          const ssize_t n = ::read(fd, b->data() + got, kChunk - static_cast<std::size_t>(got));
          if (n <= 0) break;
          got += n;
        }
        const bool last = static_cast<std::size_t>(got) < kChunk;
        {
          std::lock_guard guard(lock);
          full.push_back(Chunk{b, static_cast<std::size_t>(got), first ? static_cast<int>(i) : -1, last});
        }
        changed.notify_all();
        first = false;
        if (last) break;
      }
      if (fd >= 0) ::close(fd);
    }
    std::lock_guard guard(lock);
    full.push_back(Chunk{nullptr, 0, 0, true});
    changed.notify_all();
  });
  bool ok = true;
  int fd = -1;
  for (;;) {
    Chunk c;
    {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return !full.empty(); });
      c = full.front();
      full.pop_front();
    }
    if (c.buffer == nullptr) break;
    if (c.file >= 0) {
      const fs::path path = target / tree.files[static_cast<std::size_t>(c.file)];
      fs::create_directories(path.parent_path());
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      ok = ok && fd >= 0;
    }
    for (std::size_t done = 0; fd >= 0 && done < c.size;) {
      const ssize_t n = ::write(fd, c.buffer->data() + done, c.size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (c.last && fd >= 0) ::close(std::exchange(fd, -1));
    {
      std::lock_guard guard(lock);
      free.push_back(c.buffer);
    }
    changed.notify_all();
  }
  reader.join();
  return ok;
}

bool SplitAndCombine(const fs::path& source, const fs::path& target, const Tree& tree, bool md5) {
  FileStreamSplitter splitter;
  FileStreamCombiner combiner;
  splitter.InitializeAndGo(source.string() + "/", tree.files, FileStreamSplitter::kDefaultBlockSize, 15);
  combiner.Initialize(target.string() + "/", md5);
  FileStreamBlock block;
  while (splitter.FetchNextAvailableBlock(block)) {
    for (auto& segment : *block.Segments) segment->FWR = segment->F;
    combiner.AddBlock(std::move(block));
    block = FileStreamBlock{};
  }
  combiner.Finish();
  return splitter.Status() == FileStreamStatus::Completed && combiner.Status() == FileStreamStatus::Completed &&
         combiner.FilesCompleted() == static_cast<std::int32_t>(tree.files.size()) &&
         (!md5 || combiner.Md5Table().size() == tree.files.size());
}

// min / median / max of a list of figures.
struct Spread {
  double min, median, max;
};
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t totalMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path work = fs::path(argc > 3 ? argv[3] : (tmp != nullptr && *tmp != 0 ? tmp : "/tmp")) /
                        ("tavrin-filestream-bench-" + std::to_string(::getpid()));
  const fs::path source = work / "src", target = work / "dst";
  fs::create_directories(work);

  std::printf("Building a tree of %lld MiB in %s ...\n", static_cast<long long>(totalMiB), work.c_str());
  const Tree tree = MakeTree(source, totalMiB * MiB);
  std::printf("%zu files, %.1f MiB, %u hardware threads\n\n", tree.files.size(), tree.bytes / double(MiB),
              std::thread::hardware_concurrency());

  struct Method {
    Method(const char* n, std::function<bool(double&)> r) : name(n), run(std::move(r)) {}
    const char* name;
    std::function<bool(double&)> run;
    std::vector<double> seconds;
    std::vector<double> cpu;
    std::vector<double> ratio;  // cp -r's time in the same round / this method's time
  };
  std::vector<Method> methods = {
      {"cp -r",
       [&](double& cpu) {
         return bench::Spawn({"cp", "-r", source.string(), target.string()}, &cpu) == 0;
       }},
      {"split + combine, MD5", [&](double&) { return SplitAndCombine(source, target, tree, true); }},
      {"split + combine, no MD5", [&](double&) { return SplitAndCombine(source, target, tree, false); }},
  };
  if (const char* more = std::getenv("FILESTREAM_BENCH_ALL"); more != nullptr && *more != 0) {
    methods.push_back({"std::filesystem::copy", [&](double&) {
                         std::error_code error;
                         fs::copy(source, target, fs::copy_options::recursive, error);
                         return !error;
                       }});
    methods.push_back({"read + write, 2 threads", [&](double&) { return PlainPipeline(source, target, tree); }});
  }
  if (const char* only = std::getenv("FILESTREAM_BENCH_ONLY"); only != nullptr && *only != 0) {
    // Keeps cp -r for the comparison and the methods whose name contains the text.
    std::erase_if(methods, [&](const Method& m) {
      return std::string(m.name) != "cp -r" && std::string(m.name).find(only) == std::string::npos;
    });
  }
  for (int r = 0; r < runs; ++r) {
    std::vector<double> round(methods.size());
    for (std::size_t m = 0; m < methods.size(); ++m) {
      // Interleaved, and rotated so that no method always runs first.
      const std::size_t index = (m + static_cast<std::size_t>(r)) % methods.size();
      auto& method = methods[index];
      fs::remove_all(target);
      ::sync();
      bool ok = false;
      double cpu = 0;
      const double s = Seconds(method.run, ok, cpu);
      if (!ok) {
        std::fprintf(stderr, "%s failed\n", method.name);
        fs::remove_all(work);
        return 1;
      }
      method.seconds.push_back(s);
      method.cpu.push_back(cpu);
      round[index] = s;
      std::printf("round %d  %-26s %6.3f s  %6.0f MB/s  CPU %5.2f s\n", r + 1, method.name, s, tree.bytes / 1e6 / s,
                  cpu);
      std::fflush(stdout);
    }
    for (std::size_t m = 1; m < methods.size(); ++m) methods[m].ratio.push_back(round[0] / round[m]);
  }
  fs::remove_all(work);

  const double mb = tree.bytes / 1e6;
  std::printf("\n%-26s %10s %10s %10s %14s\n", "method", "min MB/s", "median", "max", "median CPU s");
  for (const auto& method : methods) {
    const Spread t = SpreadOf(method.seconds);
    std::printf("%-26s %10.0f %10.0f %10.0f %14.2f\n", method.name, mb / t.max, mb / t.median, mb / t.min,
                SpreadOf(method.cpu).median);
  }
  std::printf("\nThroughput against cp -r of the same tree in the same round (aim >= 0.70 with MD5 on, 8 cores):\n");
  for (std::size_t m = 1; m < methods.size(); ++m) {
    const Spread q = SpreadOf(methods[m].ratio);
    std::printf("%-27s ratio min %.2f  median %.2f  max %.2f\n", (std::string(methods[m].name) + ":").c_str(), q.min,
                q.median, q.max);
  }
  return 0;
}
