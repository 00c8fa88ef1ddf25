/*
 * Shows a certificate's facts in labels and formats times for the culture in force. UpdateUI fills
 * the labels from the stored certificate; it is run by the owner after setting one and by the
 * language subscription, which is active between showEvent and hideEvent.
 */
#include "UI/Controls/CertificateInfo.h"

#include <QDateTime>
#include <QLocale>

#include "Common/crypto/UtilsCertificates.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/UITextBinder.h"
#include "ui_CertificateInfo.h"

namespace tavrin {

QString FormatLocalDateTime(std::chrono::system_clock::time_point time) {
  // QLocale expects an underscore, so "de-DE" becomes "de_DE". The date is short but the time is
  // long.
  const QLocale locale(QString::fromStdString(LocalizationRuntime::CurrentCulture()).replace('-', '_'));
  const QDateTime local = QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(time)).toLocalTime();
  return locale.toString(local.date(), QLocale::ShortFormat) + ' ' + locale.toString(local.time(), QLocale::LongFormat);
}

CertificateInfo::CertificateInfo(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::CertificateInfo>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  // Created here but not yet active; showEvent subscribes it.
  subscription_ = std::make_unique<LocalizationSubscription>([this] { UpdateUI(); });
}

CertificateInfo::~CertificateInfo() = default;

void CertificateInfo::showEvent(QShowEvent* event) {
  subscription_->Subscribe();
  QWidget::showEvent(event);
}

void CertificateInfo::hideEvent(QHideEvent* event) {
  subscription_->Unsubscribe();
  QWidget::hideEvent(event);
}

void CertificateInfo::UpdateUI() {
  if (!certificate_) {
    ui_->lblFriendlyName->setText(UIString("CertificateInfo_Value_NotSet"));
    // The other labels are emptied too, so nothing of an earlier certificate stays beside "not
    // set".
    for (QLabel* value : {ui_->lblSubjectName, ui_->lblIssuer, ui_->lblEffectiveDate, ui_->lblExpirationDate,
                          ui_->lblHasPrivateKey, ui_->lblUsages})
      value->clear();
    return;
  }
  ui_->lblFriendlyName->setText(QString::fromStdString(Utils::GetIssuerSimpleName(certificate_)));
  ui_->lblSubjectName->setText(QString::fromStdString(certificate_.Subject()));
  ui_->lblIssuer->setText(QString::fromStdString(certificate_.Issuer()));
  ui_->lblEffectiveDate->setText(FormatLocalDateTime(certificate_.NotBefore()));
  ui_->lblExpirationDate->setText(FormatLocalDateTime(certificate_.NotAfter()));
  // The words come from the localized texts, which is why a change of language has to run UpdateUI
  // again.
  ui_->lblHasPrivateKey->setText(
      UIString(certificate_.HasPrivateKey() ? "CertificateInfo_Value_True" : "CertificateInfo_Value_False"));
  ui_->lblUsages->setText(QString::fromStdString(Utils::GetCertificateUsages(certificate_)));
}

}  // namespace tavrin
