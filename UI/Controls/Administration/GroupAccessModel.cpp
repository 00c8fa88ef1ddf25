/*
 * Serves a two-column tree of names and access texts to a view. Rebuild creates the repositories
 * with their branches, AddChildren later hangs the directories and files of a reply below an item,
 * and Evaluate recomputes the access texts against the rules for one group. Model indexes carry
 * raw pointers to the items, which the tree owns through unique_ptr, so a change to the tree has
 * to be announced with the matching model signals or views would keep dangling pointers.
 */
#include "UI/Controls/Administration/GroupAccessModel.h"

#include <QApplication>
#include <QFont>
#include <QSize>
#include <QStyle>

#include <algorithm>

#include "UI/CultureText.h"
#include "UI/UITextBinder.h"

namespace tavrin {

namespace {

using AccessItem = GroupAccessModel::Item;

void SortNamesByCulture(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return CultureText::Compare(QString::fromStdString(a), QString::fromStdString(b)) < 0;
  });
}

}  // namespace

GroupAccessModel::GroupAccessModel(QObject* parent) : QAbstractItemModel(parent) {}

GroupAccessModel::~GroupAccessModel() = default;

// The same repository may be listed several times; its branches are merged. For example, (A: x),
// (B: none), (A: y, x) gives A with x and y, and B without children. Update is not called on the
// new items here, so Evaluate has to follow for their access to be computed.
void GroupAccessModel::Rebuild(const std::vector<std::pair<std::string, std::vector<std::string>>>& repositories) {
  std::vector<std::string> names;
  for (const auto& entry : repositories)
    if (std::find(names.begin(), names.end(), entry.first) == names.end()) names.push_back(entry.first);
  SortNamesByCulture(names);
  // The reset makes views drop their indexes before the old items, including folders already
  // loaded, are destroyed.
  beginResetModel();
  repositories_.clear();
  for (const std::string& name : names) {
    auto repository = std::make_unique<GroupAccessView::RepositoryItem>(name);
    std::vector<std::string> branches;
    for (const auto& entry : repositories)
      if (entry.first == name) branches.insert(branches.end(), entry.second.begin(), entry.second.end());
    SortNamesByCulture(branches);
    // unique removes only neighbouring duplicates, so the sort has to come first.
    branches.erase(std::unique(branches.begin(), branches.end()), branches.end());
    for (const std::string& branch : branches)
      repository->Children().push_back(std::make_unique<GroupAccessView::BranchItem>(repository.get(), branch));
    repositories_.push_back(std::move(repository));
  }
  endResetModel();
}

void GroupAccessModel::Evaluate(const ServerRules* rules, std::int32_t groupId) {
  for (const auto& repository : repositories_) EvaluateBelow(*repository, rules, groupId);
}

// Updates the item and then everything loaded below it. The text before and after is compared so
// that only access cells that really changed are repainted.
void GroupAccessModel::EvaluateBelow(AccessItem& item, const ServerRules* rules, std::int32_t groupId) {
  const QString before = item.AccessText();
  item.Update(rules, groupId);
  if (item.AccessText() != before) {
    const QModelIndex cell = IndexOf(&item, kAccess);
    Q_EMIT dataChanged(cell, cell);
  }
  for (const auto& child : item.Children()) EvaluateBelow(*child, rules, groupId);
}

void GroupAccessModel::AddChildren(AccessItem& parent, const GetDirectoryInfoResult& reply, const ServerRules* rules,
                                   std::int32_t groupId) {
  // An item that already has children keeps them, so a second reply for it changes nothing and
  // existing indexes stay valid.
  if (!parent.Children().empty()) return;
  std::vector<std::string> directories = reply.DirectoryNames.value_or(StringList{});
  std::vector<std::string> files = reply.FileNames.value_or(StringList{});
  SortNamesByCulture(directories);
  SortNamesByCulture(files);
  std::vector<std::unique_ptr<AccessItem>> children;
  for (std::string& path : directories)
    children.push_back(std::make_unique<GroupAccessView::DirectoryItem>(&parent, std::move(path)));
  for (std::string& path : files)
    children.push_back(std::make_unique<GroupAccessView::FileItem>(&parent, std::move(path)));
  // Evaluated while still outside the tree, so the rows arrive with their access computed and need
  // no dataChanged.
  for (const auto& child : children) child->Update(rules, groupId);
  // Set before the signals below, so that a view asking hasChildren in response meets the item in
  // its loaded state.
  parent.SetLoaded();
  const QModelIndex at = IndexOf(&parent);
  if (children.empty()) {
    // The expander goes: the folder is known to be empty.
    Q_EMIT layoutAboutToBeChanged({QPersistentModelIndex(at.parent())});
    Q_EMIT layoutChanged({QPersistentModelIndex(at.parent())});
    return;
  }
  // The last row is inclusive: three children are announced as rows 0 to 2. An empty list would
  // give -1, which is why it has returned above.
  beginInsertRows(at, 0, static_cast<int>(children.size()) - 1);
  parent.Children() = std::move(children);
  endInsertRows();
}

