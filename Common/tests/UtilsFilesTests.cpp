#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/tests/TestProcess.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class AppDataTest : public ::testing::Test {
 protected:
  void SetUp() override { Utils::ResetApplicationDataPathCache(); }
  void TearDown() override { Utils::ResetApplicationDataPathCache(); }
  TempDir dir_;
};

TEST_F(AppDataTest, EnvironmentVariableIsTrimmedNormalisedAndCreated) {
  const std::string raw = "  " + dir_.str() + "\\tavrin\\data  ";
  ScopedEnv env("TAVRIN_SCM_APPDATA", raw.c_str());
  const std::string path = Utils::GetApplicationDataPath();
  EXPECT_EQ(path, dir_.str() + "/tavrin/data/");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(ModeOf(path), 0700u);
  // Cached: a changed variable is not seen again.
  ScopedEnv env2("TAVRIN_SCM_APPDATA", "/somewhere/else");
  EXPECT_EQ(Utils::GetApplicationDataPath(), path);
}

TEST_F(AppDataTest, RelativeVariableBecomesAbsolute) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  ScopedEnv env("TAVRIN_SCM_APPDATA", "rel/appdata");
  const std::string path = Utils::GetApplicationDataPath();
  fs::current_path(cwd);
  EXPECT_EQ(path, fs::canonical(dir_.path()).string() + "/rel/appdata/");
}

TEST_F(AppDataTest, DefaultRootFollowsXdgThenHome) {
  ScopedEnv noVar("TAVRIN_SCM_APPDATA", nullptr);
  {
    ScopedEnv xdg("XDG_DATA_HOME", (dir_.str() + "/xdg").c_str());
    EXPECT_EQ(Utils::GetDefaultApplicationDataRoot(), dir_.str() + "/xdg/TavrinSCM");
    EXPECT_EQ(Utils::GetApplicationDataPath(), dir_.str() + "/xdg/TavrinSCM/");
    EXPECT_TRUE(fs::is_directory(dir_.path() / "xdg" / "TavrinSCM"));
  }
  Utils::ResetApplicationDataPathCache();
  ScopedEnv relativeXdg("XDG_DATA_HOME", "not/absolute");
  ScopedEnv home("HOME", dir_.str().c_str());
  EXPECT_EQ(Utils::GetDefaultApplicationDataRoot(), dir_.str() + "/.local/share/TavrinSCM");
}

