#pragma once
// StashView: the stashes of one workspace that the signed-in user owns or views (directly or
// through a group) and that pass the stash panel's filters, newest first, one row each (id with
// the operation count, location, revisions, user, workspace, last update, description on one
// line); under an expanded stash one row per file operation (locks are not listed), or, for a stash
// of 200 operations or more, a single "Show all <n> operations" row until the user asks for all.
//
// Rows are objects of their own, kept across rebuilds by stash GUID and, under a stash, by the
// operation's path (a second operation on one path takes the path and a blank, and so on), so
// expansion survives, the selection is restored by row key ("stash:<GUID>", "expand:<GUID>",
// "file:<GUID>:<key>") and only rows whose texts changed are drawn again (every row after a change
// of language or theme).
//
// What a rebuild reads of the workspace is a copy: the two stash tables (GetAllLocalStashes), the
// signed-in user and groups, and the workspace files looked up by WUID (never created: a file the
// workspace does not know makes the file predicates false). The list follows the workspace's
// change-list events only while it is shown; their handlers hold a weak token of the view, and a
// burst of them posts one rebuild.
//
// The commands (StashViewCommands.cpp): the context menu built for the selected row on every right
// press, and the actions behind it (open, edit, retrieve, view revisions, delete, four compares).
//
// The list's shared behaviour (posted rebuilds, events while shown, menu, show-all buttons) is
// ExpandableListView's.
//
// Thread contract: user-interface thread, except RefreshUI and UpdateUI (any thread: elsewhere they
// post one rebuild).
#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavrinSCM/repository/Stash.h"
#include "UI/Controls/ExpandableListView.h"
#include "UI/Controls/WorkspaceRowContent.h"
#include "UI/PropertyBinding.h"

class QMenu;

namespace tavrin {

struct CompareSource;
class WorkspaceReader;
class WorkspaceFile;

class StashView : public ExpandableListView {
  Q_OBJECT

 public:
  class StashViewItem;
  class StashFileOpViewItem;
  // Id, Location, Revisions, User, Workspace, Last update, Description.
  using ColumnWidths = std::array<GridLength, 7>;
  static ColumnWidths DefaultColumnWidths();

  // What one row draws.
  struct RowContent {
    enum class Kind { Stash, Operation, ShowAll };
    Kind Type = Kind::Stash;
    double MinimumHeight = 16;
    // A stash row: the expander (only with operations) and the seven texts of its columns.
    bool HasExpander = false;
    bool Expanded = false;
    std::array<QString, 7> Cells;
    // An operation row: marker, image and path, drawn red when not compatible.
    WorkspaceRowContent Operation;
    QString ToolTip;
    // The show-all row's button.
    QString ButtonText;
    // The texts of the row joined by blanks.
    QString Text() const;
  };

  class StashBaseViewItem {
   public:
    virtual ~StashBaseViewItem() = default;
    StashBaseViewItem(const StashBaseViewItem&) = delete;
    StashBaseViewItem& operator=(const StashBaseViewItem&) = delete;

    // Brings the row's cached values up to date; true when the row must be drawn again.
    virtual bool Update() = 0;
    virtual RowContent CreateRowContent() = 0;
    // Builds the content again when the row has been drawn, and has it drawn again.
    void RefreshRowContents();
    const RowContent& Content();
    StashView* View() const { return view_; }
    virtual StashViewItem* AsStash() { return nullptr; }
    virtual StashFileOpViewItem* AsOperation() { return nullptr; }

    ColumnWidths Widths;

   protected:
    explicit StashBaseViewItem(StashView* view);

   private:
    StashView* view_;
    std::optional<RowContent> content_;
  };

  // The row of one stash.
  class StashViewItem : public StashBaseViewItem {
   public:
    StashViewItem(StashView* view, std::shared_ptr<const StashChangeList> stash);

    std::shared_ptr<const StashChangeList> Stash;  // the record of the last rebuild
    // The rows of its operations (or its show-all row, under the empty key).
    std::map<std::string, std::unique_ptr<StashFileOpViewItem>> Children;
    QString LocationText, RevisionsText, UserText, WorkspaceText, LastUpdateText, DescriptionText;
    std::int32_t OperationCount = -1;
    bool IsExpanded = false;
    bool ShowAllOperations = false;
    bool DrawnExpansion = false;

    bool Update() override;
    RowContent CreateRowContent() override;
    StashViewItem* AsStash() override { return this; }
    // Flips IsExpanded (collapsing forgets the show-all choice) and rebuilds.
    void ToggleButton_Click();
  };

  // The row of one operation of a stash, or the stash's show-all row.
  class StashFileOpViewItem : public StashBaseViewItem {
   public:
    StashFileOpViewItem(StashView* view, StashViewItem* parent, std::shared_ptr<const StashChangeList::Operation> op,
                        std::string key);
    // The show-all row of a stash of `count` operations.
    StashFileOpViewItem(StashView* view, StashViewItem* parent, std::int32_t count);

