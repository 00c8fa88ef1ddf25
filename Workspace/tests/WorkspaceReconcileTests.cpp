// Reconcile of the workspace folder against the model: modified, missing and extra files, the
// write-time cache that spares hashing, names that differ only in letter case, and paths from the
// server or the metadata that would lead out of the workspace.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "Common/crypto/Md5.h"
#include "Workspace/disk/HelperThreads.h"
#include "Workspace/disk/Reconciler.h"
#include "Workspace/disk/TreeListing.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/store/RevisionTables.h"
#include "Workspace/tests/WorkspaceTestSupport.h"

namespace tavrin::workspacetest {
namespace {

class WorkspaceReconcileTest : public WorkspaceFixture {
 protected:
  // A write time this far back has settled, and stays in the past with a few steps of 2000 s.
  static constexpr std::int64_t kLongAgo = 100'000 * DateTime::TicksPerSecond;

  // Makes the file known to the server at revision 1 with this content, as a refresh would.
  void AddDepotFile(const std::string& path, const std::string& content) {
    ASSERT_TRUE(OnWorker(*workspace_, [&](Workspace& w) {
      auto file = w.Model().GetWorkspaceFile(path);
      ASSERT_TRUE(file);
      auto op = std::make_shared<ChangeList::Operation>();
      op->Op = std::string("add");
      op->R = 1;
      op->FS = static_cast<std::int64_t>(content.size());
      op->MD5 = Md5Of(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
      file->AddOperation(op);
      file->SetFlag(kPresentOnDepot, true);
      ASSERT_TRUE(w.Revisions().SetCurrentRevision(*file, 1));
    }));
  }

  std::int64_t WriteTicks(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat((folder_.string() + path).c_str(), &st), 0);
    return TicksFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }

  void SetWriteTicks(const std::string& path, std::int64_t ticks) {
    const std::int64_t unix = ticks - DateTime::UnixEpochTicks;
    const timespec time{unix / DateTime::TicksPerSecond, (unix % DateTime::TicksPerSecond) * 100};
    const timespec times[2] = {time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder_.string() + path).c_str(), times, 0), 0);
  }
  std::int64_t Cached(const std::string& path) const {
    return workspace_->Revisions().LastWriteTime(Utils::GenerateUID(path));
  }
};

TEST_F(WorkspaceReconcileTest, FindsModifiedMissingAndExtraFiles) {
  for (const std::string name : {"same", "edited", "gone"}) WriteFile(folder_ / "src" / (name + ".txt"), "alpha");
  Start();
  for (const std::string name : {"same", "edited", "gone"}) AddDepotFile("/src/" + name + ".txt", "alpha");
  ReconcileAll();
  WriteFile(folder_ / "src" / "edited.txt", "beta and more");
  fs::remove(folder_ / "src" / "gone.txt");
  WriteFile(folder_ / "src" / "new.txt", "extra");
  WriteFile(folder_ / "fresh" / "deep" / "f.txt", "extra");
  ReconcileAll();

  struct Case {
    std::string path;
    std::int32_t hints;
  };
  const Case cases[] = {
      {"/src/same.txt", 0},         {"/src/edited.txt", kHintModified}, {"/src/gone.txt", kHintMissing},
      {"/src/new.txt", kHintExtra}, {"/fresh/deep/f.txt", kHintExtra},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FlagsOf(c.path) & (kHintModified | kHintMissing | kHintExtra), c.hints) << c.path;
  EXPECT_NE(FlagsOf("/src/edited.txt") & kModified, 0);
  // Folders count the hints of the files below them.
  EXPECT_EQ(workspace_->Model().Root()->Count(kHintExtra), 2);
  EXPECT_EQ(workspace_->Model().Root()->Count(kHintMissing), 1);

  // An extra file deleted from disk leaves the model with its hint.
  fs::remove(folder_ / "src" / "new.txt");
  ReconcileAll();
  EXPECT_EQ(FlagsOf("/src/new.txt"), -1);
  EXPECT_EQ(workspace_->Model().Root()->Count(kHintExtra), 1);
}

TEST_F(WorkspaceReconcileTest, WriteTimeCacheDecidesWhenToHash) {
  WriteFile(folder_ / "a.txt", "alpha");
  // Times well in the past, where each step below stays: only a settled time is cached.
  SetWriteTicks("/a.txt", NowTicks() - kLongAgo);
  Start();
  AddDepotFile("/a.txt", "alpha");
  ReconcileAll();
  ASSERT_EQ(Cached("/a.txt"), WriteTicks("/a.txt"));

  struct Case {
    std::string name;
    std::string content;
    bool keepCachedWriteTime;  // else a new write time
    bool modified;
  };
  const Case cases[] = {
      // Same size, new write time: hashed, found unchanged, the new time is cached.
      {"restored bytes", "alpha", false, false},
      // Same size and the cached write time: trusted without hashing.
      {"cached time trusted", "ALPHA", true, false},
      // Same size, new write time, other bytes: hashed and found modified.
      {"same size new bytes", "ALPHA", false, true},
      {"other size", "alphabet", true, true},
  };
  std::int64_t ticks = WriteTicks("/a.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the revision's bytes with a new write time, which the reconcile caches.
    WriteFile(folder_ / "a.txt", "alpha");
    SetWriteTicks("/a.txt", ticks += 1000 * DateTime::TicksPerSecond);
    ReconcileAll();
    ASSERT_EQ(FlagsOf("/a.txt") & kHintModified, 0);
    ASSERT_EQ(Cached("/a.txt"), ticks);

    const std::int64_t cached = Cached("/a.txt");
    WriteFile(folder_ / "a.txt", c.content);
    SetWriteTicks("/a.txt", c.keepCachedWriteTime ? cached : (ticks += 1000 * DateTime::TicksPerSecond));
    ReconcileAll();
    EXPECT_EQ((FlagsOf("/a.txt") & kHintModified) != 0, c.modified);
    if (!c.modified) {
      EXPECT_EQ(Cached("/a.txt"), WriteTicks("/a.txt"));
    }
  }
}

