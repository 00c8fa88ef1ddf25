#include "Workspace/store/ChangeListDigest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "Common/ParallelFor.h"
#include "Common/files/UtilsPaths.h"
#include "Workspace/model/ModelMemory.h"

namespace tavrin {

std::int32_t UniqueStringBank::AddString(const std::string& text) {
  auto [it, added] = indices_.try_emplace(text, static_cast<std::int32_t>(strings_.size()));
  if (added) strings_.push_back(text);
  return it->second;
}

std::optional<std::int32_t> UniqueStringBank::IndexOf(const std::string& text) const {
  auto it = indices_.find(text);
  if (it == indices_.end()) return std::nullopt;
  return it->second;
}

namespace ChangeListDigestFormat {

std::uint8_t OpCode(const SharedString& op) {
  if (!op) return 0;
  for (std::size_t i = 0; i < FileOperationNames::All.size(); ++i)
    if (*op == FileOperationNames::All[i]) return static_cast<std::uint8_t>(i + 1);
  return 0;
}

SharedString OpName(std::uint8_t code) {
  if (code == 0 || code > FileOperationNames::All.size()) return SharedString();
  // The shared names looked up once, by code: a digest names one per operation.
  static const auto names = [] {
    std::array<SharedString, FileOperationNames::All.size()> found;
    for (std::size_t i = 0; i < found.size(); ++i) found[i] = OpStringConverter::Find(FileOperationNames::All[i]);
    return found;
  }();
  return names[code - 1];
}

}  // namespace ChangeListDigestFormat

namespace {

constexpr std::uint8_t kMoveSourceBit = 0x1;
constexpr std::uint8_t kMoveDestinationBit = 0x2;
// How many operations a read makes in one allocation at most: few enough that an operation held
// long after the others of its change list keeps little else alive.
constexpr std::size_t kOperationsPerBlock = 64;

// Room for the next operations of a change list: a block of records and the texts they keep,
// freed with the last of its operations still held. Blocks of 4, 16 or 64, the smallest that holds
// what is left of the change list (or 64).
class OperationBlocks {
 public:
  std::shared_ptr<ChangeList::Operation> Next(std::size_t wanted) {
    if (left_ == 0) {
      if (wanted <= 4)
        Open<4>();
      else if (wanted <= 16)
        Open<16>();
      else
        Open<kOperationsPerBlock>();
    }
    // Default-initialized, as the JSON reader's blocks make them: every member has an initializer.
    auto* made = ::new (static_cast<void*>(room_ + *made_ * sizeof(ChangeList::Operation))) ChangeList::Operation;
    ++*made_;
    --left_;
    return std::shared_ptr<ChangeList::Operation>(owner_, made);
  }
  json::BlockTexts* Texts() const { return texts_; }

 private:
  template <std::size_t N>
  void Open() {
    using Block = json::RecordBlock<ChangeList::Operation, N>;
    auto block = std::allocate_shared<Block>(ModelAllocator<Block>());
    room_ = block->Room;
    made_ = &block->Made;
    texts_ = &block->Texts;
    left_ = N;
    owner_ = std::move(block);
  }

  std::shared_ptr<void> owner_;
  unsigned char* room_ = nullptr;
  std::size_t* made_ = nullptr;
  json::BlockTexts* texts_ = nullptr;
  std::size_t left_ = 0;
};
// The bytes of folder names a digest may make per byte of its own: a reference takes four bytes,
// so names of up to 128 bytes on average pass; a digest beyond it is refused (and the batches read).
constexpr std::uint64_t kChildNameBytesPerDigestByte = 32;

class DigestWriter {
 public:
  template <class T>
  void Put(T value) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U bits = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  void PutString(std::string_view text) {
    std::uint32_t length = static_cast<std::uint32_t>(text.size());
    while (length >= 0x80) {
      out_.push_back(static_cast<char>((length & 0x7F) | 0x80));
      length >>= 7;
    }
    out_.push_back(static_cast<char>(length));
    out_.append(text);
  }
  std::string& Bytes() { return out_; }

 private:
  std::string out_;
};

class DigestReader {
 public:
  explicit DigestReader(std::string_view bytes, std::size_t position = 0) : bytes_(bytes), position_(position) {}
  std::size_t Left() const { return bytes_.size() - position_; }
  std::size_t Position() const { return position_; }

