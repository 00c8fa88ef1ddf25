#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Common/Json/Json.h"
#include "TavrinSCM/SharedString.h"

namespace tavrin {
namespace {

TEST(SharedString, ComparesByText)
{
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
    EXPECT_FALSE(null == "");
    EXPECT_FALSE(null == a);
    EXPECT_EQ(null.value_or("fallback"), "fallback");
    EXPECT_EQ(a.ToOptional(), std::optional<std::string>("x"));
    EXPECT_THROW((void)null.value(), std::bad_optional_access);
}

TEST(SharedString, JsonFormWithoutPooling)
{
    EXPECT_EQ(json::Write(std::vector<SharedString>{SharedString("a"), SharedString()}), R"(["a",null])");
    const auto read = json::Read<std::vector<SharedString>>(R"(["a","a",null])");
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0], "a");
    EXPECT_NE(read[0].Identity(), read[1].Identity());
    EXPECT_FALSE(read[2]);
    EXPECT_THROW(json::Read<std::vector<SharedString>>("[1]"), json::JsonException);
}

TEST(StringPool, OneInstancePerText)
{
    StringPool pool;
    const SharedString a = pool.Intern("alpha");
    const SharedString b = pool.Intern(std::string("alp") + "ha");
    EXPECT_EQ(a.Identity(), b.Identity());
    EXPECT_NE(pool.Intern("beta").Identity(), a.Identity());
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

TEST(StringPool, ConcurrentInterning)
{
    StringPool pool;
    std::vector<std::vector<const std::string*>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&pool, &seen, t] {
            for (int i = 0; i < 500; ++i) seen[t].push_back(pool.Intern("name-" + std::to_string(i % 50)).Identity());
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(pool.Size(), 50u);
    for (std::size_t t = 1; t < seen.size(); ++t) EXPECT_EQ(seen[t], seen[0]);
}

} // namespace
} // namespace tavrin