// A file rewritten with the same size within one clock tick of the moment its content was read
// keeps its write time. Only a time settled by then is cached: a same-size rewrite that keeps a
// time that was recent (or ahead of the clock) when read is still found, while an old file whose
// cached time stands is not read again (its new bytes go unseen, which shows no hash was made).
TEST_F(WorkspaceReconcileTest, OnlyAWriteTimeSettledWhenReadSparesTheNextHash) {
  struct Case {
    std::string name;
    std::int64_t offset;  // of the write time from the moment it is set
    bool cached;          // the reconcile that hashed it keeps the time
  };
  const Case cases[] = {
      {"just now", 0, false},
      {"well in the past", -kLongAgo, true},
      {"ahead of the clock", 3600 * DateTime::TicksPerSecond, false},
  };
  Start();
  // Once through the walk of the whole folder (its folder quick check), once file by file.
  for (const bool wholeFolder : {true, false}) {
    const std::string folder = wholeFolder ? "/walk/" : "/single/";
    auto reconcile = [&] {
      if (wholeFolder) return ReconcileAll();
      for (const auto& c : cases)
        ASSERT_TRUE(RunRequest(*workspace_, std::make_shared<RequestReconcileFile>(folder + c.name + ".txt")));
    };
    for (const auto& c : cases) WriteFile(folder_ / (folder.substr(1) + c.name + ".txt"), "alpha");
    ReconcileAll();
    std::map<std::string, std::int64_t> times;
    for (const auto& c : cases) AddDepotFile(folder + c.name + ".txt", "alpha");
    for (const auto& c : cases) SetWriteTicks(folder + c.name + ".txt", times[c.name] = NowTicks() + c.offset);
    reconcile();
    for (const auto& c : cases) {
      SCOPED_TRACE(folder + c.name);
      const std::string path = folder + c.name + ".txt";
      EXPECT_EQ(FlagsOf(path) & kHintModified, 0);
      EXPECT_EQ(Cached(path), c.cached ? times[c.name] : 0);
      // The same size, other bytes, and the time put back as a rewrite within the tick leaves it.
      WriteFile(folder_ / path.substr(1), "ALPHA");
      SetWriteTicks(path, times[c.name]);
    }
    reconcile();
    for (const auto& c : cases) {
      SCOPED_TRACE(folder + c.name);
      EXPECT_EQ((FlagsOf(folder + c.name + ".txt") & kHintModified) != 0, !c.cached);
    }
  }
}

TEST_F(WorkspaceReconcileTest, NamesDifferingOnlyInCaseAreReportedNotMixed) {
  WriteFile(folder_ / "dup" / "Case.txt", "one");
  WriteFile(folder_ / "dup" / "case.txt", "two");
  WriteFile(folder_ / "dup" / "other.txt", "three");
  Start();
  std::vector<FileOperationError> reported;
  std::mutex lock;
  workspace_->AddFileOperationErrorsHandler([&](const std::vector<FileOperationError>& errors) {
    std::lock_guard guard(lock);
    reported.insert(reported.end(), errors.begin(), errors.end());
  });
  ReconcileAll();
  EXPECT_EQ(workspace_->Reconciliation().GetCaseConflicts(), (std::set<std::string>{"/dup/Case.txt", "/dup/case.txt"}));
  EXPECT_EQ(FlagsOf("/dup/case.txt"), -1);  // one identity for both names: neither is taken
  EXPECT_NE(FlagsOf("/dup/other.txt") & kHintExtra, 0);
  {
    std::lock_guard guard(lock);
    ASSERT_GE(reported.size(), 2u);
    EXPECT_EQ(reported[0].ErrorCode, ResultCode::InvalidFileOperation);
  }
  // Once one of them goes, the other is an ordinary file again.
  fs::remove(folder_ / "dup" / "Case.txt");
  ReconcileAll();
  EXPECT_TRUE(workspace_->Reconciliation().GetCaseConflicts().empty());
  EXPECT_NE(FlagsOf("/dup/case.txt") & kHintExtra, 0);
}

