/*
 * Implements the lookup, scan and JSON side of change lists. Operation names resolve through one
 * fixed table of shared strings, which serves both OpStringConverter::Find and the reader, while
 * other repeated names go through a string pool passed in by the converter. The JSON contracts at
 * the end tie each record's fields to these converters, so reading a change list yields shared
 * instances instead of a fresh string per operation. Both the name table and the contracts are
 * built on first use and then kept.
 */
#include "TavrinSCM/repository/ChangeList.h"

#include "Common/base/TavrinRequest.h"

namespace tavrin {

namespace {

// The seven names live as long as the process (the table is never freed), so each one is handed out
// without an owner to count: copying or dropping it costs nothing, and a change list of 200,000
// operations holds 200,000 of them.
const std::array<SharedString, FileOperationNames::All.size()>& OperationNameTable() {
  // The names point into texts, so a Table must stay where it was built: copying or moving it
  // would leave names aimed at the old strings.
  struct Table {
    std::array<std::string, FileOperationNames::All.size()> texts;
    std::array<SharedString, FileOperationNames::All.size()> names;
    Table() {
      for (std::size_t i = 0; i < names.size(); ++i) {
        texts[i] = std::string(FileOperationNames::All[i]);
        // An aliasing shared_ptr with an empty owner has no reference count, yet its pointer is
        // not null, so the name still tests as present.
        names[i] = SharedString(std::shared_ptr<const std::string>(std::shared_ptr<void>(), &texts[i]));
      }
    }
  };
  // Allocated and left alive so that objects destroyed at process exit can still read the names
  // they hold.
  static const Table& table = *new Table();
  return table.names;
}

// The shared instance of the operation named, or null. Every operation of a change list names one.
// The seven names differ in their first letter: it picks the one candidate, compared in line.
const SharedString* FindOperationName(std::string_view name) {
  // Maps a letter to an index in All, or -1 when no name starts with it. A new name sharing a
  // first letter with an old one would overwrite its slot and make the old one unfindable.
  static constexpr std::array<std::int8_t, 26> kByFirstLetter = [] {
    std::array<std::int8_t, 26> table{};
    for (auto& t : table) t = -1;
    for (std::size_t i = 0; i < FileOperationNames::All.size(); ++i)
      table[static_cast<std::size_t>(FileOperationNames::All[i][0] - 'a')] = static_cast<std::int8_t>(i);
    return table;
  }();
  // The range test keeps the index below within 0 to 25 and turns away capitals, so "Edit" is not
  // found.
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return nullptr;
  const int candidate = kByFirstLetter[static_cast<std::size_t>(name[0] - 'a')];
  if (candidate < 0) return nullptr;
  const std::string_view text = FileOperationNames::All[static_cast<std::size_t>(candidate)];
  // Equal lengths let the loop index both texts by one bound.
  if (text.size() != name.size()) return nullptr;
  // Starts at 1 because the table lookup has already matched the first letter. For "exit", 'e'
  // gives index 4 and candidate 2, "edit"; the loop stops at i = 1, short of 4, so the result is
  // null.
  std::size_t i = 1;
  while (i < name.size() && text[i] == name[i]) ++i;
  return i == name.size() ? &OperationNameTable()[static_cast<std::size_t>(candidate)] : nullptr;
}

}  // namespace

// An absent end or path passes, so a caller that needs a path must test for one separately.
bool ChangeList::MoveInformation::IsCanonical(const std::shared_ptr<MoveInformation>& end) {
  return !end || !end->File || TavrinRequest::Validation::IsCanonicalRepositoryPath(end->File);
}

SharedString OpStringConverter::Find(std::string_view name) {
  const SharedString* known = FindOperationName(name);
  return known != nullptr ? *known : SharedString();
}

// Writes whatever text v holds without checking it against the table; a text outside the seven
// names would be refused by Read.
void OpStringConverter::Write(json::JsonWriter& w, const SharedString& v) {
  if (v)
    w.String(*v);
  else
    w.Null();
}

void OpStringConverter::Read(const json::Token& t, SharedString& v) {
  if (t.Kind == json::TokenKind::Null) {
    v.reset();
    return;
  }
  if (t.Kind != json::TokenKind::String) throw json::JsonException("Expected string value");
  // An unknown name throws here, where Find returns null. In both failure cases v keeps its former
  // value.
  const SharedString* known = FindOperationName(t.Text);
  if (known == nullptr) throw json::JsonException("Unknown file operation '" + std::string(t.Text) + "'.");
  v = *known;
}

namespace detail {

void WritePooledString(json::JsonWriter& w, const SharedString& v) {
  if (v)
    w.String(*v);
  else
    w.Null();
}

void ReadPooledString(StringPool& pool, const json::Token& t, SharedString& v) {
  if (t.Kind == json::TokenKind::Null) {
    v.reset();
    return;
  }
  if (t.Kind != json::TokenKind::String) throw json::JsonException("Expected string value");
  // Equal texts share an instance only within one pool. Repositories, branches, users and
  // workspaces have separate pools, so the same text as a branch and as a user gives two
  // instances.
  v = pool.Intern(t.Text);
}

}  // namespace detail

// Scans the operations in order and stops at the first match, so the cost grows with the list. A
// missing list counts as empty, and null entries are skipped.
bool ChangeList::ContainsOperationForFileUID(std::uint64_t uid) const {
  if (!O) return false;
  for (const auto& op : *O)
    if (op && op->RUID == uid) return true;
  return false;
}

TAVRIN_JSON_CONTRACT(ChangeList::MoveInformation) {
  using M = ChangeList::MoveInformation;
  static const json::TypeInfo& info = json::RecordContract<M>("ChangeListMoveInformation")
                                          .Member("Branch", &M::Branch)
                                          .Member("File", &M::File)
                                          .Member("UID", &M::UID)
                                          .Member("Revision", &M::Revision)
                                          .Build();
  return info;
}

// OwnerChangeList is left out, so an operation that has just been read has no link to its list
// until the holder sets one.
TAVRIN_JSON_CONTRACT(ChangeList::Operation) {
  using O = ChangeList::Operation;
  static const json::TypeInfo& info = json::RecordContract<O>("ChangeListOperation")
                                          .Member("Op", &O::Op, json::Converter<OpStringConverter>)
                                          .Member("Obliterate", &O::Obliterate)
                                          .Member("F", &O::F)
                                          .Member("RUID", &O::RUID)
                                          .Member("R", &O::R)
                                          .Member("MS", &O::MS)
                                          .Member("MD", &O::MD)
                                          .Member("FS", &O::FS)
                                          .Member("MD5", &O::MD5, json::Converter<UInt128JsonConverter>)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(ChangeList) {
  static const json::TypeInfo& info = json::RecordContract<ChangeList>("ChangeList")
                                          .Member("R", &ChangeList::R, json::Converter<RepositoryStrings>)
                                          .Member("B", &ChangeList::B, json::Converter<BranchStrings>)
                                          .Member("U", &ChangeList::U, json::Converter<UserStrings>)
                                          .Member("W", &ChangeList::W, json::Converter<WorkspaceStrings>)
                                          .Member("D", &ChangeList::D)
                                          .Member("T", &ChangeList::T)
                                          .Member("O", &ChangeList::O)
                                          .Member("Id", &ChangeList::Id)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(ChangeListAttachment) {
  using A = ChangeListAttachment;
  static const json::TypeInfo& info = json::RecordContract<A>("ChangeListAttachment")
                                          .Member("CLID", &A::CLID)
                                          .Member("Key", &A::Key)
                                          .Member("OriginalFilename", &A::OriginalFilename)
                                          .Member("Size", &A::Size)
                                          .Member("MD5", &A::MD5, json::Converter<UInt128JsonConverter>)
                                          .Member("User", &A::User)
                                          .Member("Timestamp", &A::Timestamp)
                                          .Build();
  return info;
}

}  // namespace tavrin
