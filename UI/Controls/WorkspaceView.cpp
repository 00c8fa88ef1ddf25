/*
 * Keeps a tree of row objects in step with a workspace's directories and files and shows it as a
 * flat list. Workspace events, expander clicks, language and font changes all end in UpdateUI on
 * the user-interface thread, which prunes and extends the tree, flattens it, hands the sequence to
 * the model when it differs, and then refreshes stale row contents. The row tree owns the rows;
 * the model, the selection order and the drag state hold plain pointers that a redraw must clear
 * of rows it removed. The pointer handlers share press flags, so each release is treated as its
 * press was.
 */
#include "UI/Controls/WorkspaceView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QScrollBar>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "TavrinSCM/NameComparison.h"
#include "UI/Controls/WorkspaceRowDelegate.h"
#include "UI/Controls/WorkspaceRowModel.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/QtDispatcher.h"
#include "UI/SharedDataContext.h"

namespace tavrin {

// What the workspace's handlers reach: they may run on the worker after the view is gone, so
// they hold this, never the view. `posted` is the only field another thread touches.
struct WorkspaceView::RefreshState {
  // 1 from the moment a redraw is posted until it starts, 0 otherwise.
  std::atomic<int> posted{0};
  QPointer<WorkspaceView> view;  // read on the user-interface thread only

  // On the user-interface thread the redraw runs before this returns, whatever `posted` holds.
  // Elsewhere the posted task holds its own reference to the state, so it can still run after the
  // view is gone and then finds `view` null.
  static void Request(const std::shared_ptr<RefreshState>& state) {
    QtDispatcher& dispatcher = QtDispatcher::Instance();
    if (dispatcher.IsOnUIThread()) {
      if (WorkspaceView* view = state->view) view->UpdateUI();
      return;
    }
    // The exchange lets one caller through: of three events that arrive before the posted task
    // starts, the first reads 0 and posts, the other two read 1 and return, and a single UpdateUI
    // covers all three.
    if (state->posted.exchange(1) == 1) return;  // a redraw is on its way
    dispatcher.Post([state] {
      // Cleared before the redraw: a change that comes during it posts one more.
      state->posted.store(0);
      if (WorkspaceView* view = state->view) view->UpdateUI();
    });
  }
};

// Must stay a strict ordering, as the row maps use it. Two names for which CompareCulture gives 0
// are one key to those maps, even if their bytes differ.
bool WorkspaceView::CultureLess::operator()(const std::string& a, const std::string& b) const {
  return NameComparison::CompareCulture(a, b) < 0;
}

// ---- Rows ----

void WorkspaceView::WorkspaceListViewItem::RefreshRowContents() {
  // A row not drawn yet has nothing to replace: Content() will build it later from the state of
  // that moment.
  if (!content_) return;
  content_ = CreateRowContent();
  if (view_ && view_->model_) view_->model_->RowContentChanged(this);
}

// RefreshRowContents assigns over the same stored object, so a caller must not keep pointers into
// the parts across a redraw.
const WorkspaceRowContent& WorkspaceView::WorkspaceListViewItem::Content() {
  if (!content_) content_ = CreateRowContent();
  return *content_;
}

// Parent and Depth are fixed for the row's life. With the root at 0, a directory two levels below
// it gets 2.
WorkspaceView::DirectoryView::DirectoryView(WorkspaceView* view, DirectoryView* parent,
                                            std::shared_ptr<WorkspaceDirectory> directory)
    : WorkspaceListViewItem(view),
      Directory(std::move(directory)),
      Parent(parent),
      Depth(parent ? parent->Depth + 1 : 0) {}

// A row without a directory is drawn with empty text.
WorkspaceRowContent WorkspaceView::DirectoryView::CreateRowContent() {
  WorkspaceRowContent content;
  content.Parts.push_back(
      WorkspaceRowContent::TextPart(Directory ? QString::fromStdString(Directory->Name()) : QString()));
  return content;
}

// On the user-interface thread RefreshUI redraws before it returns, so a collapse destroys the
// rows below this one within the call. Expanding again makes new rows, whose nested folders start
// collapsed unless the factory sets them otherwise.
void WorkspaceView::DirectoryView::ToggleButton_Click() {
  IsExpanded = !IsExpanded;
  if (View()) View()->RefreshUI();
}

// Uses the same lower-cased own name under which the add pass stores file rows. The match is by
// name alone: a Readme.TXT of another directory would find this directory's readme.txt.
WorkspaceView::FileView* WorkspaceView::DirectoryView::GetFileForWorkspaceFile(const WorkspaceFile& file) const {
  auto it = Files.find(NameComparison::ToLower(OwnNameOf(file)));
  return it == Files.end() ? nullptr : it->second.get();
}

WorkspaceView::FileView::FileView(WorkspaceView* view, DirectoryView* parent, std::shared_ptr<WorkspaceFile> file)
    : WorkspaceListViewItem(view), Parent(parent), File(std::move(file)), Depth(parent ? parent->Depth + 1 : 0) {}

// As for directories, a row without a file gets empty text rather than failing.
WorkspaceRowContent WorkspaceView::FileView::CreateRowContent() {
  WorkspaceRowContent content;
  content.Parts.push_back(WorkspaceRowContent::TextPart(File ? QString::fromStdString(NameOf(*File)) : QString()));
  return content;
}

// ---- Construction ----

WorkspaceView::WorkspaceView(std::shared_ptr<tavrin::WorkspaceReader> workspace, QWidget* parent)
    : QListView(parent),
      workspace_(std::move(workspace)),
      model_(new WorkspaceRowModel(this)),
      delegate_(new WorkspaceRowDelegate(this)),
      cultureSubscription_(std::make_unique<LocalizationSubscription>([this] { OnLocalizationChanged(); })),
      refresh_(std::make_shared<RefreshState>()) {
  // The guarded pointer turns null when the view is destroyed, which is what a late redraw tests.
  refresh_->view = this;
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setDragEnabled(false);  // the view runs its own drag (StartDrag)
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setItemDelegate(delegate_);
  setModel(model_);
  // Connected after setModel, because setting a model gives the view a new selection model and a
  // connection to the former one would hear nothing.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected, const QItemSelection& deselected) {
            // The order is brought up to date first, so that an override of OnSelectionChanged can
            // already rely on SelectedRows.
            TrackSelection(selected, deselected);
            OnSelectionChanged();
          });
  // A new font size resizes every row: they are built again as after a change of language.
  connect(&SharedDataContext::Instance(), &SharedDataContext::PropertyChanged, this, [this](const QString& name) {
    if (name == QLatin1String("FontSize")) OnLocalizationChanged();
  });
}

