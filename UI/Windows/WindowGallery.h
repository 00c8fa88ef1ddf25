#pragma once
// The windows of a library in a sample state, for the screenshots and for the test that every
// window renders without a raw text key. Each entry makes a new top-level window, not yet shown;
// the caller shows, grabs and deletes it.
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace tavrin {

struct GalleryWindow {
  std::string Name;
  std::function<QWidget*()> Make;
};

// The shared dialogs: progress (both), confirmation, error, password and item picker; then the
// connection dialog (empty), the certificate selection (a certificate loaded from a file), About,
// the user and group administration views with their dialogs over the data of the process-wide
// controller, the preferences window at each of its pages with its two small dialogs, and the
// settings and active file operations side tabs of the main window in a sample state; then the
// change-list window on a sample submitted change list (its operations, then its details), the
// workspace dialogs with sample change lists and repository maps (the sync, move, revert and
// file-error windows among them, without a workspace, and the submit dialog in both its modes),
// the merge-resolution session window (four files; none) and the stash window (stashing a change
// list; editing a stash); then
// the administration window (at each of its tabs, with what the process-wide controller holds:
// nothing without one) with its dialogs.
std::vector<GalleryWindow> SharedDialogGallery();

// The texts a window shows (titles, labels, buttons, group boxes, tabs, menus, list and header
// items); the test looks for raw keys among them.
std::vector<QString> VisibleTexts(QWidget* window);

// The texts a shown window draws narrower than they are, each named with its widget and its width
// against the width it needs: buttons, check boxes, one-line labels (those meant to end in an
// ellipsis aside), group-box titles, and the header and cells of every list column but the last,
// which takes the rest of the list.
std::vector<std::string> CutTexts(QWidget* window);

}  // namespace tavrin
