/*
 * Shows a repository map as a table of links and lets the user add, edit and delete them from a
 * context menu. The widget works on its own copy of the map; the table holds copies of the entries
 * in turn, and the handlers find an entry by its workspace path, not by its row. Each successful
 * change goes to the map first and then through Changed, which refills the table and emits
 * OnModified. SetRepositoryMap only replaces the copy, so UpdateUI has to follow before the table
 * shows it. The link at the root path "/" can be edited but neither deleted nor moved.
 */
#include "UI/Controls/RepositoryLinksUC.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>

#include "UI/BoundProperties.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/EditRepositoryMapEntry.h"
#include "UI/Windows/ErrorMessage.h"
#include "ui_RepositoryLinksUC.h"

namespace tavrin {

namespace {

constexpr const char* kRootPath = "/";
constexpr int kLinkRowHeight = 28;

RepositoryMap CustomMap() { return RepositoryMap(std::string("Custom")); }

}  // namespace

RepositoryLinksUC::RepositoryLinksUC(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::RepositoryLinksUC>()), map_(CustomMap()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  using Props = RepositoryMapEntryProperties;
  model_ =
      std::make_unique<BoundItemModel<RepositoryMap::Entry>>(std::vector<BoundItemModel<RepositoryMap::Entry>::Column>{
          {&Props::Repository(), &Props::Repository(), "RepositoryLinksUC_Header_Repository"},
          {&Props::Branch(), &Props::Branch(), "RepositoryLinksUC_Header_Branch"},
          {&Props::WorkspacePath(), &Props::WorkspacePath(), "RepositoryLinksUC_Header_Path"}});
  QTableView* list = ui_->lvRepositoryLinks;
  // The model must be set before the selection model is connected below, because setModel gives
  // the view a new selection model and a connection to the earlier one would stay silent.
  list->setModel(model_.get());
  QHeaderView* header = list->horizontalHeader();
  QFont bold = header->font();
  bold.setWeight(QFont::Bold);
  header->setFont(bold);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setSectionResizeMode(QHeaderView::Interactive);
  header->resizeSection(0, 150);
  header->resizeSection(1, 150);
  list->verticalHeader()->setMinimumSectionSize(kLinkRowHeight);
  list->verticalHeader()->setDefaultSectionSize(kLinkRowHeight);
  // The list's own context-menu events are handled here: by the mouse on the viewport, from the
  // keyboard on the list.
  list->setContextMenuPolicy(Qt::DefaultContextMenu);
  // Both objects need the filter, since mouse requests are taken from the viewport and keyboard
  // ones from the list.
  list->installEventFilter(this);
  list->viewport()->installEventFilter(this);
  connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &RepositoryLinksUC::UpdateContextMenu);
  UpdateContextMenu();
}

RepositoryLinksUC::~RepositoryLinksUC() = default;

// Null starts a fresh custom map. No signal is emitted, as this is not an edit by the user.
void RepositoryLinksUC::SetRepositoryMap(const RepositoryMap* map) { map_ = map ? map->CloneMe() : CustomMap(); }

void RepositoryLinksUC::UpdateUI() {
  std::vector<RepositoryMap::Entry> rows;
  // Entries may be absent, and single entries may be null; null ones are skipped, so a row number
  // need not equal a position in the map.
  if (map_.Entries)
    for (const auto& entry : *map_.Entries)
      if (entry) rows.push_back(*entry);
  // Resetting the model drops the selection without a selectionChanged signal, so the connection
  // made in the constructor would not refresh the menu.
  model_->SetItems(std::move(rows));
  // A reset keeps no selection; the menu follows.
  UpdateContextMenu();
}

// No selection gives nullopt, while a selected entry without a path gives an empty string; callers
// rely on the difference to tell whether a row is selected.
std::optional<std::string> RepositoryLinksUC::SelectedPath() const {
  const QModelIndexList rows = ui_->lvRepositoryLinks->selectionModel()->selectedRows();
  if (rows.isEmpty()) return std::nullopt;
  return model_->At(rows.first().row()).WorkspacePath.value_or("");
}

// Selects the first row with exactly this path; when none matches, the selection stays as it was
// and the result is false.
bool RepositoryLinksUC::SelectPath(const std::string& path) {
  for (int row = 0; row < model_->rowCount(); ++row) {
    if (model_->At(row).WorkspacePath.value_or("") != path) continue;
    ui_->lvRepositoryLinks->selectRow(row);
    return true;
  }
  return false;
}

void RepositoryLinksUC::UpdateContextMenu() {
  // Deletion is deferred because this can run from one of the menu's own actions: delete calls
  // Changed, then UpdateUI, then this method, while the old menu is still delivering its signal.
  if (menu_) menu_->deleteLater();
  menu_ = new QMenu(this);
  const std::optional<std::string> selected = SelectedPath();
  auto item = [this](const char* key, void (RepositoryLinksUC::*handler)()) {
    QAction* action = menu_->addAction(UIString(key));
    QFont font = action->font();
    font.setPixelSize(11);
    action->setFont(font);
    connect(action, &QAction::triggered, this, handler);
  };
  if (selected) {
    item("RepositoryLinksUC_Menu_EditRepositoryLink", &RepositoryLinksUC::OnClickEdit);
    item("RepositoryLinksUC_Menu_AddRepositoryLink", &RepositoryLinksUC::OnClickAdd);
    // The root link gets no delete entry; OnClickDelete checks again for itself.
    if (*selected != kRootPath) item("RepositoryLinksUC_Menu_DeleteRepositoryLink", &RepositoryLinksUC::OnClickDelete);
  } else {
    item("RepositoryLinksUC_Menu_AddRepositoryLink", &RepositoryLinksUC::OnClickAdd);
  }
}

