/*
 * Wires the form's buttons and its two clickable labels to the openers of addresses and legal
 * documents. The buttons go through one helper that turns a failed open into an error window,
 * while the labels are watched by an event filter. The version line is set by code, so it is
 * written in the binder's refresh action.
 */
#include "UI/Windows/About.h"

#include <QMouseEvent>
#include <QPushButton>

#include "Common/base/Version.h"
#include "UI/DeskClientUtils.h"
#include "UI/LegalDocuments.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "ui_About.h"

namespace tavrin {

About::About(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::About>()) {
  ui_->setupUi(this);
  setFixedSize(460, 410);
  // Starts from the dialog's own font so that family and weight stay and just the size changes.
  QFont font = this->font();
  font.setPixelSize(12);
  setFont(font);
  // The bound texts first, then the version line, again after each change of language.
  UITextBinder::Bind(this, [this] { UpdateUI(); });
  ui_->lblWebsite->installEventFilter(this);
  ui_->lblDocumentation->installEventFilter(this);
  connect(ui_->btnEula, &QPushButton::clicked, this, [this] { OpenLegalDocument(&LegalDocuments::OpenEula); });
  connect(ui_->btnPrivacy, &QPushButton::clicked, this,
          [this] { OpenLegalDocument(&LegalDocuments::OpenPrivacyPolicy); });
  connect(ui_->btnThirdPartyNotices, &QPushButton::clicked, this,
          [this] { OpenLegalDocument(&LegalDocuments::OpenThirdPartyNotices); });
  connect(ui_->btnOpenLegalFolder, &QPushButton::clicked, this,
          [this] { OpenLegalDocument(&LegalDocuments::OpenLegalFolder); });
  connect(ui_->btnClose, &QPushButton::clicked, this, &QDialog::close);
}

About::~About() = default;

// The caller gets a pointer it does not own: the window is gone after closing.
About* About::Open(QWidget* owner) {
  auto* window = new About();
  ShowOverOwner(window, owner);
  return window;
}

void About::UpdateUI() {
  ui_->tbVersion->setText(
      QString::fromStdString(UIText::GetByKey("About_Text_Version_Format", Version::Current().ToString())));
}

// Acts on the press, not the release. The type test must stand before the cast, as other events
// are not mouse events. A handled press still goes to the base class.
bool About::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    // A web address the desktop cannot open is ignored.
    if (watched == ui_->lblWebsite) DeskClientUtils::OpenPath(kWebsiteAddress);
    if (watched == ui_->lblDocumentation) DeskClientUtils::OpenPath(kDocumentationAddress);
  }
  return QDialog::eventFilter(watched, event);
}

void About::OpenLegalDocument(bool (*opener)()) {
  if (opener()) return;
  ErrorMessage::ShowAsync(this, UIString("About_Error_LegalDocumentsNotFound_Title"),
                          UIString("About_Error_LegalDocumentsNotFound_Message"));
}

}  // namespace tavrin
