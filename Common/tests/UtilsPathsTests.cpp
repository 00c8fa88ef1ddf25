#include <gtest/gtest.h>

#include <filesystem>

#include "Common/files/UtilsPaths.h"

namespace tavrin {
namespace {

TEST(WorkspacePathTest, RelativeNames) {
  EXPECT_EQ(Utils::ConvertFullFilenameToWorkspaceFilename("/ws/root/dir/file.txt", "/ws/root"), "/dir/file.txt");
  EXPECT_EQ(Utils::ConvertFullFilenameToWorkspaceFilename("\\ws\\root//dir\\\\file.txt", "/ws/root"), "/dir/file.txt");
  EXPECT_EQ(Utils::ConvertFullFilenameToWorkspaceFilename("/ws/root", "/ws/root"),
            "/ws/root");  // not longer: unchanged
  EXPECT_EQ(Utils::ConvertFullFilenameToWorkspaceFilename("/ws/rööt/é.txt", "/ws/rööt"), "/é.txt");
  EXPECT_EQ(Utils::ConvertFullPathToWorkspacePath("/ws/root/dir/sub/", "/ws/root"), "/dir/sub");
  EXPECT_EQ(Utils::ConvertFullPathToWorkspacePath("C:\\ws\\root\\dir", "C:/ws/root"), "/dir");
  EXPECT_EQ(Utils::ConvertFullPathToWorkspacePath("/ws/root/", "/ws/root"), "");
  EXPECT_THROW(Utils::ConvertFullPathToWorkspacePath("/ws", "/ws/root"), std::out_of_range);
}

TEST(WorkspaceInferenceTest, NormalisationAndContainment) {
  EXPECT_EQ(Utils::NormalizePathForWorkspaceInference("   "), "");
  EXPECT_EQ(Utils::NormalizePathForWorkspaceInference(" /a//b///c/ "), "/a/b/c");
  EXPECT_EQ(Utils::NormalizePathForWorkspaceInference("/a/./b/../c"), "/a/c");
  EXPECT_EQ(Utils::NormalizePathForWorkspaceInference("/a\\b\\"), "/a/b");
  const std::string rel = Utils::NormalizePathForWorkspaceInference("rel/x");
  EXPECT_EQ(rel, std::filesystem::current_path().string() + "/rel/x");
  // Decomposed "é" (e + combining acute) becomes the composed form.
  EXPECT_EQ(Utils::NormalizePathForWorkspaceInference("/ws/cafe\xCC\x81"), "/ws/caf\xC3\xA9");

  struct Case {
    const char* path;
    const char* root;
    bool inside;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/c", "/a/b", true},
      {"/a/b/c/d.txt", "/a/b/", true},
      {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},
      {"/a/B/c", "/a/b", false},  // case-sensitive here
      {"/a/b/../bc", "/a/b", false},
      {"/ws/café/x", "/ws/cafe\xCC\x81", true},
      {"", "/a", false},
      {"/a", "", false},
      {"/x", "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utils::IsPathWithinRootForWorkspaceInference(c.path, c.root), c.inside) << c.path << " in " << c.root;
  }
}

TEST(TagsTest, TagTable) {
  using Map = std::vector<std::pair<std::string, std::string>>;
  auto tags = [](std::string_view text) -> std::optional<Map> {
    auto t = Utils::EvaluateTags(text);
    if (!t) return std::nullopt;
    return Map(t->begin(), t->end());
  };
  EXPECT_EQ(tags("#fix 1234 #urgent"), (Map{{"fix", "1234"}, {"urgent", ""}}));
  EXPECT_EQ(tags("#1abc"), Map{});
  EXPECT_EQ(tags("no tags here"), std::nullopt);
  EXPECT_EQ(tags(""), std::nullopt);
  EXPECT_EQ(tags("#Tag value #tag other"), (Map{{"tag", "value"}}));
  EXPECT_EQ(tags("Fixes #JIRA PRJ-12,PRJ-13 and #Ticket a.b@c.d"),
            (Map{{"jira", "PRJ-12,PRJ-13"}, {"ticket", "a.b@c.d"}}));
  const std::string v64(64, 'v');
  const std::string v65(65, 'v');
  EXPECT_EQ(tags("#ref " + v64), (Map{{"ref", v64}}));
  // A 65-character value is skipped in pass one; pass two takes the bare tag.
  EXPECT_EQ(tags("#ref " + v65), (Map{{"ref", ""}}));
  EXPECT_EQ(tags("#9x " + v65), Map{});
  // Unicode word characters, lower-cased without the locale (the dotted capital I stays one letter).
  EXPECT_EQ(tags("#Ärger über_alles #İSTANBUL"), (Map{{"ärger", "über_alles"}, {"istanbul", ""}}));
  // A bare tag needs blanks or the end after it.
  EXPECT_EQ(tags("#done. next"), std::nullopt);
  EXPECT_EQ(tags("line one\r\n#done\r\n"), (Map{{"done", ""}}));
  EXPECT_EQ(tags("#a\u00a0b"), (Map{{"a", "b"}}));  // no-break space is white space
  // Texts with no '#' (bytes that are not UTF-8 too) hold no tag; one '#' after other characters does.
  EXPECT_EQ(tags("\xff\xfe caf\xc3\xa9 \xe2\x82"), std::nullopt);
  EXPECT_EQ(tags("#"), std::nullopt);
  EXPECT_EQ(tags("\xc3\x84nderung \xff #fix 12"), (Map{{"fix", "12"}}));
}

TEST(OneLineTextTest, ReplaceEOLWithSpaces) {
  EXPECT_EQ(Utils::ReplaceEOLWithSpaces("a\r\nb\nc\rd\n\r\n"), "a b c\rd  ");
}

TEST(LowerCaseTest, InvariantSimpleMapping) {
  EXPECT_EQ(Utils::ToLowerInvariant("ABC/Ä/ΣΑΣ/İ/I"), "abc/ä/σασ/i/i");
  EXPECT_EQ(Utils::ToLowerInvariant("ﬀ𐐀"), "ﬀ𐐨");                          // supplementary code points map too
  EXPECT_EQ(Utils::ToLowerInvariant("AZaz/@[`{_.TXT"), "azaz/@[`{_.txt");  // ASCII: only A-Z change
}

}  // namespace
}  // namespace tavrin

#include <clocale>
#include <cstdlib>

#include <unicode/locid.h>

namespace tavrin {
namespace {

TEST(PathIdentifierTest, UidTable) {
  struct Case {
    const char* path;
    std::uint64_t uid;
  };
  // Values computed independently from the hash's published definition.
  const Case cases[] = {
      {"", 0},
      {"/dir/file.txt", 0xe7dd33abb4b4a506ull},
      {"/DIR/File.TXT", 0xe7dd33abb4b4a506ull},
      {"file.txt", 0xb4b4a506b4b4a506ull},
      {"A", 0xcdcab7bdcdcab7bdull},
      {"/x/", 0xf28026162d2816feull},  // empty file name: hash of ""
      {"/ÄÖ/ß.txt", 0xcc63b29b7a2347f9ull},
      {"İSTANBUL/I.TXT", 0x9326306a7a249f4bull},  // dotted capital I maps to i, not i + dot
      {"ΣΑΣ/𐐀.MD", 0x89f6e3441826636eull},        // final sigma not special; supplementary letters map
      {"src/main.cpp", 0x936ec563cccd7adcull},
      {"docs/main.cpp", 0x28416be0cccd7adcull},
  };
  for (const auto& c : cases) EXPECT_EQ(Utils::GenerateUID(c.path), c.uid) << c.path;
  // Same file name, same low half.
  EXPECT_EQ(Utils::GenerateUID("a/b/name.h") & 0xFFFFFFFFu, Utils::GenerateUID("other/NAME.H") & 0xFFFFFFFFu);
}

TEST(PathIdentifierTest, FolderHashedOnceGivesTheWholePathIdentifier) {
  struct Case {
    const char* folder;  // ends in "/"
    const char* name;
  };
  // Folders of even and odd lengths (the hash takes the characters in pairs), names of 0-3
  // characters and longer, letter case, deep folders, non-ASCII in either part, and a name that
  // holds a "/" (its file name is then what follows it).
  const Case cases[] = {
      {"/", "a"},
      {"/", "ab"},
      {"/", "abc"},
      {"/a/", "b"},
      {"/ab/", "c"},
      {"/ab/", "cd"},
      {"/abc/", "Readme.TXT"},
      {"/src/", "main.cpp"},
      {"/SRC/Engine/", "Main.CPP"},
      {"src/", "main.cpp"},
      {"a/", ""},
      {"/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/", "leaf-file_name.with.dots"},
      {"/ÄÖ/", "ß.txt"},
      {"/images/", "Ícone.ICO"},
      {"/ΣΑΣ/", "𐐀.MD"},
      {"/İSTANBUL/", "I.TXT"},
      {"/x/", "sub/inner.h"},
      {"/x/", "Z@[`{~ 09"},
  };
  for (const auto& c : cases) {
    const std::string path = std::string(c.folder) + c.name;
    EXPECT_EQ(Utils::FolderPathUIDs(c.folder).Of(path), Utils::GenerateUID(path)) << path;
  }
  // One folder's hash serves every name in it, of each length up to past a few pairs.
  const Utils::FolderPathUIDs odd("/odd/"), even("/even/");
  for (std::string name; name.size() < 9; name += static_cast<char>('A' + name.size())) {
    EXPECT_EQ(odd.Of("/odd/" + name), Utils::GenerateUID("/odd/" + name)) << name;
    EXPECT_EQ(even.Of("/even/" + name), Utils::GenerateUID("/even/" + name)) << name;
  }
}

TEST(PathIdentifierTest, TurkishLocaleDoesNotChangeIdentifiers) {
  const std::uint64_t before = Utils::GenerateUID("/Images/ICON.ICO");
  const icu::Locale oldIcu = icu::Locale::getDefault();
  const char* oldLang = std::getenv("LANG");
  const std::string savedLang = oldLang ? oldLang : "";
  ::setenv("LC_ALL", "tr_TR.UTF-8", 1);
  ::setenv("LANG", "tr_TR.UTF-8", 1);
  std::setlocale(LC_ALL, "");  // may fail when the locale is not installed; ICU's default is set below
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  const std::uint64_t during = Utils::GenerateUID("/Images/ICON.ICO");
  const std::string tag = Utils::EvaluateTags("#ISSUE 12")->begin()->first;
  icu::Locale::setDefault(oldIcu, status);
  ::unsetenv("LC_ALL");
  if (oldLang)
    ::setenv("LANG", savedLang.c_str(), 1);
  else
    ::unsetenv("LANG");
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(during, before);
  EXPECT_EQ(during, Utils::GenerateUID("/images/icon.ico"));
  EXPECT_EQ(tag, "issue");
}

}  // namespace
}  // namespace tavrin
