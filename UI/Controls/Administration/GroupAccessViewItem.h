#pragma once
// The rows of the group access tree: a repository, a branch, a directory or a file of a branch,
// each with the access level the group has there and whether that level is the group's own entry
// on the row ("explicit") or inherited. Branches and directories load their children from the
// server once (again after a failed attempt); the item keeps the last folder request it sent.
//
// Thread contract: user-interface thread (the model that owns them).
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Administration/GroupAccessView.h"

namespace tavrin {

class GroupAccessView::GroupAccessViewItem {
 public:
  enum class Kind { Repository, Branch, Directory, File };

  GroupAccessViewItem(Kind kind, GroupAccessViewItem* parent, std::string repository, std::string branch);
  virtual ~GroupAccessViewItem();
  GroupAccessViewItem(const GroupAccessViewItem&) = delete;
  GroupAccessViewItem& operator=(const GroupAccessViewItem&) = delete;

  // Evaluates the group's level here from the rules (none: no entries anywhere).
  virtual void Update(const ServerRules* rules, std::int32_t groupId) = 0;
  // The text of the row's name cell, in the language in force.
  virtual QString Label() const = 0;
  // The question asked before the group's access here changes.
  virtual QString ConfirmMessage() const = 0;
  // The controller request that sets (or, with clear, removes) the group's own entry here.
  virtual std::shared_ptr<Request> MakeAccessRequest(const std::string& group, AccessLevel level, bool clear) const = 0;

  // "*" and the level's name for an own entry, the name alone for an inherited level.
  QString AccessText() const;
  // Branches and directories: whether the tree shows an expander (until a successful load found
  // nothing).
  bool MayHaveChildren() const;
  bool Expandable() const { return kind_ == Kind::Branch || kind_ == Kind::Directory; }

  Kind ItemKind() const { return kind_; }
  GroupAccessViewItem* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<GroupAccessViewItem>>& Children() const { return children_; }
  std::vector<std::unique_ptr<GroupAccessViewItem>>& Children() { return children_; }
  const std::string& Repository() const { return repository_; }
  const std::string& Branch() const { return branch_; }
  AccessLevel Level() const { return level_; }
  bool IsExplicit() const { return explicit_; }

  // Branches and directories: true until the children were asked for; set again after a failed
  // attempt. Loaded: a reply was added.
  bool NeedsLoading() const { return needsLoading_; }
  void SetNeedsLoading(bool needsLoading) { needsLoading_ = needsLoading; }
  bool Loaded() const { return loaded_; }
  void SetLoaded() { loaded_ = true; }
  const std::shared_ptr<TavrinDC::RequestGetFolderInfo>& LastFolderRequest() const { return lastFolderRequest_; }
  void SetLastFolderRequest(std::shared_ptr<TavrinDC::RequestGetFolderInfo> request) {
    lastFolderRequest_ = std::move(request);
  }

 protected:
  // Sets the level: the own entry when there is one, else the inherited one.
  void SetLevel(bool own, AccessLevel ownLevel, AccessLevel inherited);

 private:
  const Kind kind_;
  GroupAccessViewItem* const parent_;
  const std::string repository_;
  const std::string branch_;
  std::vector<std::unique_ptr<GroupAccessViewItem>> children_;
  AccessLevel level_ = AccessLevel::NoAccess;
  bool explicit_ = false;
  bool needsLoading_ = false;
  bool loaded_ = false;
  std::shared_ptr<TavrinDC::RequestGetFolderInfo> lastFolderRequest_;
};

class GroupAccessView::RepositoryItem : public GroupAccessViewItem {
 public:
  explicit RepositoryItem(std::string repository);
  void Update(const ServerRules* rules, std::int32_t groupId) override;
  QString Label() const override;
  QString ConfirmMessage() const override;
  std::shared_ptr<Request> MakeAccessRequest(const std::string& group, AccessLevel level, bool clear) const override;
};

class GroupAccessView::BranchItem : public GroupAccessViewItem {
 public:
  BranchItem(RepositoryItem* repository, std::string branch);
  void Update(const ServerRules* rules, std::int32_t groupId) override;
  QString Label() const override;
  QString ConfirmMessage() const override;
  std::shared_ptr<Request> MakeAccessRequest(const std::string& group, AccessLevel level, bool clear) const override;
};

class GroupAccessView::DirectoryItem : public GroupAccessViewItem {
 public:
  // `path` as the server gave it, within the branch.
  DirectoryItem(GroupAccessViewItem* parent, std::string path);
  void Update(const ServerRules* rules, std::int32_t groupId) override;
  QString Label() const override;
  QString ConfirmMessage() const override;
  std::shared_ptr<Request> MakeAccessRequest(const std::string& group, AccessLevel level, bool clear) const override;
  const std::string& Path() const { return path_; }
  std::uint64_t Uid() const { return uid_; }

 private:
  std::string path_;
  std::uint64_t uid_;
};

class GroupAccessView::FileItem : public GroupAccessViewItem {
 public:
  FileItem(GroupAccessViewItem* parent, std::string path);
  void Update(const ServerRules* rules, std::int32_t groupId) override;
  QString Label() const override;
  QString ConfirmMessage() const override;
  std::shared_ptr<Request> MakeAccessRequest(const std::string& group, AccessLevel level, bool clear) const override;
  const std::string& Path() const { return path_; }
  std::uint64_t Uid() const { return uid_; }

 private:
  std::string path_;
  std::uint64_t uid_;
};

}  // namespace tavrin
