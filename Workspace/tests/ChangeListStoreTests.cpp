// The repository change lists of a link: the binary digest's layout and its bounded reader, and
// the store that keeps JSON batches and the digest and rebuilds the model from them at start-up.
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

#include "Common/crypto/Md5.h"
#include "Common/files/UtilsPaths.h"
#include "Workspace/model/ModelMemory.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/store/ChangeListDigest.h"
#include "Workspace/store/FileBytes.h"
#include "Workspace/store/PartsInSteps.h"
#include "Workspace/store/RepositoryChangeLists.h"
#include "Workspace/store/RevisionTables.h"
#include "Workspace/tests/WorkspaceTestSupport.h"

namespace tavrin::workspacetest {
namespace {

struct OpSpec {
  std::string op;
  std::string file;
  std::uint32_t revision;
};

std::shared_ptr<ChangeList> MakeChangeList(std::uint64_t id, const std::vector<OpSpec>& specs,
                                           std::string description = "work") {
  auto changeList = std::make_shared<ChangeList>();
  changeList->Id = id;
  changeList->R = "Game";
  changeList->B = "main";
  changeList->U = "alice";
  changeList->W = "ws";
  changeList->D = std::move(description);
  changeList->T = 638000000000000000ull + id;
  for (const auto& spec : specs) {
    auto op = std::make_shared<ChangeList::Operation>();
    op->Op = spec.op;
    op->F = spec.file;
    op->RUID = Utils::GenerateUID(spec.file);
    op->R = spec.revision;
    op->FS = 100 + spec.revision;
    op->MD5 = (static_cast<UInt128>(id) << 64) | spec.revision;
    changeList->O->push_back(op);
  }
  return changeList;
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void PatchLength(std::string& bytes) {
  const std::uint64_t length = bytes.size();
  for (int i = 0; i < 8 && i < static_cast<int>(bytes.size()); ++i)
    bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
}

void PutInt32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// ---- The digest's layout ----

TEST(ChangeListDigestTest, RoundTripKeepsOperationsAndOrdersById) {
  auto later = MakeChangeList(12, {{"edit", "/src/a.txt", 2}, {"delete", "/src/b.txt", 2}, {"move", "/c.txt", 3}});
  auto move = std::make_shared<ChangeList::MoveInformation>();
  move->Branch = "main";
  move->File = "/old/c.txt";
  move->UID = 77;
  move->Revision = 4;
  (*later->O)[2]->MS = move;
  (*later->O)[2]->MD = std::make_shared<ChangeList::MoveInformation>();  // absent texts
  auto earlier = MakeChangeList(5, {{"add", "/src/a.txt", 1}, {"add", "/src/b.txt", 1}, {"lock", "/z", 0}});
  auto unnamed = MakeChangeList(20, {{"rdip", "/src", 4}});

  // /src/a.txt is a file of the link (its add is stored as folder and name, its edit by RUID);
  // every other file is stored by path.
  const std::uint64_t srcRUID = Utils::GenerateUID("/src");
  const std::vector<DigestLevel> levels = {{{0, {"src"}}}};
  const std::string bytes = EncodeChangeListDigest(levels, {later, nullptr, unnamed, earlier}, [&](std::uint64_t ruid) {
    return ruid == Utils::GenerateUID("/src/a.txt") ? std::optional<DigestFileInfo>(DigestFileInfo{srcRUID, "a.txt"})
                                                    : std::nullopt;
  });

  ChangeListDigest digest;
  std::string error;
  ASSERT_TRUE(DecodeChangeListDigest(bytes, digest, error)) << error;
  EXPECT_EQ(digest.Levels, levels);
  ASSERT_EQ(digest.ChangeLists.size(), 3u);
  EXPECT_EQ(digest.ChangeLists[0]->Id, 5u);
  EXPECT_EQ(digest.ChangeLists[1]->Id, 12u);
  EXPECT_EQ(digest.ChangeLists[2]->Id, 20u);
  for (const auto& changeList : digest.ChangeLists) {
    EXPECT_EQ(changeList->R, "Game");
    EXPECT_EQ(changeList->U, "alice");
    EXPECT_EQ(changeList->D, "work");
    EXPECT_EQ(changeList->T, 638000000000000000ull + changeList->Id);
  }
  const auto& first = *digest.ChangeLists[0]->O;
  EXPECT_EQ(digest.References[0][0].kind, DigestFileReference::Kind::ParentAndName);
  EXPECT_EQ(digest.References[0][0].uid, srcRUID);
  EXPECT_EQ(digest.References[0][0].name, "a.txt");
  EXPECT_EQ(digest.References[0][1].kind, DigestFileReference::Kind::Path);
  EXPECT_EQ(first[1]->F, "/src/b.txt");
  EXPECT_EQ(first[1]->RUID, Utils::GenerateUID("/src/b.txt"));
  EXPECT_EQ(first[2]->Op, "add") << "revision 0 carries no code and reads as an add";
  EXPECT_EQ(first[1]->MD5, (static_cast<UInt128>(5) << 64) | 1);

  const auto& second = *digest.ChangeLists[1]->O;
  EXPECT_EQ(digest.References[1][0].kind, DigestFileReference::Kind::FileUID);
  EXPECT_EQ(second[0]->RUID, Utils::GenerateUID("/src/a.txt"));
  EXPECT_EQ(second[0]->Op, "edit");
  EXPECT_EQ(second[1]->Op, "delete");
  EXPECT_EQ(second[1]->MD5, 0u) << "a delete stores no digest";
  EXPECT_EQ(second[1]->FS, 102);
  ASSERT_TRUE(second[2]->MS && second[2]->MD);
  EXPECT_EQ(second[2]->MS->File, "/old/c.txt");
  EXPECT_EQ(second[2]->MS->UID, 77u);
  EXPECT_EQ(second[2]->MS->Revision, 4);
  EXPECT_FALSE(second[2]->MD->Branch.has_value());
  EXPECT_FALSE((*digest.ChangeLists[2]->O)[0]->Op.has_value()) << "a name without a code reads back as none";
  EXPECT_EQ((*digest.ChangeLists[2]->O)[0]->OwnerChangeList.lock(), digest.ChangeLists[2]);
}

TEST(ChangeListDigestTest, HeaderAndDigestBytesAreLaidOutAsStored) {
  std::uint8_t md5[16];
  for (int i = 0; i < 16; ++i) md5[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto changeList = MakeChangeList(1, {{"edit", "/a", 2}}, "");
  (*changeList->O)[0]->MD5 = Utils::MD5ToUInt128(md5);
  const std::string bytes = EncodeChangeListDigest({}, {changeList}, nullptr);

  EXPECT_EQ(std::string_view(bytes).substr(0, 12),
            std::string_view(std::string{static_cast<char>(bytes.size()), 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}));
  // The string table: "Game", "main", "alice", "ws", each after its length.
  EXPECT_EQ(bytes.substr(12, 4), std::string("\x04\0\0\0", 4));
  EXPECT_EQ(bytes.substr(16, 19), std::string("\x04Game\x04main\x05"
                                              "alice\x02ws"));
  // The operation: R 2, code 3 (edit), no file of the link, F, FS, then the 16 digest bytes in order.
  const auto at = bytes.find(std::string("\x02\0\0\0\x03\x00\x02/a", 9));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.substr(at + 9 + 8, 16), std::string(reinterpret_cast<const char*>(md5), 16));
  EXPECT_EQ(bytes.size(), at + 9 + 8 + 16 + 1) << "ends with the move flags";
}

TEST(ChangeListDigestTest, DamagedDigestsAreRefused) {
  // One change list, no levels: strings end at 35, LevelCount 35, ChangeListCount 39, Id 43,
  // R index 51, T 67, D ("d") 75, OperationCount 77, R 81, op code 85.
  const std::string valid = EncodeChangeListDigest({}, {MakeChangeList(9, {{"edit", "/a", 2}}, "d")}, nullptr);
  ChangeListDigest digest;
  std::string error;
  ASSERT_TRUE(DecodeChangeListDigest(valid, digest, error)) << error;
  ASSERT_EQ(static_cast<unsigned char>(valid[85]), 3u);

  struct Damage {
    std::string name;
    std::function<void(std::string&)> apply;
    bool patchLength;
  };
  const Damage damages[] = {
      {"empty", [](std::string& b) { b.clear(); }, false},
      {"shorter than its length", [](std::string& b) { b.pop_back(); }, false},
      {"longer than its length", [](std::string& b) { b.push_back('\0'); }, false},
      {"version 6", [](std::string& b) { b[8] = 6; }, false},
      {"truncated inside an operation", [](std::string& b) { b.resize(b.size() - 5); }, true},
      {"bytes after the last change list", [](std::string& b) { b.append("xyz"); }, true},
      {"only the length field", [](std::string& b) { b.resize(8); }, true},
      {"a string count beyond the file", [](std::string& b) { PutInt32(b, 12, 0x7FFFFFFF); }, false},
      {"a negative string count", [](std::string& b) { PutInt32(b, 12, 0xFFFFFFFF); }, false},
      {"a level count beyond the file", [](std::string& b) { PutInt32(b, 35, 1000000); }, false},
      {"a change-list count beyond the file", [](std::string& b) { PutInt32(b, 39, 0x10000000); }, false},
      {"a string index out of range", [](std::string& b) { PutInt32(b, 51, 4); }, false},
      {"a negative string index", [](std::string& b) { PutInt32(b, 51, 0xFFFFFFFF); }, false},
      {"an operation count beyond the file", [](std::string& b) { PutInt32(b, 77, 1000); }, false},
      {"an unknown operation code", [](std::string& b) { b[85] = 9; }, false},
      {"a file mark other than 0 or 1", [](std::string& b) { b[86] = 2; }, false},
      {"a string length running past the end", [](std::string& b) { b[75] = 0x7F; }, false},
      {"a string length longer than five bytes",
       [](std::string& b) { b.replace(75, 2, std::string("\xFF\xFF\xFF\xFF\xFF\x01", 6)); }, true},
      {"unknown move flags", [](std::string& b) { b.back() = 4; }, false},
  };
  for (const auto& damage : damages) {
    std::string bytes = valid;
    damage.apply(bytes);
    if (damage.patchLength) PatchLength(bytes);
    error.clear();
    EXPECT_FALSE(DecodeChangeListDigest(bytes, digest, error)) << damage.name;
    EXPECT_FALSE(error.empty()) << damage.name;
    EXPECT_TRUE(digest.ChangeLists.empty()) << damage.name;
  }

  // Two change lists out of order are refused as well.
  std::string twice = EncodeChangeListDigest({}, {MakeChangeList(9, {}), MakeChangeList(10, {})}, nullptr);
  const auto second = twice.find(std::string("\x0A\0\0\0\0\0\0\0", 8), 43);
  ASSERT_NE(second, std::string::npos);
  twice[second] = 9;
  EXPECT_FALSE(DecodeChangeListDigest(twice, digest, error));
}

// A change list of many operations is made in runs side by side: it reads back operation for
// operation as written, in the allocations of 64 one reader makes, and damage in its last run is
// refused as anywhere else.
TEST(ChangeListDigestTest, LongChangeListReadsBackWhole) {
  const std::string longFolder = "/" + std::string(40, 'f');
  const std::uint64_t folderRUID = Utils::GenerateUID(longFolder);
  std::vector<OpSpec> specs;
  constexpr std::size_t kCount = 3 * 4096 + 100;
  for (std::size_t i = 0; i + 1 < kCount; ++i) {
    const std::string file = longFolder + "/file" + std::to_string(i);
    switch (i % 4) {
      case 0:
        specs.push_back({"add", file, 1});
        break;  // a file of the link: folder and name
      case 1:
        specs.push_back({"edit", file, 2});
        break;  // by RUID
      case 2:
        specs.push_back({"delete", "/p" + std::to_string(i), 3});
        break;  // by path, no digest
      default:
        specs.push_back({"move", file + "-moved-far-away", 4});
        break;  // by path, with a move
    }
  }
  specs.push_back({"edit", "/zz-last", 2});
  auto changeList = MakeChangeList(7, specs);
  for (std::size_t i = 3; i < kCount; i += 4) {
    auto move = std::make_shared<ChangeList::MoveInformation>();
    move->File = "/from" + std::to_string(i);
    move->UID = i;
    move->Revision = static_cast<std::int64_t>(i % 5);
    (*changeList->O)[i]->MS = move;
  }
  // Only the adds and the edits of the same files are files of the link.
  std::unordered_map<std::uint64_t, DigestFileInfo> files;
  for (std::size_t i = 0; i + 1 < kCount; ++i)
    if (i % 4 < 2) files[(*changeList->O)[i]->RUID] = DigestFileInfo{folderRUID, "file" + std::to_string(i)};
  const std::string bytes = EncodeChangeListDigest({{{0, {std::string(40, 'f')}}}}, {changeList},
                                                   [&](std::uint64_t ruid) -> std::optional<DigestFileInfo> {
                                                     auto it = files.find(ruid);
                                                     if (it == files.end()) return std::nullopt;
                                                     return it->second;
                                                   });

  ChangeListDigest digest;
  std::string error;
  ASSERT_TRUE(DecodeChangeListDigest(bytes, digest, error)) << error;
  ASSERT_EQ(digest.ChangeLists.size(), 1u);
  const auto& read = *digest.ChangeLists[0]->O;
  const auto& references = digest.References[0];
  ASSERT_EQ(read.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    const auto& written = *(*changeList->O)[i];
    const auto& op = *read[i];
    SCOPED_TRACE("operation " + std::to_string(i));
    EXPECT_EQ(op.Op, written.Op);
    EXPECT_EQ(op.R, written.R);
    EXPECT_EQ(op.FS, written.FS);
    EXPECT_EQ(op.MD5, written.Op == "delete" ? 0 : written.MD5);
    EXPECT_EQ(op.OwnerChangeList.lock(), digest.ChangeLists[0]);
    const bool ofTheLink = i + 1 < kCount && i % 4 < 2;
    if (!ofTheLink) {
      EXPECT_EQ(references[i].kind, DigestFileReference::Kind::Path);
      EXPECT_EQ(op.F, written.F);
      EXPECT_EQ(op.RUID, written.RUID);
    } else if (i % 4 == 0) {
      EXPECT_EQ(references[i].kind, DigestFileReference::Kind::ParentAndName);
      EXPECT_EQ(references[i].uid, folderRUID);
      EXPECT_EQ(references[i].name, "file" + std::to_string(i));
    } else {
      EXPECT_EQ(references[i].kind, DigestFileReference::Kind::FileUID);
      EXPECT_EQ(op.RUID, written.RUID);
    }
    ASSERT_EQ(op.MS != nullptr, written.MS != nullptr);
    if (op.MS) {
      EXPECT_EQ(op.MS->File, written.MS->File);
      EXPECT_EQ(op.MS->UID, written.MS->UID);
      EXPECT_EQ(op.MS->Revision, written.MS->Revision);
      EXPECT_FALSE(op.MS->Branch.has_value());
    }
    // 64 operations to an allocation, as one reader makes them.
    const bool sameBlock = i % 64 != 0;
    if (i > 0) {
      EXPECT_EQ(references[i].texts == references[i - 1].texts, sameBlock);
      EXPECT_EQ(!read[i].owner_before(read[i - 1]) && !read[i - 1].owner_before(read[i]), sameBlock);
    }
  }

  // One operation damaged: the last one's code, in the last of many runs, the first one's file
  // mark, or the file mark of one amid a run in the middle.
  auto addOf = [&](const std::string& name) {
    std::string add("\x01\0\0\0\x01", 5);
    for (int shift = 0; shift < 64; shift += 8) add.push_back(static_cast<char>((folderRUID >> shift) & 0xFF));
    add += static_cast<char>(name.size());
    return add + name;
  };
  const std::string firstAdd = addOf("file0");
  const struct {
    const char* name;
    std::string bytes;  // the operation's first bytes, found from the end
    std::size_t at;     // the damaged byte within them
    const char* error;
  } damages[] = {
      {"the last code", std::string("\x02\0\0\0\x03\x00\x08/zz-last", 14), 4, "an unknown operation code"},
      {"the first file mark", firstAdd, 4, "a file mark other than 0 or 1"},
      {"a file mark amid a middle run", addOf("file6500"), 4, "a file mark other than 0 or 1"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::string damaged = bytes;
    const auto found = damaged.rfind(damage.bytes);
    ASSERT_NE(found, std::string::npos);
    damaged[found + damage.at] = 9;
    EXPECT_FALSE(DecodeChangeListDigest(damaged, digest, error));
    EXPECT_EQ(error, damage.error);
    EXPECT_TRUE(digest.ChangeLists.empty());
  }
}

// Folder names are indices into the digest's string table: a long name named by many folders may
// not make the reader copy far more than the file holds, while a tree of long distinct names reads.
TEST(ChangeListDigestTest, FolderNamesAreBoundedByTheDigestsLength) {
  struct Case {
    const char* name;
    std::size_t nameLength, children;
    bool distinct, read;
  };
  const Case cases[] = {
      {"one long name named by many folders", 4000, 2000, false, false},
      {"many distinct long names", 250, 2000, true, true},
      {"one short name named by many folders", 8, 20000, false, true},
  };
  for (const auto& c : cases) {
    DigestLevel level(1);
    for (std::size_t i = 0; i < c.children; ++i) {
      std::string name(c.nameLength, 'n');
      if (c.distinct) name.replace(0, std::to_string(i).size(), std::to_string(i));
      level[0].ChildNames.push_back(std::move(name));
    }
    const std::string bytes = EncodeChangeListDigest({level}, {MakeChangeList(9, {{"edit", "/a", 2}})}, nullptr);
    ChangeListDigest digest;
    std::string error;
    EXPECT_EQ(DecodeChangeListDigest(bytes, digest, error), c.read) << c.name << ": " << error;
    if (c.read) {
      EXPECT_EQ(digest.Levels.at(0).at(0).ChildNames.size(), c.children) << c.name;
    } else {
      EXPECT_NE(error.find("folder names"), std::string::npos) << c.name << ": " << error;
    }
  }
}

// The digest is read into the process's own memory: a file cut short in place once read (a copy
// tool writing over it) leaves the bytes read as they were, where a mapping of it would fault. A
// few pages and a large file (whose room is mapped apart from the heap) alike.
TEST(ChangeListDigestTest, BytesReadStayWholeWhenTheFileIsCutShortInPlace) {
  testsupport::TempFolder folder("file-bytes");
  const fs::path path = folder.path() / "digest.bin";
  for (const std::size_t size : {std::size_t{3 * 4096 + 17}, std::size_t{200 * 1024 + 5}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 1);
    WriteFile(path, content);
    const auto bytes = FileBytes::Read(path.string());
    ASSERT_TRUE(bytes);
    fs::resize_file(path, 100);
    EXPECT_EQ(bytes->Bytes(), content);
    const auto cut = FileBytes::Read(path.string());
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->Bytes(), content.substr(0, 100));
  }
  WriteFile(path, "");
  ASSERT_TRUE(FileBytes::Read(path.string()));
  EXPECT_EQ(FileBytes::Read(path.string())->Bytes(), "");
  EXPECT_FALSE(FileBytes::Read(folder.str())) << "a folder is not read";
  EXPECT_FALSE(FileBytes::Read((folder.path() / "absent").string()));
}

TEST(ChangeListDigestTest, StringBankKeepsFirstIndexAndExactCase) {
  UniqueStringBank bank;
  EXPECT_EQ(bank.AddString("main"), 0);
  EXPECT_EQ(bank.AddString("Main"), 1);
  EXPECT_EQ(bank.AddString("main"), 0);
  EXPECT_EQ(bank.AddString(""), 2);
  EXPECT_EQ(bank.Strings(), (std::vector<std::string>{"main", "Main", ""}));
}

// ---- The store of a workspace ----

class ChangeListStoreTest : public WorkspaceFixture {
 protected:
  std::shared_ptr<RepositoryLink> Link(std::size_t index = 0) const {
    return workspace_->Model().CopyListOfRepositoryLinks().at(index);
  }
  fs::path DigestPath() const { return RepositoryChangeLists::Folder(*Link()) + "/digest.bin"; }

  void Receive(const ChangeListArray& batch, bool saveDigest = true, std::size_t linkIndex = 0) {
    ASSERT_TRUE(OnWorker(*workspace_, [&](Workspace& w) {
      auto link = Link(linkIndex);
      for (const auto& changeList : batch) w.SubmittedChangeLists().Add(*link, changeList);
      if (saveDigest)
        w.SubmittedChangeLists().SaveReceived(*link, batch);
      else
        w.SubmittedChangeLists().SaveBatch(*link, batch);  // as when the process ends before the digest is written
    }));
  }
  void Restart() {
    workspace_->Shutdown();
    Start(OfflineParams(), entries_);
  }
  std::vector<std::string> HistoryOf(const std::string& path) const {
    std::vector<std::string> out;
    if (auto file = File(path))
      for (const auto& op : file->History())
        out.push_back(op->Op.value_or("?") + "@" + std::to_string(op->R) + ":" + op->F.value_or("?"));
    return out;
  }
  std::uint64_t NewestIdInDigest() const {
    ChangeListDigest digest;
    std::string error;
    EXPECT_TRUE(DecodeChangeListDigest(ReadBytes(DigestPath()), digest, error)) << error;
    return digest.ChangeLists.empty() ? 0 : digest.ChangeLists.back()->Id;
  }

  std::vector<RepositoryMap::Entry> entries_ = {{"/", "Game", "main"}};
};

const ChangeListArray kFirstBatch = {
    MakeChangeList(3, {{"add", "/src/a.txt", 1}, {"add", "/src/deep/b.txt", 1}, {"add", "/top.txt", 1}}),
    MakeChangeList(4, {{"edit", "/src/a.txt", 2}})};
const ChangeListArray kSecondBatch = {MakeChangeList(7, {{"delete", "/src/deep/b.txt", 2}, {"edit", "/src/a.txt", 3}})};

TEST_F(ChangeListStoreTest, ReceivedChangeListsReloadFromTheDigest) {
  Start();
  Receive(kFirstBatch);
  Receive(kSecondBatch);
  EXPECT_EQ(Link()->Description().MostRecentCLID, 7u);
  EXPECT_TRUE(fs::exists(RepositoryChangeLists::BatchPath(*Link(), 3, 4)));
  EXPECT_TRUE(fs::exists(RepositoryChangeLists::BatchPath(*Link(), 7, 7)));
  const std::string digestBefore = ReadBytes(DigestPath());

  Restart();
  EXPECT_EQ(HistoryOf("/src/a.txt"),
            (std::vector<std::string>{"add@1:/src/a.txt", "edit@2:/src/a.txt", "edit@3:/src/a.txt"}));
  EXPECT_EQ(HistoryOf("/src/deep/b.txt"),
            (std::vector<std::string>{"add@1:/src/deep/b.txt", "delete@2:/src/deep/b.txt"}));
  EXPECT_EQ(HistoryOf("/top.txt"), (std::vector<std::string>{"add@1:/top.txt"}));
  EXPECT_TRUE(File("/src/deep/b.txt")->Has(kDeletedAtHead));
  EXPECT_FALSE(File("/src/a.txt")->Has(kDeletedAtHead));
  EXPECT_TRUE(File("/top.txt")->Has(kPresentOnDepot));
  EXPECT_EQ(Link()->Description().MostRecentCLID, 7u);
  ASSERT_TRUE(workspace_->SubmittedChangeLists().Get(4));
  EXPECT_EQ(workspace_->SubmittedChangeLists().CopyOf(*Link()).size(), 3u);
  EXPECT_EQ(ReadBytes(DigestPath()), digestBefore) << "a usable digest is read, not rewritten";
}

// A start-up makes the files of one folder together from the digest, each taking the lower-cased
// extension of the one before it where that is its own: each file must still end with its own.
TEST_F(ChangeListStoreTest, FilesMadeFromTheDigestKeepTheirOwnNamesAndExtensions) {
  struct Case {
    const char* path;
    const char* fileName;
    const char* extension;
  };
  const std::vector<Case> cases = {{"/src/a.TXT", "a.TXT", ".txt"},
                                   {"/src/b.txt", "b.txt", ".txt"},
                                   {"/src/c.Txt", "c.Txt", ".txt"},
                                   {"/src/d.tx", "d.tx", ".tx"},
                                   {"/src/e.txt.old", "e.txt.old", ".old"},
                                   {"/src/f", "f", ""},
                                   {"/src/g.txT", "g.txT", ".txt"},
                                   {"/src/h.\u00C4B", "h.\u00C4B", ".\u00E4b"},
                                   {"/src/i.\u00E4b", "i.\u00E4b", ".\u00E4b"},
                                   {"/src/j.ab", "j.ab", ".ab"},
                                   {"/src/k.AB", "k.AB", ".ab"},
                                   {"/top.AB", "top.AB", ".ab"},
                                   {"/top2.tar.Gz", "top2.tar.Gz", ".gz"}};
  std::vector<OpSpec> adds;
  for (const auto& c : cases) adds.push_back({"add", c.path, 1});
  Start();
  Receive({MakeChangeList(3, adds)});
  const std::string digestBefore = ReadBytes(DigestPath());
  Restart();
  ASSERT_EQ(ReadBytes(DigestPath()), digestBefore) << "the start-up read the digest";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto file = File(c.path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Name(), c.path);
    EXPECT_EQ(file->FileName(), c.fileName);
    EXPECT_EQ(file->Extension(), c.extension);
    EXPECT_TRUE(file->Has(kPresentOnDepot));
  }
}

// The batches are the record: a digest that is missing or damaged is rebuilt from them at
// start-up; a digest behind them is used for the change lists it holds and the later ones are read
// from their batches; the most recent Id never covers a change list that was not saved.
TEST_F(ChangeListStoreTest, DigestThatDisagreesWithTheBatchesIsRebuilt) {
  struct Case {
    std::string name;
    bool endedBeforeDigest;  // the process ended between the second batch and its digest
    std::function<void(const fs::path& digest)> damage;
    std::uint64_t digestNewest;  // what the digest ends at after the restart
  };
  const Case cases[] = {
      {"ended between batch and digest", true, [](const fs::path&) {}, 4},
      {"digest behind the batches", false, [](const fs::path&) {}, 4},
      {"digest removed", false, [](const fs::path& d) { fs::remove(d); }, 7},
      {"digest empty", false, [](const fs::path& d) { WriteFile(d, ""); }, 7},
      {"digest cut short", false,
       [](const fs::path& d) {
         std::string b = ReadBytes(d);
         b.resize(b.size() / 2);
         WriteFile(d, b);
       },
       7},
      {"wrong version", false,
       [](const fs::path& d) {
         std::string b = ReadBytes(d);
         b[8] = 6;
         WriteFile(d, b);
       },
       7},
      {"names an unknown folder", false,
       [](const fs::path& d) {
         std::string b = ReadBytes(d);
         // Two levels, one parent in the first, the root's RUID 0.
         const auto at = b.find(std::string("\x02\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0", 16));
         ASSERT_NE(at, std::string::npos);
         b[at + 8] = 0x55;  // the root's RUID 0 becomes an unknown one
         WriteFile(d, b);
       },
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    name_ = UniqueName("ws");
    Start();
    Receive(kFirstBatch);
    Receive(kSecondBatch, !c.endedBeforeDigest);
    const std::uint64_t mostRecent = c.endedBeforeDigest ? 4 : 7;
    EXPECT_EQ(Link()->Description().MostRecentCLID, mostRecent) << "the Id follows the digest, not the batch";
    // A short change list after the digest's is kept in its batch only.
    EXPECT_EQ(NewestIdInDigest(), 4u);
    c.damage(DigestPath());
    const std::string before = fs::exists(DigestPath()) ? ReadBytes(DigestPath()) : std::string();

    Restart();
    EXPECT_EQ(HistoryOf("/src/a.txt").size(), 3u);
    EXPECT_TRUE(File("/src/deep/b.txt") && File("/src/deep/b.txt")->Has(kDeletedAtHead));
    EXPECT_EQ(NewestIdInDigest(), c.digestNewest);
    if (c.digestNewest == 4) {
      EXPECT_EQ(ReadBytes(DigestPath()), before) << "a digest behind the batches is kept";
    }
    EXPECT_EQ(Link()->Description().MostRecentCLID, mostRecent);

    Restart();  // and the digest is used as it is
    EXPECT_EQ(HistoryOf("/src/a.txt").size(), 3u);
    workspace_->Shutdown();
  }

  // Once the change lists after the digest's hold many operations, the digest is written whole.
  name_ = UniqueName("ws");
  Start();
  Receive(kFirstBatch);
  Receive(kSecondBatch);
  std::vector<OpSpec> many;
  for (int i = 0; i < 2100; ++i) many.push_back({"add", "/many/f" + std::to_string(i) + ".txt", 1});
  Receive({MakeChangeList(8, many)});
  EXPECT_EQ(NewestIdInDigest(), 8u);
  Restart();
  EXPECT_EQ(HistoryOf("/src/a.txt").size(), 3u);
  EXPECT_TRUE(File("/many/f2099.txt"));
}

TEST_F(ChangeListStoreTest, UnreadableBatchIsSkippedAndTheOthersLoad) {
  Start();
  Receive(kFirstBatch);
  Receive(kSecondBatch);
  WriteFile(RepositoryChangeLists::BatchPath(*Link(), 7, 7), "[{\"Id\":");
  fs::remove(DigestPath());
  Restart();
  EXPECT_EQ(HistoryOf("/src/a.txt").size(), 2u);
  EXPECT_FALSE(File("/src/deep/b.txt")->Has(kDeletedAtHead));
}

TEST_F(ChangeListStoreTest, RenamesAndFilesOfNestedLinksCreateNoFile) {
  entries_ = {{"/", "Game", "main"}, {"/lib", "Lib", "main"}};
  Start(OfflineParams(), entries_);
  ChangeListArray batch = {MakeChangeList(2, {{"add", "/lib/x.txt", 1}, {"rdip", "/src", 1}, {"add", "/src/a.txt", 1}}),
                           MakeChangeList(2, {{"edit", "/src/a.txt", 2}})};
  Receive(batch);
  EXPECT_FALSE(File("/lib/x.txt"));
  EXPECT_FALSE(File("/src"));
  EXPECT_EQ(HistoryOf("/src/a.txt"), (std::vector<std::string>{"add@1:/src/a.txt"})) << "a second Id 2 is ignored";
  EXPECT_FALSE(fs::exists(DigestPath())) << "the digest cannot keep a folder rename apart from an add";
}

// The model a start-up builds from the digest is the one it builds from the batches alone: every
// file with its folder, identities, state and history, whichever way its operations name it (an
// add by folder and name, later operations by RUID, a file of a nested link by path), and names
// that are not one plain component (a backslash, a drive) are taken or refused alike. Each file's
// WUID is the hash of its workspace name and its RUID that of its repository name, under the link
// at the root (where the two names are one) and under a nested link (where they differ).
TEST_F(ChangeListStoreTest, TheDigestGivesTheModelTheBatchesGive) {
  entries_ = {{"/", "Game", "main"}, {"/lib", "Lib", "main"}};
  Start(OfflineParams(), entries_);
  Receive({MakeChangeList(3, {{"add", "/src/a.txt", 1},
                              {"add", "/src/Deep/B.txt", 1},
                              {"add", "/top.txt", 1},
                              {"add", "/lib/x.txt", 1},
                              {"add", "/src/Deep/c.bin", 1},
                              {"add", "/src/back\\slash.txt", 1},
                              {"add", "/c:drive.txt", 1}}),
           MakeChangeList(5, {{"delete", "/top.txt", 2}, {"edit", "/src/a.txt", 2}})});
  // A second add at revision 1 (which a server never sends) joins the file the first one made.
  Receive({MakeChangeList(8, {{"add", "/top.txt", 3},
                              {"add", "/src/new/d.txt", 1},
                              {"edit", "/src/Deep/B.txt", 2},
                              {"add", "/src/Deep/c.bin", 1}})});
  // Files added together in several folders, one of them twice in the same run.
  Receive({MakeChangeList(9, {{"add", "/src/e.txt", 1},
                              {"add", "/src/new/f.txt", 1},
                              {"add", "/src/e.txt", 1},
                              {"add", "/g.txt", 1},
                              {"add", "/src/Deep/h.txt", 1}})});
  // Paths too long to be kept inside an operation, in a change list longer than one allocation of
  // operations, some edited later; one of them belongs to the nested link.
  const std::string longFolder = "/src/a folder with a rather long name";
  auto longName = [&](int i) { return longFolder + "/file number " + std::to_string(i) + " of the run.txt"; };
  std::vector<OpSpec> many;
  for (int i = 0; i < 70; ++i) many.push_back({"add", longName(i), 1});
  many.push_back({"add", "/lib/a file of the nested link with a long name.txt", 1});
  Receive({MakeChangeList(10, many)});
  Receive({MakeChangeList(11, {{"edit", longName(0), 2}, {"edit", longName(17), 2}, {"delete", longName(69), 2}})});
  // A run of adds long enough to be made in several parts, side by side with their entering: a
  // folder's files cross the parts' bounds, a later part adds a file of the first again, and one in
  // the middle belongs to the nested link.
  auto bulkName = [](int i) { return "/bulk/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt"; };
  std::vector<OpSpec> bulk;
  for (int i = 0; i < 9000; ++i) {
    if (i == 5000) bulk.push_back({"add", "/lib/bulk.txt", 1});
    if (i == 8500) bulk.push_back({"add", bulkName(5), 1});
    bulk.push_back({"add", bulkName(i), 1});
  }
  Receive({MakeChangeList(12, bulk)});
  // The nested link's own files, named by its repository paths.
  Receive({MakeChangeList(4, {{"add", "/y.txt", 1}, {"add", "/sub/z.txt", 1}}),
           MakeChangeList(6, {{"edit", "/sub/z.txt", 2}})},
          true, 1);
  auto model = [&] {
    std::map<std::string, std::string> files;
    for (const auto& file : workspace_->Model().CopyListOfWorkspaceFiles({})) {
      const RepositoryLink* link = file->Parent()->Link();
      EXPECT_TRUE(link) << file->Name();
      EXPECT_EQ(file->WUID(), Utils::GenerateUID(file->Name())) << file->Name();
      if (link) {
        EXPECT_EQ(file->RUID(), Utils::GenerateUID(link->WorkspaceNameToRepositoryName(file->Name()))) << file->Name();
      }
      EXPECT_EQ(workspace_->Model().GetWorkspaceFileByWUID(file->WUID()), file) << file->Name();
      std::string text = std::to_string(file->WUID()) + " " + std::to_string(file->RUID()) + " " +
                         std::string(file->FileName()) + " in '" + file->Parent()->Name() + "' flags " +
                         std::to_string(file->Flags()) + " access " + std::to_string(file->AccessLevel()) + ":";
      for (const auto& op : file->History())
        text += " " + op->Op.value_or("?") + "@" + std::to_string(op->R) + ":" + op->F.value_or("?") + "#" +
                std::to_string(op->OwnerChangeList.lock() ? op->OwnerChangeList.lock()->Id : 0);
      files[file->Name()] = text;
    }
    // Each folder's files in their order, and what it counts.
    std::vector<const WorkspaceDirectory*> folders{workspace_->Model().Root().get()};
    for (std::size_t i = 0; i < folders.size(); ++i) {
      std::string text = "depot " + std::to_string(folders[i]->Count(kPresentOnDepot)) + " deleted " +
                         std::to_string(folders[i]->Count(kDeletedAtHead)) + ":";
      for (const auto& file : folders[i]->Files()) text += " " + std::string(file->FileName());
      files["folder '" + folders[i]->Name() + "'"] = text;
      for (const auto& sub : folders[i]->SubDirectories()) folders.push_back(sub.get());
    }
    return files;
  };
  const auto received = model();
  Restart();
  const auto fromDigest = model();
  EXPECT_EQ(fromDigest, received) << "as received";
  EXPECT_EQ(fromDigest.size(), 9082u + 98u) << "9,082 files in 98 folders";
  EXPECT_EQ(HistoryOf(bulkName(5)), (std::vector<std::string>{"add@1:" + bulkName(5), "add@1:" + bulkName(5)}));
  EXPECT_EQ(fromDigest.at("folder '/bulk/d89'").substr(0, 21), "depot 100 deleted 0: ");
  EXPECT_FALSE(fromDigest.contains("/lib/bulk.txt"));
  EXPECT_EQ(HistoryOf(longName(17)), (std::vector<std::string>{"add@1:" + longName(17), "edit@2:" + longName(17)}));
  EXPECT_EQ(HistoryOf(longName(69)), (std::vector<std::string>{"add@1:" + longName(69), "delete@2:" + longName(69)}));
  EXPECT_TRUE(File(longName(69))->Has(kDeletedAtHead));
  EXPECT_EQ(HistoryOf(longName(68)), (std::vector<std::string>{"add@1:" + longName(68)}));
  EXPECT_FALSE(fromDigest.contains("/lib/a file of the nested link with a long name.txt"));
  EXPECT_EQ(HistoryOf("/lib/sub/z.txt"), (std::vector<std::string>{"add@1:/sub/z.txt", "edit@2:/sub/z.txt"}));
  EXPECT_EQ(File("/lib/y.txt")->Parent()->Link(), Link(1).get());
  EXPECT_FALSE(fromDigest.contains("/lib/x.txt")) << "a file of the nested link is not the outer link's";
  EXPECT_TRUE(fromDigest.contains("/src/back\\slash.txt"));
  EXPECT_FALSE(fromDigest.contains("/c:drive.txt")) << "a name that starts with a drive is refused";
  EXPECT_EQ(HistoryOf("/top.txt"), (std::vector<std::string>{"add@1:/top.txt", "delete@2:/top.txt", "add@3:/top.txt"}));
  EXPECT_EQ(HistoryOf("/src/Deep/B.txt"),
            (std::vector<std::string>{"add@1:/src/Deep/B.txt", "edit@2:/src/Deep/B.txt"}));
  EXPECT_FALSE(File("/top.txt")->Has(kDeletedAtHead));
  EXPECT_EQ(HistoryOf("/src/Deep/c.bin"), (std::vector<std::string>{"add@1:/src/Deep/c.bin", "add@1:/src/Deep/c.bin"}));
  EXPECT_EQ(HistoryOf("/src/e.txt"), (std::vector<std::string>{"add@1:/src/e.txt", "add@1:/src/e.txt"}));
  EXPECT_EQ(fromDigest.at("folder '/src/Deep'"), "depot 3 deleted 0: B.txt c.bin h.txt");

  fs::remove(DigestPath());
  Restart();
  EXPECT_EQ(model(), fromDigest) << "from the batches";
  ASSERT_TRUE(fs::exists(DigestPath())) << "the digest is written again";
  Restart();
  EXPECT_EQ(model(), fromDigest) << "from the digest written again";
}

// Where the system refuses the start-up's threads (every one, or only the first: the revision
// tables' reader), the worker does their work itself, in the same order: the model and the revision
// tables are what a start-up with its threads loads.
TEST_F(ChangeListStoreTest, AStartUpRefusedItsThreadsLoadsWhatOneWithThemLoads) {
  Start();
  auto bulkName = [](int i) { return "/bulk/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt"; };
  std::vector<OpSpec> bulk;
  for (int i = 0; i < 9000; ++i) bulk.push_back({"add", bulkName(i), 1});
  Receive(kFirstBatch);
  Receive({MakeChangeList(5, bulk)});
  Receive(kSecondBatch);
  std::vector<std::shared_ptr<WorkspaceFile>> atRevision;
  for (int i = 0; i < 9000; i += 7) atRevision.push_back(File(bulkName(i)));
  ASSERT_TRUE(OnWorker(*workspace_, [&](Workspace& w) {
    auto& revisions = w.Revisions();
    for (std::size_t i = 0; i < atRevision.size(); ++i) {
      revisions.SetCurrentRevision(*atRevision[i], 1);
      revisions.SetLastWriteTime(atRevision[i]->WUID(), 638000000000000000 + static_cast<std::int64_t>(i));
      if (i % 3 == 0) revisions.SetNotAtLatest(atRevision[i]->WUID(), true);
    }
    revisions.SetCurrentRevision(*File("/src/a.txt"), 2);
    revisions.SetNotAtLatest(File("/src/a.txt")->WUID(), true);
    revisions.Save();
  }));
  atRevision.clear();
  auto loaded = [&] {
    std::map<std::string, std::string> out;
    const RevisionTables& revisions = workspace_->Revisions();
    for (const auto& file : workspace_->Model().CopyListOfWorkspaceFiles({})) {
      std::string text = std::to_string(file->RUID()) + " in '" + file->Parent()->Name() + "'";
      for (const auto flag : {kPresentOnDepot, kDeletedAtHead, kNewRevisionAvailable})
        text += file->Has(flag) ? " 1" : " 0";
      text += " revision " + std::to_string(revisions.CurrentRevision(file->WUID())) + " not at latest " +
              std::to_string(revisions.IsNotAtLatest(file->WUID())) + " written " +
              std::to_string(revisions.LastWriteTime(file->WUID())) + ":";
      for (const auto& op : file->History()) text += " " + op->Op.value_or("?") + "@" + std::to_string(op->R);
      out[file->Name()] = text;
    }
    return out;
  };
  Restart();
  const auto withThreads = loaded();
  ASSERT_EQ(withThreads.size(), 9003u);
  EXPECT_EQ(withThreads.at("/src/a.txt").substr(withThreads.at("/src/a.txt").find(" 1 0 1 ")),
            " 1 0 1 revision 2 not at latest 1 written 0: add@1 edit@2 edit@3");
  EXPECT_NE(withThreads.at(bulkName(21)).find(" 1 0 1 revision 1 not at latest 1 written 638000000000000003:"),
            std::string::npos);

  // Refuses the threads asked for from the `refuseFrom`-th on, or only that one; counts both.
  struct Starts {
    int made = 0, refused = 0;
  };
  auto refusing = [](std::shared_ptr<Starts> starts, int refuseFrom, bool onlyThatOne) -> StepThreadStarter {
    return [starts, refuseFrom, onlyThatOne, asked = std::make_shared<int>(0)](std::function<void()> body) {
      const int at = (*asked)++;
      if (at == refuseFrom || (at > refuseFrom && !onlyThatOne)) {
        ++starts->refused;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      ++starts->made;
      return std::thread(std::move(body));
    };
  };
  struct ResetStarter {
    ~ResetStarter() { Testing::SetStepThreadStarter(nullptr); }
  } reset;
  for (const bool onlyTheFirst : {false, true}) {
    SCOPED_TRACE(onlyTheFirst ? "the first thread refused" : "every thread refused");
    auto starts = std::make_shared<Starts>();
    workspace_->Shutdown();
    Testing::SetStepThreadStarter(refusing(starts, 0, onlyTheFirst));
    Start();
    Testing::SetStepThreadStarter(nullptr);
    EXPECT_EQ(loaded(), withThreads);
    // Every thread refused: the reader's, then the run's first step's (its caller then runs them all).
    EXPECT_EQ(starts->refused, onlyTheFirst ? 1 : 2);
    // The first thread refused: the run's three steps before the worker's have theirs.
    EXPECT_EQ(starts->made, onlyTheFirst ? 3 : 0);
  }
}

// A long-lived host opens and closes workspaces many times in one process: a closed workspace's
// model gives back every object it took from the model's memory, and opening it again takes the
// room the last one left, so the blocks mapped stay what one open needs.
TEST_F(ChangeListStoreTest, AWorkspaceOpenedAndClosedAgainAndAgainTakesNoMoreOfTheModelsMemory) {
  const std::size_t liveBefore = ModelMemory::CurrentUsage().liveBytes;
  std::vector<OpSpec> adds;
  for (int i = 0; i < 30000; ++i) adds.push_back({"add", "/d" + std::to_string(i % 40) + "/f" + std::to_string(i), 1});
  Start();
  Receive({MakeChangeList(3, adds)});
  workspace_->Shutdown();
  workspace_.reset();
  std::optional<std::size_t> mapped;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    Start(OfflineParams(), entries_);
    ASSERT_TRUE(File("/d7/f7"));
    const ModelMemory::Usage open = ModelMemory::CurrentUsage();
    if (mapped) {
      EXPECT_EQ(open.mappedBytes, *mapped);
    }
    mapped = open.mappedBytes;
    workspace_->Shutdown();
    workspace_.reset();
    EXPECT_EQ(ModelMemory::CurrentUsage().liveBytes, liveBefore) << "the closed model gave back what it took";
  }
}

}  // namespace
}  // namespace tavrin::workspacetest
