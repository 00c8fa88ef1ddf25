#pragma once
// The server host's windows in sample states, for the screenshots and the test that every window
// renders without a raw text key: the main window in each state of its hosted server, its
// standalone file server connected, its settings tab, the error window of an administration
// opening, and the endpoint bindings dialog.
#include <vector>

#include "UI/Windows/WindowGallery.h"

namespace tavrin::DeskServer {

std::vector<GalleryWindow> HostWindowGallery();

}  // namespace tavrin::DeskServer