  template <class T>
  bool Get(T& value) {
    if (Left() < sizeof(T)) return Fail("the file ends inside a number");
    std::make_unsigned_t<T> bits = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // Least significant byte first, as the machine holds it: one load.
      std::memcpy(&bits, bytes_.data() + position_, sizeof(T));
    } else {
      for (std::size_t i = 0; i < sizeof(T); ++i)
        bits |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(bytes_[position_ + i])) << (8 * i);
    }
    position_ += sizeof(T);
    value = static_cast<T>(bits);
    return true;
  }
  bool GetString(std::string& text) {
    std::string_view view;
    if (!GetView(view)) return false;
    text.assign(view);
    return true;
  }
  // A string as it lies in the bytes, not copied.
  bool GetView(std::string_view& text) {
    std::uint32_t length = 0;
    for (int shift = 0;; shift += 7) {
      if (shift > 28) return Fail("a string length is longer than five bytes");
      if (Left() < 1) return Fail("the file ends inside a string length");
      const auto byte = static_cast<unsigned char>(bytes_[position_++]);
      length |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    if (length > 0x7FFFFFFFu) return Fail("a string length is negative");
    if (length > Left()) return Fail("a string runs past the end of the file");
    text = bytes_.substr(position_, length);
    position_ += length;
    return true;
  }
  // A count, bounded by the bytes left (each counted item takes at least `minimumItemSize`).
  bool GetCount(std::int32_t& count, std::size_t minimumItemSize, const char* what) {
    if (!Get(count)) return false;
    if (count < 0) return Fail(std::string("a negative count of ") + what);
    if (static_cast<std::size_t>(count) > Left() / minimumItemSize)
      return Fail(std::string("the count of ") + what + " exceeds the rest of the file");
    return true;
  }
  bool Fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }
  const std::string& Error() const { return error_; }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
  std::string error_;
};

void PutMove(DigestWriter& w, const ChangeList::MoveInformation& move) {
  w.PutString(move.Branch.value_or(std::string()));
  w.PutString(move.File.value_or(std::string()));
  w.Put<std::uint64_t>(move.UID);
  w.Put<std::int64_t>(move.Revision);
}

// One end of a move as it lies in the bytes.
struct MoveFields {
  std::string_view branch, file;
  std::uint64_t uid = 0;
  std::int64_t revision = 0;
};

bool GetMove(DigestReader& r, MoveFields& move) {
  return r.GetView(move.branch) && r.GetView(move.file) && r.Get(move.uid) && r.Get(move.revision);
}

std::shared_ptr<ChangeList::MoveInformation> MakeMove(const MoveFields& fields) {
  auto move = std::make_shared<ChangeList::MoveInformation>();
  move->UID = fields.uid;
  move->Revision = fields.revision;
  if (!fields.branch.empty()) move->Branch = std::string(fields.branch);
  if (!fields.file.empty()) move->File = std::string(fields.file);
  return move;
}

// One operation as it lies in the bytes, every field checked.
struct OperationFields {
  std::uint32_t revision = 0;
  std::uint8_t code = 1, hasFile = 0, moveFlags = 0;
  std::string_view path;  // hasFile 0: the repository path; an add at revision 1: the file's name
  std::uint64_t uid = 0;  // the file's RUID, or the parent's for an add at revision 1
  std::int64_t size = 0;
  std::uint64_t md5High = 0, md5Low = 0;
  MoveFields source, destination;
};

bool GetOperation(DigestReader& r, OperationFields& op) {
  op.code = 1;
  if (!r.Get(op.revision)) return false;
  if (op.revision > 1 && !r.Get(op.code)) return false;
  if (op.code > FileOperationNames::All.size()) return r.Fail("an unknown operation code");
  if (!r.Get(op.hasFile)) return false;
  if (op.hasFile > 1) return r.Fail("a file mark other than 0 or 1");
  if (op.hasFile == 0) {
    if (!r.GetView(op.path)) return false;
  } else if (op.code == 1 && op.revision == 1) {
    if (!r.Get(op.uid) || !r.GetView(op.path)) return false;
  } else {
    if (!r.Get(op.uid)) return false;
  }
  if (!r.Get(op.size)) return false;
  op.md5High = op.md5Low = 0;
  if (op.code != 2 && (!r.Get(op.md5High) || !r.Get(op.md5Low))) return false;
  if (!r.Get(op.moveFlags)) return false;
  if ((op.moveFlags & ~(kMoveSourceBit | kMoveDestinationBit)) != 0) return r.Fail("unknown move flags");
  if ((op.moveFlags & kMoveSourceBit) && !GetMove(r, op.source)) return false;
  if ((op.moveFlags & kMoveDestinationBit) && !GetMove(r, op.destination)) return false;
  return true;
}