WorkspaceView::~WorkspaceView() {
  // Cut before anything else, so that taking the model away below cannot call TrackSelection or
  // OnSelectionChanged on a view that is being destroyed.
  disconnect(selectionModel(), nullptr, this, nullptr);
  UnsubscribeFromWorkspace();
  cultureSubscription_->Unsubscribe();
  // The model is a child of the view but refers to the rows: it goes first.
  setModel(nullptr);
  // The rows outlive the model: they go with root_ when the members are destroyed after this body.
  delete model_;
  model_ = nullptr;
}

void WorkspaceView::InitializeRows() {
  if (rowsInitialized_) return;
  // Set before any work, because UpdateUI calls back into this method while the flag is unset;
  // setting it last would recurse without end.
  rowsInitialized_ = true;
  if (!workspace_ || !workspace_->Root()) return;
  root_ = CreateDirectoryView(nullptr, workspace_->Root());
  // Expanded before the first redraw, since the add pass makes child rows only under an expanded
  // row.
  if (root_) root_->IsExpanded = true;
  UpdateUI();
}

// The first call may draw the whole view as a side effect. The result is null when there is no
// workspace, no root directory, or the factory returned no row.
WorkspaceView::DirectoryView* WorkspaceView::RootDirectoryView() {
  InitializeRows();
  return root_.get();
}

// The pointers belong to the row tree and hold only until the next redraw, which may destroy the
// rows behind them.
const std::vector<WorkspaceView::WorkspaceListViewItem*>& WorkspaceView::VisibleItems() const { return model_->Rows(); }

bool WorkspaceView::IsWorkspaceFileRelevant(const WorkspaceFile&) { return true; }
bool WorkspaceView::IsWorkspaceDirectoryRelevant(const WorkspaceDirectory&) { return true; }

std::unique_ptr<WorkspaceView::DirectoryView> WorkspaceView::CreateDirectoryView(
    DirectoryView* parent, std::shared_ptr<WorkspaceDirectory> directory) {
  return std::make_unique<DirectoryView>(this, parent, std::move(directory));
}

std::unique_ptr<WorkspaceView::FileView> WorkspaceView::CreateFile(DirectoryView* parent,
                                                                   std::shared_ptr<WorkspaceFile> file) {
  return std::make_unique<FileView>(this, parent, std::move(file));
}

