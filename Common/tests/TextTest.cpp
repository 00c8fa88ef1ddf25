/*
 * Checks how localized user texts and diagnostic texts are looked up, formatted and reported as
 * missing, and how the culture that picks them is found. The lookup tests share a fixture that
 * redirects trace warnings into a vector, so a test can assert both the returned text and the
 * warnings it cost. Reported keys are remembered for the life of the process, not per test, so a
 * test that counts warnings needs a key, culture and channel that no earlier test has reported.
 * The culture tests at the end do without the fixture and cover POSIX locale names, environment
 * variables, the per-thread culture and name comparison.
 */
#include "Common/text/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common/text/Culture.h"

namespace tavrin {
namespace {

// Captures the warnings of the diagnostic trace output and leaves no culture state behind.
class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink writes into this fixture's vector, so TearDown has to put the previous sink back
    // before the object is destroyed.
    previous_ = Text::SetTraceSink([this](std::string_view message) { warnings_.emplace_back(message); });
    // A blank override means none, so every test starts out with the thread culture deciding.
    Text::SetUserCultureOverride("");
  }
  void TearDown() override {
    Text::SetUserCultureOverride("");
    Text::SetTraceSink(previous_);
  }

  std::vector<std::string> warnings_;
  Text::TraceSink previous_;
  // Built before SetUp and destroyed after TearDown, so en-US is the thread culture for the whole
  // test body unless a test nests a scope of its own.
  ScopedUICulture culture_{"en-US"};
};

