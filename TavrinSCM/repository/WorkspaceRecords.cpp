/*
 * Holds a change list's files as a list plus a map from WUID to list position, and describes the
 * workspace records to JSON. Removing a file erases just its map entry, so the list can carry
 * stale slots; slot i counts only while the map gives i for its WUID. That keeps removal cheap and
 * the order of adding intact, at the price of an occasional compaction. List and map change
 * together under m_lock, which CompactLocked expects its caller to hold and the other methods that
 * touch the files take themselves.
 */
#include "TavrinSCM/repository/WorkspaceRecords.h"

#include <algorithm>

#include "Common/base/TavrinRequest.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin {

// ---------------------------------------------------------------------------------------------
// WorkspaceCL

WorkspaceCL::WorkspaceCL(const WorkspaceCL& other) : json::Record() { AssignFrom(other); }

// Copies instead of moving: AssignFrom takes a const source, so the moved-from change list keeps
// its files and fields.
WorkspaceCL::WorkspaceCL(WorkspaceCL&& other) noexcept : json::Record() { AssignFrom(other); }

WorkspaceCL& WorkspaceCL::operator=(const WorkspaceCL& other) {
  // Self-assignment has to stop here, since AssignFrom would try to take the same m_lock twice.
  if (this != &other) AssignFrom(other);
  return *this;
}

WorkspaceCL& WorkspaceCL::operator=(WorkspaceCL&& other) noexcept {
  if (this != &other) AssignFrom(other);
  return *this;
}

void WorkspaceCL::AssignFrom(const WorkspaceCL& other) {
  // Both locks, taken together: the source is read and the target's list replaced while no one
  // else can touch either list.
  std::scoped_lock guard(m_lock, other.m_lock);
  Id = other.Id;
  Date = other.Date;
  RevisionCount = other.RevisionCount;
  RevisionStashGUID = other.RevisionStashGUID;
  Description = other.Description;
  Timestamp = other.Timestamp;
  User = other.User;
  GUID = other.GUID;
  StashBinding = other.StashBinding;
  // The positions index into this exact list, stale slots included, so the two are copied as a
  // pair.
  m_filesByWUID = other.m_filesByWUID;
  m_positions = other.m_positions;
}

std::string WorkspaceCL::FormatId(std::uint64_t id) { return "CL-" + std::to_string(id); }

std::string WorkspaceCL::Name() const { return Id == 0 ? std::string(DefaultName) : FormatId(Id); }

