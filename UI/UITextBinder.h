#pragma once
// UITextBinder: the texts of a window come from the "UIText" catalogue and follow the language.
// The window's Designer form holds catalogue keys where it shows text; Bind finds every text of the
// window that is a key (window titles, label, button and action texts, group-box and menu titles,
// tool tips, placeholder texts, tab, combo-box and header item texts), shows that key's text in the
// language in force, and shows it again after every change of language. The catalogue marks no
// shortcut letters, so an "&" of a text shows as itself also where Qt would take it as one. Texts that code sets later
// are not bound: the window refreshes them from the `refresh` action, which runs after the bound
// texts on every change.
//
// Thread contract: user-interface thread only. The binder belongs to the window and ends with it.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QWidget;

namespace tavrin {

class LocalizationSubscription;

class UITextBinder : public QObject {
  Q_OBJECT

 public:
  // Binds every object below the root (the root included); the binder is a child of the root.
  static UITextBinder* Bind(QWidget* root, std::function<void()> refresh = {});
  ~UITextBinder() override;

  // Binds the texts of an object added after Bind (and of its children).
  void BindTree(QObject* object);
  // Shows every bound text in the language in force, then runs the refresh action.
  void Apply();
  int BoundCount() const { return static_cast<int>(bindings_.size()); }

 private:
  enum class Slot { Property, TabText, ComboText, HeaderText };
  struct Binding {
    QPointer<QObject> target;
    Slot slot;
    QByteArray property;  // for Slot::Property
    int index = 0;
    QString key;
  };
  UITextBinder(QWidget* root, std::function<void()> refresh);
  void BindObject(QObject* object);
  void Set(const Binding& binding, const QString& text) const;

  std::vector<Binding> bindings_;
  std::function<void()> refresh_;
  std::unique_ptr<LocalizationSubscription> subscription_;
};

// The text of a key as a QString (the catalogue's lookup in the language in force).
QString UIString(const char* key);

}  // namespace tavrin