void GroupAccessModel::Retranslate() {
  RetranslateBelow({});
  Q_EMIT headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

void GroupAccessModel::RetranslateBelow(const QModelIndex& parent) {
  const int rows = rowCount(parent);
  if (rows == 0) return;
  // One signal covers both columns of all siblings; the view then asks data for the texts again.
  Q_EMIT dataChanged(index(0, kName, parent), index(rows - 1, kAccess, parent));
  for (int row = 0; row < rows; ++row) RetranslateBelow(index(row, kName, parent));
}

AccessItem* GroupAccessModel::ItemAt(const QModelIndex& index) const {
  return index.isValid() ? static_cast<AccessItem*>(index.internalPointer()) : nullptr;
}

// A null item stands for the invisible root, whose children are the repositories. This lets the
// index functions treat top-level rows like any others.
const std::vector<std::unique_ptr<AccessItem>>& GroupAccessModel::ChildrenOf(const AccessItem* item) const {
  return item ? item->Children() : repositories_;
}

int GroupAccessModel::RowOf(const AccessItem* item) const {
  const auto& siblings = ChildrenOf(item->Parent());
  for (std::size_t i = 0; i < siblings.size(); ++i)
    if (siblings[i].get() == item) return static_cast<int>(i);
  return -1;
}

QModelIndex GroupAccessModel::IndexOf(const AccessItem* item, int column) const {
  if (!item) return {};
  const int row = RowOf(item);
  return row < 0 ? QModelIndex() : createIndex(row, column, const_cast<AccessItem*>(item));
}

// Walks the loaded tree with an explicit stack. The request's address is only compared, never
// read, and a request that an item no longer holds as its last one finds nothing.
AccessItem* GroupAccessModel::FindByFolderRequest(const Request* request) const {
  std::vector<const AccessItem*> pending;
  for (const auto& repository : repositories_) pending.push_back(repository.get());
  while (!pending.empty()) {
    const AccessItem* item = pending.back();
    pending.pop_back();
    if (item->LastFolderRequest().get() == request) return const_cast<AccessItem*>(item);
    for (const auto& child : item->Children()) pending.push_back(child.get());
  }
  return nullptr;
}

QModelIndex GroupAccessModel::index(int row, int column, const QModelIndex& parent) const {
  if (column < 0 || column >= columnCount() || row < 0) return {};
  const auto& children = ChildrenOf(ItemAt(parent));
  if (row >= static_cast<int>(children.size())) return {};
  return createIndex(row, column, children[static_cast<std::size_t>(row)].get());
}

QModelIndex GroupAccessModel::parent(const QModelIndex& child) const {
  const AccessItem* item = ItemAt(child);
  return item ? IndexOf(item->Parent()) : QModelIndex();
}

int GroupAccessModel::rowCount(const QModelIndex& parent) const {
  // Children hang from the name column only, the usual Qt convention for trees; hasChildren keeps
  // to the same rule.
  if (parent.isValid() && parent.column() != kName) return 0;
  return static_cast<int>(ChildrenOf(ItemAt(parent)).size());
}

int GroupAccessModel::columnCount(const QModelIndex&) const { return 2; }

bool GroupAccessModel::hasChildren(const QModelIndex& parent) const {
  if (!parent.isValid()) return !repositories_.empty();
  if (parent.column() != kName) return false;
  // Asks the item instead of counting rows, so a folder can offer an expander while its contents
  // are not loaded and rowCount is still 0.
  return ItemAt(parent)->MayHaveChildren();
}

QVariant GroupAccessModel::data(const QModelIndex& index, int role) const {
  const AccessItem* item = ItemAt(index);
  if (!item) return {};
  switch (role) {
    case Qt::DisplayRole:
      return index.column() == kName ? item->Label() : item->AccessText();
    case Qt::FontRole: {
      // Only the weight is set, so the view's own font fills in the rest.
      QFont bold;
      bold.setBold(true);
      return bold;
    }
    case Qt::DecorationRole:
      if (index.column() != kName) return {};
      if (item->ItemKind() == AccessItem::Kind::Directory)
        return QApplication::style()->standardIcon(QStyle::SP_DirIcon);
      if (item->ItemKind() == AccessItem::Kind::File) return QApplication::style()->standardIcon(QStyle::SP_FileIcon);
      return {};
    case Qt::SizeHintRole:
      // The standard delegate takes this hint instead of measuring the cell, so it sets a height
      // of 24 while its width of 0 says nothing about the text.
      return index.column() == kName ? QVariant(QSize(0, 24)) : QVariant();
    default:
      return {};
  }
}

QVariant GroupAccessModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section == kName) return UIString("GroupAccessView_Header_Id");
  if (section == kAccess) return UIString("GroupAccessView_Header_Access");
  return {};
}

}  // namespace tavrin
