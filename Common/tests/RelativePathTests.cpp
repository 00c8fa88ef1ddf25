// RelativePath and PathComponent: the checks made when a name from outside becomes a path; and
// ConfinedFolder: opening and creating beneath a folder without following a link out of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "Common/files/ConfinedFolder.h"
#include "Common/files/RelativePath.h"
#include "Common/tests/FileStreamTestSupport.h"
#include "Common/tests/TestProcess.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteBytes;

TEST(RelativePath, AcceptedTextsAndTheirForm) {
  struct Case {
    std::string text, form;
  };
  const Case accepted[] = {
      {"a", "a"},
      {"a/b/c.txt", "a/b/c.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},  // a path written on Windows
      {"..a/b..", "..a/b.."},        // dots inside a name are ordinary
      {"...", "..."},
      {".hidden/x y", ".hidden/x y"},
      {"ab:c/d:e", "ab:c/d:e"},  // a colon that does not follow a lone first letter names no drive
      {"\xC3\xA9t\xC3\xA9/\xE6\x97\xA5", "\xC3\xA9t\xC3\xA9/\xE6\x97\xA5"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    const auto path = RelativePath::Make(c.text);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->str(), c.form);
  }
}

TEST(RelativePath, RefusedTextsSayWhy) {
  struct Case {
    std::string text, reason;
  };
  const Case refused[] = {
      {"", "empty"},
      {"/etc/passwd", "absolute"},
      {"\\share\\x", "absolute"},
      {"C:/x", "drive"},
      {"c:x", "drive"},
      {"..", "'..'"},
      {".", "'.'"},
      {"a/../../up", "'..'"},
      {"a\\..\\..\\up", "'..'"},
      {"./x", "'.'"},
      {"a/./b", "'.'"},
      {"a//b", "empty name"},
      {"a/", "empty name"},
      {std::string("a\0b", 3), "NUL"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(PrintablePathText(c.text));
    std::string reason;
    EXPECT_FALSE(RelativePath::Make(c.text, &reason).has_value());
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    try {
      RelativePath::Checked(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidPathError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

TEST(RelativePath, JoinsAndParts) {
  const auto path = RelativePath::Checked("dir\\sub/file.txt");
  EXPECT_EQ(path.Names(), (std::vector<std::string_view>{"dir", "sub", "file.txt"}));
  EXPECT_EQ(path.FileName(), "file.txt");
  EXPECT_EQ(path.Parent().str(), "dir/sub");
  EXPECT_EQ(path.Parent().Parent().Parent(), RelativePath());
  EXPECT_TRUE(RelativePath().Names().empty());
  EXPECT_EQ((path.Parent() / PathComponent::Checked("other")).str(), "dir/sub/other");
  EXPECT_EQ((RelativePath() / path).str(), path.str());
  EXPECT_EQ(path.JoinTo("/root/"), "/root/dir/sub/file.txt");
  EXPECT_EQ(path.JoinTo("/root"), "/root/dir/sub/file.txt");
  EXPECT_EQ(path.JoinTo("C:\\root\\"), "C:\\root\\dir/sub/file.txt");
  EXPECT_EQ(path.JoinTo(""), "dir/sub/file.txt");
  EXPECT_EQ(RelativePath().JoinTo("/root/"), "/root/");
}

TEST(PathComponent, OneNameOnly) {
  for (const char* name : {"main", "my workspace", "..x", "x.json"}) EXPECT_TRUE(PathComponent::Make(name)) << name;
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "/", "C:", std::string("a\0", 2)}) {
    std::string reason;
    EXPECT_FALSE(PathComponent::Make(name, &reason)) << PrintablePathText(name);
    EXPECT_FALSE(reason.empty());
  }
  EXPECT_THROW(PathComponent::Checked("../x"), InvalidPathError);
  EXPECT_EQ(PrintablePathText(std::string("a\nb\0c", 5)), "a?b?c");
}

// Both ways of resolving: the kernel's (links that stay inside are followed) and the walk used
// where the kernel cannot (every link is refused).
class ConfinedFolderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ConfinedFolder::UseComponentWalkForTesting(GetParam());
    root_ = dir_.path() / "root";
    outside_ = dir_.path() / "outside";
    WriteBytes(root_ / "in/file.txt", "inside");
    WriteBytes(outside_ / "secret.txt", "secret");
    fs::create_directory_symlink(outside_, root_ / "out");              // absolute link out
    fs::create_directory_symlink("../../outside", root_ / "in/up");     // relative link out
    fs::create_symlink(outside_ / "secret.txt", root_ / "secret.txt");  // a file link out
    fs::create_directory_symlink("in", root_ / "inlink");               // stays inside
    fs::create_symlink("/proc/self/root/etc/hostname", root_ / "magic");
  }
  void TearDown() override { ConfinedFolder::UseComponentWalkForTesting(false); }

  ConfinedFolder Root() {
    std::error_code error;
    auto folder = ConfinedFolder::Open(root_.string() + "/", false, error);
    EXPECT_TRUE(folder.IsOpen()) << error.message();
    return folder;
  }

  static std::string ReadAll(const UniqueFd& fd) {
    std::string text(64, '\0');
    const ssize_t n = ::pread(fd.Get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  }

  TempDir dir_;
  fs::path root_, outside_;
};

TEST_P(ConfinedFolderTest, LinksOutOfTheFolderAreRefused) {
  const ConfinedFolder root = Root();
  std::error_code error;
  UniqueFd fd = root.OpenBeneath(RelativePath::Checked("in/file.txt"), O_RDONLY, 0, error);
  ASSERT_TRUE(fd) << error.message();
  EXPECT_EQ(ReadAll(fd), "inside");

  for (const char* path : {"out/secret.txt", "in/up/secret.txt", "secret.txt", "magic"}) {
    SCOPED_TRACE(path);
    fd = root.OpenBeneath(RelativePath::Checked(path), O_RDONLY, 0, error);
    EXPECT_FALSE(fd);
    EXPECT_TRUE(error == std::errc::cross_device_link || error == std::errc::too_many_symbolic_link_levels)
        << error.message();
    // Writing through the link is refused the same way, and the file outside is untouched.
    fd = root.OpenBeneath(RelativePath::Checked(path), O_WRONLY | O_TRUNC, 0, error);
    EXPECT_FALSE(fd);
  }
  EXPECT_EQ(ReadFile(outside_ / "secret.txt"), "secret");
  EXPECT_EQ(ConfinedFolder::Describe(std::make_error_code(std::errc::cross_device_link)),
            "a symbolic link on the path leads out of the folder");

  // A link that stays inside is followed by the kernel's resolution, refused by the walk.
  fd = root.OpenBeneath(RelativePath::Checked("inlink/file.txt"), O_RDONLY, 0, error);
  EXPECT_EQ(fd.IsOpen(), !GetParam()) << error.message();

  fd = root.OpenBeneath(RelativePath::Checked("in/none"), O_RDONLY, 0, error);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  fd = root.OpenBeneath(RelativePath(), O_RDONLY | O_DIRECTORY, 0, error);
  EXPECT_TRUE(fd) << error.message();
}

TEST_P(ConfinedFolderTest, FoldersAreMadeBeneathTheFolderOnly) {
  const ConfinedFolder root = Root();
  std::error_code error;
  UniqueFd folder = root.OpenFolder(RelativePath::Checked("new/deeper/still"), true, error);
  ASSERT_TRUE(folder) << error.message();
  EXPECT_TRUE(fs::is_directory(root_ / "new/deeper/still"));
  ASSERT_EQ(::mkdirat(folder.Get(), "leaf", 0777), 0);
  EXPECT_TRUE(fs::is_directory(root_ / "new/deeper/still/leaf"));

  for (const char* path : {"out/made", "in/up/made/below"}) {
    SCOPED_TRACE(path);
    folder = root.OpenFolder(RelativePath::Checked(path), true, error);
    EXPECT_FALSE(folder);
    EXPECT_EQ(error, std::errc::cross_device_link) << error.message();
  }
  EXPECT_EQ(fs::directory_iterator(outside_)->path().filename(), "secret.txt");
  EXPECT_FALSE(fs::exists(outside_ / "made"));

  // Without create a missing folder is an error; a file where a folder should be is one too.
  folder = root.OpenFolder(RelativePath::Checked("absent"), false, error);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  folder = root.OpenFolder(RelativePath::Checked("in/file.txt/below"), true, error);
  EXPECT_EQ(error, std::errc::not_a_directory);

  // The folder itself may be created on opening.
  const ConfinedFolder made = ConfinedFolder::Open((dir_.path() / "made/here").string(), true, error);
  EXPECT_TRUE(made.IsOpen()) << error.message();
  EXPECT_FALSE(ConfinedFolder::Open((dir_.path() / "absent").string(), false, error).IsOpen());
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

// A cursor opens files and looks at them like OpenBeneath does, each folder once: the same links
// are refused or followed, and a missing folder answers for every file in it.
TEST_P(ConfinedFolderTest, ACursorKeepsTheFolderAndTheSameBounds) {
  const ConfinedFolder root = Root();
  WriteBytes(root_ / "in/second.txt", "second");
  fs::create_symlink("file.txt", root_ / "in/alias.txt");  // a file link that stays inside
  FolderCursor cursor(root);
  std::error_code error;
  UniqueFd fd = cursor.Open(RelativePath::Checked("in/file.txt"), O_RDONLY, error);
  ASSERT_TRUE(fd) << error.message();
  EXPECT_EQ(ReadAll(fd), "inside");
  struct stat info {};
  ASSERT_TRUE(cursor.Stat(RelativePath::Checked("in/second.txt"), info, error)) << error.message();
  EXPECT_EQ(info.st_size, 6);
  EXPECT_TRUE(cursor.Stat(RelativePath::Checked("in/alias.txt"), info, error));
  EXPECT_TRUE(S_ISLNK(info.st_mode));  // looked at, not followed
  fd = cursor.Open(RelativePath::Checked("in/alias.txt"), O_RDONLY, error);
  EXPECT_EQ(fd.IsOpen(), !GetParam()) << error.message();
  if (fd) {
    EXPECT_EQ(ReadAll(fd), "inside");
  }

  for (const char* path : {"out/secret.txt", "in/up/secret.txt", "secret.txt", "magic"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(cursor.Open(RelativePath::Checked(path), O_RDONLY, error));
    EXPECT_FALSE(error == std::errc::no_such_file_or_directory) << error.message();
  }
  EXPECT_FALSE(cursor.Stat(RelativePath::Checked("out/secret.txt"), info, error));
  EXPECT_FALSE(cursor.Stat(RelativePath::Checked("absent/a"), info, error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(cursor.Open(RelativePath::Checked("absent/b"), O_RDONLY, error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(cursor.Stat(RelativePath::Checked("in/none"), info, error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  ASSERT_TRUE(cursor.Stat(RelativePath::Checked("top.txt").Parent() / PathComponent::Checked("secret.txt"), info,
                          error));  // the root's own entries
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Resolution, ConfinedFolderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Kernel"; });

}  // namespace
}  // namespace tavrin
