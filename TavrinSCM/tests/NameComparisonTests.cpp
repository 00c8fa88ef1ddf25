#include "TavrinSCM/NameComparison.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(NameComparison, IgnoringCase) {
  EXPECT_EQ(NameComparison::FoldCase("Alice.L@corp"), "ALICE.L@CORP");
  EXPECT_EQ(NameComparison::FoldCase("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");  // été -> ÉTÉ
  EXPECT_TRUE(NameComparison::EqualsIgnoreCase("\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"));
  EXPECT_TRUE(NameComparison::EqualsIgnoreCase("Admin", "aDMIN"));
  EXPECT_FALSE(NameComparison::EqualsIgnoreCase("Admin", "Admins"));
  EXPECT_EQ(NameComparison::ToLower("\xC3\x80"
                                    "B.TXT"),
            "\xC3\xA0"
            "b.txt");  // ÀB.TXT -> àb.txt
  // The lower-casing does not depend on any locale: I stays i (no Turkish dotless i).
  EXPECT_EQ(NameComparison::ToLower("I"), "i");
}

TEST(NameComparison, CultureOrder) {
  EXPECT_LT(NameComparison::CompareCulture("/a", "/A"), 0);
  EXPECT_LT(NameComparison::CompareCulture("/A", "/b"), 0);
  EXPECT_LT(NameComparison::CompareCulture("/tools", "/tools/bin"), 0);
  EXPECT_EQ(NameComparison::CompareCulture("/same", "/same"), 0);
  EXPECT_GT(NameComparison::CompareCulture("/b", "/a"), 0);
  // Canonically equivalent texts compare equal (é precomposed and e + combining acute).
  EXPECT_EQ(NameComparison::CompareCulture("\xC3\xA9", "e\xCC\x81"), 0);
}

}  // namespace
}  // namespace tavrin
