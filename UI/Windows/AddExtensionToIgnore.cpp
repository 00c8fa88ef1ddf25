/*
 * Turns the typed text into one entry of an add request, with ExtensionMode deciding which list of
 * the request receives it. The label depends on that mode and therefore has its own language
 * subscription beside the binder, which knows fixed keys.
 */
#include "UI/Windows/AddExtensionToIgnore.h"

#include <QPushButton>

#include "TavrinSCM/NameComparison.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "ui_AddExtensionToIgnore.h"

namespace tavrin {

AddExtensionToIgnore::AddExtensionToIgnore(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::AddExtensionToIgnore>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  language_ = std::make_unique<LocalizationSubscription>([this] { UpdateLocalizedLabel(); });
  connect(ui_->btnAdd, &QPushButton::clicked, this, &AddExtensionToIgnore::OnClickAdd);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Ends the subscription as soon as the dialog finishes, since the object may live on after that.
  connect(this, &QDialog::finished, this, [this] { language_->Unsubscribe(); });
  language_->Subscribe();
}

AddExtensionToIgnore::~AddExtensionToIgnore() = default;

void AddExtensionToIgnore::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ui_->tbExtension->setFocus();
}

void AddExtensionToIgnore::UpdateLocalizedLabel() {
  QString label = QString::fromStdString(UIText::GetByKey(ExtensionMode ? "AddExtensionToIgnore_Label_Extension"
                                                                        : "AddExtensionToIgnore_Label_FolderName"));
  // A leading underscore in the catalogue text is not meant to be seen, so it is cut before
  // display.
  if (label.startsWith(QLatin1Char('_'))) label.remove(0, 1);
  ui_->lblLabel->setText(label);
}

void AddExtensionToIgnore::OnClickAdd() {
  const QString typed = ui_->tbExtension->text();
  auto refuse = [this](const char* messageKey) {
    ErrorMessage::ShowAsync(this, UIString("ErrorMessage_Title_Error"), UIString(messageKey));
  };
  if (typed.isEmpty()) return refuse("AddExtensionToIgnore_Error_InvalidParameter");
  std::string entry = NameComparison::ToLower(typed.toStdString());
  auto request = Target.MakeRequest();
  if (ExtensionMode) {
    // Just the first dot counts: "TXT" has none and becomes ".txt", "tar.gz" has it at 3 and is
    // refused, ".tar.gz" has it at 0 and passes unchanged.
    const auto dot = entry.find('.');
    if (dot != std::string::npos && dot != 0) return refuse("AddExtensionToIgnore_Error_InvalidExtension");
    if (dot == std::string::npos) entry.insert(entry.begin(), '.');
    request->Extensions.push_back(entry);
  } else {
    request->DirectoryNames.push_back(entry);
  }
  queued_ = request;
  Target.QueueAndClose(this, request);
}

}  // namespace tavrin
