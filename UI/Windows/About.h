#pragma once
// About: names the product and its maker, shows the running build's version, links to the web
// site and the documentation, names the contact address, and opens the legal documents (each
// button shows "Legal documents unavailable" when its document is not installed). The texts and
// the version line follow a change of language while the window is open. The desktop client and
// the server host show the same window.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>

namespace Ui {
class About;
}

namespace tavrin {

class About : public QDialog {
  Q_OBJECT

 public:
  // The product's published addresses.
  static constexpr const char* kWebsiteAddress = "https://www.tavrin-scm.example/";
  static constexpr const char* kDocumentationAddress = "https://docs.tavrin-scm.example/";

  explicit About(QWidget* parent = nullptr);
  ~About() override;

  // Shows a new window modally over the owner (an ordinary window without one); it deletes itself
  // when closed.
  static About* Open(QWidget* owner);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void UpdateUI();
  void OpenLegalDocument(bool (*opener)());

  std::unique_ptr<Ui::About> ui_;
};

}  // namespace tavrin