// One row of the culture table. An absent value and an empty one differ: an absent givenCulture
// goes through Get, while an empty one goes through GetByKey with a blank culture, which must then
// fall back to the thread culture.
struct CultureCase {
  const char* name;
  std::optional<std::string> override;
  std::string threadCulture;
  std::optional<std::string> givenCulture;  // GetByKey with this culture; Get when absent
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and names the row in its output instead of
// dumping the struct's bytes.
void PrintTo(const CultureCase& c, std::ostream* os) { *os << c.name; }

class TextCultureCases : public TextTest, public ::testing::WithParamInterface<CultureCase> {};

TEST_P(TextCultureCases, ResolveTheCultureAndFallBackToEnglish) {
  const CultureCase& c = GetParam();
  ScopedUICulture thread(c.threadCulture);
  if (c.override) Text::SetUserCultureOverride(*c.override);
  // Both routes must reach the same text, since an identifier's name is also its key.
  const std::string text = c.givenCulture ? Text::GetByKey("Generic_ProcessingRequestTitle", *c.givenCulture)
                                          : Text::Get(UserTextId::Generic_ProcessingRequestTitle);
  EXPECT_EQ(text, c.expected);
  // The streamed message is evaluated only when the check fails, so front() is reached only with
  // at least one warning present.
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// The rows fix the precedence: override, then given culture, then thread culture. The chosen
// culture is matched whole but for letter case, and otherwise English is used: fr-CA tries neither
// fr nor fr-FR. Falling back to English is not a missing text, so no row may warn.
INSTANTIATE_TEST_SUITE_P(
    Cultures, TextCultureCases,
    ::testing::Values(
        CultureCase{"thread culture fr-FR", std::nullopt, "fr-FR", std::nullopt, "Traitement de la requête"},
        CultureCase{"thread culture es-ES", std::nullopt, "es-ES", std::nullopt, "Solicitud de procesamiento"},
        CultureCase{"thread culture ja-JP", std::nullopt, "ja-JP", std::nullopt, "リクエストの処理"},
        CultureCase{"thread culture en-US", std::nullopt, "en-US", std::nullopt, "Processing request"},
        CultureCase{"override ja-JP beats thread culture", "ja-JP", "fr-FR", std::nullopt, "リクエストの処理"},
        CultureCase{"override beats given culture", "ja-JP", "en-US", "es-ES", "リクエストの処理"},
        CultureCase{"override is trimmed", "  es-ES ", "fr-FR", std::nullopt, "Solicitud de procesamiento"},
        CultureCase{"given culture beats thread culture", std::nullopt, "fr-FR", "es-ES", "Solicitud de procesamiento"},
        CultureCase{"given culture in other letter case", std::nullopt, "en-US", "FR-fr", "Traitement de la requête"},
        CultureCase{"absent given culture takes thread culture", std::nullopt, "ja-JP", "", "リクエストの処理"},
        CultureCase{"fr-CA falls back to English, not fr-FR", std::nullopt, "fr-CA", std::nullopt,
                    "Processing request"},
        CultureCase{"es-MX falls back to English, not es-ES", std::nullopt, "en-US", "es-MX", "Processing request"},
        CultureCase{"neutral fr falls back to English", std::nullopt, "en-US", "fr", "Processing request"},
        CultureCase{"unknown culture gets English", std::nullopt, "en-US", "xx-YY", "Processing request"}));

TEST_F(TextTest, NoneAndBlankKeysYieldEmptyTextWithoutWarning) {
  EXPECT_EQ(Text::Get(UserTextId::None), "");
  // Arguments change nothing here, as there is no template to put them in.
  EXPECT_EQ(Text::Get(UserTextId::None, 1, 2), "");
  EXPECT_EQ(Text::Diag(DiagTextId::None), "");
  EXPECT_EQ(Text::GetByKey("", "fr-FR"), "");
  EXPECT_EQ(Text::GetByKey(" \t", ""), "");
  EXPECT_EQ(Text::DiagByKey("  "), "");
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(TextTest, MissingKeyYieldsTheKeyAndWarnsOncePerChannelCultureAndKey) {
  EXPECT_EQ(Text::GetByKey("Test_Missing_Alpha", "fr-FR"), "Test_Missing_Alpha");
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "Missing localized text for key 'Test_Missing_Alpha' in channel 'user' (culture 'fr-FR').");

  // Same key and culture, in any letter case: no new warning.
  EXPECT_EQ(Text::GetByKey("Test_Missing_Alpha", "fr-FR"), "Test_Missing_Alpha");
  // The record of reported keys ignores letter case, although the lookup itself does not. The
  // returned text keeps the caller's spelling.
  EXPECT_EQ(Text::GetByKey("TEST_missing_alpha", "fr-fr"), "TEST_missing_alpha");
  EXPECT_EQ(warnings_.size(), 1u);

  // Another culture warns again.
  EXPECT_EQ(Text::GetByKey("Test_Missing_Alpha", "ja-JP"), "Test_Missing_Alpha");
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[1], "Missing localized text for key 'Test_Missing_Alpha' in channel 'user' (culture 'ja-JP').");

  // The log channel keeps its own warnings.
  EXPECT_EQ(Text::DiagByKey("Test_Missing_Alpha"), "Test_Missing_Alpha");
  ASSERT_EQ(warnings_.size(), 3u);
  EXPECT_EQ(warnings_[2], "Missing localized text for key 'Test_Missing_Alpha' in channel 'diag' (culture 'en-US').");
}

// A key that differs from an existing one only in letter case counts as missing, so it comes back
// as given and is reported.
TEST_F(TextTest, KeysAreCaseSensitive) {
  EXPECT_EQ(Text::GetByKey("generic_processingrequesttitle", "en-US"), "generic_processingrequesttitle");
  EXPECT_EQ(warnings_.size(), 1u);
}

// These identifiers have no text in Spanish or in the English fallback, so their names are
// returned. Three lookups of two distinct keys make two warnings, and the culture named is the
// requested one, not the fallback.
TEST_F(TextTest, IdentifiersWithoutTextYieldTheirKeyWithOneWarning) {
  ScopedUICulture thread("es-ES");
  EXPECT_EQ(Text::Get(UserTextId::Result_BackupServerAccessDenied), "Result_BackupServerAccessDenied");
  EXPECT_EQ(Text::Get(UserTextId::Workspace_Status_UpdatingDirectoryHistory),
            "Workspace_Status_UpdatingDirectoryHistory");
  EXPECT_EQ(Text::Get(UserTextId::Result_BackupServerAccessDenied), "Result_BackupServerAccessDenied");
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0],
            "Missing localized text for key 'Result_BackupServerAccessDenied' in channel 'user' (culture 'es-ES').");
}

// A value outside the enumeration has no name to use as key, so its decimal digits take that place
// and then follow the usual path of a missing key.
TEST_F(TextTest, IdentifierOutOfRangeIsLookedUpByItsDigits) {
  EXPECT_EQ(Text::Get(static_cast<UserTextId>(987654)), "987654");
  EXPECT_EQ(Text::Diag(static_cast<DiagTextId>(987654)), "987654");
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0], "Missing localized text for key '987654' in channel 'user' (culture 'en-US').");
  EXPECT_EQ(warnings_[1], "Missing localized text for key '987654' in channel 'diag' (culture 'en-US').");
}