// The groups of names equal but for letter case, in listing order: none among lower-case ASCII
// names, and the same groups whether the capitals or accented letters come first or last.
TEST(CaseConflictTest, NamesEqualButForLetterCaseAreGroupedWhateverTheirLetters) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> groups;
  };
  const Case cases[] = {
      {{"a.txt", "b.txt", "file-1_x.bin", "~tmp", "0"}, {}},
      {{"a.txt", "b.txt", "A.txt"}, {{"a.txt", "A.txt"}}},
      {{"read.me", "b.txt", "READ.ME", "Read.Me", "c"}, {{"read.me", "READ.ME", "Read.Me"}}},
      {{"x", "y", "z", "Y"}, {{"y", "Y"}}},
      {{"\xc3\xa9t\xc3\xa9.txt", "\xc3\x89T\xc3\x89.txt", "e.txt"},
       {{"\xc3\xa9t\xc3\xa9.txt", "\xc3\x89T\xc3\x89.txt"}}},
      {{"\xc3\xa9t\xc3\xa9.txt", "ete.txt"}, {}},
      {{"Only.txt"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<DiskFileInfo> files;
    for (const auto& name : c.names) files.push_back({name, 1, 1});
    std::vector<std::vector<std::string>> groups;
    for (const auto& group : Reconciler::FindCaseConflicts(files)) {
      auto& names = groups.emplace_back();
      for (const DiskFileInfo* file : group) names.push_back(file->name);
    }
    EXPECT_EQ(groups, c.groups) << c.names.front();
  }
}

// A folder whose files are all known and unchanged is settled by its quick check: the files
// that were not yet present become present and lose an extra hint their revision belies, and
// each folder above counts each file once, however often the walk comes by.
TEST_F(WorkspaceReconcileTest, AnUnchangedFolderMarksItsFilesPresentAndCountsEachOnce) {
  const std::vector<std::string> paths = {"/q/a.txt", "/q/b.txt", "/q/c.txt", "/r/d.txt"};
  for (const auto& path : paths) WriteFile(folder_ / path.substr(1), "alpha");
  Start();
  for (const auto& path : paths) AddDepotFile(path, "alpha");
  ReconcileAll();
  ASSERT_TRUE(OnWorker(*workspace_, [&](Workspace& w) {
    for (const auto& path : paths) w.Model().GetWorkspaceFile(path)->SetFlag(kPresentOnWorkspace, false);
    w.Model().GetWorkspaceFile("/q/b.txt")->SetFlag(kHintExtra, true);
  }));
  ASSERT_EQ(workspace_->Model().Root()->Count(kPresentOnWorkspace), 0);
  for (int pass = 0; pass < 2; ++pass) {
    ReconcileAll();
    const auto root = workspace_->Model().Root();
    EXPECT_EQ(root->Count(kPresentOnWorkspace), 4) << pass;
    EXPECT_EQ(root->Count(kHintExtra), 0) << pass;
    const auto q = workspace_->Model().GetWorkspaceDirectoryByWUID(Utils::GenerateUID("/q"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Count(kPresentOnWorkspace), 3) << pass;
    for (const auto& path : paths) EXPECT_NE(FlagsOf(path) & kPresentOnWorkspace, 0) << path;
  }
}

// A folder of the files its node knows is judged file by file: only the files whose attributes
// moved are reconciled (a new write time is hashed), the others keep what the quick check gives
// them; a folder whose make-up changed is reconciled whole. Every outcome is what reconciling each
// file alone gives (but for a name listed in another letter case, which the quick check takes for
// the known file).
TEST_F(WorkspaceReconcileTest, EachFolderStateGetsTheHintsOfItsFiles) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> change;
    std::map<std::string, std::int32_t> hints;  // the files of the folder with hints
    bool sameAsEachFileAlone = true;
  };
  const std::int64_t later = 2000 * DateTime::TicksPerSecond;
  const auto path = [&](const std::string& folder, const char* name) { return folder_ / folder.substr(1) / name; };
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&) {}, {}},
      {"same bytes, new write time",
       [&](const std::string& f) { SetWriteTicks(f + "/b.txt", WriteTicks(f + "/b.txt") + later); },
       {}},
      {"same size, new bytes",
       [&](const std::string& f) {
         const std::int64_t ticks = WriteTicks(f + "/b.txt");
         WriteFile(path(f, "b.txt"), "ALPHA");
         SetWriteTicks(f + "/b.txt", ticks + later);
       },
       {{"/b.txt", kHintModified}}},
      {"other size, the write time put back",
       [&](const std::string& f) {
         const std::int64_t ticks = WriteTicks(f + "/b.txt");
         WriteFile(path(f, "b.txt"), "alphabet");
         SetWriteTicks(f + "/b.txt", ticks);
       },
       {{"/b.txt", kHintModified}}},
      {"a file added", [&](const std::string& f) { WriteFile(path(f, "d.txt"), "delta"); }, {{"/d.txt", kHintExtra}}},
      {"a file removed", [&](const std::string& f) { fs::remove(path(f, "b.txt")); }, {{"/b.txt", kHintMissing}}},
      {"a symbolic link in place of a file",
       [&](const std::string& f) {
         fs::remove(path(f, "b.txt"));
         fs::create_symlink("a.txt", path(f, "b.txt"));
       },
       {{"/b.txt", kHintMissing}}},
      {"a symbolic link added", [&](const std::string& f) { fs::create_symlink("a.txt", path(f, "l.txt")); }, {}},
      {"a name in another letter case",
       [&](const std::string& f) { fs::rename(path(f, "b.txt"), path(f, "B.txt")); },
       {},
       false},
      {"a name in another letter case, with a new write time",
       [&](const std::string& f) {
         fs::rename(path(f, "b.txt"), path(f, "B.txt"));
         SetWriteTicks(f + "/B.txt", WriteTicks(f + "/B.txt") + later);
       },
       {{"/b.txt", kHintMissing}},
       false},
  };
  const auto folderOf = [](std::size_t i) { return "/case" + std::to_string(i); };
  // Written long ago (a later time stays in the past): only a settled time is cached.
  const std::int64_t written = NowTicks() - kLongAgo;
  for (std::size_t i = 0; i < cases.size(); ++i)
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      WriteFile(path(folderOf(i), name), "alpha");
      SetWriteTicks(folderOf(i) + "/" + name, written);
    }
  Start();
  for (std::size_t i = 0; i < cases.size(); ++i)
    for (const char* name : {"/a.txt", "/b.txt", "/c.txt"}) AddDepotFile(folderOf(i) + name, "alpha");
  ReconcileAll();
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].change(folderOf(i));
  ReconcileAll();

  constexpr std::int32_t kHints = kHintModified | kHintMissing | kHintExtra;
  std::map<std::string, std::int32_t> after;
  for (const auto& file : workspace_->Model().CopyListOfWorkspaceFiles([](std::int32_t) { return true; }))
    after[file->Name()] = file->Flags();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string folder = folderOf(i);
    for (const auto& [name, flags] : after) {
      if (!name.starts_with(folder + "/")) continue;
      const std::string inFolder = name.substr(folder.size());
      const auto expected = cases[i].hints.find(inFolder);
      EXPECT_EQ(flags & kHints, expected == cases[i].hints.end() ? 0 : expected->second) << name;
    }
    for (const auto& [name, hints] : cases[i].hints) EXPECT_TRUE(after.contains(folder + name)) << name;
  }
  // A new write time of the same bytes is cached once hashed.
  EXPECT_EQ(Cached(folderOf(1) + "/b.txt"), WriteTicks(folderOf(1) + "/b.txt"));
  const auto root = workspace_->Model().Root();
  EXPECT_EQ(root->Count(kHintModified), 2);
  EXPECT_EQ(root->Count(kHintMissing), 3);
  EXPECT_EQ(root->Count(kHintExtra), 1);

  // Reconciling each file alone changes nothing the folders' reconcile gave.
  for (const auto& [name, flags] : after)
    ASSERT_TRUE(RunRequest(*workspace_, std::make_shared<RequestReconcileFile>(name)));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].sameAsEachFileAlone) continue;
    SCOPED_TRACE(cases[i].what);
    for (const auto& [name, flags] : after) {
      if (name.starts_with(folderOf(i) + "/")) {
        EXPECT_EQ(FlagsOf(name), flags) << name;
      }
    }
  }
}

