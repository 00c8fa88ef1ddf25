// The "UIText" catalogue and its lookup: every key has a text in the four sets, the fallbacks, the
// formatting of the texts that take arguments; the language runtime, its notification and the
// views' subscriptions; and the text shown for a result.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "Common/base/ErrorCodeTranslator.h"
#include "Common/base/TavrinResult.h"
#include "Common/files/UtilsFiles.h"
#include "Common/tests/TransportTestSupport.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "UI/Controller/Configuration.h"
#include "UI/Controller/ControllerViews.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/ResultMessageResolver.h"
#include "UI/Localization/UIText.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using transporttest::MakeTempDir;

// Each test starts in English and leaves the runtime in English.
class UITextTest : public ::testing::Test {
 protected:
  // The culture is state of the whole process, so it is set at both ends: the expected English
  // strings then depend neither on the machine's language nor on the order of the tests.
  void SetUp() override { Apply("en-US"); }
  void TearDown() override { Apply("en-US"); }
  static void Apply(const std::optional<std::string>& culture) {
    std::optional<std::string> normalized;
    std::string error;
    // A fatal assertion in a helper leaves just the helper; the calling test continues after the
    // failure.
    ASSERT_TRUE(LocalizationRuntime::TryApplyCultureOverride(culture, normalized, error)) << error;
  }
};

TEST_F(UITextTest, EveryKeyHasATextInTheFourSets) {
  const auto sets = catalog::UITextSets();
  ASSERT_EQ(sets.size(), 4u);
  const auto& english = sets[0];
  // The neutral set has no culture name and has to stand first, since UIText::IsKey looks in the
  // front set.
  EXPECT_TRUE(english.culture.empty());
  // An exact count: adding or removing a key means changing this number too.
  EXPECT_EQ(english.entries.size(), 982u);
  std::set<std::string> cultures;
  for (const auto& set : sets.subspan(1)) {
    cultures.insert(std::string(set.culture));
    for (const auto& entry : english.entries) {
      // The English keys are the reference, so the loop finds keys that a translation lacks, not
      // extra keys that it has.
      const auto* translated = catalog::FindEntry(set, entry.key);
      ASSERT_NE(translated, nullptr) << set.culture << " lacks " << entry.key;
      EXPECT_FALSE(IsBlank(translated->text)) << set.culture << " " << entry.key;
    }
  }
  // A set drops duplicates, so a culture compiled twice among the three translations would leave
  // two names here and fail.
  EXPECT_EQ(cultures, (std::set<std::string>{"es-ES", "fr-FR", "ja-JP"}));
  for (const auto& entry : english.entries) EXPECT_FALSE(IsBlank(entry.text)) << entry.key;
}

TEST_F(UITextTest, EveryTextKeepsThePlaceholdersOfItsEnglishText) {
  // Group 1 is the argument's index and the format after the colon is left out: "{0} of {1:N0}"
  // yields "0" and "1".
  const std::regex placeholder(R"(\{(\d+)(:[^}]*)?\})");
  auto placeholders = [&](std::string_view text) {
    // A multiset ignores order but counts repeats. A translation may turn "{0} in {1}" into "{1}:
    // {0}", but using {0} twice where English has it once fails.
    std::multiset<std::string> found;
    // The regex iterators point into this copy, so it has to live as long as the loop.
    const std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder); it != std::sregex_iterator(); ++it)
      found.insert((*it)[1].str());
    return found;
  };
  const auto sets = catalog::UITextSets();
  for (const auto& entry : sets[0].entries) {
    const auto expected = placeholders(entry.text);
    for (const auto& set : sets.subspan(1)) {
      const auto* translated = catalog::FindEntry(set, entry.key);
      // A missing translation is reported by the test above; here it is passed over.
      if (translated) {
        EXPECT_EQ(placeholders(translated->text), expected) << set.culture << " " << entry.key;
      }
    }
    // Every text with placeholders formats in every language with as many arguments.
    if (expected.empty()) continue;
    for (const char* culture : {"en-US", "es-ES", "fr-FR", "ja-JP"}) {
      Apply(std::string(culture));
      const std::string formatted = UIText::GetByKey(entry.key, "A", "B", "C");
      // A template that cannot be formatted comes back as it stands, so a remaining "{0" reveals
      // the failure.
      EXPECT_EQ(formatted.find("{0"), std::string::npos) << culture << " " << entry.key << ": " << formatted;
    }
    Apply("en-US");
  }
}