// Formatting is skipped when there are no arguments, so placeholders survive and no format failure
// is reported.
TEST_F(TextTest, TemplateWithoutArgumentsIsReturnedUnchanged) {
  EXPECT_EQ(Text::Get(UserTextId::TavrinDC_Status_ConnectingToEndpoint), "Connecting to {0}");
  EXPECT_EQ(Text::Get(UserTextId::TavrinDC_Status_ConnectingToEndpoint, {}), "Connecting to {0}");
  // This is the template behind the missing-text warnings asserted in this fixture: key, channel
  // and culture, in that order.
  EXPECT_EQ(Text::Diag(DiagTextId::Localization_MissingText),
            "Missing localized text for key '{0}' in channel '{1}' (culture '{2}').");
  EXPECT_TRUE(warnings_.empty());
}

// The template needs two arguments. With one, {1} points past the end of the list, so the raw
// template is returned. The second call passes another value and still adds no warning: argument
// values play no part in what is remembered.
TEST_F(TextTest, FormatFailureReturnsTheTemplateWithOneWarning) {
  EXPECT_EQ(Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, 1), "[{0}/{1}]");
  EXPECT_EQ(Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, 2), "[{0}/{1}]");
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0],
            "Failed to format localized text for key 'Workspace_Status_ProgressCountTotal' in channel 'user' "
            "(culture 'en-US'). Detail: Index (zero based) must be greater than or equal to zero and less than the "
            "size of the argument list.");
  // An earlier failure does not block the key; with enough arguments it formats normally.
  EXPECT_EQ(Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, 3, 7), "[3/7]");
  EXPECT_EQ(warnings_.size(), 1u);
}

// A missing key is itself used as the template. Here {1} has no matching argument, as only 5 is
// given at index 0, so the missing-key warning is followed by a format warning.
TEST_F(TextTest, MissingKeyThatIsAlsoUnformattableWarnsForBoth) {
  EXPECT_EQ(Text::DiagByKey("Test_{1}_Broken", 5), "Test_{1}_Broken");
  ASSERT_EQ(warnings_.size(), 2u);
  // Searching backwards from position 0 makes this a prefix test, which leaves the wording of the
  // detail open.
  EXPECT_EQ(warnings_[1].rfind("Failed to format localized text for key 'Test_{1}_Broken' in channel 'diag' "
                               "(culture 'en-US'). Detail: ",
                               0),
            0u);
}

TEST_F(TextTest, UserTextsFormatWithTheUserCultureAndLogTextsWithTheInvariantCulture) {
  Text::SetUserCultureOverride("fr-FR");
  EXPECT_EQ(Text::Get(UserTextId::TavrinDC_Status_ConnectingToEndpoint, 1234.5), "Connexion à 1234,5");
  // The blank culture leaves the choice to the override, so 1.25 is written with the French
  // decimal comma.
  EXPECT_EQ(Text::GetByKey("Result_UnknownWithCode_Format", "", 1.25), "Erreur inattendue : 1,25");
  // The override is still fr-FR, yet 2.5 keeps its point and 1234567 gets no group separators, so
  // log lines read the same for every user culture.
  EXPECT_EQ(Text::Diag(DiagTextId::Workspace_Log_SavedDigestContainingChangeListsInSeconds, 1234567, 2.5),
            "Saved digest containing 1234567 change lists in 2.5 seconds");
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(TextTest, LogTextsKeepLeadingAndTrailingBlanks) {
  EXPECT_EQ(Text::Diag(DiagTextId::TavrinServer_Log_ServerName, "TAVRIN"), "    ServerName: TAVRIN");
  EXPECT_EQ(Text::Diag(DiagTextId::TavrinServer_Log_ServerDirectoryNotFoundCreatingNewServer),
            "Server directory not found. Creating new server. ");
  EXPECT_EQ(Text::DiagByKey("Common_Log_ChainElementSubjectStatus", "CN=a", "OK"),
            "   Chain element: Subject=CN=a, Status=OK");
}

// Uses the format-error template merely as three slots: a boolean prints as True, an enumeration
// value by its name, and FormatArg::Enum by the name it was given rather than the number 4.
TEST_F(TextTest, LogTextsShowBooleansAndEnumerationNames) {
  EXPECT_EQ(Text::DiagByKey("Localization_FormatError", true, UserTextId::Result_Ok, FormatArg::Enum("Running", 4)),
            "Failed to format localized text for key 'True' in channel 'Result_Ok' (culture 'Running').");
}

TEST_F(TextTest, UserCultureOverrideIsSetTrimmedAndCleared) {
  Text::SetUserCultureOverride(" ja-JP ");
  EXPECT_EQ(Text::UserCultureOverride(), std::optional<std::string>("ja-JP"));
  // A rejected name throws before anything is changed, so the earlier override stays in force.
  EXPECT_THROW(Text::SetUserCultureOverride("not a culture!"), std::invalid_argument);
  EXPECT_EQ(Text::UserCultureOverride(), std::optional<std::string>("ja-JP"));
  Text::SetUserCultureOverride(" \t ");
  EXPECT_EQ(Text::UserCultureOverride(), std::nullopt);
  ScopedUICulture thread("es-ES");
  EXPECT_EQ(Text::Get(UserTextId::Generic_ProcessingRequestTitle), "Solicitud de procesamiento");
}

TEST_F(TextTest, DiagWithAbsentLoggerDoesNothing) {
  const LogManager::AotLog* none = nullptr;
  EXPECT_NO_THROW(DiagLogExtensions::DiagWarn(none, DiagTextId::TavrinServer_Log_ServerName, "x"));
  EXPECT_NO_THROW(DiagLogExtensions::DiagInfo(nullptr, DiagTextId::TavrinServer_Log_ServerName));
  // This number has no text, so a lookup would have warned; the empty list below shows that the
  // logger is tested first.
  EXPECT_NO_THROW(DiagLogExtensions::DiagError(nullptr, static_cast<DiagTextId>(999999)));
  EXPECT_TRUE(warnings_.empty());  // not even looked up
}

TEST_F(TextTest, WarningsGoToStandardErrorWithoutASink) {
  Text::SetTraceSink(nullptr);
  ::testing::internal::CaptureStderr();
  // The key must be new to the process, or the warning would be held back and nothing captured.
  Text::GetByKey("Test_Missing_Stderr", "en-US");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, std::string(Text::kTraceWarningPrefix) +
                     "Missing localized text for key 'Test_Missing_Stderr' in channel 'user' (culture 'en-US').\n");
}