// Names of one folder that differ only in letter case (ASCII or not) come in groups, each in
// listing order and the groups in the order of their first name; other names are in none.
TEST(ReconcilerCaseConflictTest, NamesEqualButForLetterCaseAreGroupedInListingOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> listing;
    std::vector<std::vector<std::string>> groups;
  };
  const Case cases[] = {
      {"none", {"a.txt", "b.txt", "ab.txt"}, {}},
      {"one name", {"Only.txt"}, {}},
      {"two groups",
       {"x.txt", "Case.txt", "other", "\xC3\x84pfel", "case.txt", "\xC3\xA4pfel", "CASE.TXT", "Other2"},
       {{"Case.txt", "case.txt", "CASE.TXT"}, {"\xC3\x84pfel", "\xC3\xA4pfel"}}},
      {"a later group first listed", {"b", "A", "B", "a"}, {{"b", "B"}, {"A", "a"}}},
  };
  for (const auto& c : cases) {
    std::vector<DiskFileInfo> files;
    for (const auto& name : c.listing) files.push_back({name, 1, 1});
    std::vector<std::vector<std::string>> groups;
    for (const auto& group : Reconciler::FindCaseConflicts(files)) {
      auto& names = groups.emplace_back();
      for (const DiskFileInfo* file : group) names.push_back(file->name);
    }
    EXPECT_EQ(groups, c.groups) << c.name;
  }
}

