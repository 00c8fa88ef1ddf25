#pragma once
// GroupAccessModel: the tree of the group access view: repositories, their branches, and the
// directories and files of a branch as far as they were loaded, with two columns, the row's name
// and the group's access there. It owns the items; the view tells it what changed: a new set of
// repositories (a reset), new rules or another group (the access column re-read where its text
// changed), a folder's contents (rows inserted under it), a change of language (every text re-read).
//
// Thread contract: user-interface thread.
#include <QAbstractItemModel>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "UI/Controls/Administration/GroupAccessViewItem.h"

namespace tavrin {

class GroupAccessModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  using Item = GroupAccessView::GroupAccessViewItem;
  enum Column { kName = 0, kAccess = 1 };

  explicit GroupAccessModel(QObject* parent = nullptr);
  ~GroupAccessModel() override;

  // Replaces every row: one repository per name (in the culture's order), each with its branches.
  void Rebuild(const std::vector<std::pair<std::string, std::vector<std::string>>>& repositories);
  // Evaluates every item, parents before children; the access cells whose text changed are re-read.
  void Evaluate(const ServerRules* rules, std::int32_t groupId);
  // Adds the directories, then the files, of a folder reply (each sorted in the culture's order)
  // under an item that has none yet, evaluated with the rules.
  void AddChildren(Item& parent, const GetDirectoryInfoResult& reply, const ServerRules* rules, std::int32_t groupId);
  // Every name and header text re-read (after a change of language).
  void Retranslate();

  Item* ItemAt(const QModelIndex& index) const;
  QModelIndex IndexOf(const Item* item, int column = kName) const;
  // The item whose last folder request this is; null when no item holds it (it was dropped).
  Item* FindByFolderRequest(const Request* request) const;
  const std::vector<std::unique_ptr<Item>>& Repositories() const { return repositories_; }

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  const std::vector<std::unique_ptr<Item>>& ChildrenOf(const Item* item) const;
  int RowOf(const Item* item) const;
  void EvaluateBelow(Item& item, const ServerRules* rules, std::int32_t groupId);
  void RetranslateBelow(const QModelIndex& parent);

  std::vector<std::unique_ptr<Item>> repositories_;
};

}  // namespace tavrin