// Eight threads make 1600 lookups of the same missing key between them, and only the first may
// report it.
TEST_F(TextTest, LookupsFromManyThreadsWarnOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int n = 0; n < 200; ++n) {
        Text::GetByKey("Test_Missing_Threads", "ja-JP");
        Text::Get(UserTextId::Generic_Status_Completed);
      }
    });
  }
  // Joining first orders every write to warnings_ before the read below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(warnings_.size(), 1u);
}

// A peer's message key becomes the template when no text has it: a key that asks for wide padding is
// refused by the formatter and comes back as it is, not blown up.
TEST_F(TextTest, KeyFromAPeerCannotGrowIntoAHugeText) {
  // The 64-character key asks for eight fields of 9999 characters each, close to 80,000 in all.
  std::string key;
  for (int i = 0; i < 8; ++i) key += "{0,9999}";
  EXPECT_EQ(Text::GetByKey(key, "en-US", 1), key);
  EXPECT_EQ(Text::DiagByKey(key, 1), key);
  ASSERT_EQ(warnings_.size(), 4u);  // missing and unformattable, in each channel
  EXPECT_NE(warnings_[1].find("Detail: The formatted text would be longer"), std::string::npos) << warnings_[1];
}

// The sets of reported keys are bounded: a long key is shown cut short, and once a set is full new keys
// are not reported (one warning says so). Ends the process: 0 when all of that held.
[[noreturn]] void FloodMissingKeys() {
  std::vector<std::string> warnings;
  Text::SetTraceSink([&](std::string_view message) { warnings.emplace_back(message); });
  const std::string longKey = "Test_Long_" + std::string(100000, 'k');
  Text::DiagByKey(longKey);
  Text::DiagByKey(longKey);  // the same key again, remembered by its head and a hash
  // Both lookups together must leave one warning, short but still showing how the key begins.
  const bool longKeyShownShort =
      warnings.size() == 1 && warnings[0].size() < 400 && warnings[0].find("Test_Long_kkk") != std::string::npos;
  // The long key already takes one of the 1024 places, so 1023 of these keys are reported; the
  // next one brings the closing notice and the rest are silent.
  for (int i = 0; i < 3000; ++i) Text::DiagByKey("Test_Flood_" + std::to_string(i));
  size_t missing = 0;
  size_t stopped = 0;
  for (const std::string& w : warnings) {
    // The two prefixes part after "text", so no warning is counted in both.
    missing += w.starts_with("Missing localized text for key");
    stopped += w.starts_with("Missing localized texts are no longer reported");
  }
  std::exit(longKeyShownShort && missing == 1024 && stopped == 1 ? 0 : 1);
}