// A listing made ahead (while the workspace loads) stands in for a walk only where the disk did
// not change before the reconcile takes it: a folder removed, replaced by another or by a link,
// or given other entries meanwhile is read again, and the reconcile finds what a walk made then
// finds, with nothing behind the link.
TEST_F(WorkspaceReconcileTest, AListingMadeAheadIsReadAgainWhereTheDiskChangedMeanwhile) {
  const testsupport::TempFolder outsideFolder("listing-ahead-outside");
  WriteFile(outsideFolder.path() / "f.txt", "alpha");
  const std::vector<std::string> depot = {"/keep/a.txt", "/gone/b.txt", "/gone/b2.txt", "/gone/deep/g.txt",
                                          "/swap/c.txt", "/grow/d.txt", "/grow/e.txt",  "/linked/f.txt"};
  for (const auto& path : depot) WriteFile(folder_ / path.substr(1), "alpha");
  Start();
  for (const auto& path : depot) AddDepotFile(path, "alpha");
  ReconcileAll();
  ASSERT_TRUE(OnWorker(*workspace_, [](Workspace& w) {
    w.Reconciliation().ListWorkspaceAhead();
    w.Reconciliation().WaitForListingAhead();
  }));
  fs::remove_all(folder_ / "gone");
  fs::rename(folder_ / "swap", folder_ / "swapped");
  WriteFile(folder_ / "swap" / "new.txt", "beta");
  WriteFile(folder_ / "grow" / "more.txt", "gamma");
  fs::remove(folder_ / "grow" / "e.txt");
  fs::remove_all(folder_ / "linked");
  fs::create_directory_symlink(outsideFolder.path(), folder_ / "linked");
  ReconcileAll();

  struct Case {
    std::string path;
    std::int32_t hints;
  };
  const Case cases[] = {
      {"/keep/a.txt", 0},
      {"/gone/b.txt", kHintMissing},
      {"/gone/b2.txt", kHintMissing},
      {"/gone/deep/g.txt", kHintMissing},
      {"/swap/c.txt", kHintMissing},
      {"/swap/new.txt", kHintExtra},
      {"/swapped/c.txt", kHintExtra},
      {"/grow/d.txt", 0},
      {"/grow/e.txt", kHintMissing},
      {"/grow/more.txt", kHintExtra},
      {"/linked/f.txt", kHintMissing},
  };
  std::map<std::string, std::int32_t> ahead;
  for (const auto& c : cases) {
    ahead[c.path] = FlagsOf(c.path);
    EXPECT_EQ(ahead[c.path] & (kHintModified | kHintMissing | kHintExtra), c.hints) << c.path;
  }
  // A walk made now changes nothing of it.
  ReconcileAll();
  for (const auto& c : cases) EXPECT_EQ(FlagsOf(c.path), ahead[c.path]) << c.path;
  EXPECT_EQ(transporttest::ReadFile(outsideFolder.path() / "f.txt"), "alpha");
}

// A file that carries a hint from an earlier reconcile is looked at again, even when its write
// time is the cached one: a file put back with its old time is no longer missing.
TEST_F(WorkspaceReconcileTest, AFileBackWithItsCachedWriteTimeLosesItsMissingHint) {
  WriteFile(folder_ / "back" / "a.txt", "alpha");
  SetWriteTicks("/back/a.txt", NowTicks() - kLongAgo);
  Start();
  AddDepotFile("/back/a.txt", "alpha");
  ReconcileAll();
  const std::int64_t ticks = WriteTicks("/back/a.txt");
  ASSERT_EQ(Cached("/back/a.txt"), ticks);
  fs::remove(folder_ / "back" / "a.txt");
  ReconcileAll();
  ASSERT_NE(FlagsOf("/back/a.txt") & kHintMissing, 0);
  WriteFile(folder_ / "back" / "a.txt", "alpha");
  SetWriteTicks("/back/a.txt", ticks);
  ReconcileAll();
  EXPECT_EQ(FlagsOf("/back/a.txt") & (kHintModified | kHintMissing | kHintExtra), 0);
  EXPECT_EQ(workspace_->Model().Root()->Count(kHintMissing), 0);
}

TEST_F(WorkspaceReconcileTest, PathsLeadingOutOfTheWorkspaceAreRefused) {
  const testsupport::TempFolder outsideFolder("workspace-outside");
  const fs::path& outside = outsideFolder.path();
  WriteFile(outside / "secret.txt", "secret");
  fs::create_directory_symlink(outside, folder_ / "linked");
  fs::create_symlink(outside / "secret.txt", folder_ / "secret-link.txt");
  // A repository map entry from the server that climbs out is not set up.
  Start(OfflineParams(), {{"/", "Game", "main"}, {"/../escape", "Evil", "main"}, {"/a/../../up", "Evil", "x"}});
  EXPECT_EQ(workspace_->Model().CopyListOfRepositoryLinks().size(), 1u);
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "escape"));

  ASSERT_TRUE(OnWorker(*workspace_, [](Workspace& w) {
    for (const std::string path : {"/../outside.txt", "/a/../../x.txt", "/./x", "relative.txt", "/a//b.txt"})
      EXPECT_FALSE(w.Model().GetWorkspaceFile(path)) << path;
  }));
  for (const std::string path : {"/../../etc/passwd", "/linked/secret.txt"})
    ASSERT_TRUE(RunRequest(*workspace_, std::make_shared<RequestReconcileFile>(path)));
  ReconcileAll();
  // Nothing behind a link that leads out is read or listed.
  EXPECT_EQ(FlagsOf("/linked/secret.txt"), -1);
  EXPECT_EQ(FlagsOf("/secret-link.txt"), -1);
  ASSERT_TRUE(RunRequest(*workspace_, std::make_shared<RequestReconcileDirectory>(
                                          (folder_.parent_path() / "elsewhere").string(), true, false)));
  EXPECT_EQ(transporttest::ReadFile(outside / "secret.txt"), "secret");
}

