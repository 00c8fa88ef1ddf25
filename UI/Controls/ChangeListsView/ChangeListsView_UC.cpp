/*
 * Builds the widget that ties a column header, a change-list browser and an attachments pop-up
 * together. Selection changes in the browser reach UpdateAttachmentsPanel, which loads or clears
 * the panel, and the panel's count signal then updates the label on the button. Header drags
 * travel the other way, from the splitter to the browser's column widths. shownId_ remembers which
 * change list the panel was last given. The localization subscription runs between showEvent and
 * hideEvent, and Release cuts the connections before it empties the parts.
 */
#include "UI/Controls/ChangeListsView/ChangeListsView_UC.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include <algorithm>

#include "UI/Controls/ChangeListAttachmentsPanel.h"
#include "UI/Controls/ChangeListsView/ChangeListsView.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "Workspace/WorkspaceReader.h"
#include "ui_ChangeListsView_UC.h"

namespace tavrin {

// The subscription is only created here; showEvent starts it. Its callback captures this, which is
// why the destructor unsubscribes before the members go away.
ChangeListsView_UC::ChangeListsView_UC(std::shared_ptr<WorkspaceReader> workspace, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::ChangeListsView_UC>()),
      workspace_(std::move(workspace)),
      subscription_(std::make_unique<LocalizationSubscription>([this] { RefreshAttachmentCountLabel(); })) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("ChangeListsView_UC"));
  // The button shows the title and the count side by side.
  auto* content = new QHBoxLayout(ui_->btnAttachments);
  content->setSpacing(4);
  content->setContentsMargins(8, 4, 8, 4);
  for (const auto& [name, key] : {std::pair{"tbAttachmentsText", "ChangeListsView_Text_Attachments"},
                                  std::pair{"tbAttachmentCount", "Common_ItemCount_Zero"}}) {
    // Each label starts with its localization key as text. The object name matters too: the count
    // label is looked up by it later instead of being kept in a field.
    auto* label = new QLabel(QString::fromLatin1(key), ui_->btnAttachments);
    label->setObjectName(QLatin1String(name));
    // Lets presses on the text fall through to the button, which would otherwise not get the
    // click.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    content->addWidget(label, 0, Qt::AlignVCenter);
  }
  if (auto* count = ui_->btnAttachments->findChild<QLabel*>(QStringLiteral("tbAttachmentCount"))) {
    QFont font = count->font();
    font.setPointSizeF(10);
    count->setFont(font);
  }
  ui_->changeListHeaderGrid->setContentsMargins(4, 0, 4, 4);
  UITextBinder::Bind(this, [this] { FitAttachmentsButton(); });

  // The pop-up opens below the button, its right edge at the button's; a press outside closes it
  // (and does not reach what lies under it, so a press on the button only closes it).
  ui_->attachmentPopup->setParent(this, Qt::Popup);
  ui_->attachmentPopup->setAttribute(Qt::WA_NoMouseReplay);
  ui_->attachmentPopup->setObjectName(QStringLiteral("attachmentPopup"));
  ui_->attachmentPopup->setStyleSheet(
      QStringLiteral("QFrame#attachmentPopup { border: 1px solid palette(window-text); border-radius: 4px; "
                     "background: palette(window); }"));
  ui_->attachmentPopup->hide();

  ChangeListAttachmentsPanel* panel = ui_->ucChangeListAttachments;
  panel->SetShowHeader(false);
  panel->RefreshHeaderText();
  panel->SetFrameVisible(false);
  connect(panel, &ChangeListAttachmentsPanel::AttachmentCountChanged, this, [this] { RefreshAttachmentCountLabel(); });

  if (workspace_) {
    // Qt parentage owns the browser, so view_ is a plain pointer that is never deleted here.
    view_ = new ChangeListsView(workspace_, ui_->gridChangeListItems);
    view_->setFrameShape(QFrame::NoFrame);
    ui_->changeListItemsLayout->addWidget(view_);
    connect(view_, &ChangeListsView::WorkspaceFileSelected, this, &ChangeListsView_UC::WorkspaceFileSelected);
    connect(view_, &ChangeListsView::WorkspaceFileNavigationRequested, this,
            &ChangeListsView_UC::WorkspaceFileNavigationRequested);
    connect(view_, &ChangeListsView::ShowHistoryRequested, this, &ChangeListsView_UC::ShowHistoryRequested);
    connect(view_, &ChangeListsView::SelectionChanged, this, &ChangeListsView_UC::UpdateAttachmentsPanel);
  }

  // The header's columns: the expander and the three fixed ones keep their widths, the description
  // takes the rest.
  QSplitter* header = ui_->changeListHeaderGrid;
  for (int i = 0; i < header->count(); ++i) header->setStretchFactor(i, i == 4 ? 1 : 0);
  // The order follows the splitter's indexes, with the description last at index 4. Its 10000 is a
  // request for the remaining room, as the splitter fits the sizes to its real width.
  header->setSizes({30, 120, 65, 150, 10000});
  connect(header, &QSplitter::splitterMoved, this, [this] { OnChangeListColumnDefinitionPropertyChanged(); });
  connect(ui_->btnAttachments, &QPushButton::clicked, this, &ChangeListsView_UC::OnAttachmentsButtonClick);
  connect(ui_->btnCloseAttachments, &QPushButton::clicked, this, &ChangeListsView_UC::CloseAttachmentsPopup);

  if (view_) {
    // setSizes does not emit splitterMoved, so the browser gets its starting widths here. The four
    // pixel values must match those given to the header above.
    view_->SetColumnWidths(GridLength{30, GridLength::Unit::Pixel}, GridLength{120, GridLength::Unit::Pixel},
                           GridLength{65, GridLength::Unit::Pixel}, GridLength{150, GridLength::Unit::Pixel},
                           GridLength{1, GridLength::Unit::Star});
  }
  UpdateAttachmentsPanel();
}

