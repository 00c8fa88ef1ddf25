/*
 * Ties a text box to a table of its tags and a count label. A change of the text, typed or set by
 * SetText, fires textChanged, which runs UpdateTagsListView: the whole text goes to the tags
 * model, then the count is formatted from what the model holds. The localization subscription is
 * held only while the control is shown, and cultureShown_ remembers the culture version last
 * handled, so showEvent can tell whether one was missed.
 */
#include "UI/Controls/ChangeListDescription.h"

#include <QHeaderView>
#include <QPlainTextEdit>

#include "UI/Controls/DescriptionTagsModel.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "ui_ChangeListDescription.h"

namespace tavrin {

ChangeListDescription::ChangeListDescription(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::ChangeListDescription>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  // The box has no background of its own: the group's shows through, in every theme.
  QPalette clear = ui_->tbDescription->palette();
  clear.setColor(QPalette::Base, Qt::transparent);
  ui_->tbDescription->setPalette(clear);
  tags_ = new DescriptionTagsModel(this);
  ui_->lvTags->setModel(tags_);
  ui_->lvTags->horizontalHeader()->setDefaultSectionSize(125);
  ui_->lvTags->verticalHeader()->setMinimumSectionSize(28);
  ui_->lvTags->verticalHeader()->setDefaultSectionSize(28);
  QFont small = ui_->tbTagCount->font();
  // Ten twelfths of the label's own size, so 12 pt becomes 10 pt.
  small.setPointSizeF(small.pointSizeF() * 10.0 / 12.0);
  ui_->tbTagCount->setFont(small);
  // The count is computed text: it starts as "0 item(s)" and is first evaluated with the text.
  ui_->tbTagCount->setText(UIString("Common_ItemCount_Zero"));
  // Runs before toggled is connected, so setting the first state can't call back into
  // SetTagsExpanded.
  SetTagsExpanded(false);
  connect(ui_->btnTagsExpander, &QToolButton::toggled, this, [this](bool on) { SetTagsExpanded(on); });
  subscription_ = std::make_unique<LocalizationSubscription>([this] { OnLocalizationChanged(); });
  cultureShown_ = LocalizationBindingSource::CultureVersion();
  connect(ui_->tbDescription, &QPlainTextEdit::textChanged, this, &ChangeListDescription::UpdateTagsListView);
}

ChangeListDescription::~ChangeListDescription() = default;

QPlainTextEdit* ChangeListDescription::DescriptionBox() const { return ui_->tbDescription; }

QString ChangeListDescription::Text() const { return ui_->tbDescription->toPlainText(); }

void ChangeListDescription::SetText(const QString& text) { ui_->tbDescription->setPlainText(text); }

void ChangeListDescription::SetReadOnly(bool readOnly) { ui_->tbDescription->setReadOnly(readOnly); }

void ChangeListDescription::UpdateTagsListView() {
  tags_->SetText(ui_->tbDescription->toPlainText().toStdString());
  // Must follow the model's SetText: the number is read back from the model, not from the box.
  ui_->tbTagCount->setText(
      QString::fromStdString(UIText::GetByKey("Common_ItemCount_Format", static_cast<int>(tags_->Tags().size()))));
}

// Asks about visibility relative to this control, so an expanded list still counts as expanded
// while the control itself is hidden.
bool ChangeListDescription::TagsExpanded() const { return ui_->frTags->isVisibleTo(this); }

void ChangeListDescription::SetTagsExpanded(bool expanded) {
  ui_->frTags->setVisible(expanded);
  ui_->btnTagsExpander->setArrowType(expanded ? Qt::RightArrow : Qt::LeftArrow);
  // Keeps the button in step when the call comes from code. setChecked emits toggled, which enters
  // this method once more with the same value; by then the button agrees and the recursion ends.
  if (ui_->btnTagsExpander->isChecked() != expanded) ui_->btnTagsExpander->setChecked(expanded);
}

void ChangeListDescription::OnLocalizationChanged() {
  cultureShown_ = LocalizationBindingSource::CultureVersion();
  UpdateTagsListView();
}

void ChangeListDescription::showEvent(QShowEvent* event) {
  // Subscribing comes before the version check, so no gap is left between the two.
  subscription_->Subscribe();
  // A change of language while hidden (another tab) is caught up now.
  if (cultureShown_ != LocalizationBindingSource::CultureVersion()) OnLocalizationChanged();
  QWidget::showEvent(event);
}

void ChangeListDescription::hideEvent(QHideEvent* event) {
  subscription_->Unsubscribe();
  QWidget::hideEvent(event);
}

}  // namespace tavrin