// The listing made ahead of a recursive walk holds every folder of the tree once, with the same
// entries a listing of that folder gives, and nothing behind a link or outside the tree.
TEST(TreeListingTest, EveryFolderOfTheTreeIsListedOnceAsTheDiskListsIt) {
  const testsupport::TempFolder rootFolder("tree-listing");
  const fs::path& root = rootFolder.path();
  const testsupport::TempFolder outsideFolder("tree-listing-outside");
  const fs::path& outside = outsideFolder.path();
  WriteFile(outside / "o.txt", "o");
  std::vector<std::string> folders = {""};
  for (int a = 0; a < 6; ++a) {
    folders.push_back("/a" + std::to_string(a));
    for (int b = 0; b < 4; ++b) {
      folders.push_back("/a" + std::to_string(a) + "/b" + std::to_string(b));
      WriteFile(root / folders.back().substr(1) / "f.txt", "f");
    }
  }
  WriteFile(root / "top.txt", "t");
  fs::create_directory_symlink(outside, root / "a0" / "link");
  WorkspaceDisk disk;
  std::string reason;
  ASSERT_TRUE(disk.Open(root.string(), reason)) << reason;
  std::atomic<bool> stop{false};
  // The same threads list the tree again, with as many and with fewer of them.
  HelperThreads helpers(4);
  // Helpers started ahead of the first run take part in it as the ones it would start.
  helpers.Prepare(3);
  for (const unsigned threads : {4u, 4u, 2u}) {
    TreeListing listed(disk, "", helpers, threads, stop);
    auto names = [](const auto& entries, auto name) {
      std::set<std::string> out;
      for (const auto& entry : entries) out.insert(name(entry));
      return out;
    };
    for (const auto& folder : folders) {
      std::vector<DiskFileInfo> files, expectedFiles;
      std::vector<std::string> subs, expectedSubs;
      ASSERT_TRUE(listed.Take(folder, files, subs)) << folder;
      ASSERT_TRUE(disk.List(*ConfineWorkspacePath(folder), expectedFiles, expectedSubs));
      auto fileName = [](const DiskFileInfo& f) { return f.name + ":" + std::to_string(f.size); };
      auto same = [](const std::string& s) { return s; };
      EXPECT_EQ(names(files, fileName), names(expectedFiles, fileName)) << folder;
      EXPECT_EQ(names(subs, same), names(expectedSubs, same)) << folder;
      EXPECT_FALSE(listed.Take(folder, files, subs)) << folder;  // taken once
    }
    EXPECT_TRUE(listed.Folders().empty()) << threads;
  }
  TreeListing listed(disk, "", helpers, 4, stop);
  std::vector<DiskFileInfo> files;
  std::vector<std::string> subs;
  EXPECT_FALSE(listed.Take("/a0/link", files, subs));
  EXPECT_FALSE(listed.Take("/elsewhere", files, subs));
}

// A run takes part on exactly as many threads as it asks for (the caller's among them, the pool's
// size at most), all at once, and the pool's threads serve one run after another; a run asked for
// while another goes on with helpers runs on its caller alone.
TEST(HelperThreadsTest, ARunTakesPartOnAsManyThreadsAtOnceAndANestedOneOnItsCaller) {
  HelperThreads helpers(4);
  for (const unsigned asked : {4u, 1u, 3u, 9u, 0u, 4u}) {
    const unsigned expected = std::clamp(asked, 1u, 4u);
    std::mutex lock;
    std::condition_variable arrived;
    std::set<std::thread::id> ids;
    std::vector<std::thread::id> nested;
    helpers.Run(asked, [&] {
      std::unique_lock guard(lock);
      ids.insert(std::this_thread::get_id());
      arrived.notify_all();
      // Every one waits for the others: the run ends only when all of them took part at once.
      arrived.wait(guard, [&] { return ids.size() >= expected; });
      if (expected > 1 && std::this_thread::get_id() == *ids.begin()) {
        guard.unlock();
        helpers.Run(4, [&] { nested.push_back(std::this_thread::get_id()); });
      }
    });
    EXPECT_EQ(ids.size(), expected) << asked;
    EXPECT_TRUE(ids.contains(std::this_thread::get_id())) << asked;
    if (expected == 1) continue;  // a run on its caller alone leaves the helpers free
    ASSERT_EQ(nested.size(), 1u) << asked;
    EXPECT_EQ(nested[0], *ids.begin()) << asked;
  }
}

// A stop ends the helpers even while their owner stays (each helper's thread has ended when it
// returns), and a run after it takes part on new helpers, which the next stop ends too.
namespace {
std::atomic<int> helpersEnded{0};
// Counts the threads that touched it as each one ends.
struct HelperEndOfThread {
  bool touched = false;
  ~HelperEndOfThread() {
    if (touched) ++helpersEnded;
  }
};
thread_local HelperEndOfThread helperEndOfThread;
}  // namespace