TEST_F(AppDataTest, OverrideRulesAndCreationFailure) {
  std::string error = "stale";
  ScopedEnv env("TAVRIN_SCM_APPDATA", (dir_.str() + "/first").c_str());
  const std::string first = Utils::GetApplicationDataPath();
  EXPECT_FALSE(Utils::SetApplicationDataPathPathOverride("   ", error));
  EXPECT_EQ(error, "path cannot be empty");
  EXPECT_EQ(Utils::GetApplicationDataPath(), first);

  EXPECT_TRUE(Utils::SetApplicationDataPathPathOverride(" " + dir_.str() + "/second\\x ", error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(Utils::GetApplicationDataPath(), dir_.str() + "/second/x/");

  // A file in the way: the override fails, with the creation message.
  WriteFile(dir_.path() / "blocker", "x");
  EXPECT_FALSE(Utils::SetApplicationDataPathPathOverride(dir_.str() + "/blocker/sub", error));
  EXPECT_EQ(error, "Unable to create the Tavrin SCM application-data directory '" + dir_.str() +
                       "/blocker/sub/'. Check that it is writable by the current user.");
  // The cache was cleared, so the next call resolves the variable again.
  EXPECT_EQ(Utils::GetApplicationDataPath(), first);
}

// ---- Saving ----

class SaveTest : public ::testing::Test {
 protected:
  void TearDown() override { Utils::Testing::SafeSaveStepHook = nullptr; }
  std::string P(const std::string& name) const { return (dir_.path() / name).string(); }
  TempDir dir_;
};

TEST_F(SaveTest, SafeSaveLeavesNoCompanions) {
  const std::string f = P("sub/dir/file.json");
  const mode_t oldMask = ::umask(022);
  ASSERT_TRUE(Utils::SaveTextToFile("one", f, std::nullopt, true));  // creates the folders
  ::umask(oldMask);
  EXPECT_EQ(ModeOf(P("sub/dir")), 0755u);  // plain folders follow the umask
  EXPECT_EQ(ModeOf(f), 0644u);
  ASSERT_TRUE(Utils::SaveTextToFile("two", f, std::nullopt, true));
  EXPECT_EQ(ReadFile(f), "two");
  EXPECT_FALSE(fs::exists(f + ".tmp"));
  EXPECT_FALSE(fs::exists(f + ".backup"));
  ASSERT_TRUE(Utils::SaveTextToFile("three", f, std::nullopt, false));
  EXPECT_EQ(Utils::LoadTextFromFile(f, std::nullopt, false), "three");
  // SaveStringToFile creates no folder and raises.
  EXPECT_THROW(Utils::SaveStringToFile("x", P("missing/f"), true), std::exception);
  EXPECT_THROW(Utils::SaveStringToFile("x", P("missing/f"), false), std::exception);
  EXPECT_FALSE(Utils::SaveTextToFile("x", P("sub/dir/file.json/below"), std::nullopt, true));
}

TEST_F(SaveTest, InterruptedSafeSaveAlwaysLeavesOldOrNewContent) {
  const std::optional<TavrinKey> keys[] = {std::nullopt, Crypto::GenerateTavrinKey("k")};
  for (const auto& key : keys) {
    for (int stopAfter = 1; stopAfter <= 5; ++stopAfter) {
      const std::string f = P("state" + std::to_string(stopAfter) + (key ? "e" : "") + ".json");
      ASSERT_TRUE(Utils::SaveTextToFile("{\"old\":1}", f, key, true));
      Utils::Testing::SafeSaveStepHook = [stopAfter](int step) {
        if (step == stopAfter) throw std::runtime_error("power loss");
      };
      EXPECT_FALSE(Utils::SaveTextToFile("{\"new\":2}", f, key, true));
      Utils::Testing::SafeSaveStepHook = nullptr;
      const auto loaded = Utils::LoadTextFromFile(f, key, true);
      ASSERT_TRUE(loaded) << "stopped after step " << stopAfter;
      if (stopAfter <= 3) {
        EXPECT_EQ(*loaded, "{\"old\":1}") << stopAfter;
      } else
        EXPECT_EQ(*loaded, "{\"new\":2}") << stopAfter;
      if (stopAfter == 3) {
        // Between the two moves only the backup and the new ".tmp" file exist, and both are whole.
        EXPECT_FALSE(fs::exists(f));
        EXPECT_FALSE(Utils::LoadTextFromFile(f, key, false).has_value());
        EXPECT_EQ(Utils::LoadTextFromFile(f + ".tmp", key, false), "{\"new\":2}");
      }
      // The next save recovers whatever state the interruption left.
      ASSERT_TRUE(Utils::SaveTextToFile("{\"next\":3}", f, key, true));
      EXPECT_EQ(Utils::LoadTextFromFile(f, key, true), "{\"next\":3}");
      EXPECT_FALSE(fs::exists(f + ".backup"));
      EXPECT_FALSE(fs::exists(f + ".tmp"));
    }
  }
}

// Where no file stands: a new file, or one whose last save stopped between its two moves and left
// only its backup. A save stopped at any step leaves what was readable before it, or the new text.
TEST_F(SaveTest, InterruptedSafeSaveWithoutAFileInPlaceKeepsWhatWasReadable) {
  for (const bool leftBackup : {false, true}) {
    for (const bool secret : {false, true}) {
      for (int stopAfter = 1; stopAfter <= 5; ++stopAfter) {
        SCOPED_TRACE(std::string(leftBackup ? "backup only" : "new file") + (secret ? ", secret" : "") +
                     ", stopped after step " + std::to_string(stopAfter));
        const std::string f =
            P("absent" + std::to_string(leftBackup) + std::to_string(secret) + std::to_string(stopAfter) + "/f");
        auto save = [&](const std::string& text) {
          return secret ? Utils::SaveProtectedText(text, f) : Utils::SaveTextToFile(text, f, std::nullopt, true);
        };
        auto load = [&] {
          return secret ? Utils::LoadProtectedText(f) : Utils::LoadTextFromFile(f, std::nullopt, true);
        };
        if (leftBackup) {
          ASSERT_TRUE(save("old"));
          Utils::Testing::SafeSaveStepHook = [](int step) {
            if (step == 3) throw std::runtime_error("power loss");
          };
          ASSERT_FALSE(save("lost"));
          ASSERT_FALSE(fs::exists(f));
          ASSERT_EQ(load(), "old");
        }
        Utils::Testing::SafeSaveStepHook = [stopAfter](int step) {
          if (step == stopAfter) throw std::runtime_error("power loss");
        };
        EXPECT_FALSE(save("new"));
        Utils::Testing::SafeSaveStepHook = nullptr;
        const std::optional<std::string> before = leftBackup ? std::optional<std::string>("old") : std::nullopt;
        EXPECT_EQ(load(), stopAfter <= 3 ? before : std::optional<std::string>("new"));
        ASSERT_TRUE(save("next"));
        EXPECT_EQ(load(), "next");
        EXPECT_FALSE(fs::exists(f + ".backup"));
        EXPECT_FALSE(fs::exists(f + ".tmp"));
      }
    }
  }
}

TEST_F(SaveTest, EncryptedFilesAreOwnerOnlyAndNeedTheKey) {
  const auto key = Crypto::GenerateTavrinKey("file key");
  const std::string f = P("secret/dir/keys.json");
  ASSERT_TRUE(Utils::SaveTextToFile("{\"a\":1}", f, key, true));
  EXPECT_EQ(ModeOf(f), 0600u);
  EXPECT_EQ(ModeOf(P("secret/dir")), 0700u);
  EXPECT_EQ(ModeOf(P("secret")), 0700u);
  EXPECT_EQ(Crypto::DecryptString(ReadFile(f), key), "{\"a\":1}");
  EXPECT_EQ(Utils::LoadTextFromFile(f, key, false), "{\"a\":1}");
  // The stored form carries no check of the key: a wrong key fails on the padding, except about once
  // in 256 saves, when it reads as other text. It never reads as the saved text.
  EXPECT_NE(Utils::LoadTextFromFile(f, Crypto::GenerateTavrinKey("other"), false), "{\"a\":1}");
  EXPECT_FALSE(Utils::LoadTextFromFile(P("nothing"), key, true).has_value());

  // A plain file that was world-readable becomes owner-only when it is saved with a key.
  const std::string g = P("was-open.json");
  WriteFile(g, "{}");
  ::chmod(g.c_str(), 0644);
  ASSERT_TRUE(Utils::SaveTextToFile("{}", g, key, false));
  EXPECT_EQ(ModeOf(g), 0600u);
}

TEST_F(SaveTest, ProtectedFilesUseTheProtectionText) {
  const std::string f = P("prot/token");
  EXPECT_EQ(Utils::GetProtectionText(), "Brevort.shielded");
  ASSERT_TRUE(Utils::SaveProtectedText("{\"User\":\"u\"}", f));
  EXPECT_EQ(ModeOf(f), 0600u);
  EXPECT_EQ(ModeOf(P("prot")), 0700u);
  EXPECT_EQ(Crypto::DecryptString(ReadFile(f), Crypto::GenerateTavrinKey("Brevort.shielded")), "{\"User\":\"u\"}");
  EXPECT_EQ(Utils::LoadProtectedText(f), "{\"User\":\"u\"}");
  // Another installation's protection text cannot read it.
  Utils::SetProtectionText("another installation");
  EXPECT_NE(Utils::LoadProtectedText(f), "{\"User\":\"u\"}");  // nothing, or other text (see above)
  Utils::SetProtectionText("Brevort.shielded");
  EXPECT_TRUE(Utils::LoadProtectedText(f).has_value());
  // Damaged or missing files read as absent.
  WriteFile(f, "garbage!");
  EXPECT_FALSE(Utils::LoadProtectedText(f).has_value());
  WriteFile(f, "AAAA");
  EXPECT_FALSE(Utils::LoadProtectedText(f).has_value());
  EXPECT_FALSE(Utils::LoadProtectedText(P("none")).has_value());
}

// Saved logins and sessions are replaced safely: a save stopped at any step leaves the old text
// or the new one readable, never neither.
TEST_F(SaveTest, InterruptedProtectedSaveKeepsOldOrNewText) {
  for (int stopAfter = 1; stopAfter <= 4; ++stopAfter) {
    SCOPED_TRACE(stopAfter);
    const std::string f = P("prot" + std::to_string(stopAfter) + "/token");
    ASSERT_TRUE(Utils::SaveProtectedText("{\"old\":1}", f));
    Utils::Testing::SafeSaveStepHook = [stopAfter](int step) {
      if (step == stopAfter) throw std::runtime_error("power loss");
    };
    EXPECT_FALSE(Utils::SaveProtectedText("{\"new\":2}", f));
    Utils::Testing::SafeSaveStepHook = nullptr;
    EXPECT_EQ(Utils::LoadProtectedText(f), stopAfter <= 3 ? "{\"old\":1}" : "{\"new\":2}");
    // Every companion holding the secret is owner-only.
    for (const std::string& file : {f, f + ".tmp", f + ".backup"}) {
      if (fs::exists(file)) {
        EXPECT_EQ(ModeOf(file), 0600u) << file;
      }
    }
    ASSERT_TRUE(Utils::SaveProtectedText("{\"next\":3}", f));
    EXPECT_EQ(Utils::LoadProtectedText(f), "{\"next\":3}");
    EXPECT_FALSE(fs::exists(f + ".backup"));
  }
  // A saved secret deleted on purpose does not come back from a backup left behind.
  const std::string f = P("prot1/token");
  fs::copy_file(f, f + ".backup");
  fs::remove(f);
  EXPECT_FALSE(Utils::LoadProtectedText(f).has_value());
}

// Per-user files are saved by any number of processes at once, with no lock in common: each save
// succeeds and the file always ends up holding one whole text, with nothing left beside it.
TEST_F(SaveTest, SavesOfOnePerUserFileSideBySideEachLeaveOneWholeText) {
  const std::string f = P("shared/sessions");
  constexpr int kSavers = 4;
  constexpr int kSaves = 20;
  std::vector<std::string> texts;
  for (int saver = 0; saver < kSavers; ++saver)
    texts.push_back("{\"saver\":" + std::to_string(saver) + ",\"pad\":\"" + std::string(4096 * (saver + 1), 'x') +
                    "\"}");
  for (const bool isProtected : {true, false}) {
    SCOPED_TRACE(isProtected);
    std::atomic<int> failed{0};
    std::vector<std::thread> savers;
    for (int saver = 0; saver < kSavers; ++saver)
      savers.emplace_back([&, saver] {
        for (int i = 0; i < kSaves; ++i) {
          const bool saved =
              isProtected ? Utils::SaveProtectedText(texts[saver], f) : Utils::SaveOwnerOnlyFile(texts[saver], f, true);
          if (!saved) ++failed;
        }
      });
    for (auto& saver : savers) saver.join();
    EXPECT_EQ(failed.load(), 0);
    const auto text = isProtected ? Utils::LoadProtectedText(f) : Utils::LoadSafelySavedText(f);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(std::find(texts.begin(), texts.end(), *text), texts.end());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(f).parent_path()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"sessions"});
  }
}

