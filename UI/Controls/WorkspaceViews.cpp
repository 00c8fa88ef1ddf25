#include "UI/Controls/WorkspaceViews.h"

#include "Workspace/WorkspaceReader.h"
#include "Workspace/WorkspaceNodes.h"

namespace tavrin {}  // namespace tavrin
