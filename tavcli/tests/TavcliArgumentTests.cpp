// The command-line grammar and the list parsers, as tables of inputs and what they give.
#include <gtest/gtest.h>

#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/repository/RepositoryRecords.h"
#include "tavcli/Tavcli.h"

namespace tavrin {
namespace {

using Args = TAVCLI::ParsedArgs;
using Strings = std::vector<std::string>;

// One call carries every kind of token, so the rules are checked together: the first bare word
// becomes the command, tokens shaped like name:value become options, and the remainder keeps its
// order as positionals.
TEST(TavcliArguments, GrammarPlacesEveryToken) {
  // The outer spaces of the first token go and its name matches in lower case, so it gives
  // workspace = ws1. The empty string leaves no trace. After the lone "--", a token that looks
  // like an option is a plain positional.
  Args a = Args::Parse({"  --Workspace:ws1 ", "sync", "", "--files:a.txt", "--FILES:b.txt", "--user:x", "--user:y",
                        "--force", "-", "--help:false", "--", "--not-an-option:1", "  -path  "});
  EXPECT_EQ(a.Command, "sync");
  EXPECT_EQ(a.TryGetOption("workspace"), "ws1");
  // A repeated files option collects its values with a comma, while a repeated user option keeps
  // the last one, so x is lost and y stays.
  EXPECT_EQ(a.TryGetOption("files"), "a.txt,b.txt");
  EXPECT_EQ(a.TryGetOption("USER"), "y");
  // A dashed word without a colon, such as --force, is not taken as an option but stays here, as
  // does a single dash. The "--" separator itself is dropped, and "  -path  " arrives trimmed.
  EXPECT_EQ(a.Positionals, (Strings{"--force", "-", "--not-an-option:1", "-path"}));
  // The flag reads the value as a boolean, so help:false counts as not set, although the option is
  // present and its text can still be read.
  EXPECT_FALSE(a.HasFlag("help"));
  EXPECT_EQ(a.TryGetOption("help"), "false");

  struct HelpCase {
    Strings args;
    bool help;
  };
  // A bare name, an empty value, 1 and true in any case or padding turn help on. Other text such
  // as "yes" leaves it off without an error, and "--:x" has no name, so it sets neither flag.
  for (const auto& c : std::vector<HelpCase>{{{"--h"}, true},
                                             {{"--HELP"}, true},
                                             {{"--help:1"}, true},
                                             {{"--help: True "}, true},
                                             {{"--h:"}, true},
                                             {{"--help:0"}, false},
                                             {{"--help:yes"}, false},
                                             {{"--:x"}, false}}) {
    SCOPED_TRACE(c.args[0]);
    Args parsed = Args::Parse(c.args);
    EXPECT_EQ(parsed.HasFlag("help") || parsed.HasFlag("h"), c.help);
  }
  // An empty value is present; quotes around a value go.
  Args q = Args::Parse({"--user:", "--description:\"a b\"", "--name:'x\"y'"});
  EXPECT_EQ(q.TryGetOption("user"), "");
  // For this accessor an empty value is the same as a missing option, which is what lets a command
  // ask for text that is really there.
  EXPECT_FALSE(q.NonBlankOption("user"));
  EXPECT_EQ(q.TryGetOption("description"), "a b");
  // Just the outer pair of matching quotes is taken off: 'x"y' becomes x"y, with the double quote
  // inside kept.
  EXPECT_EQ(q.TryGetOption("name"), "x\"y");
}

TEST(TavcliArguments, BooleansAndIds) {
  struct BoolCase {
    std::string value;
    bool ok;
    bool result;
  };
  // The default passed below is true, so the rows with a blank or an unreadable value expect true
  // as their result. Blank succeeds with the default; "yes" and "2" fail but still hand it back.
  for (const auto& c : std::vector<BoolCase>{{"TRUE", true, true},
                                             {" false ", true, false},
                                             {"1", true, true},
                                             {"0", true, false},
                                             {"", true, true},  // blank: the default
                                             {"yes", false, true},
                                             {"2", false, true}}) {
    SCOPED_TRACE(c.value);
    Args a = Args::Parse({"--force:" + c.value});
    // Starting from false proves that a failed parse writes the default: if the output were left
    // alone, the "yes" row would read false.
    bool value = false;
    EXPECT_EQ(a.TryGetBool("force", true, value), c.ok);
    EXPECT_EQ(value, c.result);
  }
  struct IdCase {
    // No value stands for an option that was not given, which must fail in the same way as bad
    // text.
    std::optional<std::string> text;
    bool ok;
    std::uint64_t id;
  };
  // Outer spaces and a plus sign are accepted. Zero is refused because an id must be positive, and
  // 18446744073709551616 is 2 to the power of 64, one more than the type can hold.
  for (const auto& c : std::vector<IdCase>{{" 42 ", true, 42},
                                           {"+7", true, 7},
                                           {"0", false, 0},
                                           {"-3", false, 0},
                                           {"x1", false, 0},
                                           {"18446744073709551616", false, 0},
                                           {std::nullopt, false, 0}}) {
    SCOPED_TRACE(c.text.value_or("<null>"));
    // 99 is neither a result nor the failure value, so the rows expecting 0 show that a failure
    // resets the output.
    std::uint64_t id = 99;
    EXPECT_EQ(TAVCLI::TryParseNumericArtifactId(c.text, id), c.ok);
    EXPECT_EQ(id, c.id);
  }
}

TEST(TavcliArguments, ListValues) {
  struct FilesCase {
    std::string list;
    std::string single;
    Strings files;
  };
  // A valid JSON list keeps its items exactly, including the leading space of " c.txt". Brackets
  // around text that is not JSON are peeled off and the rest is split at commas and trimmed. In
  // the fifth row the quotes go, the blank items are dropped and the single file comes first,
  // giving s.txt, x, y.
  for (const auto& c : std::vector<FilesCase>{{R"(["a b.txt"," c.txt"])", "", {"a b.txt", " c.txt"}},
                                              {"[a.txt, b.txt]", "", {"a.txt", "b.txt"}},
                                              {"{a.txt}", "", {"a.txt"}},
                                              {"x,y", "", {"x", "y"}},
                                              {R"("x",'y', ,)", "s.txt", {"s.txt", "x", "y"}},
                                              {"  ", "s.txt", {"s.txt"}},
                                              {"[]", "", {}}}) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(Args::ParseFilesArg(c.list, c.single), c.files);
  }
  struct NamesCase {
    std::string value;
    bool ok;
    Strings tags;
    Strings groups;
  };
  // Both parsers trim items and drop repeats ignoring case, but tags come out in lower case while
  // groups keep the first spelling: " A", "a", "b " gives a, b as tags and A, b as groups. Unlike
  // file lists, a bracketed value that is not valid JSON is an error here.
  for (const auto& c : std::vector<NamesCase>{{R"([" A","a","b "])", true, {"a", "b"}, {"A", "b"}},
                                              {"Dev, dev ,Ops,,", true, {"dev", "ops"}, {"Dev", "Ops"}},
                                              {"{\"x\"}", true, {"x"}, {"x"}},
                                              {"[a,b]", false, {}, {}},
                                              {"", true, {}, {}}}) {
    SCOPED_TRACE(c.value);
    auto tags = TAVCLI::ParseTagsOption(c.value);
    auto groups = TAVCLI::ParseGroupListOption(c.value);
    EXPECT_EQ(tags.Ok, c.ok);
    EXPECT_EQ(groups.Ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(tags.Items, c.tags);
      EXPECT_EQ(groups.Items, c.groups);
    } else {
      EXPECT_EQ(tags.Error, R"(Invalid value for: tags (expected CSV like a,b or JSON list ["a","b"]))");
    }
  }
  std::vector<std::int32_t> ids;
  std::string error;
  EXPECT_TRUE(TAVCLI::ParseUserListOption("alice, bob,alice", ids, error));
  // Repeats are kept for users, unlike tags and groups: three names give three ids, and equal
  // names give equal ids.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_FALSE(TAVCLI::ParseUserListOption("[alice,bob]", ids, error));
  EXPECT_EQ(error, R"(Invalid value for: users (expected CSV like alice,bob or JSON list ["alice","bob"]))");
}

TEST(TavcliArguments, MapPathsAndLookupByName) {
  // The result is rooted at "/" in each case: blank means the root itself, backslashes turn into
  // slashes, and a leading slash is added just when it is missing.
  EXPECT_EQ(TAVCLI::NormalizeRepositoryMapPath(""), "/");
  EXPECT_EQ(TAVCLI::NormalizeRepositoryMapPath(" src\\art "), "/src/art");
  EXPECT_EQ(TAVCLI::NormalizeRepositoryMapPath("/x"), "/x");

  // The order of these insertions matters to the lookups below: two keys differ only in letter
  // case, and the one added first is expected to win when neither matches exactly.
  OrderedMap<std::string, RepositoryMap> maps;
  maps["game-main"] = RepositoryMap(std::string("Game-Main"));
  maps["Tools"] = RepositoryMap(std::string(""));
  maps["GAME-MAIN"] = RepositoryMap(std::string("other"));
  std::string key;
  RepositoryMap map;
  ASSERT_TRUE(TAVCLI::TryResolveRepositoryMapByName(maps, "GAME-MAIN", key, map));
  EXPECT_EQ(key, "GAME-MAIN");  // the exact key wins
  ASSERT_TRUE(TAVCLI::TryResolveRepositoryMapByName(maps, "Game-MAIN", key, map));
  EXPECT_EQ(key, "game-main");  // else the first that matches ignoring case
  ASSERT_TRUE(TAVCLI::TryResolveRepositoryMapByName(maps, "tools", key, map));
  EXPECT_EQ(key, "Tools");
  // A blank name and an absent set of maps both find nothing rather than matching some entry.
  EXPECT_FALSE(TAVCLI::TryResolveRepositoryMapByName(maps, " ", key, map));
  EXPECT_FALSE(TAVCLI::TryResolveRepositoryMapByName(std::nullopt, "Tools", key, map));
}

// The order of command and option names ignores letter case, as the names' folded forms compare,
// ASCII or not, prefixes and all.
TEST(TavcliArguments, NamesOrderAsTheirFoldedForms) {
  // The set mixes prefixes, pairs that differ only in case, and bytes such as \xff that are not
  // valid UTF-8. The characters "_", "[" and "`" sit between the upper-case and lower-case ASCII
  // letters, so their place depends on which way the folding goes.
  const Strings names{"",          "a",         "A",     "ab",   "AB",          "aB-",     "list-users", "LIST-USERS",
                      "list",      "list-",     "z",     "_",    "[",           "`",       "\xc3\xa9",   "\xc3\x89",
                      "a\xc3\xa9", "A\xc3\x89", "a\xff", "\xff", "stra\u00dfe", "STRASSE", "\xce\xa3x",  "\xcf\x83"};
  const IgnoreCaseLess less;
  for (const auto& a : names) {
    for (const auto& b : names) {
      SCOPED_TRACE(a + " / " + b);
      // All 576 ordered pairs are tried, each name against itself as well, where a strict order
      // must say false. A fast path in the comparison that disagrees with plain folding for a pair
      // would break lookups in maps ordered by it.
      EXPECT_EQ(less(a, b), NameComparison::FoldCase(a) < NameComparison::FoldCase(b));
    }
  }
}

}  // namespace
}  // namespace tavrin
