/*
 * Collects a source and a destination path and turns them into one request. Init must supply the
 * item and the workspace before OK is pressed. On OK both texts go through
 * BuildWorkspacePathFromInput and then NormalizeWorkspacePath, IsCaseOnlyRename picks the kind of
 * request, and the dialog closes before the change-list chooser opens with it. The item is sent by
 * the WUID of what Init was given, while the paths come from the boxes.
 */
#include "UI/Windows/MoveRenameFile.h"

#include <QLineEdit>
#include <QPushButton>

#include "TavrinSCM/NameComparison.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/ErrorMessage.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/ops/FileOpRequests.h"
#include "ui_MoveRenameFile.h"

namespace tavrin {

namespace {

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is returned;
// "/Docs/a.txt" gives "a.txt".
std::string LastSegment(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Gives "/Docs" for "/Docs/a.txt" and "" for both "/a.txt" and "a.txt".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

MoveRenameFile::MoveRenameFile(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::MoveRenameFile>()) {
  ui_->setupUi(this);
  // Once Init has run the title is the code's; the language changes it again after the markup's.
  UITextBinder::Bind(this, [this] {
    if (directory_ || file_) setWindowTitle(UIString("MoveRenameFile_Title_MoveRename"));
  });
  connect(ui_->btnOk, &QPushButton::clicked, this, &MoveRenameFile::OnClickOk);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // As wide as set, as high as the content needs; not resizable.
  setFixedSize(500, std::max(185, sizeHint().height()));
}

MoveRenameFile::~MoveRenameFile() = default;

void MoveRenameFile::Init(std::shared_ptr<WorkspaceDirectory> directory, std::shared_ptr<WorkspaceFile> file,
                          std::shared_ptr<WorkspaceReader> workspace) {
  directory_ = std::move(directory);
  file_ = std::move(file);
  workspace_ = std::move(workspace);
  setWindowTitle(UIString("MoveRenameFile_Title_MoveRename"));
  std::string path;
  if (directory_)
    path = directory_->Name();
  else if (file_)
    path = file_->LockedName();
  ui_->tbSource->setText(QString::fromStdString(path));
  ui_->tbDestination->setText(QString::fromStdString(path));
}

void MoveRenameFile::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The exchange clears the flag as it reads it, so a later show does not move the focus again.
  if (!std::exchange(firstShow_, false)) return;
  ui_->tbSource->setFocus();
}

std::string MoveRenameFile::BuildWorkspacePathFromInput(const QString& text) const {
  QString path = text.trimmed();
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  std::string built = path.toStdString();
  // A slash anywhere makes the text a full path, so "/a.txt" means the workspace root even when
  // the item lies deeper.
  if (built.find('/') != std::string::npos) return built;
  // A bare name: in the folder holding the item.
  const WorkspaceDirectory* parent = file_ ? file_->Parent() : directory_ ? directory_->Parent() : nullptr;
  const std::string folder = parent ? parent->Name() : std::string();
  // Blank input becomes "Docs/" when the parent is "Docs", or stays "" without a parent name;
  // NormalizeWorkspacePath refuses both.
  return folder.empty() ? built : folder + "/" + built;
}

// Edits the path in place, so the slash it adds stays even when the path is then refused.
// "Docs/a.txt" becomes "/Docs/a.txt" and passes; "Docs//a.txt" fails on the empty middle name, and
// "/" alone fails because splitting the empty rest still gives one empty name.
bool MoveRenameFile::NormalizeWorkspacePath(std::string& path) {
  if (path.empty()) return false;
  if (path.front() != '/') path.insert(path.begin(), '/');
  const QString text = QString::fromStdString(path);
  for (const QChar c : text)
    if (c.category() == QChar::Other_Control) return false;
  // Every name after the leading "/": not empty, not "." or "..".
  for (const QString& segment : text.mid(1).split(QLatin1Char('/')))
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) return false;
  return true;
}

bool MoveRenameFile::IsCaseOnlyRename(const std::string& source, const std::string& destination) const {
  if (QString::fromStdString(source).trimmed().isEmpty() || QString::fromStdString(destination).trimmed().isEmpty())
    return false;
  // Identical paths also match when case is ignored, so they are ruled out here; "/Docs/a.txt" to
  // "/Docs/A.txt" goes on.
  if (source == destination || !NameComparison::EqualsIgnoreCase(source, destination)) return false;
  if (directory_) return true;
  return NameComparison::EqualsIgnoreCase(FolderOf(source), FolderOf(destination));
}

void MoveRenameFile::ShowError(const QString& message) { ErrorMessage::ShowAsync(this, windowTitle(), message); }

void MoveRenameFile::OnClickOk() {
  if (ui_->tbSource->text() == ui_->tbDestination->text())
    return ShowError(UIString("MoveRenameFile_Error_SourceDestinationSame"));
  std::string source = BuildWorkspacePathFromInput(ui_->tbSource->text());
  std::string destination = BuildWorkspacePathFromInput(ui_->tbDestination->text());
  for (std::string* path : {&source, &destination}) {
    // The error quotes this copy, since NormalizeWorkspacePath may already have put a slash in
    // front of the path.
    const std::string typed = *path;
    if (!NormalizeWorkspacePath(*path))
      return ShowError(QString::fromStdString(UIText::GetByKey("MoveRenameFile_Error_InvalidPath_Format", typed)));
  }
  // Texts that differ in the boxes can still name one path: "Docs/a.txt" and "\Docs\a.txt" both
  // end up as "/Docs/a.txt".
  if (source == destination) return ShowError(UIString("MoveRenameFile_Error_SourceDestinationSame"));

  std::shared_ptr<Request> request;
  int mode = AddFileOpsToCL::kMove;
  if (IsCaseOnlyRename(source, destination)) {
    auto rename = std::make_shared<RequestRename>();
    if (file_) rename->FileWUID = file_->WUID();
    if (directory_) rename->DirectoryWUID = directory_->WUID();
    rename->OldName = LastSegment(source);
    rename->NewName = LastSegment(destination);
    request = rename;
    mode = AddFileOpsToCL::kRename;
  } else {
    auto move = std::make_shared<RequestMove>();
    if (file_) move->SourceFileWUIDs.push_back(file_->WUID());
    if (directory_) move->SourceDirectoryWUIDs.push_back(directory_->WUID());
    move->SourcePath = source;
    move->DestinationPath = destination;
    request = move;
  }
  // The window this one was shown over owns the chooser (none when shown on its own).
  QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  auto* chooser = new AddFileOpsToCL();
  chooser->Init(mode, workspace_, request, false);
  // The chooser was created without this dialog as its parent, so closing the dialog first does
  // not destroy it.
  accept();
  ShowOverOwner(chooser, owner);
}

}  // namespace tavrin
