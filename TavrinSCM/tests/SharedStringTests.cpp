/*
 * Checks a nullable text handle that compares by content, and a pool that hands out one shared
 * instance per text. Identity() exposes the address of the text, which lets the tests tell equal
 * texts from shared ones. The pool tests then cover its limits on count, bytes and text length,
 * the reuse of room once handles are dropped, and interning from several threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Common/Json/Json.h"
#include "TavrinSCM/SharedString.h"

namespace tavrin {
namespace {

TEST(SharedString, ComparesByText) {
  SharedString a = "x";
  SharedString b = std::string("x");
  SharedString null;
  EXPECT_EQ(a, b);
  EXPECT_NE(a.Identity(), b.Identity());
  EXPECT_EQ(a, "x");
  EXPECT_EQ(a, std::string("x"));
  EXPECT_EQ(a, std::optional<std::string>("x"));
  EXPECT_NE(a, SharedString("y"));
  EXPECT_EQ(null, std::nullopt);
  EXPECT_EQ(null, std::optional<std::string>());
  EXPECT_EQ(null, SharedString(std::optional<std::string>()));
  // Null and empty are different values, so a null handle does not equal "".
  EXPECT_FALSE(null == "");
  EXPECT_FALSE(null == a);
  EXPECT_EQ(null.value_or("fallback"), "fallback");
  EXPECT_EQ(a.ToOptional(), std::optional<std::string>("x"));
  EXPECT_THROW((void)null.value(), std::bad_optional_access);
}

TEST(SharedString, JsonFormWithoutPooling) {
  EXPECT_EQ(json::Write(std::vector<SharedString>{SharedString("a"), SharedString()}), R"(["a",null])");
  const auto read = json::Read<std::vector<SharedString>>(R"(["a","a",null])");
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], "a");
  // Reading without a pool makes a separate instance for each element, even when the texts are
  // equal.
  EXPECT_NE(read[0].Identity(), read[1].Identity());
  EXPECT_FALSE(read[2]);
  EXPECT_THROW(json::Read<std::vector<SharedString>>("[1]"), json::JsonException);
}

TEST(StringPool, OneInstancePerText) {
  StringPool pool;
  const SharedString a = pool.Intern("alpha");
  // Built at run time, so the match cannot come from the compiler merging equal literals.
  const SharedString b = pool.Intern(std::string("alp") + "ha");
  EXPECT_EQ(a.Identity(), b.Identity());
  EXPECT_NE(pool.Intern("beta").Identity(), a.Identity());
  // The handle for "beta" was a temporary and is gone by now, yet its entry still counts.
  EXPECT_EQ(pool.Size(), 2u);
  // Empty texts are never shared and never stored.
  const SharedString e1 = pool.Intern("");
  const SharedString e2 = pool.Intern("");
  EXPECT_EQ(e1, "");
  EXPECT_NE(e1.Identity(), e2.Identity());
  EXPECT_EQ(pool.Size(), 2u);
  // Ordinal: other letter case is another text.
  EXPECT_NE(pool.Intern("Alpha").Identity(), a.Identity());
}

// Names come from peers: the pool keeps at most its limits, hands out unpooled (but equal) texts
// while full, and takes new texts again once the old ones are no longer held.
TEST(StringPool, BoundedByCountAndBytes) {
  StringPool pool(4, 1000);
  std::vector<SharedString> held;
  for (const char* name : {"a", "b", "c", "d"}) held.push_back(pool.Intern(name));
  // All four places are taken by texts still held, so "e" is handed out unpooled.
  const SharedString e1 = pool.Intern("e");
  const SharedString e2 = pool.Intern("e");
  EXPECT_EQ(e1, "e");
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(pool.Size(), 4u);
  EXPECT_EQ(pool.Intern("a").Identity(), held[0].Identity());  // pooled texts are still shared
  held.clear();
  bool pooledAgain = false;
  // Room need not be reclaimed on the first call after the handles are dropped, so several names
  // are tried. Holding first during the second call ensures that an equal address means sharing,
  // not reused memory.
  for (int i = 0; i < 20 && !pooledAgain; ++i) {
    const std::string name = "new-" + std::to_string(i);
    const SharedString first = pool.Intern(name);
    pooledAgain = pool.Intern(name).Identity() == first.Identity();
  }
  EXPECT_TRUE(pooledAgain);
  EXPECT_LE(pool.Size(), 4u);

  StringPool bytes(100, 10);
  // The limit is 10 bytes: two texts of 4 make 8, and a third would make 12, so z stays outside
  // the pool.
  const SharedString x = bytes.Intern("1234"), y = bytes.Intern("5678"), z = bytes.Intern("9abc");
  EXPECT_EQ(bytes.Size(), 2u);
  EXPECT_EQ(z, "9abc");

  const std::string longText(StringPool::kMaximumPooledLength + 1, 'l');
  EXPECT_NE(pool.Intern(longText).Identity(), pool.Intern(longText).Identity());
}

TEST(StringPool, FloodOfDistinctNamesStaysWithinTheLimit) {
  StringPool pool(1000, 1 << 20);
  SharedString kept = pool.Intern("kept");
  // Each handle is dropped at once, so these entries can be replaced, while the held "kept" must
  // survive the flood.
  for (int i = 0; i < 200000; ++i) pool.Intern("peer-name-" + std::to_string(i));
  EXPECT_LE(pool.Size(), 1000u);
  EXPECT_EQ(pool.Intern("kept").Identity(), kept.Identity());
}

TEST(StringPool, ConcurrentInterning) {
  StringPool pool;
  // Sized before the threads start and never resized afterwards; each thread appends only to its
  // own inner vector, so no lock is needed.
  std::vector<std::vector<const std::string*>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&pool, &seen, t] {
      for (int i = 0; i < 500; ++i) seen[t].push_back(pool.Intern("name-" + std::to_string(i % 50)).Identity());
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(pool.Size(), 50u);
  // Each thread asks for the same 50 names in the same order, ten times over, so the address lists
  // must match position by position.
  for (std::size_t t = 1; t < seen.size(); ++t) EXPECT_EQ(seen[t], seen[0]);
}

}  // namespace
}  // namespace tavrin
