/*
 * Finds texts in a widget tree that are UIText keys and shows the current language's texts in
 * their place, again whenever the language changes. Bind walks the tree once, and BindObject
 * records each key it meets together with its object, kind of slot, and property or index. Apply
 * then looks up the recorded keys, and Set writes the texts. The first Apply overwrites the keys
 * in the widgets, so later rounds depend on bindings_, and objects added after Bind are not picked
 * up.
 */
#include "UI/UITextBinder.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QMenu>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QWidget>

#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"

namespace tavrin {

namespace {

// The text properties that may hold a key.
constexpr const char* kTextProperties[] = {"windowTitle", "text", "title", "toolTip", "placeholderText"};

bool IsKeyText(const QString& text) { return !text.isEmpty() && UIText::IsKey(text.toStdString()); }

// The catalogue's texts mark no shortcut letters: an "&" in a text shows as itself where Qt would
// take it as one (tabs, buttons, actions, menus and group boxes).
QString Literal(const QString& text) {
  // For example, "Save & close" becomes "Save && close", which Qt draws with a single ampersand.
  QString escaped = text;
  return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// The property name alone does not decide: "text" takes marks on a button or an action, but on a
// line edit a doubled ampersand would show as two.
bool TakesShortcutMarks(const QObject* target, const QByteArray& property) {
  if (property == "text") return qobject_cast<const QAbstractButton*>(target) || qobject_cast<const QAction*>(target);
  if (property == "title") return qobject_cast<const QMenu*>(target) || qobject_cast<const QGroupBox*>(target);
  return false;
}

}  // namespace

QString UIString(const char* key) { return QString::fromStdString(UIText::GetByKey(key)); }

// The binder becomes a child of root, which deletes it. The refresh action may be empty; otherwise
// it first runs here, before Bind returns.
UITextBinder* UITextBinder::Bind(QWidget* root, std::function<void()> refresh) {
  auto* binder = new UITextBinder(root, std::move(refresh));
  binder->BindTree(root);
  binder->Apply();
  return binder;
}

UITextBinder::UITextBinder(QWidget* root, std::function<void()> refresh) : QObject(root), refresh_(std::move(refresh)) {
  subscription_ = std::make_unique<LocalizationSubscription>([this] { Apply(); });
  subscription_->Subscribe();
}

// Defined here, where LocalizationSubscription is a complete type, as the unique_ptr needs in
// order to delete it.
UITextBinder::~UITextBinder() = default;

void UITextBinder::BindTree(QObject* object) {
  BindObject(object);
  for (QObject* child : object->findChildren<QObject*>()) BindObject(child);
}

void UITextBinder::BindObject(QObject* object) {
  // The binder is itself a child of root, so findChildren returns it too.
  if (object == this) return;
  const QMetaObject* meta = object->metaObject();
  for (const char* name : kTextProperties) {
    if (meta->indexOfProperty(name) < 0) continue;
    const QVariant value = object->property(name);
    if (value.typeId() != QMetaType::QString) continue;
    const QString text = value.toString();
    if (IsKeyText(text)) bindings_.push_back({object, Slot::Property, name, 0, text});
  }
  // These texts are remembered by position, so tabs, items and columns must keep their places
  // after binding for the right one to be rewritten.
  if (auto* tabs = qobject_cast<QTabWidget*>(object)) {
    for (int i = 0; i < tabs->count(); ++i)
      if (IsKeyText(tabs->tabText(i))) bindings_.push_back({object, Slot::TabText, {}, i, tabs->tabText(i)});
  } else if (auto* combo = qobject_cast<QComboBox*>(object)) {
    for (int i = 0; i < combo->count(); ++i)
      if (IsKeyText(combo->itemText(i))) bindings_.push_back({object, Slot::ComboText, {}, i, combo->itemText(i)});
  } else if (auto* tree = qobject_cast<QTreeWidget*>(object)) {
    for (int i = 0; i < tree->columnCount(); ++i)
      if (IsKeyText(tree->headerItem()->text(i)))
        bindings_.push_back({object, Slot::HeaderText, {}, i, tree->headerItem()->text(i)});
  } else if (auto* table = qobject_cast<QTableWidget*>(object)) {
    for (int i = 0; i < table->columnCount(); ++i)
      if (auto* item = table->horizontalHeaderItem(i); item && IsKeyText(item->text()))
        bindings_.push_back({object, Slot::HeaderText, {}, i, item->text()});
  }
}

void UITextBinder::Set(const Binding& binding, const QString& text) const {
  QObject* target = binding.target;
  if (!target) return;
  switch (binding.slot) {
    case Slot::Property:
      target->setProperty(binding.property.constData(),
                          TakesShortcutMarks(target, binding.property) ? Literal(text) : text);
      break;
    case Slot::TabText:
      // There may be fewer tabs than at binding time; an index past the end is skipped.
      if (auto* tabs = qobject_cast<QTabWidget*>(target); tabs && binding.index < tabs->count())
        tabs->setTabText(binding.index, Literal(text));
      break;
    case Slot::ComboText:
      // Item texts go in unescaped, because a combo box reads no shortcut marks in them.
      if (auto* combo = qobject_cast<QComboBox*>(target); combo && binding.index < combo->count())
        combo->setItemText(binding.index, text);
      break;
    case Slot::HeaderText:
      if (auto* tree = qobject_cast<QTreeWidget*>(target)) {
        tree->headerItem()->setText(binding.index, text);
      } else if (auto* table = qobject_cast<QTableWidget*>(target)) {
        if (auto* item = table->horizontalHeaderItem(binding.index)) item->setText(text);
      }
      break;
  }
}

void UITextBinder::Apply() {
  for (const auto& binding : bindings_)
    Set(binding, QString::fromStdString(UIText::GetByKey(binding.key.toStdString())));
  // Runs last, so that the refresh action finds the bound texts already replaced.
  if (refresh_) refresh_();
}

}  // namespace tavrin