    StashViewItem* Parent;
    std::shared_ptr<const StashChangeList::Operation> Operation;  // null on the show-all row
    std::string Key;      // its key among the stash's rows (the path, with blanks after a repeat)
    std::string KeyText;  // Op, ":" and the path, as of the last Update
    std::int32_t OperationCount = 0;
    bool IsShowAllRow = false;
    bool LastCompatible = true;

    bool Update() override;
    RowContent CreateRowContent() override;
    StashFileOpViewItem* AsOperation() override { return this; }
    // Lists every operation of the stash.
    void OnShowAllOperationsClicked();
  };

  // A stash expanded with this many operations or more shows the show-all row.
  static constexpr std::size_t kShowAllOperationsThreshold = 200;

  explicit StashView(std::shared_ptr<WorkspaceReader> workspace, QWidget* parent = nullptr);
  ~StashView() override;

  // ---- Filters (the stash panel writes them, then calls UpdateUI) ----
  std::string UserFilter;  // "All users" (in the language in force) lists every user's
  std::string DescriptionFilter;
  bool ShowLocalStashes = true;
  bool ShowServerStashes = true;
  // Whether the stash passes the filters and the signed-in user may see it.
  bool ShouldStashItemBeDisplayed(const StashChangeList& stash) const;

  // Rebuilds now on the user-interface thread; elsewhere as RefreshUI.
  void UpdateUI() override;
  // Detaches the list for good: no events, no rows.
  void Release();

  void SetColumnWidths(const ColumnWidths& widths);
  const ColumnWidths& GetColumnWidths() const { return widths_; }

  // ---- Rows and selection ----
  const std::vector<StashBaseViewItem*>& VisibleItems() const;
  StashBaseViewItem* RowAtIndex(int index) const;
  int IndexOfRow(const StashBaseViewItem* row) const;
  StashViewItem* FindStashRow(const std::string& guid) const;
  static std::optional<std::string> GetSelectedItemKey(StashBaseViewItem* row);
  StashBaseViewItem* SelectedRow() const;
  void SelectRow(StashBaseViewItem* row);
  // The stash of the selected row (a stash row's own, an operation's parent's); null otherwise.
  std::shared_ptr<const StashChangeList> GetSelectedStashChangeList() const;
  int RebuildCount() const { return rebuilds_; }

  // ---- Predicates of the commands (on the selected row) ----
  bool CanShowMenuItemOpen() const;
  bool CanShowMenuItemEditStash() const;
  bool CanShowMenuItemRetrieveStash() const;
  bool CanShowMenuItemViewRevisions() const;
  bool CanShowMenuItemDeleteStash() const;
  bool CanShowMenuItemDiffAgainstCurrent() const;
  bool CanShowMenuItemDiffAgainstCurrentWorkspaceRevision() const;
  bool CanShowMenuItemDiffAgainstPreviousStashRevision() const;
  bool CanShowMenuItemDiffAgainstLatest() const;
  // The last earlier revision of the stash; null when it has none.
  static std::shared_ptr<const StashChangeList> GetPreviousStashRevision(const StashChangeList& stash);

  // ---- Context menu ----
  void UpdateContextMenuForSelection() override;

  // ---- Handlers ----
  void OnMenuItemOpen();
  void OnMenuItemEditStash();
  void OnMenuItemRetrieveStash();
  void OnMenuItemViewRevisions();
  void OnMenuItemDeleteStash();
  void OnMenuItemCompareAgainstCurrent();
  void OnMenuItemCompareAgainstCurrentWorkspaceRevision();
  void OnMenuItemCompareAgainstPreviousStashRevision();
  void OnMenuItemCompareAgainstLatest();

 Q_SIGNALS:
  // The selection changed (also while a rebuild clears and restores it).
  void SelectionChanged();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void OnShown() override;
  void OnHidden() override;

 private:
  class RowModel;
  // The selected operation row of an added or edited file of a stash with a GUID, and its
  // workspace file (looked up, never created; null when the workspace has none).
  struct StashFile {
    StashFileOpViewItem* Row = nullptr;
    std::shared_ptr<WorkspaceFile> File;
  };

  void PlaceShowAllButtons();
  StashBaseViewItem* RowAt(const QPoint& viewportPosition) const;
  bool IsOnExpander(StashBaseViewItem* row, const QPoint& viewportPosition) const;
  std::optional<StashFile> TryGetSelectedStashFile() const;
  std::shared_ptr<WorkspaceFile> LookUp(const StashChangeList::Operation& operation) const;
  std::optional<CompareSource> CreateStashCompareFile(const StashFileOpViewItem& row) const;
  void Compare(const std::optional<CompareSource>& right);
  bool SeesStash(const StashChangeList& stash, bool listsMustExist) const;

  RowModel* model_;
  ExpandableRowDelegate* delegate_;
  std::map<std::string, std::unique_ptr<StashViewItem>> rows_;
  ColumnWidths widths_;
  int themeHandle_ = 0;
  bool updating_ = false;
  int rebuilds_ = 0;
};

}  // namespace tavrin