TEST_F(UITextTest, LookupFallsBackToEnglishThenToTheKey) {
  EXPECT_EQ(UIText::Get(UITextId::None), "");
  EXPECT_EQ(UIText::GetByKey("  "), "");
  EXPECT_EQ(UIText::Get(UITextId::ProcessingRequest_Content_Cancel), "Cancel");
  EXPECT_EQ(UIText::GetByKey("No_Such_Key"), "No_Such_Key");
  // Without arguments the template stands as it is; with them it is formatted.
  EXPECT_EQ(UIText::Get(UITextId::MainWindow_Title_Format), "Tavrin SCM - {0}");
  EXPECT_EQ(UIText::Get(UITextId::MainWindow_Title_Format, "server"), "Tavrin SCM - server");
  // The number is grouped by the culture in force: 12345 shows as 12,345 here and as 12.345 under
  // de-DE below, though both use the English template.
  EXPECT_EQ(UIText::GetByKey("ChangeListsView_Button_ShowAllFilesCount", 12345), "Show all 12,345 files");
  // A number that names no key is looked up as its digits, and shows them.
  EXPECT_EQ(UIText::Get(static_cast<UITextId>(99999)), "99999");

  Apply("ja-JP");
  // Checks just that the text differs from English, so the Japanese wording can change without
  // touching the test.
  EXPECT_NE(UIText::Get(UITextId::ProcessingRequest_Content_Cancel), "Cancel");
  EXPECT_EQ(UIText::GetByKey("No_Such_Key"), "No_Such_Key");
  // A culture without a set of its own reads English; its own numbers format as it does.
  Apply("de-DE");
  EXPECT_EQ(UIText::Get(UITextId::ProcessingRequest_Content_Cancel), "Cancel");
  EXPECT_EQ(UIText::GetByKey("ChangeListsView_Button_ShowAllFilesCount", 12345), "Show all 12.345 files");
  // The shared code's user texts follow the same language.
  Apply("fr-FR");
  EXPECT_EQ(Text::Get(UserTextId::TavrinDC_Status_Connected), "Connecté");
  EXPECT_TRUE(UIText::IsKey("ProcessingRequest_Content_Cancel"));
  // "Cancel" is the text of an entry, not its key, and IsKey compares keys.
  EXPECT_FALSE(UIText::IsKey("Cancel"));
}