TEST(HelperThreadsTest, AStopEndsTheHelpersAndALaterRunStartsThemAgain) {
  helpersEnded = 0;
  HelperThreads helpers(4);
  const std::thread::id caller = std::this_thread::get_id();
  for (int round = 1; round <= 2; ++round) {
    std::mutex lock;
    std::condition_variable arrived;
    std::set<std::thread::id> ids;
    helpers.Run(4, [&] {
      if (std::this_thread::get_id() != caller) helperEndOfThread.touched = true;
      std::unique_lock guard(lock);
      ids.insert(std::this_thread::get_id());
      arrived.notify_all();
      arrived.wait(guard, [&] { return ids.size() >= 4; });
    });
    ASSERT_EQ(ids.size(), 4u) << round;
    EXPECT_EQ(helpersEnded.load(), 3 * (round - 1)) << round;
    if (round == 1) helpers.BeginStop();
    helpers.FinishStop();
    EXPECT_EQ(helpersEnded.load(), 3 * round) << round;  // the second round's three were new threads
  }
}

// A folder listed ahead is listed again when it is gone or another folder, when its times moved,
// and when it changed so shortly before the listing began that a later change may carry the same
// times; an old and unchanged one keeps its listing.
TEST(TreeListingTest, AFolderListedAheadIsReadAgainWhenItMayHaveChanged) {
  constexpr std::int64_t kSecond = DateTime::TicksPerSecond;
  const std::int64_t listedFrom = 1000 * kSecond;
  const DiskFolderStamp old{7, 42, 10 * kSecond, 20 * kSecond};
  auto with = [&](auto change) {
    DiskFolderStamp stamp = old;
    change(stamp);
    return stamp;
  };
  struct Case {
    std::string name;
    DiskFolderStamp listed;
    std::optional<DiskFolderStamp> now;
    bool readAgain;
  };
  const Case cases[] = {
      {"old and unchanged", old, old, false},
      {"gone", old, std::nullopt, true},
      {"another folder", old, with([](auto& s) { s.inode = 43; }), true},
      {"another device", old, with([](auto& s) { s.device = 8; }), true},
      {"written since", old, with([](auto& s) { s.writeTicks += 1; }), true},
      {"changed since", old, with([](auto& s) { s.changeTicks += kSecond; }), true},
      {"changed just before the listing", with([&](auto& s) { s.changeTicks = listedFrom - kSecond; }),
       with([&](auto& s) { s.changeTicks = listedFrom - kSecond; }), true},
      {"written just before the listing", with([&](auto& s) { s.writeTicks = listedFrom - kSecond; }),
       with([&](auto& s) { s.writeTicks = listedFrom - kSecond; }), true},
      {"changed a while before the listing", with([&](auto& s) { s.changeTicks = listedFrom - 10 * kSecond; }),
       with([&](auto& s) { s.changeTicks = listedFrom - 10 * kSecond; }), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TreeListing::MayHaveChanged(c.listed, c.now, listedFrom), c.readAgain) << c.name;
}

// A tree written just before it is listed is renewed folder by folder before use: a folder whose
// entries stayed keeps what the listing read, one given another entry since, or whose file became
// a folder, is read again; either way each folder then holds what the disk lists now.
TEST(TreeListingTest, AFreshFolderRenewedKeepsOrReadsAgainItsEntriesAsTheDiskHasThem) {
  const testsupport::TempFolder rootFolder("tree-renew");
  const fs::path& root = rootFolder.path();
  for (const char* folder : {"same", "grown", "turned"})
    for (const char* file : {"a.txt", "b.txt"}) WriteFile(root / folder / file, std::string(folder) + file);
  WorkspaceDisk disk;
  std::string reason;
  ASSERT_TRUE(disk.Open(root.string(), reason)) << reason;
  std::atomic<bool> stop{false};
  HelperThreads helpers(2);
  TreeListing listed(disk, "", helpers, 2, stop);
  WriteFile(root / "grown" / "c.txt", "c");
  fs::remove(root / "turned" / "b.txt");
  fs::create_directory(root / "turned" / "b.txt");
  auto entries = [](const std::vector<DiskFileInfo>& files, const std::vector<std::string>& folders) {
    std::set<std::string> out;
    for (const auto& file : files) out.insert(file.name + ":" + std::to_string(file.size));
    for (const auto& folder : folders) out.insert(folder + "/");
    return out;
  };
  for (const std::string folder : {"/same", "/grown", "/turned"}) {
    listed.Renew(disk, folder);
    std::vector<DiskFileInfo> files, expectedFiles;
    std::vector<std::string> folders, expectedFolders;
    ASSERT_TRUE(listed.Take(folder, files, folders)) << folder;
    ASSERT_TRUE(disk.List(*ConfineWorkspacePath(folder), expectedFiles, expectedFolders));
    EXPECT_EQ(entries(files, folders), entries(expectedFiles, expectedFolders)) << folder;
  }
}

// A folder's listing gives its regular files with their sizes and write times, and its folders by
// name; a link (to a file or to a folder) and a named pipe are left out.
TEST(WorkspaceDiskTest, AListingGivesRegularFilesAndFoldersAndLeavesOutTheRest) {
  const testsupport::TempFolder rootFolder("disk-list");
  const fs::path& root = rootFolder.path();
  WriteFile(root / "d" / "plain.txt", "plain");
  WriteFile(root / "d" / "sub" / "inner.txt", "i");
  WriteFile(root / "d" / "empty.txt", "");
  fs::create_directory(root / "d" / "empty-folder");
  fs::create_symlink(root / "d" / "plain.txt", root / "d" / "file-link.txt");
  fs::create_directory_symlink(root / "d" / "sub", root / "d" / "folder-link");
  ASSERT_EQ(::mkfifo((root / "d" / "pipe").c_str(), 0600), 0);
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(root / "d" / "plain.txt", when);
  WorkspaceDisk disk;
  std::string reason;
  ASSERT_TRUE(disk.Open(root.string(), reason)) << reason;
  std::vector<DiskFileInfo> files;
  std::vector<std::string> folders;
  ASSERT_TRUE(disk.List(*ConfineWorkspacePath("/d"), files, folders));
  std::map<std::string, DiskFileInfo> byName;
  for (const auto& file : files) byName.emplace(file.name, file);
  ASSERT_EQ(byName.size(), 2u);
  ASSERT_TRUE(byName.contains("plain.txt"));
  ASSERT_TRUE(byName.contains("empty.txt"));
  EXPECT_EQ(byName["plain.txt"].size, 5);
  EXPECT_EQ(byName["empty.txt"].size, 0);
  const auto stat = disk.Stat(*ConfineWorkspacePath("/d/plain.txt"));
  ASSERT_TRUE(stat);
  EXPECT_EQ(byName["plain.txt"].lastWriteTicks, stat->lastWriteTicks);
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"empty-folder", "sub"}));
  // By name alone: the same entries, without their attributes.
  std::vector<DiskFileInfo> named;
  std::vector<std::string> namedFolders;
  ASSERT_TRUE(disk.ListNames(*ConfineWorkspacePath("/d"), named, namedFolders));
  std::set<std::string> names;
  for (const auto& file : named) {
    names.insert(file.name);
    EXPECT_EQ(file.size, 0) << file.name;
    EXPECT_EQ(file.lastWriteTicks, 0) << file.name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"plain.txt", "empty.txt"}));
  std::sort(namedFolders.begin(), namedFolders.end());
  EXPECT_EQ(namedFolders, folders);
  EXPECT_FALSE(disk.ListNames(*ConfineWorkspacePath("/d/none"), named, namedFolders));
  EXPECT_TRUE(named.empty() && namedFolders.empty());
  // A folder of many files, then a small one again into the same lists: each listing holds its
  // folder's entries alone.
  constexpr int kMany = 4200;
  for (int i = 0; i < kMany; ++i) WriteFile(root / "many" / ("m" + std::to_string(i) + ".txt"), std::to_string(i));
  ASSERT_TRUE(disk.List(*ConfineWorkspacePath("/many"), files, folders));
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kMany));
  EXPECT_TRUE(folders.empty());
  for (const auto& file : files)
    EXPECT_EQ(file.size, static_cast<std::int64_t>(file.name.size()) - 5) << file.name;  // "m<i>.txt" holds <i>
  ASSERT_TRUE(disk.List(*ConfineWorkspacePath("/d"), files, folders));
  std::set<std::string> again;
  for (const auto& file : files) again.insert(file.name);
  EXPECT_EQ(again, (std::set<std::string>{"plain.txt", "empty.txt"}));
}