// ---- Helpers ----

double WorkspaceView::FontSize() {
  // A size of zero or less falls back to 12, so that row measures derived from it stay positive.
  const double size = SharedDataContext::Instance().FontSize();
  return size > 0 ? size : 12.0;
}

// Lightness runs from 0 to 255: a base colour of 30 counts as dark, while 128 and white at 255
// count as light.
bool WorkspaceView::IsDarkTheme() { return QApplication::palette().color(QPalette::Base).lightness() < 128; }

std::string WorkspaceView::NameOf(const WorkspaceFile& file) { return file.LockedName(); }

std::string WorkspaceView::OwnNameOf(const WorkspaceFile& file) { return file.LockedFileName(); }

// window() returns the widget itself when it has no enclosing window; that case counts as no
// owner.
QWidget* WorkspaceView::OwnerWindow() const {
  QWidget* top = window();
  return top && top != this && top->isWindow() ? top : nullptr;
}

// Copied once per redraw, so that the relevance tests of derived views can work from one set of
// switches for the whole walk.
void WorkspaceView::ReadDisplaySettings() {
  if (!workspace_) return;
  const WorkspaceDesc settings = workspace_->Settings();
  display_.ShowIgnoredFiles = settings.ShowIgnoredFiles;
  display_.ShowOnlyIgnoredFiles = settings.ShowOnlyIgnoredFiles;
  display_.ShowDeletedFiles = settings.ShowDeletedFiles;
  display_.ShowAccessRightsOnFiles = settings.ShowAccessRightsOnFiles;
  display_.ShowRepositoryOnFiles = settings.ShowRepositoryOnFiles;
}

// ---- Refresh ----

void WorkspaceView::RefreshUI() { RefreshState::Request(refresh_); }

// The order of the steps matters: settings before the tree walk that may depend on them, the tree
// before its flattening, and the model before the contents, since refreshing a content notifies
// the model about that row.
void WorkspaceView::UpdateUI() {
  if (!QtDispatcher::Instance().IsOnUIThread()) {
    RefreshUI();
    return;
  }
  // A redraw posted before Release can still arrive here; going on would fill the emptied model
  // again.
  if (released_) return;
  if (!rowsInitialized_) {
    InitializeRows();  // draws the view itself
    return;
  }
  if (!root_) return;
  ReadDisplaySettings();
  // Taken before the tree changes. Afterwards it may point to a destroyed row, so it is only
  // looked up in the model to learn whether the row stayed.
  WorkspaceListViewItem* remembered = SelectedRow();
  // May destroy rows the model still lists. Until SetRows has run, nothing may read through a row
  // pointer taken from the model.
  RefreshTree(*root_);
  std::vector<WorkspaceListViewItem*> items;
  PopulateItems(*root_, items);
  const bool same = items == model_->Rows();
  // Read and cleared together, so one change of language rebuilds the drawn rows once and not on
  // each later redraw.
  const bool cultureChanged = std::exchange(cultureChanged_, false);
  if (!same) {
    isUpdatingItems_ = true;
    // Clears the flag on every way out of the block, an exception included, so that the view
    // cannot stay marked as updating.
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{isUpdatingItems_};
    model_->SetRows(items);
    // Rows that went are no longer selected; the selection of the rows that stay is kept, unless
    // the row selected first went, which leaves nothing selected.
    std::erase_if(selectionOrder_, [&](WorkspaceListViewItem* row) { return model_->IndexOf(row) < 0; });
    if (dragPressItem_ && model_->IndexOf(dragPressItem_) < 0) dragPressItem_ = nullptr;
    // If A was selected first and then B, losing A clears B as well, while losing B leaves A
    // selected.
    if (remembered && model_->IndexOf(remembered) < 0) {
      selectionModel()->clear();
      selectionOrder_.clear();
    }
  }
  for (WorkspaceListViewItem* item : items) {
    // Update is called even when the language changed, because it also brings the row's cached
    // state up to date, not just its answer.
    const bool changed = item->Update();
    if (changed || cultureChanged) item->RefreshRowContents();
  }
}

