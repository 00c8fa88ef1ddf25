#pragma once
// Support for the tests of dialogs that views open: showing a dialog over an owner as the views do
// while keeping it after it closed (so that its results stay readable), waiting for a window of a
// class, and reading and closing an error window.
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "UI/Windows/ErrorMessage.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {

// Modal over the owner, like ShowOverOwner, but not deleted when it closes: the owner deletes it.
template <class D>
D* ShowKept(D* dialog, QWidget* owner) {
  dialog->setParent(owner, dialog->windowFlags() | Qt::Dialog);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->show();
  EXPECT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
  return dialog;
}

// The visible window of the class once there is one; null when none came in time.
template <class W>
W* WaitForWindow(int milliseconds = 10000) {
  W* window = nullptr;
  WaitFor([&] { return (window = FindTopLevel<W>()) != nullptr; }, milliseconds);
  return window;
}

// "<title> / <message>" of the error window that opened, which is then closed with its button;
// "" when none opened.
inline QString CloseError() {
  ErrorMessage* error = WaitForWindow<ErrorMessage>();
  if (!error) return {};
  const QString text = error->windowTitle() + " / " + error->findChild<QLabel*>("tbMessage")->text();
  error->findChild<QPushButton*>("btnOk")->click();
  WaitFor([] { return FindTopLevel<ErrorMessage>() == nullptr; });
  return text;
}

}  // namespace tavrin::uitest
