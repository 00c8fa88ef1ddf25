// Functions bound from a library opened at run time: the first file name that opens is used, a
// missing file or symbol leaves every function unbound with an error naming it, and the table of a
// library is loaded once however many threads ask for it at the same time.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "Common/process/SharedLibrary.h"

namespace tavrin {
namespace {

using LengthFunction = std::size_t(const char*);
using AbsoluteFunction = int(int);

// A valid but wrong target for the length pointer. The bind test starts from it, so a failed bind
// that left the pointer alone shows as non-null, and a bind that reported success without writing
// it returns 999 for "four", not 4.
std::size_t NotTheCLibrarysLength(const char*) { return 999; }

TEST(SharedLibrary, BindsFromTheFirstFileThatOpensOrNamesWhatIsMissing) {
  struct Case {
    const char* Label;
    std::vector<const char*> FileNames;
    std::vector<const char*> SymbolNames;  // bound into length, then absolute
    std::string Error;                     // empty: every function bound
    // When filled, Error is compared only as a prefix and each of these texts must occur somewhere
    // in the message. When empty, the message must equal Error exactly.
    std::vector<std::string> ErrorMentions;
  };
  // The row whose second symbol is missing checks the all-or-nothing rule: strlen can be found
  // first, yet length must be null afterwards. The last row expects the error to name libc.so.6,
  // the file that opened, and not the absent one tried before it.
  const Case cases[] = {
      {"first file opens", {"libc.so.6"}, {"strlen", "abs"}, "", {}},
      {"falls to the next file", {"libtavrin-absent-one.so", "libc.so.6"}, {"strlen", "abs"}, "", {}},
      {"no file opens",
       {"libtavrin-absent-one.so", "libtavrin-absent-two.so"},
       {"strlen", "abs"},
       "the test library could not be loaded: ",
       {"libtavrin-absent-one.so", "libtavrin-absent-two.so", "; "}},
      {"no file to open", {}, {"strlen", "abs"}, "the test library could not be loaded: no file name to open", {}},
      {"a symbol is missing after one was bound",
       {"libc.so.6"},
       {"strlen", "tavrin_no_such_function"},
       "the test library (libc.so.6) has no tavrin_no_such_function",
       {}},
      {"the first symbol is missing",
       {"libtavrin-absent-one.so", "libc.so.6"},
       {"tavrin_no_such_function", "abs"},
       "the test library (libc.so.6) has no tavrin_no_such_function",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    // Stale values must not survive a failed bind.
    LengthFunction* length = &NotTheCLibrarysLength;
    AbsoluteFunction* absolute = nullptr;
    // Each entry is tied to the local pointer given with it, which is how the bind writes length
    // and absolute. The two pointers differ in type, but the entries must share one type for
    // std::array to deduce its element.
    const std::array symbols{LibrarySymbol(c.SymbolNames[0], length), LibrarySymbol(c.SymbolNames[1], absolute)};
    const std::string error = BindSharedLibrary("the test library", c.FileNames, symbols);
    if (c.ErrorMentions.empty()) {
      EXPECT_EQ(error, c.Error);
    } else {
      EXPECT_TRUE(error.starts_with(c.Error)) << error;
      for (const auto& mention : c.ErrorMentions) EXPECT_NE(error.find(mention), std::string::npos) << error;
    }
    if (c.Error.empty()) {
      // Fatal checks, because the next lines call through both pointers.
      ASSERT_NE(length, nullptr);
      ASSERT_NE(absolute, nullptr);
      EXPECT_EQ(length("four"), 4u);
      EXPECT_EQ(absolute(-7), 7);
    } else {
      EXPECT_EQ(length, nullptr);
      EXPECT_EQ(absolute, nullptr);
    }
  }
}

// Shared by the hooks of both tables, which add 1 and 100. A total of 1 means one load of the C
// library, 2 a second load, and 101 that the hook of the absent library ran as well.
std::atomic<int> gSharedLibraryOnLoadedCalls{0};

struct CLibraryFunctions {
  static constexpr std::string_view kLibrary = "the C library";
  static constexpr std::array<const char*, 2> kFileNames{"libtavrin-absent-one.so", "libc.so.6"};
  LengthFunction* length = nullptr;
  // Ties the entry to the length member of this very object, so the array must not outlive it.
  auto Symbols() { return std::array{LibrarySymbol("strlen", length)}; }
  void OnLoaded() { gSharedLibraryOnLoadedCalls.fetch_add(1); }
};

struct AbsentLibraryFunctions {
  static constexpr std::string_view kLibrary = "an absent library";
  static constexpr std::array<const char*, 1> kFileNames{"libtavrin-absent-one.so"};
  LengthFunction* length = nullptr;
  auto Symbols() { return std::array{LibrarySymbol("strlen", length)}; }
  void OnLoaded() { gSharedLibraryOnLoadedCalls.fetch_add(100); }
};

TEST(SharedLibrary, LoadsOnceForEveryThreadAndKeepsAFailure) {
  constexpr int kThreads = 8;
  // Each thread writes only its own slot and the slots are read after the joins, so they need no
  // lock.
  std::array<const LoadedSharedLibrary<CLibraryFunctions>*, kThreads> seen{};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // A starting gate: no thread asks for the table until all eight have arrived, which makes
      // their first calls overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[i] = &SharedLibraryFunctions<CLibraryFunctions>();
    });
  for (auto& thread : threads) thread.join();
  for (const auto* library : seen) EXPECT_EQ(library, seen[0]);
  ASSERT_TRUE(seen[0]->Loaded()) << seen[0]->Error;
  EXPECT_EQ(seen[0]->length("abc"), 3u);
  EXPECT_EQ(gSharedLibraryOnLoadedCalls.load(), 1);

  const auto& absent = SharedLibraryFunctions<AbsentLibraryFunctions>();
  EXPECT_FALSE(absent.Loaded());
  EXPECT_TRUE(absent.Error.starts_with("an absent library could not be loaded: ")) << absent.Error;
  EXPECT_EQ(absent.length, nullptr);
  // The same address a second time shows that the failed table was kept and handed out again.
  EXPECT_EQ(&SharedLibraryFunctions<AbsentLibraryFunctions>(), &absent);
  EXPECT_EQ(gSharedLibraryOnLoadedCalls.load(), 1);  // the hook runs only once every symbol is bound
}

}  // namespace
}  // namespace tavrin