// Pruning comes before adding: when a node was replaced by another of the same name, the old row
// frees the key and the new node gets its row in the same pass.
bool WorkspaceView::RefreshTree(DirectoryView& row) {
  const bool removed = FindAndRemoveInvalidDirectoriesAndFilesFromDirectory(row);
  const bool added = FindAndAddDirectoriesAndFilesRelevantToThisDirectory(row);
  bool children = false;
  // The recursive call stands to the left of the or, so every child is visited; the other way
  // round, the first change found would skip the remaining children.
  for (auto& [key, child] : row.SubDirectories) children = RefreshTree(*child) || children;
  return removed || added || children;
}

// Under a collapsed row the lookup maps stay empty and every child counts as gone, which is how a
// collapse drops its rows.
bool WorkspaceView::FindAndRemoveInvalidDirectoriesAndFilesFromDirectory(DirectoryView& row) {
  // The directory's children by WUID, read once under its lock (a lookup per row would scan the
  // children for each of them); the relevance tests run after the lock is released.
  std::unordered_map<std::uint64_t, std::shared_ptr<WorkspaceDirectory>> subDirectories;
  std::unordered_map<std::uint64_t, std::shared_ptr<WorkspaceFile>> files;
  if (row.IsExpanded && row.Directory && (!row.SubDirectories.empty() || !row.Files.empty())) {
    std::lock_guard guard(row.Directory->ChildrenLock());
    subDirectories.reserve(row.Directory->SubDirectories().size());
    for (const auto& directory : row.Directory->SubDirectories()) subDirectories.emplace(directory->WUID(), directory);
    files.reserve(row.Directory->Files().size());
    for (const auto& file : row.Directory->Files()) files.emplace(file->WUID(), file);
  }
  // Keys are gathered first and erased afterwards, because erasing inside the loops would
  // invalidate the iterator they stand on.
  std::vector<std::string> goneDirectories, goneFiles;
  for (const auto& [key, child] : row.SubDirectories) {
    // Matched by WUID, not by name: a new node that took over an old name does not keep the old
    // node's row.
    auto found = row.IsExpanded ? subDirectories.find(child->Directory->WUID()) : subDirectories.end();
    if (found == subDirectories.end() || !IsWorkspaceDirectoryRelevant(*found->second)) goneDirectories.push_back(key);
  }
  for (const auto& [key, child] : row.Files) {
    auto found = row.IsExpanded ? files.find(child->File->WUID()) : files.end();
    if (found == files.end() || !IsWorkspaceFileRelevant(*found->second)) goneFiles.push_back(key);
  }
  for (const std::string& key : goneDirectories) {
    auto it = row.SubDirectories.find(key);
    // The child rows go while the row their Parent points to is still whole.
    it->second->SubDirectories.clear();
    it->second->Files.clear();
    row.SubDirectories.erase(it);
  }
  for (const std::string& key : goneFiles) row.Files.erase(key);
  return !goneDirectories.empty() || !goneFiles.empty();
}

// Works on one level only, and returns at once for a collapsed row. RequestGotoWorkspaceFile also
// calls it directly to make rows step by step before a redraw.
bool WorkspaceView::FindAndAddDirectoriesAndFilesRelevantToThisDirectory(DirectoryView& row) {
  if (!row.IsExpanded || !row.Directory) return false;
  // The children without a row yet, copied under the directory's lock (the names are read there,
  // under the lock that guards them); the relevance tests run after it is released, since they
  // may take other locks of the model.
  std::vector<std::shared_ptr<WorkspaceDirectory>> candidateDirectories;
  std::vector<std::pair<std::string, std::shared_ptr<WorkspaceFile>>> candidateFiles;
  {
    std::lock_guard guard(row.Directory->ChildrenLock());
    for (const auto& directory : row.Directory->SubDirectories())
      if (!row.SubDirectories.contains(directory->Name())) candidateDirectories.push_back(directory);
    for (const auto& file : row.Directory->Files()) {
      // Reads the name directly because the lock is already held; OwnNameOf is for callers without
      // it. The key is lower-cased, so Main.cpp and main.cpp both look for main.cpp, whereas
      // directories keep their names as they are.
      std::string key = NameComparison::ToLower(file->FileName());
      if (!row.Files.contains(key)) candidateFiles.emplace_back(std::move(key), file);
    }
  }
  std::vector<std::shared_ptr<WorkspaceDirectory>> newDirectories;
  std::vector<std::pair<std::string, std::shared_ptr<WorkspaceFile>>> newFiles;
  for (auto& directory : candidateDirectories)
    if (IsWorkspaceDirectoryRelevant(*directory)) newDirectories.push_back(std::move(directory));
  std::unordered_set<std::string> seen;
  for (auto& [key, file] : candidateFiles) {
    // Relevance is tested before the name is claimed: an irrelevant Readme.txt does not use up the
    // key, so a relevant README.TXT after it still gets the row.
    if (!IsWorkspaceFileRelevant(*file)) continue;
    // Of names that differ only in letter case, the first in the directory's order has a row.
    if (!seen.insert(key).second) continue;
    newFiles.emplace_back(std::move(key), std::move(file));
  }
  for (auto& directory : newDirectories) {
    // The key is copied out before the pointer is moved into the factory on the next line.
    std::string key = directory->Name();
    if (auto made = CreateDirectoryView(&row, std::move(directory)))
      row.SubDirectories.emplace(std::move(key), std::move(made));
  }
  for (auto& [key, file] : newFiles) {
    // `seen` compares bytes while the map compares by CultureLess, so two keys that pass the first
    // test could still be one to the map; the row already there stays.
    if (row.Files.contains(key)) continue;
    if (auto made = CreateFile(&row, std::move(file))) row.Files.emplace(key, std::move(made));
  }
  // Counts the nodes that passed the tests, not the rows made: true even when the factory returned
  // null for all of them.
  return !newDirectories.empty() || !newFiles.empty();
}

