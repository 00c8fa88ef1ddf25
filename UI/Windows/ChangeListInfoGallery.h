#pragma once
// The change-list window in the window gallery: on a sample submitted change list of a workspace
// that reaches no server (the workspace ends with the window), once at its operations and once at
// its details with a rename detailed.
#include <vector>

#include "UI/Windows/WindowGallery.h"

namespace tavrin {

std::vector<GalleryWindow> ChangeListInfoGallery();

}  // namespace tavrin