// Fills the operation and its file reference from what was read, all but its name and its change
// list: those every operation shares, and their counts are taken one thread at a time.
void MakeOperation(const OperationFields& fields, ChangeList::Operation& op, DigestFileReference& reference) {
  op.R = fields.revision;
  if (fields.hasFile == 0) {
    op.RUID = Utils::GenerateUID(fields.path);
    reference.kind = DigestFileReference::Kind::Path;
    SetDigestPath(op, reference, fields.path);
  } else if (fields.code == 1 && fields.revision == 1) {
    reference.kind = DigestFileReference::Kind::ParentAndName;
    reference.uid = fields.uid;
    reference.name = fields.path;
  } else {
    reference.kind = DigestFileReference::Kind::FileUID;
    reference.uid = fields.uid;
    op.RUID = fields.uid;
  }
  op.FS = fields.size;
  if (fields.code != 2) op.MD5 = (static_cast<UInt128>(fields.md5High) << 64) | fields.md5Low;
  if (fields.moveFlags & kMoveSourceBit) op.MS = MakeMove(fields.source);
  if (fields.moveFlags & kMoveDestinationBit) op.MD = MakeMove(fields.destination);
}

// A change list's operations are made in runs of this many side by side (a multiple of the
// largest block, so that the runs make the same blocks one reader would), on up to this many
// threads, once it holds more than two runs.
constexpr std::size_t kOperationsMadeTogether = 16 * kOperationsPerBlock;
constexpr unsigned kMakingThreads = 4;

std::string TextOf(const SharedString& text) { return text ? *text : std::string(); }

}  // namespace

std::string EncodeChangeListDigest(const std::vector<DigestLevel>& levels, const ChangeListArray& changeLists,
                                   const DigestFileLookup& lookup) {
  ChangeListArray sorted;
  for (const auto& changeList : changeLists)
    if (changeList) sorted.push_back(changeList);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a->Id < b->Id; });

  UniqueStringBank bank;
  for (const auto& changeList : sorted) {
    bank.AddString(TextOf(changeList->R));
    bank.AddString(TextOf(changeList->B));
    bank.AddString(TextOf(changeList->U));
    bank.AddString(TextOf(changeList->W));
  }
  for (const auto& level : levels)
    for (const auto& entry : level)
      for (const auto& name : entry.ChildNames) bank.AddString(name);

  DigestWriter w;
  w.Put<std::uint64_t>(0);
  w.Put<std::int32_t>(ChangeListDigestFormat::kVersion);
  w.Put<std::int32_t>(static_cast<std::int32_t>(bank.Strings().size()));
  for (const auto& text : bank.Strings()) w.PutString(text);
  w.Put<std::int32_t>(static_cast<std::int32_t>(levels.size()));
  for (const auto& level : levels) {
    w.Put<std::int32_t>(static_cast<std::int32_t>(level.size()));
    for (const auto& entry : level) {
      w.Put<std::uint64_t>(entry.ParentRUID);
      w.Put<std::int32_t>(static_cast<std::int32_t>(entry.ChildNames.size()));
      for (const auto& name : entry.ChildNames) w.Put<std::int32_t>(*bank.IndexOf(name));
    }
  }
  w.Put<std::int32_t>(static_cast<std::int32_t>(sorted.size()));
  for (const auto& changeList : sorted) {
    w.Put<std::uint64_t>(changeList->Id);
    w.Put<std::int32_t>(*bank.IndexOf(TextOf(changeList->R)));
    w.Put<std::int32_t>(*bank.IndexOf(TextOf(changeList->B)));
    w.Put<std::int32_t>(*bank.IndexOf(TextOf(changeList->U)));
    w.Put<std::int32_t>(*bank.IndexOf(TextOf(changeList->W)));
    w.Put<std::uint64_t>(changeList->T);
    w.PutString(changeList->D.value_or(std::string()));
    std::vector<const ChangeList::Operation*> operations;
    if (changeList->O)
      for (const auto& op : *changeList->O)
        if (op) operations.push_back(op.get());
    w.Put<std::int32_t>(static_cast<std::int32_t>(operations.size()));
    for (const ChangeList::Operation* op : operations) {
      w.Put<std::uint32_t>(op->R);
      std::uint8_t code = 1;
      if (op->R > 1) {
        code = ChangeListDigestFormat::OpCode(op->Op);
        w.Put<std::uint8_t>(code);
      }
      const auto file = lookup ? lookup(op->RUID) : std::nullopt;
      w.Put<std::uint8_t>(file ? 1 : 0);
      if (!file) {
        w.PutString(op->F.value_or(std::string()));
      } else if (code == 1 && op->R == 1) {
        w.Put<std::uint64_t>(file->ParentRUID);
        w.PutString(file->FileName);
      } else {
        w.Put<std::uint64_t>(op->RUID);
      }
      w.Put<std::int64_t>(op->FS);
      if (code != 2) {
        w.Put<std::uint64_t>(static_cast<std::uint64_t>(op->MD5 >> 64));
        w.Put<std::uint64_t>(static_cast<std::uint64_t>(op->MD5));
      }
      w.Put<std::uint8_t>(
          static_cast<std::uint8_t>((op->MS ? kMoveSourceBit : 0) | (op->MD ? kMoveDestinationBit : 0)));
      if (op->MS) PutMove(w, *op->MS);
      if (op->MD) PutMove(w, *op->MD);
    }
  }
  std::string& bytes = w.Bytes();
  const std::uint64_t length = bytes.size();
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return std::move(bytes);
}

