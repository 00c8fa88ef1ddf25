/*
 * Builds the content of tree rows from file flags and directory counts. StartRow sets the indent
 * and the least height, and one of the head functions then appends the leading parts. For a file,
 * GatherImagesForFile first reduces the flags to a bitmap and markers, which AppendFileHead turns
 * into parts. Parts are appended in order, so a caller adds its text after the head.
 */
#include "UI/Controls/WorkspaceTreeRows.h"

#include <algorithm>

namespace tavrin::treerows {

namespace {

using Part = WorkspaceRowContent::Part;
using Kind = WorkspaceOperationKind;

// Overlays scale with the image: at size 20 each is 18 high, the lock offset by (2, 2.4) from the
// bottom right and the not-latest marker by (-3, -2) from the top left.
void AddOverlays(Part& image, const FileImages& images, double size) {
  if (images.Lock.Kind != Kind::None)
    image.Overlays.push_back(
        {images.Lock, Qt::AlignBottom | Qt::AlignRight, QPointF(0.1 * size, 0.12 * size), 0.9 * size});
  if (images.NotLatest.Kind != Kind::None)
    image.Overlays.push_back(
        {images.NotLatest, Qt::AlignTop | Qt::AlignLeft, QPointF(-0.15 * size, -0.1 * size), 0.9 * size});
}

}  // namespace

WorkspaceOperationMarker Marker(Kind kind, bool otherUser) {
  WorkspaceOperationMarker marker;
  marker.Kind = kind;
  marker.IsOtherUser = otherUser;
  return marker;
}

Part MarkerPart(const WorkspaceOperationMarker& marker, double size, double leftMargin, double opacity, double width) {
  Part part;
  part.Type = Part::Kind::Marker;
  part.Marker = marker;
  part.Height = size;
  // A width of zero or less asks for the marker's own width at this size.
  part.Width = width > 0 ? width : WorkspaceOperationMarker::ControlWidth(size);
  part.LeftMargin = leftMargin;
  part.Opacity = opacity;
  return part;
}

// The first matching test wins, so the order sets the priority. A file on the depot that is
// modified and has a new revision gets RepoFileModified, and the new revision shows only as the
// NotLatest marker.
FileImages GatherImagesForFile(std::int32_t flags) {
  FileImages images;
  const auto has = [flags](std::int32_t bit) { return (flags & bit) != 0; };
  if (!has(kPresentOnDepot))
    images.Image = WorkspaceRowImages::Image::LocalFile;
  else if (has(kModified))
    images.Image = WorkspaceRowImages::Image::RepoFileModified;
  else if (has(kDeletedAtHead) && !has(kNewRevisionAvailable))
    images.Image = WorkspaceRowImages::Image::RepoFileRemoved;
  else
    images.Image = WorkspaceRowImages::Image::RepoFile;

  if (has(kMarkedForAdd))
    images.Operation = Marker(Kind::Add);
  else if (has(kCheckedOut))
    images.Operation = Marker(Kind::Edit);
  else if (has(kMarkedForDelete))
    images.Operation = Marker(Kind::Delete);

  if (has(kLocked))
    images.Lock = Marker(Kind::Lock);
  else if (has(kLockedByOther))
    images.Lock = Marker(Kind::Lock, true);

  if (has(kPresentOnDepot) && has(kNewRevisionAvailable)) images.NotLatest = Marker(Kind::NotLatest);

  // Set even when no other user has the file; only Kind tells whether there is something to show.
  images.OtherUser.IsOtherUser = true;
  if (has(kCheckedOutByOther))
    images.OtherUser.Kind = Kind::Edit;
  else if (has(kMarkedForAddByOther))
    images.OtherUser.Kind = Kind::Add;
  else if (has(kMarkedForDeleteByOther))
    images.OtherUser.Kind = Kind::Delete;
  return images;
}

void StartRow(WorkspaceRowContent& content, std::int32_t depth, double size) {
  // Depth 3 gives an indent of 42; a size below 16 still leaves the row 16 high.
  content.Indent = depth * 14.0;
  content.MinimumHeight = std::max(16.0, size);
}

void AppendDirectoryHead(WorkspaceRowContent& content, const WorkspaceDirectory& directory, bool expanded,
                         double size) {
  Part expander;
  expander.Type = Part::Kind::Expander;
  expander.Width = expander.Height = 16;
  expander.Expanded = expanded;
  content.Parts.push_back(expander);

  Part image;
  image.Type = Part::Kind::Image;
  image.LeftMargin = 5;
  image.Width = image.Height = size;
  image.Pixmap = WorkspaceRowImages::Get(directory.Count(kModified) > 0 ? WorkspaceRowImages::Image::DirectoryModified
                                                                        : WorkspaceRowImages::Image::Directory);
  if (directory.Count(kNewRevisionAvailable) != 0)
    image.Overlays.push_back(
        {Marker(Kind::NotLatest), Qt::AlignTop | Qt::AlignLeft, QPointF(-0.15 * size, -0.1 * size), 0.9 * size});
  content.Parts.push_back(image);
}

void AppendFileHead(WorkspaceRowContent& content, const FileImages& images, double size, double opacity,
                    double leftMargin, double innerMargin) {
  // Both marker parts are added even without an operation, so every file head has the same three
  // parts.
  content.Parts.push_back(MarkerPart(images.Operation, size, leftMargin, opacity));
  Part image;
  image.Type = Part::Kind::Image;
  image.LeftMargin = innerMargin;
  image.Width = image.Height = size;
  image.Opacity = opacity;
  image.Pixmap = WorkspaceRowImages::Get(images.Image);
  AddOverlays(image, images, size);
  content.Parts.push_back(image);
  content.Parts.push_back(MarkerPart(images.OtherUser, size, innerMargin, opacity));
}

// A file "a.txt" with current 3 and count 5 gives "  a.txt #3/5", the leading spaces included.
QString FileRevisionText(const std::string& ownName, std::int32_t current, std::int32_t count) {
  return QStringLiteral("  ") + QString::fromStdString(ownName) + QStringLiteral(" #") + QString::number(current) +
         QStringLiteral("/") + QString::number(count);
}

}  // namespace tavrin::treerows
