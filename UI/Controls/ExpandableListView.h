#pragma once
// ExpandableListView: the base of the lists whose rows are groups (a workspace change list, a
// stash) in the columns of a grid, each with its entries (files, operations) beneath it while
// expanded, or a single show-all row with a button when the group is large. The change-list
// browser and the stash list derive from it; what they differ in is data: their rows, their
// columns and the commands of their context menus.
//
// The base keeps what both do alike: one posted redraw for any number of workspace events (their
// handlers hold a weak token of the view, never the view), the workspace's change-list events
// followed while the list is shown, the redraw of every row after a change of language or font
// size, the context menu built anew for the selection on every right press (from a table of
// commands), the show-all rows' buttons, and the window the list's dialogs are shown over.
// ExpandableRowDelegate draws the rows from what each one gives it (GroupRowLook).
//
// Thread contract: user-interface thread, except RefreshUI (any thread: elsewhere it posts one
// redraw).
#include <QListView>
#include <QPointer>
#include <QString>
#include <QStyledItemDelegate>

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UI/Controls/WorkspaceRowContent.h"
#include "UI/PropertyBinding.h"

class QMenu;

namespace tavrin {

class LocalizationSubscription;
class WorkspaceReader;

class ExpandableListView : public QListView {
  Q_OBJECT

 public:
  ~ExpandableListView() override;

  const std::shared_ptr<WorkspaceReader>& GetWorkspace() const { return workspace_; }

  // Redraws now on the user-interface thread; elsewhere as RefreshUI.
  virtual void UpdateUI() = 0;
  // A redraw: at once on the user-interface thread, else one posted redraw for any number of calls
  // until it starts.
  void RefreshUI();
  bool IsReleased() const { return released_; }

  // A new menu for the current selection, made the list's context menu.
  virtual void UpdateContextMenuForSelection() = 0;
  QMenu* ContextMenu() const { return contextMenu_; }

  // The window the list's dialogs are shown over; null when the list is in no window.
  QWidget* OwnerWindow() const;
  // The client's font size (12 unless the user changed it).
  static double FontSize();

 protected:
  // One item of a context menu: the text's key (also the action's object name), a key hint shown
  // after a tab (it binds nothing: the keys are the list's own) or null, when it shows, and what it
  // runs.
  template <class View>
  struct MenuCommand {
    const char* Key;
    const char* Hint;
    bool (View::*Shown)() const;
    void (View::*Run)();
  };

  ExpandableListView(std::shared_ptr<WorkspaceReader> workspace, QWidget* parent);

  // Adds the item to the menu; the action runs `run` (nothing when null).
  QAction* AddMenuItem(QMenu* menu, const char* key, const char* hint, std::function<void()> run);
  // Adds, in order, each command of the table whose predicate holds (every one without a predicate).
  template <class View>
  void AddMenuCommands(QMenu* menu, View* view, std::initializer_list<MenuCommand<View>> commands) {
    for (const MenuCommand<View>& command : commands)
      if (!command.Shown || (view->*command.Shown)())
        AddMenuItem(menu, command.Key, command.Hint, [view, run = command.Run] { (view->*run)(); });
  }
  // Makes the menu the list's context menu (the one before goes).
  void SetContextMenu(QMenu* menu);
  void OpenContextMenu(const QPoint& globalPosition);
  // A right press handled by the list: its release is the list's too.
  void TakeRightPress() { rightPressHandled_ = true; }
  // True (the event accepted) for the release of a right press the list handled.
  bool TakeRightRelease(QMouseEvent* event);

  // The show-all row at the index carries a real button over it (named `buttonName`, showing
  // `text`); `clicked` runs when it is clicked. An existing button only takes the text.
  void PlaceShowAllButton(int index, const QString& text, const char* buttonName, std::function<void()> clicked);

  // Follows the workspace's change-list events while shown.
  void SubscribeToWorkspace();
  void UnsubscribeFromWorkspace();
  // Every row is drawn again at the next redraw, which comes now.
  void OnLocalizationChanged();
  // The same from any thread, while the list lives: a handler for events of other threads (it
  // holds a weak token of the list, never the list).
  std::function<void()> RedrawAllHandler() const;
  // Whether the next redraw draws every row again (cleared by taking it).
  bool TakeRedrawAll() { return std::exchange(redrawAll_, false); }
  // Detaches the list for good: no events, no menu (the derived list lets go of its rows).
  void ReleaseBase();
  void LogError(const std::string& text) const;

  // Hooks of showing and hiding (the list is subscribed, or no longer, when they run).
  virtual void OnShown() {}
  virtual void OnHidden() {}

  void contextMenuEvent(QContextMenuEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

  std::shared_ptr<WorkspaceReader> workspace_;
  // Set once Release ran.
  bool released_ = false;

 private:
  struct RefreshState;

  std::unique_ptr<LocalizationSubscription> cultureSubscription_;
  std::shared_ptr<RefreshState> refresh_;
  std::vector<int> handles_;
  QPointer<QMenu> contextMenu_;
  bool redrawAll_ = false;
  bool rightPressHandled_ = false;
};

// What the delegate draws of one row: a group row in the columns of its grid (the expander in its
// own first column, or before the first column's text), an entry row as the workspace views draw
// theirs (cut at the row's end), or a show-all row as nothing (its button is a widget over it).
struct GroupRowLook {
  enum class Kind { Group, Entry, ShowAll };
  struct Cell {
    std::size_t Column;
    const QString* Text;
    bool Bold;
  };
  Kind Type = Kind::Group;
  double MinimumHeight = 16;
  // Group row.
  const GridLength* Widths = nullptr;
  std::size_t ColumnCount = 0;
  bool HasExpander = false;
  bool Expanded = false;
  std::vector<Cell> Cells;
  // The column whose text is the row's tool tip, over that column only.
  std::size_t ToolTipColumn = 0;
  const QString* GroupToolTip = nullptr;
  // Entry row.
  const WorkspaceRowContent* Entry = nullptr;
  const QString* EntryToolTip = nullptr;
};

class ExpandableRowDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  // Where a group row's expander stands: centred in the first column, which holds nothing else, or
  // at the left of the first column, whose text follows it.
  enum class ExpanderPlace { OwnColumn, BeforeFirstText };
  // The row's look; none for an index without a row.
  using LookOf = std::function<std::optional<GroupRowLook>(int row)>;

  ExpandableRowDelegate(QObject* parent, ExpanderPlace place, LookOf look);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

  // Where the rows start in the viewport, so that their columns stand under the header's.
  static constexpr double kRowInset = 4;
  // The eight-pixel gaps between the columns (under the header's splitters).
  static constexpr double kGap = 8;
  static QRectF InsetRow(const QRect& rect);
  // The boxes of the columns of a group row drawn in `row`: the fixed ones first, the star columns
  // share what is left by their weights.
  static std::vector<QRectF> ColumnRects(const GridLength* widths, std::size_t count, const QRectF& row);
  // The expander's 16 by 16 box in a group row drawn in `row`; none for a row without one.
  static std::optional<QRectF> ExpanderRect(const GroupRowLook& look, ExpanderPlace place, const QRectF& row);

 private:
  ExpanderPlace place_;
  LookOf look_;
};

}  // namespace tavrin
