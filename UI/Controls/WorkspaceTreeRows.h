#pragma once
// WorkspaceTreeRows: the pieces every row of a workspace tree is drawn from, so that the in-depth
// tree, the live-reconcile views and the change lists' file rows draw a folder or a file alike:
// the folder's expander and bitmap, the file's bitmap with its markers, and the rules that pick
// them from a node's flags.
//
// Thread contract: user-interface thread (the parts hold pixmaps).
#include <QString>

#include <cstdint>
#include <string>

#include "UI/Controls/WorkspaceOperationMarker.h"
#include "UI/Controls/WorkspaceRowContent.h"
#include "UI/Controls/WorkspaceRowImages.h"
#include "Workspace/WorkspaceNodes.h"

namespace tavrin::treerows {

// The bitmap and the four markers of a file row.
struct FileImages {
  WorkspaceRowImages::Image Image = WorkspaceRowImages::Image::RepoFile;
  WorkspaceOperationMarker Operation;  // the user's own add, edit or delete
  WorkspaceOperationMarker Lock;       // over the bitmap, bottom right
  WorkspaceOperationMarker NotLatest;  // over the bitmap, top left
  WorkspaceOperationMarker OtherUser;  // another user's edit, add or delete
};

// The bitmap and markers of a file of these flags, each by the first rule that matches.
FileImages GatherImagesForFile(std::int32_t flags);

WorkspaceOperationMarker Marker(WorkspaceOperationKind kind, bool otherUser = false);
// A marker control `size` high, as wide as the control of that height unless `width` says.
WorkspaceRowContent::Part MarkerPart(const WorkspaceOperationMarker& marker, double size, double leftMargin,
                                     double opacity = 1, double width = 0);

// A row of the tree at `depth`: its indent and least height for the client's font size.
void StartRow(WorkspaceRowContent& content, std::int32_t depth, double size);
// A folder row's expander and its bitmap (modified or not, with the not-latest marker).
void AppendDirectoryHead(WorkspaceRowContent& content, const WorkspaceDirectory& directory, bool expanded, double size);
// A file row's own operation, its bitmap with the lock and not-latest markers, and another user's
// operation; the first marker stands `leftMargin` from what is before it, the others `innerMargin`.
void AppendFileHead(WorkspaceRowContent& content, const FileImages& images, double size, double opacity,
                    double leftMargin, double innerMargin);

// A file row's name with its revisions: "  name #current/count".
QString FileRevisionText(const std::string& ownName, std::int32_t current, std::int32_t count);

}  // namespace tavrin::treerows
