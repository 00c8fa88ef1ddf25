#include "UI/Controls/Administration/AdministrationListUC.h"

#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QTreeView>

#include "UI/Controls/Administration/AdministrationRequests.h"
#include "UI/Controls/ColumnFit.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/QtDispatcher.h"
#include "UI/UITextBinder.h"

namespace tavrin {

AdministrationListUC::AdministrationListUC(TavrinDC* controller, const char* menuName, QWidget* parent)
    : QWidget(parent), controller_(controller), menuName_(menuName) {
  subscription_ = std::make_unique<LocalizationSubscription>([this] { UpdateUI(); });
}

AdministrationListUC::~AdministrationListUC() = default;

void AdministrationListUC::SetUpList(QTreeView* list, QAbstractItemModel* model, const std::vector<int>& columnWidths) {
  list_ = list;
  list_->setModel(model);
  QHeaderView* header = list_->header();
  // The last column takes the rest of the list's width, so the header runs to its edge.
  header->setStretchLastSection(true);
  header->setSectionsMovable(false);
  header->setSectionResizeMode(QHeaderView::Interactive);
  QFont bold = header->font();
  bold.setBold(true);
  header->setFont(bold);
  fitting_ = true;
  for (int column = 0; column < static_cast<int>(columnWidths.size()); ++column)
    header->resizeSection(column, columnWidths[static_cast<std::size_t>(column)]);
  fitting_ = false;
  // A column the user sized keeps its width; until then the columns follow their texts.
  // (the last column follows the list's width by itself).
  connect(header, &QHeaderView::sectionResized, this, [this, header](int column) {
    if (!fitting_ && column != header->count() - 1) userSized_ = true;
  });
  list_->viewport()->installEventFilter(this);
}

void AdministrationListUC::FitColumnsToTexts() {
  if (!list_ || userSized_) return;
  // Every column but the last as wide as its header and its widest cell (a date in the language
  // in force, a login name), so that nothing is cut and the whole row fits where it can.
  QHeaderView* header = list_->header();
  fitting_ = true;
  for (int column = 0; column + 1 < list_->model()->columnCount(); ++column)
    header->resizeSection(column, ColumnFit::NeededWidth(*list_, *header, column));
  fitting_ = false;
}

TavrinDC* AdministrationListUC::Controller() const { return AdministrationRequests::ControllerOr(controller_); }

void AdministrationListUC::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  subscription_->Subscribe();
  UpdateUI();
}

void AdministrationListUC::hideEvent(QHideEvent* event) {
  subscription_->Unsubscribe();
  QWidget::hideEvent(event);
}

void AdministrationListUC::UpdateUI() {
  if (!QtDispatcher::Instance().IsOnUIThread()) {
    QtDispatcher::Instance().Post([self = QPointer<AdministrationListUC>(this)] {
      if (self) self->UpdateUI();
    });
    return;
  }
  Rebuild();
  FitColumnsToTexts();
}

std::optional<std::string> AdministrationListUC::SelectedName() const {
  const QModelIndexList rows = list_->selectionModel()->selectedRows();
  if (rows.size() != 1) return std::nullopt;
  return NameAt(rows.front().row());
}

bool AdministrationListUC::Reselect(const std::optional<std::string>& name) {
  const int count = list_->model()->rowCount();
  int select = count == 0 ? -1 : 0;
  if (name)
    for (int row = 0; row < count; ++row)
      if (NameAt(row) == *name) {
        select = row;
        break;
      }
  if (select < 0) {
    list_->selectionModel()->clear();
    return false;
  }
  list_->setCurrentIndex(list_->model()->index(select, 0));
  return true;
}

QAction* AdministrationListUC::AddMenuItem(QMenu& menu, const char* objectName, const char* key) {
  QAction* action = menu.addAction(UIString(key));
  action->setObjectName(QString::fromLatin1(objectName));
  return action;
}

bool AdministrationListUC::eventFilter(QObject* watched, QEvent* event) {
  if (!list_ || watched != list_->viewport() || event->type() != QEvent::MouseButtonPress)
    return QWidget::eventFilter(watched, event);
  auto* press = static_cast<QMouseEvent*>(event);
  const bool right = press->button() == Qt::RightButton;
  const QModelIndex hit = list_->indexAt(press->position().toPoint());
  // A left press on empty space keeps the selection (the list would clear it).
  if (!hit.isValid() && !right) return true;
  if (hit.isValid())
    list_->setCurrentIndex(list_->model()->index(hit.row(), 0));
  else
    list_->selectionModel()->clear();
  if (!right) return false;
  if (contextMenu_) contextMenu_->deleteLater();
  contextMenu_ = new QMenu(this);
  contextMenu_->setObjectName(QString::fromLatin1(menuName_));
  FillContextMenu(*contextMenu_, SelectedName());
  contextMenu_->popup(press->globalPosition().toPoint());
  return true;
}

}  // namespace tavrin
