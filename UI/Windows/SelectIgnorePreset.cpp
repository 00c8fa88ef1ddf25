#include "UI/Windows/SelectIgnorePreset.h"

#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QPushButton>

#include "UI/UITextBinder.h"
#include "ui_SelectIgnorePreset.h"

namespace tavrin {

namespace {

constexpr const char* kPresetFolder = "IgnorePresets";

// The first preset folder that exists: the program's own, the installed data folder beside it,
// then the working folder; empty when none does. The program's folders come first: the working
// folder may be inside a workspace, whose files anyone with write access to the branch can set.
QString PresetFolder() {
  const QString program = QCoreApplication::applicationDirPath();
  const QString folders[] = {
      QDir(program).absoluteFilePath(QString::fromLatin1(kPresetFolder)),
      QDir(program).absoluteFilePath(QStringLiteral("../share/tavrinscm/") + QString::fromLatin1(kPresetFolder)),
      QDir(QDir::currentPath()).absoluteFilePath(QString::fromLatin1(kPresetFolder))};
  for (const QString& folder : folders)
    if (QFileInfo(folder).isDir()) return QDir::cleanPath(folder);
  return {};
}

}  // namespace

SelectIgnorePreset::SelectIgnorePreset(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::SelectIgnorePreset>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  const QString folder = PresetFolder();
  if (!folder.isEmpty()) {
    // Every file as listed (hidden ones too), no folders, no order imposed.
    const QFileInfoList files =
        QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& file : files) {
      presetPaths_ << file.absoluteFilePath();
      ui_->cbIgnorePresets->addItem(file.fileName());
    }
    if (!presetPaths_.isEmpty()) ui_->cbIgnorePresets->setCurrentIndex(0);
  }
  connect(ui_->btnSelect, &QPushButton::clicked, this, &SelectIgnorePreset::OnClickOk);
  connect(ui_->btnCancel, &QPushButton::clicked, this, [this] {
    chosen_.reset();
    reject();
  });
}

SelectIgnorePreset::~SelectIgnorePreset() = default;

void SelectIgnorePreset::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ui_->cbIgnorePresets->setFocus();
}

void SelectIgnorePreset::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    chosen_.reset();
    reject();
    return;
  }
  QDialog::keyPressEvent(event);
}

void SelectIgnorePreset::OnClickOk() {
  const int selected = ui_->cbIgnorePresets->currentIndex();
  if (selected < 0 || selected >= presetPaths_.size()) return;
  chosen_ = presetPaths_[selected];
  accept();
}

}  // namespace tavrin
