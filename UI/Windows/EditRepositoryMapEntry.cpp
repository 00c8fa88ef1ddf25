/*
 * Fills two linked combo boxes from the repository table and turns the selection into a map entry.
 * A position in the repository box doubles as the index into repositories_, so the box has to keep
 * the table's order. The constructor makes the initial selection; later changes refill the branch
 * box through OnRepositorySelected, and OnClickSet stores the result before closing.
 */
#include "UI/Windows/EditRepositoryMapEntry.h"

#include <QPushButton>

#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "ui_EditRepositoryMapEntry.h"

namespace tavrin {

EditRepositoryMapEntry::EditRepositoryMapEntry(bool newEntry, RepositoryTable repositories,
                                               const std::string& workspacePath,
                                               const std::optional<std::string>& repository,
                                               const std::optional<std::string>& branch, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::EditRepositoryMapEntry>()), repositories_(std::move(repositories)) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  setWindowTitle(UIString(newEntry ? "EditRepositoryMapEntry_Title_AddNewRepositoryLink"
                                   : "EditRepositoryMapEntry_Title_EditRepositoryLink"));

  ui_->tbPath->setText(QString::fromStdString(workspacePath));
  // Only editing locks the root path; a new entry that starts with "/" can still be changed.
  if (!newEntry && workspacePath == "/") ui_->tbPath->setEnabled(false);

  for (const auto& [name, branches] : repositories_) ui_->cbSelectRepository->addItem(QString::fromStdString(name));
  // QComboBox selects the first item added to an empty box, which would make an entry without a
  // repository look as if it had one.
  ui_->cbSelectRepository->setCurrentIndex(-1);
  // A name that is not in the table gives -1 from findText, so both boxes stay unselected.
  if (repository && !repository->empty())
    ui_->cbSelectRepository->setCurrentIndex(ui_->cbSelectRepository->findText(
        QString::fromStdString(*repository), Qt::MatchExactly | Qt::MatchCaseSensitive));
  const int selected = ui_->cbSelectRepository->currentIndex();
  if (selected >= 0) {
    for (const auto& name : repositories_[static_cast<std::size_t>(selected)].second)
      ui_->cbSelectRepositoryBranch->addItem(QString::fromStdString(name));
    // With branches "main" and "dev", a given "dev" selects index 1; an unlisted or absent branch
    // selects nothing.
    ui_->cbSelectRepositoryBranch->setCurrentIndex(
        branch ? ui_->cbSelectRepositoryBranch->findText(QString::fromStdString(*branch),
                                                         Qt::MatchExactly | Qt::MatchCaseSensitive)
               : -1);
  }
  // Only now: the initial selection keeps the given branch.
  connect(ui_->cbSelectRepository, &QComboBox::currentIndexChanged, this,
          &EditRepositoryMapEntry::OnRepositorySelected);
  connect(ui_->btnSet, &QPushButton::clicked, this, &EditRepositoryMapEntry::OnClickSet);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

EditRepositoryMapEntry::~EditRepositoryMapEntry() = default;

void EditRepositoryMapEntry::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ui_->tbPath->setFocus();
}

void EditRepositoryMapEntry::OnRepositorySelected() {
  ui_->cbSelectRepositoryBranch->clear();
  const int selected = ui_->cbSelectRepository->currentIndex();
  if (selected >= 0 && selected < static_cast<int>(repositories_.size()))
    for (const auto& name : repositories_[static_cast<std::size_t>(selected)].second)
      ui_->cbSelectRepositoryBranch->addItem(QString::fromStdString(name));
  // A newly chosen repository starts on its first branch; one without branches gives -1, which
  // OnClickSet stores as no branch.
  ui_->cbSelectRepositoryBranch->setCurrentIndex(ui_->cbSelectRepositoryBranch->count() > 0 ? 0 : -1);
}

void EditRepositoryMapEntry::OnClickSet() {
  const QString path = ui_->tbPath->text();
  if (path.isEmpty()) {
    ErrorMessage::ShowAsync(this, UIString("ErrorMessage_Title_Error"),
                            UIString("EditRepositoryMapEntry_Error_InvalidRepositoryPath"));
    return;
  }
  auto chosen = [](const QComboBox* box) -> std::optional<std::string> {
    if (box->currentIndex() < 0) return std::nullopt;
    return box->currentText().toStdString();
  };
  // Set before accept, whose signals may lead a caller straight to ResultEntry.
  result_ =
      RepositoryMap::Entry{path.toStdString(), chosen(ui_->cbSelectRepository), chosen(ui_->cbSelectRepositoryBranch)};
  accept();
}

}  // namespace tavrin