// Once the new file is in place the save has succeeded, even when the backup cannot be removed.
TEST_F(SaveTest, BackupLeftBehindDoesNotFailACompleteSave) {
  const std::string f = P("kept.json");
  ASSERT_TRUE(Utils::SaveTextToFile("old", f, std::nullopt, true));
  Utils::Testing::SafeSaveStepHook = [&](int step) {
    if (step != 4) return;
    // Something that unlink cannot remove now lies at the backup's name.
    fs::remove(f + ".backup");
    fs::create_directories(f + ".backup/held");
  };
  EXPECT_TRUE(Utils::SaveTextToFile("new", f, std::nullopt, true));
  EXPECT_EQ(ReadFile(f), "new");
  fs::remove_all(f + ".backup");
  EXPECT_NO_THROW(Utils::SaveStringToFile("newer", f, true));
  EXPECT_EQ(ReadFile(f), "newer");
}

// What the unflushed replace's step before its move saw: the file, then its ".tmp".
std::string g_unflushedTarget;
std::string g_unflushedSeenBeforeMove;

TEST_F(SaveTest, ReplaceWithoutFlushMovesTheWholeNewFileInAndLeavesNoTemporaryFile) {
  const std::string f = P("cache.bin");
  WriteFile(f, "old");
  g_unflushedTarget = f;
  const std::string bytes("new\0bytes", 9);
  Utils::ReplaceFileWithoutFlush(f, bytes, [] {
    g_unflushedSeenBeforeMove = ReadFile(g_unflushedTarget) + "|" + ReadFile(g_unflushedTarget + ".tmp");
  });
  EXPECT_EQ(g_unflushedSeenBeforeMove, "old|" + bytes);
  EXPECT_EQ(ReadFile(f), bytes);
  EXPECT_FALSE(fs::exists(f + ".tmp"));
  Utils::ReplaceFileWithoutFlush(f, "");
  EXPECT_EQ(ReadFile(f), "");
  // A move that fails (a folder in the way) leaves what was there and no temporary file.
  fs::create_directories(P("folder/inside"));
  EXPECT_THROW(Utils::ReplaceFileWithoutFlush(P("folder"), "x"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(P("folder/inside")));
  EXPECT_FALSE(fs::exists(P("folder.tmp")));
  // It creates no folder.
  EXPECT_THROW(Utils::ReplaceFileWithoutFlush(P("missing/f"), "x"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(P("missing")));
}

TEST_F(SaveTest, ReadAllTextDropsByteOrderMark) {
  WriteFile(P("bom"), "\xEF\xBB\xBF{}");
  EXPECT_EQ(Utils::ReadAllText(P("bom")), "{}");
  EXPECT_FALSE(Utils::ReadAllText(P("absent")).has_value());
}

TEST_F(SaveTest, ReadingStopsAtTheLimit) {
  WriteFile(P("ten"), "0123456789");
  EXPECT_EQ(Utils::ReadAllBytes(P("ten"), 10), "0123456789");
  EXPECT_FALSE(Utils::ReadAllBytes(P("ten"), 9).has_value());
  EXPECT_FALSE(Utils::ReadAllBytes(P("ten"), 0).has_value());
  // A file that tells no length and never ends is read only up to the limit.
  EXPECT_FALSE(Utils::ReadAllBytes("/dev/zero", 100000).has_value());
  ASSERT_TRUE(Utils::SaveProtectedText(std::string(1000, 'x'), P("protected")));
  const auto stored = Utils::ReadAllBytes(P("protected"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(Utils::LoadProtectedText(P("protected"), stored->size()), std::string(1000, 'x'));
  EXPECT_FALSE(Utils::LoadProtectedText(P("protected"), stored->size() - 1).has_value());
}

}  // namespace
}  // namespace tavrin

#include "Common/crypto/CertificateReference.h"
#include "Common/files/UtilsWorkspaces.h"

namespace tavrin {
namespace {

TEST_F(SaveTest, RecordsAsJsonFiles) {
  CertificateReference ref;
  ref.CertificateSource = CertificateReference::Source::Store;
  ref.CertificateStoreThumbprint = "AB";
  const std::string f = P("records/ref.json");
  ASSERT_TRUE(Utils::SerializeAndSaveToFile(ref, f, std::nullopt, true));
  // Indented, UTF-8, no final line break.
  EXPECT_EQ(ReadFile(f), "{\n  \"CertificateSource\": 2,\n  \"CertificateStoreThumbprint\": \"AB\"\n}");
  auto back = Utils::LoadAndDeserializeFromFile<CertificateReference>(f, std::nullopt, false);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ref);
  // Malformed JSON or a wrong key: nothing.
  WriteFile(P("records/bad.json"), "{\"CertificateSource\": \"two\"}");
  EXPECT_FALSE(Utils::LoadAndDeserializeFromFile<CertificateReference>(P("records/bad.json"), std::nullopt, false));

  const auto key = Crypto::GenerateTavrinKey("k");
  ASSERT_TRUE(Utils::SerializeAndSaveToFile(ref, P("records/enc.json"), key, true));
  EXPECT_TRUE(Utils::LoadAndDeserializeFromFile<CertificateReference>(P("records/enc.json"), key, false));
  EXPECT_FALSE(Utils::LoadAndDeserializeFromFile<CertificateReference>(P("records/enc.json"),
                                                                       Crypto::GenerateTavrinKey("x"), false));
  EXPECT_FALSE(Utils::LoadAndDeserializeFromFile<CertificateReference>(P("records/enc.json"), std::nullopt, false));

  // Backup fallback only when asked.
  fs::rename(f, f + ".backup");
  EXPECT_FALSE(Utils::LoadAndDeserializeFromFile<CertificateReference>(f, std::nullopt, false));
  EXPECT_TRUE(Utils::LoadAndDeserializeFromFile<CertificateReference>(f, std::nullopt, true));

  ASSERT_TRUE(Utils::SerializeToProtectedFile(ref, P("records/prot")));
  EXPECT_EQ(*Utils::LoadAndDeserializeFromProtectedFile<CertificateReference>(P("records/prot")), ref);
}

class WorkspaceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Utils::SetApplicationDataPathPathOverride(dir_.str(), error)) << error;
  }
  void TearDown() override { Utils::ResetApplicationDataPathCache(); }
  void Desc(const std::string& file, const std::string& json) {
    fs::create_directories(dir_.path() / "workspaces");
    WriteFile(dir_.path() / "workspaces" / file, json);
  }
  TempDir dir_;
};

