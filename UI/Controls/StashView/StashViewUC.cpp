/*
 * Hosts the stash list together with its column header, a filter popup and an attachments popup. A
 * change in a filter control is written into the list's public filter fields, followed by a
 * rebuild of the list and a new count on the filter button. A change of selection in the list
 * travels the other way and loads the stash's attachments into the panel, or empties it. Without a
 * workspace no list is created, so the methods check the view before using it. The language
 * subscription is active between show and hide, and Release cuts the connections before it empties
 * the parts.
 */
#include "UI/Controls/StashView/StashViewUC.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

#include "Common/text/WhiteSpace.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/ChangeListAttachmentsPanel.h"
#include "UI/Controls/StashView/StashView.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/QtText.h"
#include "UI/UITextBinder.h"
#include "Workspace/WorkspaceReader.h"
#include "ui_StashViewUC.h"

namespace tavrin {

namespace {

// A button whose content is two texts side by side, the second one small (a count).
void AddButtonTexts(QPushButton* button, const char* name, const char* key, const char* countName, const char* countKey,
                    int horizontal, int vertical) {
  // The button's own text cannot hold two font sizes, so two labels are laid over it. They let
  // mouse events through, otherwise a press on the text would not reach the button. The object
  // names matter: the count labels are found by them later.
  auto* content = new QHBoxLayout(button);
  content->setSpacing(4);
  content->setContentsMargins(horizontal, vertical, horizontal, vertical);
  for (const auto& [objectName, text] : {std::pair{name, key}, std::pair{countName, countKey}}) {
    auto* label = new QLabel(QString::fromLatin1(text), button);
    label->setObjectName(QLatin1String(objectName));
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    content->addWidget(label, 0, Qt::AlignVCenter);
  }
  if (auto* count = button->findChild<QLabel*>(QLatin1String(countName))) {
    QFont font = count->font();
    font.setPointSizeF(10);
    count->setFont(font);
  }
}

void MakePopup(QWidget* owner, QFrame* popup, const char* name) {
  // A press outside closes it (and does not reach what lies under it).
  popup->setParent(owner, Qt::Popup);
  popup->setAttribute(Qt::WA_NoMouseReplay);
  popup->setObjectName(QLatin1String(name));
  // The object name is also the style selector, so border and background apply to this frame and
  // not to the frames inside it.
  popup->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid palette(window-text); border-radius: 4px; "
                                      "background: palette(window); }")
                           .arg(QLatin1String(name)));
  popup->hide();
}

}  // namespace

// The order matters: setupUi creates the widgets everything else touches, the button labels must
// exist before they are fitted, and the list gets its column widths before the filters are filled,
// which causes its first rebuild.
StashViewUC::StashViewUC(std::shared_ptr<WorkspaceReader> workspace, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::StashViewUC>()),
      workspace_(std::move(workspace)),
      subscription_(std::make_unique<LocalizationSubscription>([this] { OnLocalizationChanged(); })) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("StashViewUC"));
  AddButtonTexts(ui_->btnFilters, "tbFiltersText", "StashView_Header_Filters", "tbFilterCount", "", 10, 5);
  AddButtonTexts(ui_->btnAttachments, "tbAttachmentsText", "StashView_Text_Attachments", "tbAttachmentCount",
                 "Common_ItemCount_Zero", 8, 4);
  ui_->stashHeaderGrid->setContentsMargins(4, 0, 4, 4);
  // The callback fits both buttons again, since their width depends on the texts in the labels.
  UITextBinder::Bind(this, [this] {
    FitButton(ui_->btnFilters, 0);
    FitButton(ui_->btnAttachments, 112);
  });

  MakePopup(this, ui_->filterPopup, "filterPopup");
  MakePopup(this, ui_->attachmentPopup, "attachmentPopup");

  ChangeListAttachmentsPanel* panel = ui_->ucChangeListAttachments;
  panel->SetShowHeader(false);
  panel->RefreshHeaderText();
  panel->SetFrameVisible(false);
  connect(panel, &ChangeListAttachmentsPanel::AttachmentCountChanged, this, [this] { RefreshAttachmentCountLabel(); });

  if (workspace_) {
    view_ = new StashView(workspace_, ui_->gridStashView);
    view_->setFrameShape(QFrame::NoFrame);
    ui_->stashViewLayout->addWidget(view_);
    connect(view_, &StashView::SelectionChanged, this, &StashViewUC::UpdateAttachmentsPanel);
  }

  // The header's columns keep their widths; the description takes the rest.
  QSplitter* header = ui_->stashHeaderGrid;
  // Index 6 is the description, the only column that grows with the window.
  for (int i = 0; i < header->count(); ++i) header->setStretchFactor(i, i == 6 ? 1 : 0);
  header->setSizes({120, 85, 100, 100, 130, 160, 10000});
  connect(header, &QSplitter::splitterMoved, this, [this] { OnStashColumnDefinitionPropertyChanged(); });

  connect(ui_->btnFilters, &QPushButton::clicked, this, &StashViewUC::OnFiltersButtonClick);
  connect(ui_->btnCloseFilters, &QPushButton::clicked, ui_->filterPopup, &QWidget::hide);
  connect(ui_->btnAttachments, &QPushButton::clicked, this, &StashViewUC::OnAttachmentsButtonClick);
  connect(ui_->btnCloseAttachments, &QPushButton::clicked, this, &StashViewUC::CloseAttachmentsPopup);
  connect(ui_->btnResetFilters, &QPushButton::clicked, this, &StashViewUC::OnResetFilters);
  connect(ui_->cbUsername, &QComboBox::currentTextChanged, this, [this] { UpdateFilter(); });
  connect(ui_->tbDescription, &QLineEdit::textChanged, this, [this] { UpdateFilter(); });
  for (QCheckBox* box : {ui_->chkLocal, ui_->chkRemote, ui_->chkOnlyCompatible})
    connect(box, &QCheckBox::toggled, this, [this] { UpdateFilter(); });

  if (view_) view_->SetColumnWidths(StashView::DefaultColumnWidths());
  UpdateAvailableFilters();
  RefreshFilterCount();
  UpdateAttachmentsPanel();
}

