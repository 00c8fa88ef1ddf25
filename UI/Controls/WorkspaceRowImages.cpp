/*
 * Loads the bitmaps of the workspace rows together on the first request and keeps them until the
 * program ends, so later requests only index an array. An Image value serves both as the array
 * index and as the key to the file name.
 */
#include "UI/Controls/WorkspaceRowImages.h"

#include <array>
#include <exception>

#include "Common/base/LogManager.h"
#include "Common/files/UtilsFiles.h"

namespace tavrin {

namespace {

// Has to match the number of Image values: Load turns each index below it back into an Image, and
// Get wraps its index with it.
constexpr std::size_t kImages = 8;

std::array<QPixmap, kImages> Load() {
  std::array<QPixmap, kImages> images;
  for (std::size_t i = 0; i < kImages; ++i) {
    const char* name = WorkspaceRowImages::FileName(static_cast<WorkspaceRowImages::Image>(i));
    try {
      if (!images[i].load(QString::fromStdString(Utils::GetResourceFilePath(name))))
        LogManager::GetLogger("[client]").Error(std::string("The row image '") + name + "' is not a readable image.");
    } catch (const std::exception& e) {
      // Caught per image, so one failure leaves that entry a null pixmap and the loop goes on to
      // the next.
      LogManager::GetLogger("[client]").Error(std::string("The row image '") + name + "' cannot be read: " + e.what());
    }
  }
  return images;
}

}  // namespace

const QPixmap& WorkspaceRowImages::Get(Image image) {
  static const std::array<QPixmap, kImages> images = Load();
  return images[static_cast<std::size_t>(image) % kImages];
}

const char* WorkspaceRowImages::FileName(Image image) {
  switch (image) {
    case Image::LocalFile:
      return "LocalFile.png";
    case Image::RepoFile:
      return "RepoFile.png";
    case Image::RepoFileNotLatest:
      return "RepoFileNotLatest.png";
    case Image::RepoFileModified:
      return "RepoFileModified.png";
    case Image::RepoFileModifiedNotLatest:
      return "RepoFileModifiedNotLatest.png";
    case Image::RepoFileRemoved:
      return "RepoFileRemoved.png";
    case Image::Directory:
      return "Directory.png";
    case Image::DirectoryModified:
      return "DirectoryModified.png";
  }
  return "";
}

}  // namespace tavrin