// An expanded root holding readme.txt and an expanded src with a.cpp gives root, src, a.cpp,
// readme.txt. A collapsed row adds itself alone.
void WorkspaceView::PopulateItems(DirectoryView& row, std::vector<WorkspaceListViewItem*>& items) {
  items.push_back(&row);
  if (!row.IsExpanded) return;
  for (auto& [key, child] : row.SubDirectories) PopulateItems(*child, items);
  for (auto& [key, file] : row.Files) items.push_back(file.get());
}

// Climbs from the file to the root to learn the path, walks down it making and expanding rows,
// redraws once, and then looks for the file's row in the flat list.
bool WorkspaceView::RequestGotoWorkspaceFile(const std::shared_ptr<WorkspaceFile>& file) {
  if (!file) return false;
  if (!QtDispatcher::Instance().IsOnUIThread()) {
    QPointer<WorkspaceView> self(this);
    QtDispatcher::Instance().Post([self, file] {
      if (self) self->RequestGotoWorkspaceFile(file);
    });
    // True says only that the request was posted; its later outcome is not reported back.
    return true;
  }
  if (released_ || !workspace_) return false;
  // Only a file of the workspace's tree as it stands: its chain of directories is alive.
  if (workspace_->GetWorkspaceFileByWUID(file->WUID()) != file) return false;
  DirectoryView* root = RootDirectoryView();
  const auto workspaceRoot = workspace_->Root();
  if (!root || !workspaceRoot) return false;
  std::vector<const WorkspaceDirectory*> chain;
  // For a file in src/ui the climb collects ui, then src, and stops at the root without adding it;
  // the reversal below gives src, ui. A climb that ends at null means the file hangs under another
  // root, and the request is refused.
  const WorkspaceDirectory* directory = file->Parent();
  while (directory && directory != workspaceRoot.get()) {
    chain.push_back(directory);
    directory = directory->Parent();
  }
  if (directory != workspaceRoot.get()) return false;
  std::reverse(chain.begin(), chain.end());

  // The loop below runs relevance tests before UpdateUI would read the settings, so they are read
  // here as well.
  ReadDisplaySettings();
  root->IsExpanded = true;
  DirectoryView* current = root;
  for (const WorkspaceDirectory* step : chain) {
    // The next directory on the path can only be found once its parent has child rows, and those
    // are made only for an expanded row; hence each step is expanded before it becomes current.
    FindAndAddDirectoriesAndFilesRelevantToThisDirectory(*current);
    auto it = current->SubDirectories.find(step->Name());
    if (it == current->SubDirectories.end()) return false;
    it->second->IsExpanded = true;
    current = it->second.get();
  }
  FindAndAddDirectoriesAndFilesRelevantToThisDirectory(*current);
  UpdateUI();
  const auto& rows = model_->Rows();
  // Searched again by WUID in the redrawn list, as the redraw decides which rows are shown.
  auto found = std::find_if(rows.begin(), rows.end(), [&](WorkspaceListViewItem* row) {
    FileView* fileRow = row->AsFile();
    return fileRow && fileRow->File && fileRow->File->WUID() == file->WUID();
  });
  if (found == rows.end()) return false;
  SelectRow(*found);
  scrollTo(model_->index(model_->IndexOf(*found)));
  return true;
}

// ---- Subscriptions and lifecycle ----

