#pragma once
// Submitted change lists: the unit of a branch's history, with their operations and move ends,
// the attachments of change lists and stashes, and the member converters of these records
// (operation names, 128-bit digests as decimal strings, pooled names).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Json/CompactString.h"
#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"
#include "TavrinSCM/SharedString.h"

namespace tavrin {

// The seven operation names of file operations (lower case, compared exactly).
namespace FileOperationNames {
inline constexpr std::string_view Add = "add";
inline constexpr std::string_view Delete = "delete";
inline constexpr std::string_view Edit = "edit";
inline constexpr std::string_view Move = "move";
inline constexpr std::string_view Lock = "lock";
inline constexpr std::string_view Unlock = "unlock";
inline constexpr std::string_view Revert = "revert";
inline constexpr std::array<std::string_view, 7> All = {Add, Delete, Edit, Move, Lock, Unlock, Revert};
}  // namespace FileOperationNames

// 128-bit digests written as a JSON string of decimal digits; read from a string or a number.
using UInt128JsonConverter = json::UInt128AsString;

// Operation names of change-list operations: only the seven names are read, each as its one
// shared instance.
struct OpStringConverter {
  using Value = SharedString;
  static void Write(json::JsonWriter& w, const SharedString& v);
  static void Read(const json::Token& t, SharedString& v);
  // The shared instance of an operation name; null when the text names no operation.
  static SharedString Find(std::string_view name);
};

namespace detail {
void WritePooledString(json::JsonWriter& w, const SharedString& v);
void ReadPooledString(StringPool& pool, const json::Token& t, SharedString& v);
}  // namespace detail

// A converter with one process-wide string pool per kind of name (Derived): texts read through it
// share one instance per distinct non-empty text.
template <class Derived>
struct GenericStringReferenceConverter {
  using Value = SharedString;
  static StringPool& Pool() {
    static StringPool pool;
    return pool;
  }
  static void Write(json::JsonWriter& w, const SharedString& v) { detail::WritePooledString(w, v); }
  static void Read(const json::Token& t, SharedString& v) { detail::ReadPooledString(Pool(), t, v); }
};

struct RepositoryStrings : GenericStringReferenceConverter<RepositoryStrings> {};
struct BranchStrings : GenericStringReferenceConverter<BranchStrings> {};
struct UserStrings : GenericStringReferenceConverter<UserStrings> {};
struct WorkspaceStrings : GenericStringReferenceConverter<WorkspaceStrings> {};

// One submitted change list.
struct ChangeList {
  // One end of a move.
  struct MoveInformation {
    std::optional<std::string> Branch;
    std::optional<std::string> File;  // repository path
    std::uint64_t UID = 0;
    std::int64_t Revision = 0;

    // No move end, one without a file path, or one whose file path is canonical
    // (TavrinRequest::Validation::IsCanonicalRepositoryPath).
    static bool IsCanonical(const std::shared_ptr<MoveInformation>& end);
  };

  // One operation of a change list.
  struct Operation {
    SharedString Op;  // operation name
    bool Obliterate = false;
    CompactString F;  // repository path
    std::uint64_t RUID = 0;
    std::uint32_t R = 0;                  // revision
    std::shared_ptr<MoveInformation> MS;  // source end of a move
    std::shared_ptr<MoveInformation> MD;  // destination end of a move
    std::int64_t FS = 0;                  // file size
    UInt128 MD5 = 0;
    // The change list that holds the operation; set by its owner, never serialized.
    std::weak_ptr<ChangeList> OwnerChangeList;
  };

  using OperationList = std::vector<std::shared_ptr<Operation>>;

  SharedString R;                // repository
  SharedString B;                // branch
  SharedString U;                // user who submitted
  SharedString W;                // workspace it was submitted from
  std::optional<std::string> D;  // description
  std::uint64_t T = 0;           // completion time: UTC ticks without the kind bits
  std::optional<OperationList> O = OperationList();
  std::uint64_t Id = 0;  // CLID

  // True when an operation of O has the given RUID.
  bool ContainsOperationForFileUID(std::uint64_t uid) const;
};
TAVRIN_JSON_CONTRACT(ChangeList);
TAVRIN_JSON_CONTRACT(ChangeList::Operation);
TAVRIN_JSON_CONTRACT(ChangeList::MoveInformation);
// A change list's operations are read in blocks: a change list may hold hundreds of thousands.
template <>
inline constexpr bool json::ReadInBlocks<ChangeList::Operation> = true;

// A batch of change lists as stored in digest files and carried in replies; entries may be null.
using ChangeListArray = std::vector<std::shared_ptr<ChangeList>>;

// A file attached to a change list or a stash.
struct ChangeListAttachment : json::Record {
  std::uint64_t CLID = 0;
  std::optional<std::string> Key;  // the attachment key, lower case
  std::optional<std::string> OriginalFilename;
  std::int64_t Size = 0;
  UInt128 MD5 = 0;  // as the file server reported it
  std::optional<std::string> User;
  std::uint64_t Timestamp = 0;  // upload completion: UTC ticks without the kind bits
};
TAVRIN_JSON_CONTRACT(ChangeListAttachment);

using ChangeListAttachmentList = std::vector<ChangeListAttachment>;
// Attachments by stash GUID.
using ChangeListAttachmentMetadata = OrderedMap<std::string, std::optional<ChangeListAttachmentList>>;

}  // namespace tavrin