TEST_F(WorkspaceListTest, ListsCompleteDescriptionsOnly) {
  EXPECT_TRUE(Utils::GetAllWorkspacesDescriptions().empty());  // no folder yet
  EXPECT_TRUE(Utils::IsWorkspaceNameAvailable("main"));
  Desc("main.json",
       "{\"ServerName\":\"S\",\"ServerGUID\":\"g1\",\"RepositoryMap\":{\"Name\":\"m\",\"Entries\":[{\"WorkspacePath\":"
       "\"/\"}]},"
       "\"WorkspacePath\":\"/"
       "ws\",\"Name\":\"main\",\"Username\":\"alice\",\"MostRecentCLID\":7,\"ShowIgnoredFiles\":true}");
  Desc("nouser.json", "{\"ServerGUID\":\"g1\",\"Name\":\"nouser\",\"Username\":\"\"}");
  Desc("noguid.json", "{\"Name\":\"noguid\",\"Username\":\"bob\"}");
  Desc("other.txt", "{\"ServerGUID\":\"g2\",\"Name\":\"other\",\"Username\":\"carol\"}");
  Desc("broken.json", "{\"ServerGUID\":");
  fs::create_directories(dir_.path() / "workspaces" / "a-folder.json");

  const auto all = Utils::GetAllWorkspacesDescriptions();
  std::vector<std::string> names;
  for (const auto& d : all) names.push_back(d->Name.value_or(""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"main", "other"}));

  EXPECT_FALSE(Utils::IsWorkspaceNameAvailable("main"));
  auto byName = Utils::GetWorkspaceDescription("nouser");  // loads by name although not listed
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->ServerGUID, "g1");
  EXPECT_FALSE(Utils::GetWorkspaceDescription("broken"));
  EXPECT_FALSE(Utils::GetWorkspaceDescription("absent"));
}

