#include "Common/Failpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "Common/files/UtilsFiles.h"
#include "TestSupport/Waiting.h"

namespace tavrin {
namespace {

using Action = FailpointSpec::Action;

FailpointSpec Spec(Action action, std::string point, int count = 1, int saveStep = 0) {
  return FailpointSpec{action, std::move(point), count, saveStep};
}

// Every form of the one grammar, and the texts that name no failpoint (the spellings of the older
// grammars among them).
TEST(FailpointGrammarTest, EachFormReadsAsItsFailpointAndAnythingElseAsNone) {
  struct Case {
    const char* text;
    std::optional<FailpointSpec> expected;
  };
  const Case cases[] = {
      {"submit-after-changelist", Spec(Action::End, "submit-after-changelist")},
      {"depot-after-rename#20", Spec(Action::End, "depot-after-rename", 20)},
      {"pull-after-file-replaced#1", Spec(Action::End, "pull-after-file-replaced")},
      {"hold:push-after-block-sent", Spec(Action::Hold, "push-after-block-sent")},
      {"hold:apply-before-step#2", Spec(Action::Hold, "apply-before-step", 2)},
      {"save:UserDatabase.json:3", Spec(Action::EndAfterSaveStep, "UserDatabase.json", 1, 3)},
      {"save:sessions.json:1", Spec(Action::EndAfterSaveStep, "sessions.json", 1, 1)},
      {"save:Revisions.json:5", Spec(Action::EndAfterSaveStep, "Revisions.json", 1, 5)},
      {"", std::nullopt},
      {"#2", std::nullopt},
      {"hold:", std::nullopt},
      {"hold:#2", std::nullopt},
      {"point#0", std::nullopt},
      {"point#-1", std::nullopt},
      {"point#", std::nullopt},
      {"point#two", std::nullopt},
      {"point with space", std::nullopt},
      {"save:ops.json", std::nullopt},
      {"save::3", std::nullopt},
      {"save:ops.json:0", std::nullopt},
      {"save:ops.json:6", std::nullopt},
      {"save:ops.json:x", std::nullopt},
      {"at:submit-after-changelist", std::nullopt},
      {"depot-after-rename:25", std::nullopt},
      {"UserDatabase.json:3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFailpoint(c.text), c.expected);
  }
}

// A point ends the process the counted time it is reached, and only that point; removing the
// failpoint (or installing one of no grammar) leaves none.
TEST(FailpointSetTest, APointEndsTheProcessTheCountedTimeItIsReached) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FailpointSet points("TAVRIN_TEST_FAILPOINT", 71);
  ASSERT_TRUE(points.Install("step-two#3"));
  EXPECT_TRUE(points.Installed("step-two"));
  EXPECT_FALSE(points.Installed("step-one"));
  points.Hit("step-two");
  points.Hit("step-one");
  points.Hit("step-two");
  EXPECT_EXIT(points.Hit("step-two"), ::testing::ExitedWithCode(71), "");

  EXPECT_FALSE(points.Install("step-two:3"));
  EXPECT_FALSE(points.Installed("step-two"));
  ASSERT_TRUE(points.Install("step-two"));
  EXPECT_FALSE(points.Install(""));
  points.Hit("step-two");
}

// "hold:" holds the counted arrival (not the ones before it) until what it waits for happens, or
// until the test lets it go; a held point never ends the process.
TEST(FailpointSetTest, AHeldPointHoldsTheCountedArrivalUntilReleased) {
  FailpointSet points("TAVRIN_TEST_FAILPOINT", 71);
  ASSERT_TRUE(points.Install("hold:midway#2"));
  EXPECT_FALSE(points.Installed("midway"));
  points.Hit("midway");
  points.HoldUntil("midway", [] { return false; });  // the first arrival passes
  std::atomic<bool> released{false};
  std::thread worker([&] { points.HoldUntil("midway", [&] { return released.load(); }); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return points.Holding(); }));
  released = true;
  worker.join();
  EXPECT_FALSE(points.Holding());

  ASSERT_TRUE(points.Install("hold:midway"));
  std::thread second([&] { points.HoldUntil("midway", [] { return false; }); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return points.Holding(); }));
  points.LetGo();
  second.join();
}

// "save:" ends the process after that step of the named file's save, marked by its own engine's
// scope: another step, another file or another engine's save of the same name passes.
TEST(FailpointSetTest, ASaveFailpointEndsTheProcessAfterItsStepOfItsEnginesSave) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FailpointSet points("TAVRIN_TEST_FAILPOINT", 72);
  FailpointSet other("TAVRIN_OTHER_FAILPOINT", 73);
  ASSERT_TRUE(points.Install("save:ops.json:3"));
  EXPECT_EQ(points.SaveFile(), "ops.json");
  ASSERT_TRUE(Utils::Testing::SafeSaveStepHook);
  {
    FailpointSaveScope scope(other, "ops.json");
    Utils::Testing::SafeSaveStepHook(3);
  }
  {
    FailpointSaveScope scope(points, "users.json");
    Utils::Testing::SafeSaveStepHook(3);
    FailpointSaveScope inner(points, "ops.json");
    Utils::Testing::SafeSaveStepHook(2);
    EXPECT_EXIT(Utils::Testing::SafeSaveStepHook(3), ::testing::ExitedWithCode(72), "");
  }
  points.Install("");
  EXPECT_EQ(points.SaveFile(), std::nullopt);
  EXPECT_FALSE(Utils::Testing::SafeSaveStepHook);
}

}  // namespace
}  // namespace tavrin