ChangeListsView_UC::~ChangeListsView_UC() { subscription_->Unsubscribe(); }

ChangeListAttachmentsPanel* ChangeListsView_UC::AttachmentsPanel() const { return ui_->ucChangeListAttachments; }

void ChangeListsView_UC::UpdateUI() {
  if (view_) view_->UpdateUI();
}

bool ChangeListsView_UC::IsAttachmentsPopupOpen() const { return ui_->attachmentPopup->isVisible(); }

void ChangeListsView_UC::OnChangeListColumnDefinitionPropertyChanged() {
  if (!view_) return;
  const QList<int> sizes = ui_->changeListHeaderGrid->sizes();
  // Guards the fixed indexes below. Sizes of 40, 150, 65, 150 and 595 pass on the first four as
  // pixels; the 595 is dropped, because the description is always a star column.
  if (sizes.size() < 5) return;
  auto pixels = [&](int i) { return GridLength{static_cast<double>(sizes[i]), GridLength::Unit::Pixel}; };
  view_->SetColumnWidths(pixels(0), pixels(1), pixels(2), pixels(3), GridLength{1, GridLength::Unit::Star});
}

// ---- Attachments ----

void ChangeListsView_UC::OnAttachmentsButtonClick() {
  QWidget* popup = ui_->attachmentPopup;
  if (popup->isVisible()) {
    popup->hide();
    return;
  }
  // The position below depends on the pop-up's width, so its size has to be settled first.
  popup->adjustSize();
  QPushButton* button = ui_->btnAttachments;
  // Button coordinates: with a button 112 wide and a pop-up 300 wide, x is -188, which puts both
  // right edges at 112. The extra 4 leaves a gap under the button.
  const QPoint below = button->mapToGlobal(QPoint(button->width() - popup->width(), button->height() + 4));
  popup->move(below);
  popup->show();
}

void ChangeListsView_UC::CloseAttachmentsPopup() { ui_->attachmentPopup->hide(); }

