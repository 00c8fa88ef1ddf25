#pragma once
// The binary digest of a repository link's change lists ("digest.bin"): a compact cache of the
// change lists kept as JSON batches, read at start-up instead of the JSON. This header holds the
// byte layout only (no model): UniqueStringBank, the writer and a bounded reader.
//
// Layout (integers little-endian; a string is a 7-bit variable-length byte count and UTF-8 bytes):
// FileLength uint64 (the whole file, this field included), Version int32 (7), the string table,
// the directory levels (shallowest first: parent RUID and the string indices of its named child
// directories; RUID 0 is the link's root), then the change lists in ascending Id order.
//
// Thread contract: plain values and free functions; no shared state. The reader makes the operations
// of a long change list on a few threads of its own, joined before it returns.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "TavrinSCM/repository/ChangeList.h"

namespace tavrin {

// Strings of the digest's table: each distinct string (compared exactly) gets the next index.
class UniqueStringBank {
 public:
  // The string's index; a string already held keeps its index.
  std::int32_t AddString(const std::string& text);
  std::optional<std::int32_t> IndexOf(const std::string& text) const;
  const std::vector<std::string>& Strings() const { return strings_; }

 private:
  std::unordered_map<std::string, std::int32_t> indices_;
  std::vector<std::string> strings_;
};

namespace ChangeListDigestFormat {
inline constexpr std::int32_t kVersion = 7;
// The operation's one-byte code: 1 add ... 7 revert; 0 for any other (or no) name.
std::uint8_t OpCode(const SharedString& op);
// The name of a code (null for 0 or an unknown code).
SharedString OpName(std::uint8_t code);
}  // namespace ChangeListDigestFormat

// The named child directories of one directory of a link.
struct DigestDirectoryEntry {
  std::uint64_t ParentRUID = 0;  // 0: the link's root
  std::vector<std::string> ChildNames;
  bool operator==(const DigestDirectoryEntry&) const = default;
};
using DigestLevel = std::vector<DigestDirectoryEntry>;

// How an operation of the digest names its file.
struct DigestFileReference {
  enum class Kind : std::uint8_t {
    Path,           // F as text (no file of the link held it when written)
    FileUID,        // the RUID of a file of the link
    ParentAndName,  // an add at revision 1: the parent directory's RUID and the file's name
  };
  Kind kind = Kind::Path;
  std::uint64_t uid = 0;  // FileUID: the file's RUID; ParentAndName: the parent's RUID
  std::string_view name;  // ParentAndName: the file's own name, within the bytes read
  // The text storage of the operation's allocation, freed after the operation (see SetDigestPath).
  json::BlockTexts* texts = nullptr;
};

// Gives the operation its repository path, kept (past CompactString's inline size) in the text
// storage of the block the operation was read into, so that a path costs no allocation of its own.
void SetDigestPath(ChangeList::Operation& op, const DigestFileReference& reference, std::string_view path);

// What the writer needs to know of a link's file at writing time.
struct DigestFileInfo {
  std::uint64_t ParentRUID = 0;  // 0 when the parent is the link's root
  std::string FileName;
};
using DigestFileLookup = std::function<std::optional<DigestFileInfo>(std::uint64_t ruid)>;

// A digest as read: the change lists (operations whose file is named by RUID or by parent and
// name have no F; the caller resolves them against the model) and, in parallel, each operation's
// file reference.
struct ChangeListDigest {
  std::vector<DigestLevel> Levels;
  ChangeListArray ChangeLists;
  std::vector<std::vector<DigestFileReference>> References;
};

// The digest's bytes. `changeLists` may be in any order (they are written by ascending Id; null
// entries are left out); `levels` are the link's directories, shallowest first.
std::string EncodeChangeListDigest(const std::vector<DigestLevel>& levels, const ChangeListArray& changeLists,
                                   const DigestFileLookup& lookup);

// Reads a digest. False with the reason when the header does not match (absent or empty data,
// FileLength unlike the data's length, a version other than 7) or the content is damaged
// (truncated, a count beyond the bytes that follow, a string index out of range, an unknown
// operation code, bytes left over). Every count is checked against the bytes left before memory
// follows it. The references' names lie within `bytes`, which must outlive them.
bool DecodeChangeListDigest(std::string_view bytes, ChangeListDigest& digest, std::string& error);

}  // namespace tavrin