TEST_F(UITextTest, ACultureOverrideIsAppliedOnceInItsCanonicalForm) {
  std::atomic<int> changes{0};
  const int handle = LocalizationBindingSource::CultureChanged().Add([&] { ++changes; });
  // Compared relatively below, because SetUp and earlier tests in the same process have already
  // raised the version.
  const int version = LocalizationBindingSource::CultureVersion();
  std::optional<std::string> normalized;
  std::string error;
  // Both steps of the clean-up are needed here: the blanks are trimmed, then the letter case is
  // made canonical.
  ASSERT_TRUE(LocalizationRuntime::TryApplyCultureOverride(std::string("  es-es "), normalized, error));
  EXPECT_EQ(normalized, "es-ES");
  EXPECT_EQ(LocalizationRuntime::CurrentCultureOverride(), "es-ES");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(LocalizationBindingSource::CultureVersion(), version + 1);

  ASSERT_TRUE(LocalizationRuntime::TryApplyCultureOverride(std::string(""), normalized, error));
  EXPECT_EQ(normalized, std::nullopt);
  EXPECT_EQ(LocalizationRuntime::CurrentCultureOverride(), std::nullopt);
  // Compared with the resolved system culture instead of a fixed name, since that depends on the
  // machine running the test.
  EXPECT_EQ(LocalizationRuntime::CurrentCulture(), LocalizationRuntime::ResolveSystemCulture());
  EXPECT_EQ(changes, 2);

  EXPECT_FALSE(LocalizationRuntime::TryApplyCultureOverride(std::string(" no culture! "), normalized, error));
  // The message quotes the trimmed code, without the blanks passed in.
  EXPECT_EQ(error, "'no culture!' is not a valid culture code. Example values: en-US, fr-FR, ja-JP, es-ES.");
  // Still 2, because a refused code returns before the event is raised.
  EXPECT_EQ(changes, 2);
  // The handler refers to a local counter, so it has to be removed before the test returns:
  // TearDown applies English and raises the event again.
  LocalizationBindingSource::CultureChanged().Remove(handle);

  // Only full names of supported cultures are the system culture.
  EXPECT_EQ(LocalizationRuntime::ResolveSystemCultureFrom("ja-jp"), "ja-JP");
  EXPECT_EQ(LocalizationRuntime::ResolveSystemCultureFrom("fr-CA"), "en-US");
  EXPECT_EQ(LocalizationRuntime::ResolveSystemCultureFrom("de-DE"), "en-US");
}

TEST_F(UITextTest, AStoredOverrideThatNamesNoCultureIsReplacedAndRemoved) {
  ASSERT_TRUE(transporttest::TestLog::Instance().Available());
  const testsupport::TempFolder temporary("uitext-settings");
  const fs::path& folder = temporary.path();
  Configuration settings;
  settings.SetFilePath((folder / "TavrinDC.json").string());
  settings.SetLocalizationCultureOverride(std::string("not a culture"));
  // Shows that the setter wrote the name without checking it. Without this step, the later check
  // that the entry is gone from the file could pass for a name that was never saved.
  ASSERT_NE(transporttest::ReadFile(folder / "TavrinDC.json").find("not a culture"), std::string::npos);
  LocalizationRuntime::ApplyFromConfiguration(&settings);
  EXPECT_EQ(settings.LocalizationCultureOverride(), std::nullopt);
  // Read back from disk, so this proves that the removal was saved and not just made in memory.
  EXPECT_EQ(transporttest::ReadFile(folder / "TavrinDC.json").find("LocalizationCultureOverride"), std::string::npos);

  // Another letter case is applied and held canonical; the file keeps it until the next save.
  settings.SetLocalizationCultureOverride(std::string("JA-jp"));
  LocalizationRuntime::ApplyFromConfiguration(&settings);
  EXPECT_EQ(settings.LocalizationCultureOverride(), "ja-JP");
  EXPECT_EQ(LocalizationRuntime::CurrentCulture(), "ja-JP");
  // ApplyFromConfiguration puts the canonical name back through the in-memory setter, which leaves
  // the file alone.
  EXPECT_NE(transporttest::ReadFile(folder / "TavrinDC.json").find("JA-jp"), std::string::npos);
}

// A dispatcher whose "user-interface thread" runs what was posted when the test says so.
class ManualDispatcher : public UIDispatcher {
 public:
  bool IsOnUIThread() const override { return std::this_thread::get_id() == ui_; }
  // The queue has no lock of its own; the test joins each posting thread before it touches the
  // queue.
  void Post(std::function<void()> action) override { posted.push_back(std::move(action)); }
  void RunPosted() {
    // The queue is emptied before the actions run, so an action that posts again adds to a fresh
    // vector instead of the one being walked; its call waits for the next RunPosted.
    auto actions = std::move(posted);
    for (auto& action : actions) action();
  }
  // The thread that creates the dispatcher plays the user-interface thread, here the one running
  // the test.
  std::thread::id ui_ = std::this_thread::get_id();
  std::vector<std::function<void()>> posted;
};