void WorkspaceView::SubscribeToWorkspace() {
  // Safe to repeat: with handles held already it adds none, so each event keeps one handler.
  if (!workspace_ || IsSubscribedToWorkspace() || released_) return;
  // Held weakly, so the handlers kept by the workspace do not keep the state alive, and an event
  // that comes after the view is gone does nothing.
  std::weak_ptr<RefreshState> state = refresh_;
  auto handler = [state] {
    if (auto alive = state.lock()) RefreshState::Request(alive);
  };
  handles_.push_back(workspace_->AddChangeListsUpdatedHandler(handler));
  handles_.push_back(workspace_->AddWorkspaceInitializedHandler(handler));
}

// Emptying the handles is what allows the next show to subscribe again.
void WorkspaceView::UnsubscribeFromWorkspace() {
  if (!workspace_) return;
  for (int handle : handles_) workspace_->RemoveHandler(handle);
  handles_.clear();
}

// Final, unlike hiding: with released_ set, neither a later show nor a late redraw brings the view
// back. The pointers to rows are dropped here, while the rows themselves stay in root_ until the
// view is destroyed.
void WorkspaceView::Release() {
  UnsubscribeFromWorkspace();
  cultureSubscription_->Unsubscribe();
  released_ = true;
  selectionOrder_.clear();
  dragPressItem_ = nullptr;
  model_->SetRows({});
}

void WorkspaceView::showEvent(QShowEvent* event) {
  QListView::showEvent(event);
  if (released_) return;
  // Subscribed before the redraw, so a change that lands during it schedules another; in the other
  // order it could fall between the two and be missed.
  SubscribeToWorkspace();
  cultureSubscription_->Subscribe();
  UpdateUI();
}

// Nothing is followed while hidden; the redraw in showEvent catches up with the model.
void WorkspaceView::hideEvent(QHideEvent* event) {
  QListView::hideEvent(event);
  UnsubscribeFromWorkspace();
  cultureSubscription_->Unsubscribe();
}

// The flag has the redraw rebuild every drawn row even where Update finds nothing changed, since
// texts and sizes depend on more than the node.
void WorkspaceView::OnLocalizationChanged() {
  cultureChanged_ = true;
  UpdateUI();
}

// ---- Selection ----