void ChangeListsView_UC::ClearPanel() {
  ChangeListAttachmentsPanel* panel = ui_->ucChangeListAttachments;
  panel->SetOwnerWindow(nullptr);
  panel->Clear();
}

void ChangeListsView_UC::UpdateAttachmentsPanel() {
  ChangeListAttachmentsPanel* panel = ui_->ucChangeListAttachments;
  if (!panel || !view_ || !workspace_) return;
  if (const auto changeList = view_->GetCurrentWorkspaceCLSelected()) {
    ui_->btnAttachments->setEnabled(true);
    // Moving between rows of change list 7 stops here, while a move to change list 9 goes on to
    // Initialize.
    if (shownId_ == changeList->Id) return;
    shownId_ = changeList->Id;
    panel->Initialize(changeList, workspace_, true);
  } else {
    // Forgetting the id makes a later selection of the same change list load the panel again,
    // which is needed because the panel is cleared below.
    shownId_.reset();
    CloseAttachmentsPopup();
    ui_->btnAttachments->setEnabled(false);
    panel->Clear();
  }
  RefreshAttachmentCountLabel();
}

void ChangeListsView_UC::RefreshAttachmentCountLabel() {
  auto* label = ui_->btnAttachments->findChild<QLabel*>(QStringLiteral("tbAttachmentCount"));
  if (!label) return;
  const int count = ui_->ucChangeListAttachments ? ui_->ucChangeListAttachments->AttachmentCount() : 0;
  label->setText(QString::fromStdString(count == 0 ? UIText::Get(UITextId::Common_ItemCount_Zero)
                                                   : UIText::Get(UITextId::Common_ItemCount_Format, count)));
  // The new text may be wider or narrower than the old one, so the button is measured again.
  FitAttachmentsButton();
}

// The button is as wide as its two texts (and no narrower than 112).
void ChangeListsView_UC::FitAttachmentsButton() {
  QLayout* content = ui_->btnAttachments->layout();
  if (!content) return;
  // Drops the layout's cached size, so that the hint reflects the current label texts.
  content->invalidate();
  const QSize needed = content->sizeHint();
  // A QPushButton takes its size hint from its own text and icon, not from a layout inside it, so
  // the labels' size is imposed as a minimum. A hint of 90 gives 112, and one of 140 gives 140.
  ui_->btnAttachments->setMinimumSize(std::max(112, needed.width()), needed.height());
}

// ---- Lifecycle ----

void ChangeListsView_UC::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  subscription_->Subscribe();
  QWidget* top = window();
  // window() can return this widget itself, or a topmost ancestor that is not a window; the panel
  // gets no owner in either case. Looking it up on each show picks up a change of parent.
  ui_->ucChangeListAttachments->SetOwnerWindow(top && top->isWindow() && top != this ? top : nullptr);
}

void ChangeListsView_UC::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  subscription_->Unsubscribe();
}

void ChangeListsView_UC::Release() {
  subscription_->Unsubscribe();
  // Both disconnects come before the panel is cleared and the browser released, so signals sent
  // during that work cannot run this widget's handlers.
  if (view_) disconnect(view_, nullptr, this, nullptr);
  disconnect(ui_->ucChangeListAttachments, nullptr, this, nullptr);
  shownId_.reset();
  CloseAttachmentsPopup();
  ui_->btnAttachments->setEnabled(false);
  ClearPanel();
  // The panel's count signal is already disconnected, so the zero text is set directly.
  if (auto* label = ui_->btnAttachments->findChild<QLabel*>(QStringLiteral("tbAttachmentCount")))
    label->setText(QString::fromStdString(UIText::Get(UITextId::Common_ItemCount_Zero)));
  if (view_) view_->Release();
  // view_ keeps its value after this, so the empty workspace_ is what makes a later
  // UpdateAttachmentsPanel return early.
  workspace_.reset();
}

}  // namespace tavrin