// Expects the bare number, not the CL- form that FormatId writes: 42 parses, CL-42 fails. id is
// zeroed up front, and since 0 is also a valid result, callers must go by the return value.
bool WorkspaceCL::TryParseId(std::string_view text, std::uint64_t& id) {
  id = 0;
  if (IsBlank(text)) return false;
  std::string_view s = TrimBlank(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. At value
    // 1844674407370955161 a further 5 gives exactly UINT64_MAX and passes; a further 6 lowers the
    // limit to 1844674407370955160 and fails.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Minus zero is accepted as 0; other negative numbers fail.
  if (negative && value != 0) return false;
  id = value;
  return true;
}

void WorkspaceCL::AddFile(std::uint64_t wuid) {
  std::lock_guard guard(m_lock);
  // The map takes the position the WUID is about to get, so this must come before push_back. A
  // WUID already present keeps its place.
  if (!m_positions.emplace(wuid, m_filesByWUID.size()).second) return;
  m_filesByWUID.push_back(wuid);
}

void WorkspaceCL::RemoveFile(std::uint64_t wuid) {
  std::lock_guard guard(m_lock);
  if (m_positions.erase(wuid) == 0) return;
  if (m_positions.empty()) {
    m_filesByWUID.clear();
  } else if (m_filesByWUID.size() > 2 * m_positions.size() + 16) {
    // Waiting until stale slots outnumber live ones by more than 16 spreads the cost of the sweep
    // over many removals. Starting from 100 files and no stale slots, the 59th removal leaves 41,
    // and 100 > 98 triggers it.
    CompactLocked();
  }
}

void WorkspaceCL::CompactLocked() {
  std::vector<std::uint64_t> files;
  files.reserve(m_positions.size());
  for (std::size_t i = 0; i < m_filesByWUID.size(); ++i) {
    auto it = m_positions.find(m_filesByWUID[i]);
    // Skips removed WUIDs and older slots of ones added again. From 5, 7, removing 5 and adding it
    // back gives the list 5, 7, 5 with 5 at position 2, so slot 0 is dropped and 7, 5 remain.
    if (it == m_positions.end() || it->second != i) continue;
    // The position can be rewritten during the walk because the new index is never above i, so no
    // later slot can match it.
    it->second = files.size();
    files.push_back(m_filesByWUID[i]);
  }
  m_filesByWUID = std::move(files);
}

bool WorkspaceCL::Contains(std::uint64_t wuid) const {
  std::lock_guard guard(m_lock);
  return m_positions.contains(wuid);
}

std::vector<std::uint64_t> WorkspaceCL::GetCopyOfAllFileWUIDs() const {
  std::lock_guard guard(m_lock);
  // Each live WUID has exactly one valid slot, so equal sizes mean no stale ones and the list can
  // be copied whole.
  if (m_filesByWUID.size() == m_positions.size()) return m_filesByWUID;
  std::vector<std::uint64_t> files;
  files.reserve(m_positions.size());
  for (std::size_t i = 0; i < m_filesByWUID.size(); ++i) {
    auto it = m_positions.find(m_filesByWUID[i]);
    if (it != m_positions.end() && it->second == i) files.push_back(m_filesByWUID[i]);
  }
  return files;
}

std::size_t WorkspaceCL::GetFileCount() const {
  std::lock_guard guard(m_lock);
  return m_positions.size();
}

void WorkspaceCL::SetFiles(std::vector<std::uint64_t> wuids) {
  std::lock_guard guard(m_lock);
  m_filesByWUID = std::move(wuids);
  m_positions.clear();
  m_positions.reserve(m_filesByWUID.size());
  // A WUID written twice counts once, at its first place.
  for (std::size_t i = 0; i < m_filesByWUID.size(); ++i) m_positions.emplace(m_filesByWUID[i], i);
  // Runs when the input held duplicates: 4, 9, 4 leaves map positions 0 and 1, and the sweep drops
  // slot 2.
  if (m_filesByWUID.size() != m_positions.size()) CompactLocked();
}

WorkspaceCL WorkspaceCL::CloneMe() const { return WorkspaceCL(*this); }

void WorkspaceCL::CopyTo(WorkspaceCL& target) const {
  if (&target != this) target.AssignFrom(*this);
}

// ---------------------------------------------------------------------------------------------
// WorkspaceRefreshRepositoryBranchRequestEntry

bool WorkspaceRefreshRepositoryBranchRequestEntry::Validate() const {
  // An empty KnownFileOpIDs passes; a null one is refused.
  return KnownFileOpIDs.has_value() && TavrinRequest::Validation::IsValidRepositoryName(RepositoryName) &&
         TavrinRequest::Validation::IsValidBranchName(BranchName);
}

// ---------------------------------------------------------------------------------------------
// Contracts

TAVRIN_JSON_CONTRACT(WorkspaceDesc::PreferredEndpoint) {
  using P = WorkspaceDesc::PreferredEndpoint;
  static const json::TypeInfo& info = json::RecordContract<P>("PreferredEndpoint")
                                          .Member("FSName", &P::FSName)
                                          .Member("Endpoint", &P::Endpoint)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceDesc) {
  using D = WorkspaceDesc;
  static const json::TypeInfo& info = json::RecordContract<D>("WorkspaceDesc")
                                          .Member("ServerName", &D::ServerName)
                                          .Member("ServerGUID", &D::ServerGUID)
                                          .Member("RepositoryMap", &D::RepositoryMap)
                                          .Member("WorkspacePath", &D::WorkspacePath)
                                          .Member("Name", &D::Name)
                                          .Member("Username", &D::Username)
                                          .Member("MostRecentCLID", &D::MostRecentCLID)
                                          .Member("PrimaryFS", &D::PrimaryFS)
                                          .Member("SecondaryFS", &D::SecondaryFS)
                                          .Member("ShowIgnoredFiles", &D::ShowIgnoredFiles)
                                          .Member("ShowOnlyIgnoredFiles", &D::ShowOnlyIgnoredFiles)
                                          .Member("ShowDeletedFiles", &D::ShowDeletedFiles)
                                          .Member("ShowAccessRightsOnFiles", &D::ShowAccessRightsOnFiles)
                                          .Member("ShowRepositoryOnFiles", &D::ShowRepositoryOnFiles)
                                          .Member("HardResetRequested", &D::HardResetRequested)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceCL) {
  using C = WorkspaceCL;
  // Name is derived from Id and has a getter alone, with nothing to set it from JSON. Incoming
  // file lists go through SetFiles, which removes duplicates and rebuilds the positions.
  static const json::TypeInfo& info =
      json::RecordContract<C>("WorkspaceCL")
          .Member("Id", &C::Id)
          .Getter("Name", [](const C& cl) { return std::optional<std::string>(cl.Name()); })
          .Member("Date", &C::Date)
          .Member("RevisionCount", &C::RevisionCount)
          .Member("RevisionStashGUID", &C::RevisionStashGUID)
          // The list is read and replaced under the change list's lock. A JSON null gives an
          // empty list: the change list always has one.
          .Property(
              "FilesByWUID",
              [](const C& cl) { return std::optional<std::vector<std::uint64_t>>(cl.GetCopyOfAllFileWUIDs()); },
              [](C& cl, std::optional<std::vector<std::uint64_t>> files) {
                cl.SetFiles(files ? std::move(*files) : std::vector<std::uint64_t>());
              })
          .Member("Description", &C::Description)
          .Member("Timestamp", &C::Timestamp)
          .Member("User", &C::User)
          .Member("GUID", &C::GUID)
          .Member("StashBinding", &C::StashBinding)
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceRefreshRepositoryBranchRequestEntry) {
  using E = WorkspaceRefreshRepositoryBranchRequestEntry;
  static const json::TypeInfo& info = json::RecordContract<E>("WorkspaceRefreshRepositoryBranchRequestEntry")
                                          .Member("RepositoryName", &E::RepositoryName)
                                          .Member("BranchName", &E::BranchName)
                                          .Member("StartCLID", &E::StartCLID)
                                          .Member("SettledCLID", &E::SettledCLID)
                                          .Member("FileOpsTimeStamp", &E::FileOpsTimeStamp)
                                          .Member("KnownFileOpIDs", &E::KnownFileOpIDs)
                                          .Build();
  return info;
}

}  // namespace tavrin
