#pragma once
// What the forms of the add-user and edit-user dialogs share: the authentication box (item 0
// "SSO", item 1 "Password") and the pin of the user's client certificate (a check box, its label
// and the thumbprint box). Form is the dialog's generated form class.
//
// Thread contract: user-interface thread.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <string>

namespace tavrin::UserDialogForm {

// Password authentication; the pin's box and label off until the dialog turns them on.
template <class Form>
void SetUp(Form& form) {
  form.cbAuthMode->setCurrentIndex(1);
  form.chkThumbprint->setEnabled(false);
  form.lblThumbprint->setEnabled(false);
  form.tbCertificateThumbprint->setEnabled(false);
}

// The check box on; the thumbprint box and its label follow it.
template <class Form>
void UpdateCertificateControls(Form& form) {
  form.chkThumbprint->setEnabled(true);
  const bool pinned = form.chkThumbprint->isChecked();
  form.lblThumbprint->setEnabled(pinned);
  form.tbCertificateThumbprint->setEnabled(pinned);
}

// "Sso" for item 0 of the authentication box, else "Password".
template <class Form>
std::string SelectedAuthMethod(const Form& form) {
  return form.cbAuthMode->currentIndex() == 0 ? "Sso" : "Password";
}

}  // namespace tavrin::UserDialogForm
