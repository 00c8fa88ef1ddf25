#include "UI/Controls/WorkspaceViews.h"

#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceNodes.h"

namespace tavrin {}  // namespace tavrin