void WorkspaceView::TrackSelection(const QItemSelection& selected, const QItemSelection& deselected) {
  for (const QModelIndex& index : deselected.indexes())
    if (WorkspaceListViewItem* row = model_->RowAt(index.row())) std::erase(selectionOrder_, row);
  // Rows that arrive in one change are added in display order. With row 5 selected, a Shift press
  // on row 2 adds 2, 3 and 4, so the order becomes 5, 2, 3, 4 and row 5 remains the first
  // selected.
  QModelIndexList added = selected.indexes();
  std::sort(added.begin(), added.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  for (const QModelIndex& index : added)
    if (WorkspaceListViewItem* row = model_->RowAt(index.row());
        row && std::find(selectionOrder_.begin(), selectionOrder_.end(), row) == selectionOrder_.end())
      selectionOrder_.push_back(row);
}

std::vector<WorkspaceView::WorkspaceListViewItem*> WorkspaceView::SelectedRows() const {
  std::vector<WorkspaceListViewItem*> rows;
  // The selection model decides what is selected; the tracked list only supplies the order.
  for (WorkspaceListViewItem* row : selectionOrder_)
    if (IsRowSelected(row)) rows.push_back(row);
  // Rows selected without a notice of it (there should be none) come last, in display order.
  if (static_cast<int>(rows.size()) != SelectedCount()) {
    QModelIndexList indexes = selectionModel()->selectedRows();
    std::sort(indexes.begin(), indexes.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& index : indexes)
      if (WorkspaceListViewItem* row = model_->RowAt(index.row());
          row && std::find(rows.begin(), rows.end(), row) == rows.end())
        rows.push_back(row);
  }
  return rows;
}

WorkspaceView::WorkspaceListViewItem* WorkspaceView::SelectedRow() const {
  const auto rows = SelectedRows();
  return rows.empty() ? nullptr : rows.front();
}

int WorkspaceView::SelectedCount() const { return static_cast<int>(selectionModel()->selectedRows().size()); }

// A row that the model does not list counts as not selected.
bool WorkspaceView::IsRowSelected(const WorkspaceListViewItem* row) const {
  const int index = model_->IndexOf(row);
  return index >= 0 && selectionModel()->isSelected(model_->index(index));
}

void WorkspaceView::SelectRow(WorkspaceListViewItem* row) {
  const int index = model_->IndexOf(row);
  if (index < 0) return;
  const QModelIndex at = model_->index(index);
  // Also makes the row current, so a later Shift press extends from it.
  selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

std::shared_ptr<WorkspaceFile> WorkspaceView::SelectedFile() const {
  if (SelectedCount() != 1) return nullptr;
  WorkspaceListViewItem* row = SelectedRow();
  FileView* file = row ? row->AsFile() : nullptr;
  return file ? file->File : nullptr;
}

WorkspaceView::WorkspaceListViewItem* WorkspaceView::RowAt(const QPoint& viewportPosition) const {
  const QModelIndex index = indexAt(viewportPosition);
  return index.isValid() ? model_->RowAt(index.row()) : nullptr;
}

// The current index serves as the anchor of a Shift press and then moves to the pressed row: with
// row 2 current, Shift on 6 selects 2 to 6, and Shift on 4 after that selects 4 to 6.
bool WorkspaceView::SelectItemFromPointer(QMouseEvent* event, bool rightButton) {
  WorkspaceListViewItem* row = RowAt(event->position().toPoint());
  if (!row) return false;
  const QModelIndex index = model_->index(model_->IndexOf(row));
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  QItemSelectionModel* selection = selectionModel();
  if (modifiers & Qt::ShiftModifier) {
    QModelIndex anchor = selection->currentIndex();
    if (!anchor.isValid()) anchor = index;
    // A selection range needs its upper end first, so the two ends are put in row order whichever
    // way the user extends.
    const QItemSelection range(anchor.row() < index.row() ? anchor : index,
                               anchor.row() < index.row() ? index : anchor);
    // Control or Meta together with Shift adds the range to the selection; Shift alone replaces
    // it.
    const bool keep = (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
    selection->select(
        range, (keep ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect) | QItemSelectionModel::Rows);
    selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  } else if (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) {
    // A right press never takes a row out of the selection: it opens the menu for it.
    selection->setCurrentIndex(index, (rightButton && selection->isSelected(index) ? QItemSelectionModel::NoUpdate
                                                                                   : QItemSelectionModel::Toggle) |
                                          QItemSelectionModel::Rows);
  } else {
    selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  return true;
}

// ---- Pointer ----

bool WorkspaceView::IsOnExpander(WorkspaceListViewItem* row, const QPoint& viewportPosition) const {
  // Accepts null, so callers can pass RowAt's result unchecked.
  if (!row || !row->AsDirectory()) return false;
  const QRect rect = visualRect(model_->index(model_->IndexOf(row)));
  const auto expander = WorkspaceRowDelegate::ExpanderRect(row->Content(), QRectF(rect), font());
  return expander && expander->contains(QPointF(viewportPosition));
}

bool WorkspaceView::OnKeyDown(QKeyEvent*) { return false; }

bool WorkspaceView::IsBoundKey(const QKeyEvent& event) const {
  // Only these four modifiers count, so a keypad mark on the key does not stop it from matching.
  const Qt::KeyboardModifiers modifiers =
      event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  return modifiers == Qt::NoModifier && (event.key() == Qt::Key_F1 || event.key() == Qt::Key_F2);
}

bool WorkspaceView::event(QEvent* event) {
  // A key the view binds comes to keyPressEvent rather than to a shortcut of the window.
  if (event->type() == QEvent::ShortcutOverride && IsBoundKey(*static_cast<QKeyEvent*>(event))) {
    event->accept();
    return true;
  }
  return QListView::event(event);
}

void WorkspaceView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    rightPressHandled_ = OnContextPointerPressed(event);
    if (rightPressHandled_) {
      event->accept();
      return;
    }
    QListView::mousePressEvent(event);
    return;
  }
  if (event->button() != Qt::LeftButton) {
    QListView::mousePressEvent(event);
    return;
  }
  ResetDragState();
  const QPoint position = event->position().toPoint();
  WorkspaceListViewItem* row = RowAt(position);
  // The expander toggles by itself: no selection, no drag.
  if (IsOnExpander(row, position)) {
    // The redraw runs inside this call and may rebuild rows, so `row` is not used after it.
    row->AsDirectory()->ToggleButton_Click();
    event->accept();
    return;
  }
  if (row) {
    // Recorded for presses with modifiers too; only keeping the selection, below, needs a plain
    // press.
    dragPending_ = true;
    dragPressPosition_ = event->position();
    dragPressItem_ = row;
    const bool modified = (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier)) != 0;
    // A plain press inside a multiple selection keeps it: the user may be about to drag it all.
    if (!modified && SelectedCount() > 1 && IsRowSelected(row)) {
      // With rows 2 to 4 selected, a plain press on 3 leaves all three selected and the list does
      // not see it. Moving on starts a drag of them, while releasing in place has
      // mouseReleaseEvent select row 3 alone.
      pressKeptSelection_ = true;
      setFocus(Qt::MouseFocusReason);
      event->accept();
      return;
    }
  }
  pressForwarded_ = true;
  QListView::mousePressEvent(event);
}

void WorkspaceView::mouseMoveEvent(QMouseEvent* event) {
  if (dragPending_ && !dragging_) {
    // The button is up although no release came here, so the press can no longer become a drag.
    if (!(event->buttons() & Qt::LeftButton)) {
      dragPending_ = false;
    } else {
      const QPointF delta = event->position() - dragPressPosition_;
      // The limit is on each axis and exclusive: a move of 4 by 4 pixels still waits, one of 5 by
      // 0 starts the drag.
      if (std::abs(delta.x()) > 4 || std::abs(delta.y()) > 4) {
        StartDrag();
        return;
      }
      // Small moves of a press that may become a drag do not extend the selection.
      event->accept();
      return;
    }
  }
  if (dragging_) return;
  QListView::mouseMoveEvent(event);
}

void WorkspaceView::mouseReleaseEvent(QMouseEvent* event) {
  // The flag is cleared as it is read, so just the release that belongs to a handled right press
  // is taken.
  if (event->button() == Qt::RightButton && std::exchange(rightPressHandled_, false)) {
    event->accept();
    return;
  }
  if (event->button() != Qt::LeftButton) {
    QListView::mouseReleaseEvent(event);
    return;
  }
  if (dragPending_) {
    const bool modified = (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier)) != 0;
    // A plain click inside a multiple selection, kept by the press: now it selects that row alone.
    if (!dragging_ && dragPressItem_ && !modified && SelectedCount() > 1 && IsRowSelected(dragPressItem_))
      SelectRow(dragPressItem_);
    dragPending_ = false;
    dragPressItem_ = nullptr;
  }
  // The list gets the release only if it got the press, so it never sees half a click. The flags
  // are reset before the base runs, ready for the next press.
  const bool forward = pressForwarded_;
  pressForwarded_ = false;
  pressKeptSelection_ = false;
  if (forward) {
    QListView::mouseReleaseEvent(event);
  } else {
    event->accept();
  }
}