// The subscription's callback holds a bare this, so it is ended before the members it uses are
// destroyed.
StashViewUC::~StashViewUC() { subscription_->Unsubscribe(); }

ChangeListAttachmentsPanel* StashViewUC::AttachmentsPanel() const { return ui_->ucChangeListAttachments; }

void StashViewUC::UpdateUI() {
  if (view_) view_->UpdateUI();
}

bool StashViewUC::IsFiltersPopupOpen() const { return ui_->filterPopup->isVisible(); }
bool StashViewUC::IsAttachmentsPopupOpen() const { return ui_->attachmentPopup->isVisible(); }

void StashViewUC::OnStashColumnDefinitionPropertyChanged() {
  if (!view_) return;
  const QList<int> sizes = ui_->stashHeaderGrid->sizes();
  // Six widths are copied as pixels, and the description keeps its default width instead of the
  // measured one: for sizes 120, 85, 100, 100, 130, 160, 400 the 400 is ignored. With fewer than
  // seven sections the list keeps its widths.
  if (sizes.size() < 7) return;
  StashView::ColumnWidths widths = StashView::DefaultColumnWidths();
  for (int i = 0; i < 6; ++i)
    widths[static_cast<std::size_t>(i)] = {static_cast<double>(sizes[i]), GridLength::Unit::Pixel};
  view_->SetColumnWidths(widths);
}

// ---- Filters ----

void StashViewUC::UpdateAvailableFilters() {
  TavrinDC* controller = TavrinDC::Instance();
  const auto users = controller ? controller->GetUserDatabase() : nullptr;
  // Without a user database the box and the filter in force stay untouched.
  if (!users) return;
  QComboBox* box = ui_->cbUsername;
  // Clearing and filling the box would emit currentTextChanged and rebuild the list on the way.
  // Blocked, the whole refill costs one UpdateFilter at the end.
  QSignalBlocker quiet(box);
  box->clear();
  // The entry for all users must stay at index 0, because both this method and OnResetFilters
  // select it by position.
  box->addItem(Q(UIText::Get(UITextId::StashView_Filter_AllUsers)));
  box->addItem(Q(UIText::Get(UITextId::StashView_Filter_CurrentUser)));
  if (users->Users)
    for (const auto& user : *users->Users)
      if (user) box->addItem(Q(user->Name.value_or(std::string())));
  box->setCurrentIndex(0);
  quiet.unblock();
  UpdateFilter();
}