bool RepositoryLinksUC::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::ContextMenu) return QWidget::eventFilter(watched, event);
  auto* menuEvent = static_cast<QContextMenuEvent*>(event);
  QTableView* list = ui_->lvRepositoryLinks;
  if (menuEvent->reason() == QContextMenuEvent::Mouse && watched == list->viewport()) {
    const QModelIndex index = list->indexAt(menuEvent->pos());
    if (!index.isValid()) {
      // Nothing under the pointer: the list has no menu until the selection changes again.
      if (menu_) menu_->deleteLater();
      menu_ = nullptr;
      return true;
    }
    // A press on a row outside the selection moves the selection there first, so the menu speaks
    // of the row under the pointer. With nothing selected, nullopt differs from any path and the
    // row is selected too.
    if (SelectedPath() != model_->At(index.row()).WorkspacePath.value_or("")) list->selectRow(index.row());
    // Needed even when the row was already selected: no selection signal comes then, and an
    // earlier press on the empty area may have left no menu.
    UpdateContextMenu();
    menu_->popup(menuEvent->globalPos());
    return true;
  }
  // From the keyboard there is no pointer position, so the menu opens at the middle of the current
  // cell, or at the viewport's top left corner without one. The event is consumed even when there
  // is no menu.
  if (menuEvent->reason() != QContextMenuEvent::Mouse) {
    if (menu_) {
      const QModelIndex current = list->currentIndex();
      const QPoint at = current.isValid() ? list->visualRect(current).center() : QPoint(0, 0);
      menu_->popup(list->viewport()->mapToGlobal(at));
    }
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// Null when this widget is itself a top-level window, in which case add and edit do nothing.
QWidget* RepositoryLinksUC::HostWindow() const { return isWindow() ? nullptr : window(); }

std::vector<std::pair<std::string, std::vector<std::string>>> RepositoryLinksUC::RepositoryTable() const {
  // Without a server's information there is nothing to offer; the dialog stays usable.
  const TavrinDC* controller = controller_ ? controller_ : TavrinDC::Instance();
  return controller ? controller->RepositoryBranches()
                    : std::vector<std::pair<std::string, std::vector<std::string>>>();
}

void RepositoryLinksUC::ShowError(QWidget* owner, const char* messageKey) {
  ErrorMessage::ShowAsync(owner, UIString("ErrorMessage_Title_Error"), UIString(messageKey));
}

void RepositoryLinksUC::Changed() {
  // The table is refilled before the signal, so listeners find it in step with the map.
  UpdateUI();
  Q_EMIT OnModified();
}

void RepositoryLinksUC::OnClickAdd() {
  QWidget* host = HostWindow();
  if (!host) return;
  auto* dialog = new EditRepositoryMapEntry(true, RepositoryTable(), kRootPath, std::nullopt, std::nullopt);
  // With this as context the connection ends when the widget is destroyed, so the captured pointer
  // is not used afterwards. The host is held in a QPointer, which turns null if that window goes
  // while the dialog is open.
  connect(dialog, &QDialog::finished, this, [this, dialog, host = QPointer<QWidget>(host)](int) {
    const std::optional<RepositoryMap::Entry>& entry = dialog->ResultEntry();
    // No result entry means there is nothing to apply; the map stays untouched and no signal is
    // sent.
    if (!entry) return;
    const std::string path = entry->WorkspacePath.value_or("");
    // Adding never replaces a link: a path already in the map is refused with a message.
    if (map_.GetEntryByWorkspacePath(RepositoryMap::FixPath(path))) {
      ShowError(host, "RepositoryLinksUC_Error_EntryAlreadyExists_Message");
      return;
    }
    map_.Set(path, entry->Repository, entry->Branch);
    Changed();
  });
  ShowOverOwner(dialog, host);
}

void RepositoryLinksUC::OnClickEdit() {
  const std::optional<std::string> selected = SelectedPath();
  QWidget* host = HostWindow();
  if (!selected || !host) return;
  const RepositoryMap::Entry* old = map_.GetEntryByWorkspacePath(*selected);
  if (!old) return;
  auto* dialog = new EditRepositoryMapEntry(false, RepositoryTable(), *selected, old->Repository, old->Branch);
  // The old path is captured by value, not the entry pointer, because the map may change while the
  // dialog is open.
  connect(dialog, &QDialog::finished, this, [this, dialog, oldPath = *selected, host = QPointer<QWidget>(host)](int) {
    const std::optional<RepositoryMap::Entry>& entry = dialog->ResultEntry();
    if (!entry) return;
    const std::string path = entry->WorkspacePath.value_or("");
    // Checked before anything is removed. Example: changing "/" to "/Game" shows the error and
    // leaves the map as it was, while a new branch for "/" passes.
    if (oldPath == kRootPath && path != kRootPath) {
      ShowError(host, "RepositoryLinksUC_Error_CannotDeleteRootPath_Message");
      return;
    }
    // The old entry goes first. With an unchanged path, say "/Game" given another branch, the
    // reverse order would delete the entry just set.
    map_.DeleteEntryByPath(oldPath);
    map_.Set(path, entry->Repository, entry->Branch);
    Changed();
  });
  ShowOverOwner(dialog, host);
}

void RepositoryLinksUC::OnClickDelete() {
  const std::optional<std::string> selected = SelectedPath();
  if (!selected) return;
  if (*selected == kRootPath) {
    ShowError(HostWindow(), "RepositoryLinksUC_Error_CannotDeleteRootRepositoryLink_Message");
    return;
  }
  map_.DeleteEntryByPath(*selected);
  Changed();
}

}  // namespace tavrin