void WorkspaceView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QListView::mouseDoubleClickEvent(event);
    return;
  }
  const QPoint position = event->position().toPoint();
  WorkspaceListViewItem* row = RowAt(position);
  // The expander took the first press already; the second one toggles nothing more.
  if (IsOnExpander(row, position)) {
    event->accept();
    return;
  }
  // Anywhere else on a folder row the double click toggles it, and the list never sees the event.
  if (DirectoryView* directory = row ? row->AsDirectory() : nullptr) {
    directory->IsExpanded = !directory->IsExpanded;
    RefreshUI();
    event->accept();
    return;
  }
  QListView::mouseDoubleClickEvent(event);
}

// ---- Keys ----

void WorkspaceView::OnWorkspaceNavigationKeyDown(QKeyEvent* event) {
  // Leaves the event as keyPressEvent marked it, ignored, so a modified F1 or F2 goes on to
  // OnKeyDown.
  if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return;
  if (event->key() == Qt::Key_F1) {
    event->accept();
    Q_EMIT ShowWorkspaceChangesRequested();
  } else if (event->key() == Qt::Key_F2) {
    event->accept();
    Q_EMIT ShowStashRequested();
  } else {
    event->ignore();
  }
}

void WorkspaceView::keyPressEvent(QKeyEvent* event) {
  // Key events arrive marked as accepted; clearing the mark first makes isAccepted tell whether F1
  // or F2 was taken.
  event->ignore();
  OnWorkspaceNavigationKeyDown(event);
  if (event->isAccepted()) return;
  event->ignore();
  // The return value, not the event's mark, says whether a derived view took the key; only a key
  // that nobody took reaches the list's own navigation.
  if (OnKeyDown(event)) {
    event->accept();
    return;
  }
  QListView::keyPressEvent(event);
}

}  // namespace tavrin