void StashViewUC::UpdateFilter() {
  if (view_) {
    const std::string text = ui_->cbUsername->currentText().toStdString();
    TavrinDC* controller = TavrinDC::Instance();
    // The entry for the current user is a translated label, so it is replaced by the signed-in
    // name, or by an empty text without a controller. Other texts pass unchanged, including the
    // one for all users, which the list recognises itself.
    if (text == UIText::Get(UITextId::StashView_Filter_CurrentUser))
      view_->UserFilter = controller ? controller->UserName().value_or(std::string()) : std::string();
    else
      view_->UserFilter = text;
    view_->DescriptionFilter = ui_->tbDescription->text().toStdString();
    view_->ShowLocalStashes = ui_->chkLocal->isChecked();
    view_->ShowServerStashes = ui_->chkRemote->isChecked();
    view_->UpdateUI();
  }
  RefreshFilterCount();
}

void StashViewUC::RefreshFilterCount() {
  auto* label = ui_->btnFilters->findChild<QLabel*>(QStringLiteral("tbFilterCount"));
  if (!label) return;
  // The two check boxes for local and server stashes count as one filter. A chosen user, a
  // description and both boxes off give "(3)", not "(4)".
  int count = 0;
  const std::string user = ui_->cbUsername->currentText().toStdString();
  if (!IsBlank(user) && user != UIText::Get(UITextId::StashView_Filter_AllUsers)) ++count;
  if (!IsBlank(ui_->tbDescription->text().toStdString())) ++count;
  if (!ui_->chkLocal->isChecked() || !ui_->chkRemote->isChecked()) ++count;
  if (ui_->chkOnlyCompatible->isChecked()) ++count;
  label->setText(count > 0 ? QStringLiteral("(%1)").arg(count) : QString());
  // A hidden label takes no room in the layout, so the button shrinks back when no filter is
  // active.
  label->setVisible(count > 0);
  FitButton(ui_->btnFilters, 0);
}

void StashViewUC::OnResetFilters() {
  // The box is empty as long as no user database has been read, hence the check.
  if (ui_->cbUsername->count() > 0) ui_->cbUsername->setCurrentIndex(0);
  // An edited text that equals no entry is not replaced by picking the entry already current.
  if (ui_->cbUsername->count() > 0) ui_->cbUsername->setEditText(ui_->cbUsername->itemText(0));
  ui_->tbDescription->setText(QString());
  ui_->chkLocal->setChecked(true);
  ui_->chkRemote->setChecked(true);
  ui_->chkOnlyCompatible->setChecked(false);
  // The setters above signal only when a value really changes. This call applies the filters even
  // if all controls already stood at their defaults.
  UpdateFilter();
}

void StashViewUC::OnFiltersButtonClick() {
  QWidget* popup = ui_->filterPopup;
  if (popup->isVisible()) {
    popup->hide();
    return;
  }
  popup->adjustSize();
  QPushButton* button = ui_->btnFilters;
  popup->move(button->mapToGlobal(QPoint(0, button->height() + 4)));
  popup->show();
}

// ---- Attachments ----

void StashViewUC::OnAttachmentsButtonClick() {
  QWidget* popup = ui_->attachmentPopup;
  if (popup->isVisible()) {
    popup->hide();
    return;
  }
  popup->adjustSize();
  QPushButton* button = ui_->btnAttachments;
  // The popup's width enters the position, so its size must be adjusted first. It ends 8 pixels
  // inside the button's right edge: a button of 120 and a popup of 300 give x = -188, and the
  // right edge lies at 112.
  popup->move(button->mapToGlobal(QPoint(button->width() - popup->width() - 8, button->height() + 4)));
  popup->show();
}

void StashViewUC::CloseAttachmentsPopup() { ui_->attachmentPopup->hide(); }

void StashViewUC::ClearPanel() {
  ChangeListAttachmentsPanel* panel = ui_->ucChangeListAttachments;
  panel->Clear();
  panel->ResetListing();
}

