#include "UI/DeskClientUtils.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProcess>

#include <filesystem>
#include <memory>
#include <utility>

#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceNodes.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

std::string FullPath(const Workspace* workspace, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size() && (name[start] == '/' || name[start] == '\\')) ++start;
  const fs::path root(workspace->WorkspacePath());
  std::error_code ec;
  fs::path full = fs::absolute(root / name.substr(start), ec);
  if (ec) full = root / name.substr(start);
  return full.lexically_normal().string();
}

// The one way the windows start the desktop's opener: an argument vector, no shell.
bool StartOpener(const std::string& target) {
  return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(target)});
}

// The glyph's outline in its 16 by 16 box (the collapsed one points right).
QPainterPath Glyph(bool expanded) {
  QPainterPath path;
  if (expanded) {
    path.moveTo(4, 6);
    path.lineTo(8, 11);
    path.lineTo(12, 6);
  } else {
    path.moveTo(6, 4);
    path.lineTo(11, 8);
    path.lineTo(6, 12);
  }
  path.closeSubpath();
  return path;
}

}  // namespace

std::string DeskClientUtils::GetWorkspaceFilePath(const Workspace* workspace, const WorkspaceFile* file) {
  if (!workspace || !file) return {};
  return FullPath(workspace, file->Name());
}

std::string DeskClientUtils::GetWorkspaceDirectoryPath(const Workspace* workspace,
                                                       const WorkspaceDirectory* directory) {
  if (!workspace || !directory) return {};
  return FullPath(workspace, directory->Name());
}

bool DeskClientUtils::OpenFile(const Workspace* workspace, const WorkspaceFile* file) {
  const std::string path = GetWorkspaceFilePath(workspace, file);
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return false;
  return OpenPath(path);
}

bool DeskClientUtils::ShowInExplorer(const Workspace* workspace, const WorkspaceFile* file) {
  const std::string path = GetWorkspaceFilePath(workspace, file);
  if (path.empty()) return false;
  const std::string folder = fs::path(path).parent_path().string();
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return false;
  return OpenDirectoryInFileManager(folder);
}

bool DeskClientUtils::ShowInExplorer(const Workspace* workspace, const WorkspaceDirectory* directory) {
  const std::string path = GetWorkspaceDirectoryPath(workspace, directory);
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) return false;
  return OpenDirectoryInFileManager(path);
}

bool DeskClientUtils::OpenPath(const std::string& pathOrAddress) {
  if (pathOrAddress.empty()) return false;
  return StartOpener(pathOrAddress);
}

void DeskClientUtils::OpenPathAndReport(const std::string& path, QObject* context, std::function<void(bool)> done) {
  auto* opener = new QProcess(context);
  opener->setProgram(QStringLiteral("xdg-open"));
  opener->setArguments({QString::fromStdString(path)});
  opener->setStandardOutputFile(QProcess::nullDevice());
  opener->setStandardErrorFile(QProcess::nullDevice());
  auto report = std::make_shared<std::function<void(bool)>>(std::move(done));
  QObject::connect(opener, &QProcess::finished, opener, [opener, report](int code, QProcess::ExitStatus status) {
    if (*report) std::exchange(*report, nullptr)(status == QProcess::NormalExit && code == 0);
    opener->deleteLater();
  });
  QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, report](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    if (*report) std::exchange(*report, nullptr)(false);
    opener->deleteLater();
  });
  opener->start();
}

bool DeskClientUtils::OpenDirectoryInFileManager(const std::string& folder) {
  if (folder.empty()) return false;
  return StartOpener(folder);
}

QIcon DeskClientUtils::CreateExpanderIcon(bool expanded) {
  static const QPainterPath collapsedGlyph = Glyph(false);
  static const QPainterPath expandedGlyph = Glyph(true);
  QPixmap pixmap(32, 32);
  pixmap.setDevicePixelRatio(2.0);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Scaled to 0.6 about the centre of the box.
  painter.translate(8, 8);
  painter.scale(0.6, 0.6);
  painter.translate(-8, -8);
  painter.fillPath(expanded ? expandedGlyph : collapsedGlyph, QColor(0x80, 0x80, 0x80));
  return QIcon(pixmap);
}

}  // namespace tavrin
