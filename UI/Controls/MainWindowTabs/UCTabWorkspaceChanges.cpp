/*
 * Places views made elsewhere into holder widgets and writes the headers of the five tabs. One
 * page index, 0 to 4, ties together the header texts, the holders, the view array, written_ and
 * the tabs of the form, so their orders must stay equal. Placement goes through
 * SetWorkspaceReconcileView, which swaps a holder's content without deleting a view. WriteHeader
 * records what it writes in written_, from which the binder's callback restores it.
 */
#include "UI/Controls/MainWindowTabs/UCTabWorkspaceChanges.h"

#include <QLayout>
#include <QTabWidget>

#include "UI/Controls/WorkspaceViews.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "Workspace/WorkspaceReader.h"
#include "ui_UCTabWorkspaceChanges.h"

namespace tavrin {

namespace {

// The header texts the code writes, page by page.
constexpr UITextId kHeaderTexts[] = {
    UITextId::UCTabWorkspaceChanges_Header_All,
    UITextId::UCTabWorkspaceChanges_Header_Modified,
    UITextId::MainWindow_Tab_NotOnServerRepository,
    UITextId::MainWindow_Tab_MissingInWorkspace,
    UITextId::UCTabWorkspaceChanges_Header_Not_at_latest_revision,
};

// The index is not checked and must lie between 0 and 4.
QString HeaderText(int page) { return QString::fromStdString(UIText::Get(kHeaderTexts[page])); }

// A zero or negative count drops the brackets; both forms end in two spaces.
QString WithCount(const QString& text, std::int64_t count) {
  if (count <= 0) return text + QStringLiteral("  ");
  return text + QStringLiteral("(") + QString::number(count) + QStringLiteral(")  ");
}

}  // namespace

UCTabWorkspaceChanges::UCTabWorkspaceChanges(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::UCTabWorkspaceChanges>()) {
  ui_->setupUi(this);
  ui_->splitter->setStretchFactor(0, 5);
  ui_->splitter->setStretchFactor(1, 4);
  // A page not yet written has no value in written_ and keeps the form's own text.
  UITextBinder::Bind(this, [this] {
    // The binder shows the form's texts again; the headers the code wrote keep their text.
    for (int page = 0; page < static_cast<int>(written_.size()); ++page)
      if (written_[page]) ui_->tabctrlModifiedFiles->setTabText(page, *written_[page]);
  });
}

UCTabWorkspaceChanges::~UCTabWorkspaceChanges() = default;

// A null holder is ignored; any other must already have a layout.
void UCTabWorkspaceChanges::SetWorkspaceReconcileView(QWidget* holder, QWidget* view) {
  if (!holder) return;
  QLayout* layout = holder->layout();
  // Views taken out stay with their owner (the main window), hidden and without a parent.
  while (QLayoutItem* item = layout->takeAt(0)) {
    // A view that is placed again where it already is stays visible; just its layout item is
    // renewed.
    if (QWidget* shown = item->widget(); shown && shown != view) {
      shown->hide();
      // Without this the view would remain a child of the holder and be destroyed with it.
      shown->setParent(nullptr);
    }
    // takeAt hands over the item, and deleting it leaves the widget alone.
    delete item;
  }
  if (view) {
    // Adding the view makes the holder its parent. show() is needed because a view taken out
    // earlier was hidden.
    layout->addWidget(view);
    view->show();
  }
}

void UCTabWorkspaceChanges::SetWorkspaceChangeListView(QWidget* view) {
  SetWorkspaceReconcileView(ui_->GridChangeList, view);
}

void UCTabWorkspaceChanges::SetWorkspaceReconcileViews(const ReconcileViews& views) {
  for (int page = 0; page < static_cast<int>(views.size()); ++page)
    SetWorkspaceReconcileView(Holder(page), views[page]);
}

QWidget* UCTabWorkspaceChanges::Holder(int page) const {
  QWidget* const holders[] = {ui_->gridAllFiles, ui_->gridModifiedFiles, ui_->gridExtraFiles, ui_->gridMissingFiles,
                              ui_->gridOORFiles};
  return holders[page];
}

void UCTabWorkspaceChanges::WriteHeader(int page, const QString& text) {
  written_[page] = text;
  ui_->tabctrlModifiedFiles->setTabText(page, text);
}

// Without a workspace or root folder the old headers stay; ResetReconcileTabItemNames is the call
// that removes counts.
void UCTabWorkspaceChanges::UpdateReconcileTabItemNames(const std::shared_ptr<WorkspaceReader>& workspace) {
  const std::shared_ptr<WorkspaceDirectory> root = workspace ? workspace->Root() : nullptr;
  if (!root) return;
  // Single counter reads without the folder's lock: a count may be one change behind; the next
  // update catches up.
  const std::int32_t counts[] = {root->Count(kHintModified), root->Count(kHintExtra), root->Count(kHintMissing),
                                 root->Count(kNewRevisionAvailable)};
  // The sum is 64 bits wide, so four 32-bit counts cannot overflow it.
  std::int64_t all = 0;
  for (int i = 0; i < 4; ++i) {
    all += counts[i];
    // Page 0 is the total, so count i belongs to page i + 1. Counts of 3, 1, 0 and 2 go to pages 1
    // to 4, and page 0 shows 6.
    WriteHeader(i + 1, WithCount(HeaderText(i + 1), counts[i]));
  }
  WriteHeader(0, WithCount(HeaderText(0), all));
}

void UCTabWorkspaceChanges::ResetReconcileTabItemNames() {
  for (int page = 0; page < static_cast<int>(written_.size()); ++page) WriteHeader(page, HeaderText(page));
}

// Reads the layout itself, so an emptied area gives null.
QWidget* UCTabWorkspaceChanges::ChangeListView() const {
  QLayoutItem* item = ui_->GridChangeList->layout()->itemAt(0);
  return item ? item->widget() : nullptr;
}

UCTabWorkspaceChanges::ReconcileViews UCTabWorkspaceChanges::ReconcileViewsShown() const {
  ReconcileViews views{};
  for (int page = 0; page < static_cast<int>(views.size()); ++page) {
    QLayoutItem* item = Holder(page)->layout()->itemAt(0);
    // The cast gives null for an empty tab and also for a widget of another class, which the
    // static setter accepts.
    views[page] = item ? qobject_cast<ReconcileWorkspaceView*>(item->widget()) : nullptr;
  }
  return views;
}

QTabWidget* UCTabWorkspaceChanges::ReconcileTabs() const { return ui_->tabctrlModifiedFiles; }

}  // namespace tavrin
