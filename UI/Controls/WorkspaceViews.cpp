#include "UI/Controls/WorkspaceViews.h"

#include "Workspace/WorkspaceNodes.h"
#include "Workspace/WorkspaceReader.h"

namespace tavrin {}  // namespace tavrin
