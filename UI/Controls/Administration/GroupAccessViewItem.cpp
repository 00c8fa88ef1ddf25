/*
 * Works out the level a group has on each kind of row, and builds the row's texts and the request
 * that changes its access. Each Update looks for the group's own entry in the rules and passes it
 * to SetLevel together with the level to inherit: the parent's, or for a repository the group's
 * server-wide level. Parents must therefore be updated before their children. The four kinds share
 * one request template and add the branch and the UID where their request needs them.
 */
#include "UI/Controls/Administration/GroupAccessViewItem.h"

#include "Common/files/UtilsPaths.h"
#include "UI/Localization/UIText.h"

namespace tavrin {

namespace {

using ViewItem = GroupAccessView::GroupAccessViewItem;

// The text is looked up by key on each call and not kept, so a label read again after a change of
// language comes out in the new one.
QString Format(const char* key, const std::string& value) {
  return QString::fromStdString(UIText::GetByKey(key, value));
}

// The last component of a path (the text after the last "/").
QString LastComponent(const std::string& path) {
  // "src/ui/main.cpp" has its last slash at 6, so the text from 7 on, "main.cpp", is returned;
  // "src" has no slash and is returned whole. A path ending in a slash gives an empty text.
  const auto slash = path.find_last_of('/');
  return QString::fromStdString(slash == std::string::npos ? path : path.substr(slash + 1));
}

// Fills the fields the four access requests have in common. It returns the concrete type R, not
// Request, so that the caller can still set the branch and UID fields.
template <class R>
std::shared_ptr<R> AccessRequest(const std::string& group, const std::string& repository, AccessLevel level,
                                 bool clear) {
  auto request = std::make_shared<R>();
  request->Group = group;
  request->Repository = repository;
  // Clearing removes the group's own entry; the level sent then is not used.
  request->Level = clear ? AccessLevel::NoAccess : level;
  request->ClearCurrentValue = clear;
  return request;
}

}  // namespace

// ---- GroupAccessViewItem ----

ViewItem::GroupAccessViewItem(Kind kind, GroupAccessViewItem* parent, std::string repository, std::string branch)
    : kind_(kind),
      parent_(parent),
      repository_(std::move(repository)),
      branch_(std::move(branch)),
      needsLoading_(kind == Kind::Branch || kind == Kind::Directory) {}

ViewItem::~GroupAccessViewItem() = default;

QString ViewItem::AccessText() const {
  // The length is passed along with the data, so the conversion does not rely on a terminating
  // zero.
  const QString name =
      QString::fromUtf8(AccessLevelName(level_).data(), static_cast<qsizetype>(AccessLevelName(level_).size()));
  return explicit_ ? QStringLiteral("*") + name : name;
}

// A branch not yet loaded has no children but answers true, which gives the user an expander to
// start the load with. Once loaded_ is set and no children came, it answers false. Files, and
// repositories without branches, answer false from the start.
bool ViewItem::MayHaveChildren() const {
  if (!children_.empty()) return true;
  return Expandable() && !loaded_;
}

// With an own entry Write and an inherited Read the row becomes Write and explicit, shown as
// "*Write"; without an own entry it becomes Read and not explicit. An own entry wins even when it
// is lower than the inherited level.
void ViewItem::SetLevel(bool own, AccessLevel ownLevel, AccessLevel inherited) {
  explicit_ = own;
  level_ = own ? ownLevel : inherited;
}

// ---- RepositoryItem ----

GroupAccessView::RepositoryItem::RepositoryItem(std::string repository)
    : GroupAccessViewItem(Kind::Repository, nullptr, std::move(repository), std::string()) {}

// A repository has no parent row, so what it inherits comes from AccessPerGroup. Null rules, a
// null table or a group missing from it leave that at NoAccess.
void GroupAccessView::RepositoryItem::Update(const ServerRules* rules, std::int32_t groupId) {
  AccessLevel own = AccessLevel::NoAccess;
  const bool hasOwn = rules && rules->GetGroupAccessForRepository(groupId, Repository(), own);
  AccessLevel serverWide = AccessLevel::NoAccess;
  if (rules && rules->AccessPerGroup)
    if (const AccessLevel* level = rules->AccessPerGroup->Find(groupId)) serverWide = *level;
  SetLevel(hasOwn, own, serverWide);
}

QString GroupAccessView::RepositoryItem::Label() const {
  return Format("GroupAccessView_Label_Repository_Format", Repository());
}

QString GroupAccessView::RepositoryItem::ConfirmMessage() const {
  return Format("GroupAccessView_Confirm_ModifyRepository_Message_Format", Repository());
}

std::shared_ptr<Request> GroupAccessView::RepositoryItem::MakeAccessRequest(const std::string& group, AccessLevel level,
                                                                            bool clear) const {
  return AccessRequest<TavrinDC::RequestSetRepositoryAccess>(group, Repository(), level, clear);
}

// ---- BranchItem ----

GroupAccessView::BranchItem::BranchItem(RepositoryItem* repository, std::string branch)
    : GroupAccessViewItem(Kind::Branch, repository, repository->Repository(), std::move(branch)) {}

void GroupAccessView::BranchItem::Update(const ServerRules* rules, std::int32_t groupId) {
  AccessLevel own = AccessLevel::NoAccess;
  const bool hasOwn = rules && rules->GetGroupAccessForBranch(groupId, Repository(), Branch(), own);
  // The parent's level is read as it stands now; if the parent were updated after this row, the
  // row would keep a level inherited from the previous rules or group.
  SetLevel(hasOwn, own, Parent()->Level());
}

QString GroupAccessView::BranchItem::Label() const { return Format("GroupAccessView_Label_Branch_Format", Branch()); }

QString GroupAccessView::BranchItem::ConfirmMessage() const {
  return Format("GroupAccessView_Confirm_ModifyBranch_Message_Format", Branch());
}

std::shared_ptr<Request> GroupAccessView::BranchItem::MakeAccessRequest(const std::string& group, AccessLevel level,
                                                                        bool clear) const {
  // Held as the concrete request type until Branch is set; the return converts it to the base
  // type.
  auto request = AccessRequest<TavrinDC::RequestSetBranchAccess>(group, Repository(), level, clear);
  request->Branch = Branch();
  return request;
}

// ---- DirectoryItem ----

GroupAccessView::DirectoryItem::DirectoryItem(GroupAccessViewItem* parent, std::string path)
    : GroupAccessViewItem(Kind::Directory, parent, parent->Repository(), parent->Branch()),
      path_(std::move(path)),
      uid_(Utils::GenerateUID(path_)) {}

// The entry is looked up by uid_, not by the path. The constructor computes uid_ from path_ after
// moving the argument there, which relies on path_ being declared before uid_.
void GroupAccessView::DirectoryItem::Update(const ServerRules* rules, std::int32_t groupId) {
  AccessLevel own = AccessLevel::NoAccess;
  const bool hasOwn = rules && rules->GetGroupAccessForDirectory(groupId, Repository(), Branch(), uid_, own);
  SetLevel(hasOwn, own, Parent()->Level());
}

QString GroupAccessView::DirectoryItem::Label() const { return LastComponent(path_); }

// The question shows the whole path, since directories in different places can have the same last
// component and so the same label.
QString GroupAccessView::DirectoryItem::ConfirmMessage() const {
  return Format("GroupAccessView_Confirm_ModifyDirectory_Message_Format", path_);
}

std::shared_ptr<Request> GroupAccessView::DirectoryItem::MakeAccessRequest(const std::string& group, AccessLevel level,
                                                                           bool clear) const {
  auto request = AccessRequest<TavrinDC::RequestSetFolderAccess>(group, Repository(), level, clear);
  request->Branch = Branch();
  // The directory is identified by the same UID that Update looks up, so the entry this request
  // changes is the one the row shows.
  request->DirectoryUID = uid_;
  return request;
}

// ---- FileItem ----

GroupAccessView::FileItem::FileItem(GroupAccessViewItem* parent, std::string path)
    : GroupAccessViewItem(Kind::File, parent, parent->Repository(), parent->Branch()),
      path_(std::move(path)),
      uid_(Utils::GenerateUID(path_)) {}

// Inherits from the row above, which is a directory, or the branch itself for a file at its top;
// that row's level already includes what it inherited in turn.
void GroupAccessView::FileItem::Update(const ServerRules* rules, std::int32_t groupId) {
  AccessLevel own = AccessLevel::NoAccess;
  const bool hasOwn = rules && rules->GetGroupAccessForFile(groupId, Repository(), Branch(), uid_, own);
  SetLevel(hasOwn, own, Parent()->Level());
}

QString GroupAccessView::FileItem::Label() const { return LastComponent(path_); }

QString GroupAccessView::FileItem::ConfirmMessage() const {
  return Format("GroupAccessView_Confirm_ModifyFile_Message_Format", path_);
}

std::shared_ptr<Request> GroupAccessView::FileItem::MakeAccessRequest(const std::string& group, AccessLevel level,
                                                                      bool clear) const {
  // Differs from the directory's request in its type and in carrying the UID as FileUID.
  auto request = AccessRequest<TavrinDC::RequestSetFileAccess>(group, Repository(), level, clear);
  request->Branch = Branch();
  request->FileUID = uid_;
  return request;
}

}  // namespace tavrin