void StashViewUC::UpdateAttachmentsPanel() {
  ChangeListAttachmentsPanel* panel = ui_->ucChangeListAttachments;
  if (!panel || !view_ || !workspace_) return;
  if (const auto stash = view_->GetSelectedStashChangeList()) {
    ui_->btnAttachments->setEnabled(true);
    const std::string guid = stash->GUID.value_or(std::string());
    // A further signal for the stash already shown leaves the panel as it is. GUIDs are compared
    // without regard to case, so "AB12" and "ab12" are the same stash; an empty GUID never counts
    // as already shown.
    if (QString::fromStdString(shownGuid_).compare(Q(guid), Qt::CaseInsensitive) == 0 && !shownGuid_.empty()) return;
    shownGuid_ = guid;
    // Uploads and deletions: a local stash, or a server stash owned by the user or one of the
    // user's groups (viewers only read).
    bool editable = stash->IsLocal;
    const auto user = workspace_->SignedInUser();
    const std::vector<std::int32_t> owners = stash->Owners.value_or(std::vector<std::int32_t>());
    // User and group ids are looked up in the same owner list. With owners 7 and 12, user 3 may
    // edit through group 12. Without an owner list the copy is empty and no id matches, so a
    // server stash stays read-only.
    auto owns = [&](std::int32_t id) { return std::find(owners.begin(), owners.end(), id) != owners.end(); };
    if (!editable && user && stash->Owners) editable = owns(user->Id);
    if (!editable)
      if (const auto groups = workspace_->SignedInUserGroups())
        editable = std::any_of(groups->begin(), groups->end(), owns);
    panel->Initialize(stash, workspace_, true);
    panel->SetUploadDeleteEnabled(editable);
  } else {
    // Forgetting the GUID makes the next selection of the same stash fill the panel again instead
    // of stopping at the comparison above.
    shownGuid_.clear();
    CloseAttachmentsPopup();
    ui_->btnAttachments->setEnabled(false);
    ClearPanel();
  }
  RefreshAttachmentCountLabel();
}

void StashViewUC::RefreshAttachmentCountLabel() {
  auto* label = ui_->btnAttachments->findChild<QLabel*>(QStringLiteral("tbAttachmentCount"));
  if (!label) return;
  const int count = ui_->ucChangeListAttachments ? ui_->ucChangeListAttachments->AttachmentCount() : 0;
  // Zero has a text of its own; other counts go through the format text.
  label->setText(Q(count == 0 ? UIText::Get(UITextId::Common_ItemCount_Zero)
                              : UIText::Get(UITextId::Common_ItemCount_Format, count)));
  FitButton(ui_->btnAttachments, 112);
}

// The button is as wide as its two texts (and no narrower than the minimum).
void StashViewUC::FitButton(QWidget* button, int minimumWidth) {
  QLayout* content = button->layout();
  if (!content) return;
  // The layout caches its size hint, so it is dropped before measuring the new texts. With a
  // minimum of 112, texts needing 96 give 112 and texts needing 140 give 140.
  content->invalidate();
  const QSize needed = content->sizeHint();
  button->setMinimumSize(std::max(minimumWidth, needed.width()), needed.height());
}

// ---- Lifecycle ----

void StashViewUC::OnLocalizationChanged() {
  // Refilling the box brings its entries into the new language and sets the user filter back to
  // all users. It stops early without a user database, so the list and the filter count are
  // refreshed separately.
  UpdateAvailableFilters();
  if (view_) view_->UpdateUI();
  RefreshFilterCount();
  RefreshAttachmentCountLabel();
}

void StashViewUC::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  subscription_->Subscribe();
  QWidget* top = window();
  // The panel is given an owner only if this widget sits inside another window; when it is the
  // top-level widget itself, the owner is null.
  ui_->ucChangeListAttachments->SetOwnerWindow(top && top->isWindow() && top != this ? top : nullptr);
  // Language changes are not followed while the widget is hidden, so the list is rebuilt on every
  // show.
  if (view_) view_->UpdateUI();
}

void StashViewUC::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  subscription_->Unsubscribe();
}

void StashViewUC::Release() {
  subscription_->Unsubscribe();
  // Disconnected first, so that selection or count changes caused by the steps below no longer run
  // the handlers of this widget. The workspace is let go last, after the panel and the list have
  // been emptied.
  if (view_) disconnect(view_, nullptr, this, nullptr);
  disconnect(ui_->ucChangeListAttachments, nullptr, this, nullptr);
  shownGuid_.clear();
  ui_->filterPopup->hide();
  CloseAttachmentsPopup();
  ui_->btnAttachments->setEnabled(false);
  ui_->ucChangeListAttachments->SetOwnerWindow(nullptr);
  ClearPanel();
  if (view_) view_->Release();
  workspace_.reset();
}

}  // namespace tavrin