// A workspace name is one file name: it cannot reach a description outside the folder.
TEST_F(WorkspaceListTest, NamesThatAreNotFileNamesReachNoFile) {
  const std::string complete = "{\"ServerGUID\":\"g\",\"Name\":\"x\",\"Username\":\"u\"}";
  WriteFile(dir_.path() / "outside.json", complete);
  Desc("main.json", complete);
  ASSERT_EQ(Utils::GetWorkspaceDescriptionPath("main"), dir_.str() + "/workspaces/main.json");
  EXPECT_TRUE(Utils::GetWorkspaceDescription("main"));
  const std::string refused[] = {"../outside", "..\\outside",  "..",          ".",
                                 "",           "main/../main", "/etc/passwd", std::string("ma\0in", 5)};
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Utils::GetWorkspaceDescriptionPath(name).has_value());
    EXPECT_FALSE(Utils::GetWorkspaceDescription(name));
    EXPECT_FALSE(Utils::IsWorkspaceNameAvailable(name));
  }
  EXPECT_TRUE(Utils::IsWorkspaceNameAvailable("..name"));  // dots inside a name are ordinary
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST_F(SaveTest, FileRoutines) {
  // MD5 of the empty input d41d8cd98f00b204e9800998ecf8427e, each half read little-endian.
  WriteFile(P("empty"), "");
  const UInt128 md5 = Utils::CalculateMD5(P("empty"));
  EXPECT_EQ(static_cast<std::uint64_t>(md5 >> 64), 0x04b2008fd98c1dd4ull);
  EXPECT_EQ(static_cast<std::uint64_t>(md5), 0x7e42f8ec980980e9ull);
  EXPECT_EQ(Utils::CalculateMD5(P("missing")), UInt128{0});
  std::string big(10000, 'x');
  WriteFile(P("big"), big);
  EXPECT_NE(Utils::CalculateMD5(P("big")), md5);

  WriteFile(P("ro"), "x");
  ::chmod(P("ro").c_str(), 0444);
  Utils::RemoveReadOnlyFromFileIfPresent(P("ro"));
  EXPECT_EQ(ModeOf(P("ro")), 0644u);
  Utils::RemoveReadOnlyFromFileIfPresent(P("missing"));
  Utils::RemoveFileIfPresent(P("ro"));
  EXPECT_FALSE(fs::exists(P("ro")));
  Utils::RemoveFileIfPresent(P("ro"));

  WriteFile(P("readme.txt"), "content");
  Utils::AttemptRenameFileCasing(P("readme.txt"), "README.txt");
  EXPECT_TRUE(fs::exists(P("README.txt")));
  EXPECT_FALSE(fs::exists(P("readme.txt")));
  EXPECT_EQ(ReadFile(P("README.txt")), "content");
  try {
    Utils::AttemptRenameFileCasing(P("README.txt"), "README.txt");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Filenames are equal.");
  }
  EXPECT_THROW(Utils::AttemptRenameFileCasing(P("nothing.txt"), "NOTHING.txt"), std::runtime_error);
  EXPECT_THROW(Utils::AttemptRenameFileCasing(" ", "x"), std::invalid_argument);
  EXPECT_THROW(Utils::GetResourceFilePath(""), std::invalid_argument);
  EXPECT_THROW(Utils::GetResourceFilePath("no-such-resource.xyz"), std::runtime_error);
}

}  // namespace
}  // namespace tavrin