// Removal beneath the workspace folder: a file or a link goes (never what a link points to), an
// absent file is no error, and a folder or a path through a link leading out is refused by name.
TEST(WorkspaceDiskTest, RemoveFileStaysBeneathTheRootAndNamesWhatItRefuses) {
  const testsupport::TempFolder rootFolder("disk-remove");
  const fs::path& root = rootFolder.path();
  const testsupport::TempFolder outsideFolder("disk-remove-outside");
  const fs::path& outside = outsideFolder.path();
  WriteFile(outside / "secret.txt", "secret");
  WriteFile(root / "a" / "plain.txt", "p");
  WriteFile(root / "folder" / "kept.txt", "k");
  fs::create_symlink(outside / "secret.txt", root / "secret-link.txt");
  fs::create_directory_symlink(outside, root / "linked");
  WorkspaceDisk disk;
  std::string reason;
  ASSERT_TRUE(disk.Open(root.string(), reason)) << reason;
  struct Case {
    std::string name;
    bool removed;
    std::string message;
  };
  const Case cases[] = {
      {"/a/plain.txt", true, ""},
      {"/a/absent.txt", true, ""},
      {"/none/absent.txt", true, ""},
      {"/secret-link.txt", true, ""},
      {"/folder", false, "/folder: it is a folder"},
      {"/linked/secret.txt", false, "/linked/secret.txt: "},
  };
  for (const auto& c : cases) {
    const TavrinResult result = disk.RemoveFile(*ConfineWorkspacePath(c.name));
    EXPECT_EQ(result.Succeeded(), c.removed) << c.name << ": " << result.ToString();
    EXPECT_EQ(result.Msg.value_or("").substr(0, c.message.size()), c.message) << c.name;
    if (c.removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / c.name.substr(1)))) << c.name;
    }
  }
  EXPECT_TRUE(fs::exists(root / "folder" / "kept.txt"));
  EXPECT_EQ(transporttest::ReadFile(outside / "secret.txt"), "secret");
}

}  // namespace
}  // namespace tavrin::workspacetest