TEST_F(UITextTest, SubscriptionsRunTheirActionOnTheUserInterfaceThreadWhileSubscribed) {
  // The null pointer becomes an empty std::function, which the constructor refuses.
  EXPECT_THROW(LocalizationSubscription(nullptr), std::invalid_argument);
  ManualDispatcher dispatcher;
  // The pointer is global while the dispatcher is a local, so it is set back to null at the end of
  // the test, after the inner scope has destroyed the subscription.
  LocalizationSubscription::SetDispatcher(&dispatcher);
  int runs = 0;
  {
    LocalizationSubscription subscription([&] { ++runs; });
    subscription.Subscribe();
    // If this added a second handler, the first notification would give 2 runs instead of 1.
    subscription.Subscribe();
    LocalizationBindingSource::NotifyCultureChanged();  // on the user-interface thread: at once
    EXPECT_EQ(runs, 1);
    // The join ensures that the notification is over before the count is read, and that the posted
    // call is visible to this thread.
    std::thread([] { LocalizationBindingSource::NotifyCultureChanged(); }).join();
    EXPECT_EQ(runs, 1);  // posted
    dispatcher.RunPosted();
    EXPECT_EQ(runs, 2);
    std::thread([] { LocalizationBindingSource::NotifyCultureChanged(); }).join();
    subscription.Unsubscribe();  // unsubscribed before the posted call runs
    dispatcher.RunPosted();
    // The call was already queued when the handle was unsubscribed; the second check of the flag,
    // inside the posted call, is what stops it.
    EXPECT_EQ(runs, 2);
    // This time nothing is queued either, since Unsubscribe removed the handler from the event.
    LocalizationBindingSource::NotifyCultureChanged();
    EXPECT_EQ(runs, 2);
  }
  LocalizationSubscription::SetDispatcher(nullptr);
}

TEST_F(UITextTest, TheTextOfAResultComesFromItsKeyItsMessageOrItsCode) {
  EXPECT_EQ(ResultMessageResolver::GetMessage(nullptr), "");
  // The results below go down the resolver's order of sources: a key with a text, a key without
  // one, a code alone, and a code without a text.
  TavrinResult keyed(ResultCode::Failed, UserTextId::TavrinDC_Status_ConnectingToEndpoint,
                     TextArguments{std::string("host:1")});
  EXPECT_EQ(ResultMessageResolver::GetMessage(&keyed), "Connecting to host:1");
  TavrinResult unknownKey(ResultCode::Failed, std::string("the sender's words"));
  // The lookup returns this key unchanged, which the resolver takes as "no text" before it falls
  // back to the message.
  unknownKey.MsgKey = "No_Such_Text";
  EXPECT_EQ(ResultMessageResolver::GetMessage(&unknownKey), "the sender's words");
  TavrinResult coded(ResultCode::ConnectionLost);
  const std::string english = ResultMessageResolver::GetMessage(&coded);
  EXPECT_EQ(english, Text::Get(UserTextId::Result_ConnectionLost));
  // A value that has no text of its own, so the resolver reaches its last resort, the format that
  // shows the code.
  const auto undeclaredCode = static_cast<ResultCode>(0x8F001234u);
  TavrinResult undeclared(undeclaredCode);
  EXPECT_EQ(ResultMessageResolver::GetMessage(&undeclared),
            "Unexpected error: " + ErrorCodeTranslator::FormatCodeForDisplay(undeclaredCode));
  EXPECT_NE(ResultMessageResolver::GetMessage(&undeclared).find("(0x8F001234)"), std::string::npos);
  Apply("ja-JP");
  // The same result object now gives another text: the text is looked up at each call, not stored
  // in the result.
  EXPECT_NE(ResultMessageResolver::GetMessage(&coded), english);
}

}  // namespace
}  // namespace tavrin