void SetDigestPath(ChangeList::Operation& op, const DigestFileReference& reference, std::string_view path) {
  if (path.size() <= CompactString::kInlineSize || reference.texts == nullptr) {
    op.F = path;
    return;
  }
  char* kept = reference.texts->Allocate(path.size());
  std::memcpy(kept, path.data(), path.size());
  op.F.Borrow(std::string_view(kept, path.size()));
}

bool DecodeChangeListDigest(std::string_view bytes, ChangeListDigest& digest, std::string& error) {
  digest = ChangeListDigest();
  DigestReader r(bytes);
  auto failed = [&] {
    error = r.Error();
    digest = ChangeListDigest();
    return false;
  };
  std::uint64_t fileLength = 0;
  std::int32_t version = 0;
  if (bytes.empty()) return r.Fail("the digest is empty"), failed();
  if (!r.Get(fileLength)) return failed();
  if (fileLength != bytes.size()) return r.Fail("the recorded length differs from the file's length"), failed();
  if (!r.Get(version)) return failed();
  if (version != ChangeListDigestFormat::kVersion)
    return r.Fail("unsupported digest version " + std::to_string(version)), failed();

  std::int32_t stringCount = 0;
  if (!r.GetCount(stringCount, 1, "strings")) return failed();
  std::vector<std::string> strings(static_cast<std::size_t>(stringCount));
  for (auto& text : strings)
    if (!r.GetString(text)) return failed();
  auto stringAt = [&](std::int32_t index, std::string& text) {
    if (index < 0 || static_cast<std::size_t>(index) >= strings.size()) return r.Fail("a string index is out of range");
    text = strings[static_cast<std::size_t>(index)];
    return true;
  };
  auto pooled = [&](auto& pool, std::int32_t index, SharedString& target) {
    std::string text;
    if (!stringAt(index, text)) return false;
    if (!text.empty()) target = pool.Intern(text);
    return true;
  };

  // A child names its folder by an index into the table, so a long name referred to many times
  // would take far more memory than the file's length: the copies are bounded by the length.
  const std::uint64_t childNameBudget = kChildNameBytesPerDigestByte * bytes.size();
  std::uint64_t childNameBytes = 0;
  std::int32_t levelCount = 0;
  if (!r.GetCount(levelCount, 4, "levels")) return failed();
  digest.Levels.resize(static_cast<std::size_t>(levelCount));
  for (auto& level : digest.Levels) {
    std::int32_t parentCount = 0;
    if (!r.GetCount(parentCount, 12, "parent folders")) return failed();
    level.resize(static_cast<std::size_t>(parentCount));
    for (auto& entry : level) {
      std::int32_t childCount = 0;
      if (!r.Get(entry.ParentRUID) || !r.GetCount(childCount, 4, "child folders")) return failed();
      entry.ChildNames.resize(static_cast<std::size_t>(childCount));
      for (auto& name : entry.ChildNames) {
        std::int32_t index = 0;
        if (!r.Get(index) || !stringAt(index, name)) return failed();
        childNameBytes += name.size();
        if (childNameBytes > childNameBudget)
          return r.Fail("the folder names take more than " + std::to_string(kChildNameBytesPerDigestByte) +
                        " times the digest's length"),
                 failed();
      }
    }
  }

  std::int32_t changeListCount = 0;
  // Id, four indices, T, an empty description and an operation count.
  if (!r.GetCount(changeListCount, 8 + 16 + 8 + 1 + 4, "change lists")) return failed();
  digest.ChangeLists.reserve(static_cast<std::size_t>(changeListCount));
  digest.References.reserve(static_cast<std::size_t>(changeListCount));
  for (std::int32_t c = 0; c < changeListCount; ++c) {
    auto changeList = std::make_shared<ChangeList>();
    std::int32_t repository = 0, branch = 0, user = 0, workspace = 0;
    std::string description;
    if (!r.Get(changeList->Id) || !r.Get(repository) || !r.Get(branch) || !r.Get(user) || !r.Get(workspace) ||
        !pooled(RepositoryStrings::Pool(), repository, changeList->R) ||
        !pooled(BranchStrings::Pool(), branch, changeList->B) || !pooled(UserStrings::Pool(), user, changeList->U) ||
        !pooled(WorkspaceStrings::Pool(), workspace, changeList->W) || !r.Get(changeList->T) ||
        !r.GetString(description))
      return failed();
    if (!description.empty()) changeList->D = std::move(description);
    if (!digest.ChangeLists.empty() && digest.ChangeLists.back()->Id >= changeList->Id)
      return r.Fail("the change lists are not in ascending order"), failed();
    std::int32_t operationCount = 0;
    // R, the file flag, a one-byte reference, FS and the move flags.
    if (!r.GetCount(operationCount, 4 + 1 + 1 + 8 + 1, "operations")) return failed();
    const auto count = static_cast<std::size_t>(operationCount);
    // Every operation is read and checked first, noting where each run of them begins (while the
    // lists they go into are made beside, for a long change list); then the runs' operations are
    // made, side by side when there are many. A run makes its operations up to 64 in one
    // allocation, with the texts they keep, freed with the last of them still held.
    std::vector<std::size_t> runStarts;
    runStarts.reserve(count / kOperationsMadeTogether + 1);
    std::vector<DigestFileReference> references;
    std::vector<std::uint8_t> codes;
    ChangeList::OperationList lists;
    std::exception_ptr taskFailures[2];
    bool read = true;
    auto readOrMakeLists = [&](std::size_t task) {
      try {
        if (task == 0) {
          for (std::size_t o = 0; o < count && read; ++o) {
            if (o % kOperationsMadeTogether == 0) runStarts.push_back(r.Position());
            OperationFields fields;
            read = GetOperation(r, fields);
          }
        } else {
          references.resize(count);
          codes.resize(count);
          lists.resize(count);
        }
      } catch (...) {
        taskFailures[task] = std::current_exception();
      }
    };
    ParallelFor(2, count > 2 * kOperationsMadeTogether ? 2 : 1, readOrMakeLists);
    for (const auto& failure : taskFailures)
      if (failure) std::rethrow_exception(failure);
    if (!read) return failed();
    changeList->O = std::move(lists);
    auto& operations = *changeList->O;
    std::vector<std::exception_ptr> failures(runStarts.size());
    auto makeRun = [&](std::size_t run) {
      try {
        DigestReader again(bytes, runStarts[run]);
        OperationBlocks blocks;
        const std::size_t end = std::min(count, (run + 1) * kOperationsMadeTogether);
        for (std::size_t o = run * kOperationsMadeTogether; o < end; ++o) {
          OperationFields fields;
          if (!GetOperation(again, fields))
            throw std::logic_error("a digest operation read differently: " + again.Error());
          std::shared_ptr<ChangeList::Operation> op = blocks.Next(count - o);
          references[o].texts = blocks.Texts();
          MakeOperation(fields, *op, references[o]);
          codes[o] = fields.code;
          operations[o] = std::move(op);
        }
      } catch (...) {
        failures[run] = std::current_exception();
      }
    };
    if (runStarts.size() > 2) {
      ParallelFor(runStarts.size(), std::clamp(std::thread::hardware_concurrency(), 1u, kMakingThreads), makeRun);
    } else {
      for (std::size_t run = 0; run < runStarts.size(); ++run) makeRun(run);
    }
    for (const auto& failure : failures)
      if (failure) std::rethrow_exception(failure);
    for (std::size_t o = 0; o < count; ++o) {
      operations[o]->Op = ChangeListDigestFormat::OpName(codes[o]);
      operations[o]->OwnerChangeList = changeList;
    }
    digest.ChangeLists.push_back(std::move(changeList));
    digest.References.push_back(std::move(references));
  }
  if (r.Left() != 0) return r.Fail("bytes follow the last change list"), failed();
  return true;
}

}  // namespace tavrin
