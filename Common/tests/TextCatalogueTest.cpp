/*
 * Checks the compiled-in text tables and then the generator program that builds such tables from
 * tab-separated catalogue files. The first group of tests reads the tables through the catalog
 * functions and compares translations, identifiers, numbers and sort order. The second group runs
 * the generator as a child process on small input files in a temporary folder. Its fixture writes
 * a valid input set first, so a test may replace one file before calling Run, and must call Run
 * before looking at the output or the error text.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "Common/Localization/DiagTextId.h"
#include "Common/Localization/UserTextId.h"
#include "Common/text/TextCatalog.h"
#include "Common/text/WhiteSpace.h"
#include "TestSupport/TestFolders.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The placeholder numbers a template uses ("{{" escapes are no placeholders).
std::set<int> Placeholders(std::string_view text) {
  // A set drops order and repeats, so a translation may move a placeholder or use it twice and
  // still compare equal.
  std::set<int> numbers;
  // The escaped braces stand first so that they are consumed as pairs: "{{0}}" matches "{{" and
  // "}}" and yields no number, while "{{{0}}}" yields 0. Anything between the number and the
  // closing brace is accepted but not compared.
  static const std::regex item(R"(\{\{|\}\}|\{(\d+)[^}]*\})");
  // The regex iterator keeps iterators into this string, so it must be a named copy that outlives
  // the loop.
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), item); it != std::sregex_iterator(); ++it) {
    if ((*it)[1].matched) numbers.insert(std::stoi((*it)[1].str()));
  }
  return numbers;
}

// Leaves out blank entries and keeps the first of two equal keys. The result is therefore smaller
// than the set when either occurs, which the size comparison in the translation test relies on.
std::map<std::string, std::string> TextsWithContent(const catalog::TextSet& set) {
  std::map<std::string, std::string> texts;
  for (const auto& entry : set.entries) {
    if (!IsBlank(entry.text)) texts.emplace(entry.key, entry.text);
  }
  return texts;
}

TEST(TextCatalogue, UserTextHasTheNeutralSetAndTheThreeTranslations) {
  const auto sets = catalog::UserTextSets();
  // Stops the test here on a wrong count, because the next lines index and slice the sets.
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(sets[0].culture, "");
  std::set<std::string> cultures;
  for (const auto& set : sets.subspan(1)) cultures.emplace(set.culture);
  EXPECT_EQ(cultures, (std::set<std::string>{"es-ES", "fr-FR", "ja-JP"}));
  ASSERT_EQ(catalog::DiagTextSets().size(), 1u);
}

TEST(TextCatalogue, EveryTranslationHasExactlyTheEnglishKeysWithTheSamePlaceholders) {
  const auto sets = catalog::UserTextSets();
  const auto english = TextsWithContent(sets[0]);
  // Without a lower bound, an empty English set would let the loops below pass with nothing
  // compared.
  ASSERT_GT(english.size(), 200u);
  for (const auto& set : sets.subspan(1)) {
    const auto translated = TextsWithContent(set);
    for (const auto& [key, text] : english) {
      auto it = translated.find(key);
      if (it == translated.end()) {
        ADD_FAILURE() << set.culture << " lacks " << key;
        continue;
      }
      EXPECT_EQ(Placeholders(it->second), Placeholders(text)) << set.culture << " " << key;
    }
    for (const auto& [key, text] : translated) {
      EXPECT_TRUE(english.contains(key)) << set.culture << " has " << key << ", which English has no text for";
    }
    // A translated entry is never present but blank.
    EXPECT_EQ(translated.size(), set.entries.size()) << set.culture;
  }
}

TEST(TextCatalogue, OnlyTheTwoKnownUserTextsAreWithoutText) {
  std::set<std::string> blank;
  for (const auto& entry : catalog::UserTextSets()[0].entries) {
    if (IsBlank(entry.text)) blank.emplace(entry.key);
  }
  EXPECT_EQ(blank,
            (std::set<std::string>{"Result_BackupServerAccessDenied", "Workspace_Status_UpdatingDirectoryHistory"}));
}

TEST(TextCatalogue, EveryIdentifierNamesAnEntryAndEveryEntryAnIdentifier) {
  const auto& userSet = catalog::UserTextSets()[0];
  const auto& diagSet = catalog::DiagTextSets()[0];
  size_t userIds = 0;
  size_t diagIds = 0;
  // Starts at 1 because 0 is None, which has no catalogue entry. An identifier numbered 5000 or
  // higher would go uncounted and make the size comparison after the loop fail.
  for (int32_t id = 1; id < 5000; ++id) {
    if (auto name = EnumName(static_cast<UserTextId>(id)); !name.empty()) {
      ++userIds;
      EXPECT_NE(catalog::FindEntry(userSet, name), nullptr) << name;
    }
    if (auto name = EnumName(static_cast<DiagTextId>(id)); !name.empty()) {
      ++diagIds;
      const auto* entry = catalog::FindEntry(diagSet, name);
      // Must be an assertion that ends the test, since the entry is dereferenced next.
      ASSERT_NE(entry, nullptr) << name;
      EXPECT_FALSE(IsBlank(entry->text)) << "log text without text: " << name;
    }
  }
  EXPECT_EQ(userIds, userSet.entries.size());
  EXPECT_EQ(diagIds, diagSet.entries.size());
  EXPECT_EQ(EnumName(UserTextId::None), "None");
  EXPECT_EQ(EnumName(DiagTextId::None), "None");
  EXPECT_EQ(EnumName(static_cast<DiagTextId>(-1)), "");
}

// Pins sample numbers from both catalogues, so renumbering one of these texts fails here even if
// names and tables still agree.
TEST(TextCatalogue, IdentifiersKeepTheirCatalogueNumbers) {
  EXPECT_EQ(static_cast<int>(UserTextId::Generic_ProcessingRequestTitle), 1);
  EXPECT_EQ(static_cast<int>(UserTextId::Result_BackupServerAccessDenied), 59);
  EXPECT_EQ(static_cast<int>(UserTextId::Workspace_Status_UpdatingDirectoryHistory), 196);
  EXPECT_EQ(static_cast<int>(DiagTextId::Localization_MissingText), 1);
  EXPECT_EQ(static_cast<int>(DiagTextId::Common_Log_ClientSideConnectionToServerFailed), 117);
  EXPECT_EQ(static_cast<int>(DiagTextId::TavrinDC_Log_ReloadedWorkspace), 333);
  EXPECT_EQ(EnumName(static_cast<DiagTextId>(146)), "");  // a number the catalogue skips
}

TEST(TextCatalogue, TablesAreSortedForLookup) {
  for (auto sets : {catalog::UserTextSets(), catalog::DiagTextSets()}) {
    for (const auto& set : sets) {
      for (size_t i = 1; i < set.entries.size(); ++i) {
        // Strictly less, so two equal keys in a set fail as well as a wrong order.
        EXPECT_LT(set.entries[i - 1].key, set.entries[i].key) << set.culture;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// The generator refuses broken catalogue files.

class TextGenerator : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("textgen");
    fs::create_directories(dir_ / "in");
    // The ids stand in the order 1, 3, 2 to show that the output is ordered by id. The doubled
    // backslashes put the escapes themselves into the file, a backslash with a t and then two
    // backslashes, not a raw tab.
    Write("UserText.txt", "# comment\n\n1\tA_One\tOne {0}\n3\tA_Three\tThree\\tTab\\\\\n2\tA_Empty\t\n");
    Write("UserText.fr-FR.txt", "A_One\tUn {0}\nA_Three\tTrois\n");
    Write("DiagText.txt", "1\tLog_One\t  Leading {0}\n");
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Replaces the whole file. Binary mode keeps the bytes as given, and the temporary stream closes
  // at the end of the statement, so the content is on disk before the generator starts.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / "in" / name, std::ios::binary) << content;
  }

  // Runs the generator; returns its exit code and keeps its standard error.
  int Run() {
    // The fixture creates just the "in" folder; the generator has to make "out" itself.
    const std::string command = std::string("'") + TAVRIN_TEXTGEN_PATH + "' '" + (dir_ / "in").string() + "' '" +
                                (dir_ / "out").string() + "' 2>'" + (dir_ / "stderr.txt").string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream in(dir_ / "stderr.txt");
    std::stringstream text;
    text << in.rdbuf();
    errors_ = text.str();
    // The value from system is a wait status and has to be decoded first; -1 stands for a run that
    // did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A missing file gives an empty string, so a search in it fails the expectation.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / "out" / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::string errors_;
};

TEST_F(TextGenerator, GeneratesIdentifiersAndTables) {
  ASSERT_EQ(Run(), 0) << errors_;
  const std::string header = Read("UserTextId.h");
  EXPECT_NE(
      header.find("enum class UserTextId : int32_t {\n  None = 0,\n  A_One = 1,\n  A_Empty = 2,\n  A_Three = 3,\n"),
      std::string::npos)
      << header;
  EXPECT_NE(Read("DiagTextId.h").find("  Log_One = 1,\n"), std::string::npos);
  const std::string tables = Read("TextTables.cpp");
  // The tab comes out as a three-digit octal escape, which cannot absorb the letter after it, and
  // the single backslash is escaped again for C++.
  EXPECT_NE(tables.find(R"({"A_Three", "Three\011Tab\\"})"), std::string::npos) << tables;
  EXPECT_NE(tables.find(R"({"Log_One", "  Leading {0}"})"), std::string::npos);
  EXPECT_NE(tables.find(R"({"A_One", "Un {0}"})"), std::string::npos);
}

struct BrokenCase {
  const char* name;
  const char* file;
  const char* content;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name for the parameter.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class TextGeneratorFailures : public TextGenerator, public ::testing::WithParamInterface<BrokenCase> {};

// The other input files stay valid from SetUp, so the error comes from the replaced one. Exit code
// 1 is required exactly, which tells a reported error from a crash, and no table file may be left
// behind.
TEST_P(TextGeneratorFailures, FailTheBuild) {
  const BrokenCase& c = GetParam();
  Write(c.file, c.content);
  EXPECT_EQ(Run(), 1);
  EXPECT_NE(errors_.find(c.message), std::string::npos) << errors_;
  EXPECT_FALSE(fs::exists(dir_ / "out" / "TextTables.cpp"));
}

// Each message is a fragment searched for in the standard error. In the UTF-8 case, C3 opens a
// two-byte sequence but 28 is no continuation byte.
INSTANTIATE_TEST_SUITE_P(
    Broken, TextGeneratorFailures,
    ::testing::Values(
        BrokenCase{"duplicate id", "UserText.txt", "1\tA_One\tOne\n1\tA_Two\tTwo\n", "duplicate id 1"},
        BrokenCase{"duplicate key", "UserText.txt", "1\tA_One\tOne\n2\tA_One\tTwo\n", "duplicate key 'A_One'"},
        BrokenCase{"duplicate translated key", "UserText.fr-FR.txt", "A_One\tUn\nA_One\tUne\n",
                   "duplicate key 'A_One'"},
        BrokenCase{"translation key missing from English", "UserText.fr-FR.txt", "A_One\tUn\nA_Four\tQuatre\n",
                   "the key 'A_Four' is missing from the English catalogue"},
        BrokenCase{"missing text field", "DiagText.txt", "1\tLog_One\n", "DiagText.txt:1: error: malformed line"},
        BrokenCase{"raw tab in text", "DiagText.txt", "1\tLog_One\ta\tb\n", "malformed line"},
        BrokenCase{"id not a number", "UserText.txt", "x1\tA_One\tOne\n", "malformed line: the id 'x1'"},
        BrokenCase{"id zero", "UserText.txt", "0\tA_One\tOne\n", "malformed line: the id '0'"},
        BrokenCase{"key not an identifier", "UserText.txt", "1\tA-One\tOne\n", "the key 'A-One' is not a valid"},
        BrokenCase{"unknown escape", "UserText.txt", "1\tA_One\tOne\\q\n", "unknown escape"},
        BrokenCase{"trailing backslash", "UserText.txt", "1\tA_One\tOne\\\n", "unknown escape"},
        BrokenCase{"invalid UTF-8", "UserText.txt", "1\tA_One\tOne \xC3\x28\n", "not valid UTF-8"},
        BrokenCase{"translation with id column", "UserText.fr-FR.txt", "1\tA_One\tUn\n", "malformed line"}));

}  // namespace
}  // namespace tavrin