// Runs in a fresh process, since the sets live for the process.
TEST(TextWarnings, ReportedKeysAreBounded) {
  // This style runs the test binary anew for the child instead of only forking, so keys reported
  // by earlier tests do not use up places and upset the exact count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FloodMissingKeys(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------------------

TEST(Culture, PosixLocaleNamesBecomeCultureNames) {
  // The encoding after a dot and the modifier after an at sign are dropped, and the underscore
  // becomes a hyphen. Names that give no culture yield en-US.
  const std::pair<const char*, const char*> cases[] = {
      {"fr_FR.UTF-8", "fr-FR"}, {"ja_JP.eucJP", "ja-JP"}, {"de_DE@euro", "de-DE"}, {"es_MX", "es-MX"}, {"en", "en"},
      {"C", "en-US"},           {"C.UTF-8", "en-US"},     {"POSIX", "en-US"},      {"", "en-US"},      {"!!", "en-US"},
  };
  for (const auto& [locale, culture] : cases) EXPECT_EQ(CultureFromPosixLocale(locale), culture) << locale;
}

TEST(Culture, EnvironmentIsReadInOrderLcAllLcMessagesLang) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  // Values are copied, because a pointer from getenv may not outlive a later setenv or unsetenv.
  std::vector<Saved> saved;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  // A null pointer removes the variable, while "" sets it to an empty value; the lookup must pass
  // over both.
  auto set = [](const char* all, const char* messages, const char* lang) {
    auto apply = [](const char* name, const char* value) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    };
    apply("LC_ALL", all);
    apply("LC_MESSAGES", messages);
    apply("LANG", lang);
  };
  set("ja_JP.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8");
  EXPECT_EQ(UICultureFromEnvironment(), "ja-JP");
  set("", "fr_FR.UTF-8", "es_ES.UTF-8");
  EXPECT_EQ(UICultureFromEnvironment(), "fr-FR");
  set(nullptr, nullptr, "es_ES.UTF-8");
  EXPECT_EQ(UICultureFromEnvironment(), "es-ES");
  set("C", "fr_FR.UTF-8", nullptr);
  // C counts as a real setting: it ends the search with en-US and does not let LC_MESSAGES decide.
  EXPECT_EQ(UICultureFromEnvironment(), "en-US");
  set(nullptr, nullptr, nullptr);
  EXPECT_EQ(UICultureFromEnvironment(), "en-US");
  // Variables that were absent are removed again, not left empty, so later tests see the
  // environment as it was.
  for (const auto& s : saved) {
    if (s.value) {
      setenv(s.name, s.value->c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
}

TEST(Culture, ThreadCultureIsPerThread) {
  ScopedUICulture mine("ja-JP");
  EXPECT_EQ(CurrentUICulture(), "ja-JP");
  std::string other;
  // A new thread starts with the process culture and does not inherit the one its creator has set.
  std::thread([&] { other = CurrentUICulture(); }).join();
  EXPECT_EQ(other, ProcessUICulture());
  {
    // The name is stored in its normal letter case, and leaving the scope brings back the
    // enclosing culture, not the process default.
    ScopedUICulture nested("fr-fr");
    EXPECT_EQ(CurrentUICulture(), "fr-FR");
  }
  EXPECT_EQ(CurrentUICulture(), "ja-JP");
  EXPECT_THROW(SetCurrentUICulture("no such culture"), std::invalid_argument);
  EXPECT_EQ(CurrentUICulture(), "ja-JP");
}

// The parent drops the last part of the name, and a bare language has the empty name as its
// parent. Comparison ignores letter case but not region.
TEST(Culture, ParentsAndComparison) {
  EXPECT_EQ(ParentCultureName("fr-CA"), "fr");
  EXPECT_EQ(ParentCultureName("zh-Hant-TW"), "zh-Hant");
  EXPECT_EQ(ParentCultureName("fr"), "");
  EXPECT_TRUE(SameCultureName("fr-fr", "FR-FR"));
  EXPECT_FALSE(SameCultureName("fr-FR", "fr-CA"));
  EXPECT_EQ(NormalizeCultureName("ja-jp"), "ja-JP");
  EXPECT_EQ(NormalizeCultureName(""), "");
}

}  // namespace
}  // namespace tavrin
