#pragma once
// WorkspaceRowImages: the bitmaps that the rows of the workspace views draw for files and
// directories, read once from the program's "Resources" folder ("LocalFile.png", "RepoFile.png",
// "RepoFileNotLatest.png", "RepoFileModified.png", "RepoFileModifiedNotLatest.png",
// "RepoFileRemoved.png", "Directory.png", "DirectoryModified.png") and shared by every row. A file
// that cannot be read is logged once to the client log and draws nothing.
//
// Thread contract: user-interface thread (read there on first use).
#include <QPixmap>

namespace tavrin {

class WorkspaceRowImages {
 public:
  enum class Image {
    LocalFile,
    RepoFile,
    RepoFileNotLatest,
    RepoFileModified,
    RepoFileModifiedNotLatest,
    RepoFileRemoved,
    Directory,
    DirectoryModified,
  };
  // The bitmap (a null pixmap when its file could not be read).
  static const QPixmap& Get(Image image);
  static const char* FileName(Image image);
};

}  // namespace tavrin
