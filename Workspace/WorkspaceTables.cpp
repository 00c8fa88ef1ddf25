// The loading of the workspace's repository links (the model makes them, the disk side reads their
// ignore rules), and the view switches.
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceParts.h"
#include "Workspace/disk/Reconciler.h"
#include "Workspace/model/WorkspaceModel.h"

namespace tavrin {

// ---- Repository links ----

void Workspace::LoadRepositoryLinks() {
  // The local copy must live until the links are set up, because SetupRepositoryLinks receives a
  // pointer into it. Without a repository map it receives null.
  const WorkspaceDesc settings = Settings();
  // The links have to exist before their ignore rules can be read, and the marks are worked out
  // last, once the rules of every link are loaded.
  parts_->model->SetupRepositoryLinks(settings.RepositoryMap ? &*settings.RepositoryMap : nullptr);
  for (const auto& link : parts_->model->CopyListOfRepositoryLinks())
    parts_->reconciler->ReloadIgnoreRulesForRepositoryLink(*link);
  // Folders made while the rule sets were read (a link's root, a rule set's folder) get their marks.
  const auto root = parts_->model->Root();
  parts_->reconciler->ResetIgnoreFlagsOf(*root);
  parts_->reconciler->RefreshIgnoreFlagsOf(*root);
}

// ---- View switches ----

namespace {
// Runs the change under the settings lock and passes on whether it altered anything. The change
// must not take that lock itself, as the mutex is not recursive. Callers save and raise their
// event after the lock is released, and only for a real change.
template <class Change>
bool ChangeSettings(std::mutex& lock, WorkspaceDesc& settings, Change&& change) {
  std::lock_guard guard(lock);
  return change(settings);
}
}  // namespace

// Keeps the rule that showing only ignored files implies showing ignored files: switching this off
// switches the narrower view off too.
void Workspace::SetShowIgnored(bool value) {
  const bool changed = ChangeSettings(parts_->settingsLock, parts_->settings, [&](WorkspaceDesc& s) {
    // Equal values are not enough to stop: with ShowIgnoredFiles false but ShowOnlyIgnoredFiles
    // true, a call with false still goes on and clears the second flag.
    if (s.ShowIgnoredFiles == value && (value || !s.ShowOnlyIgnoredFiles)) return false;
    s.ShowIgnoredFiles = value;
    if (!value) s.ShowOnlyIgnoredFiles = false;
    return true;
  });
  if (!changed) return;
  Save();
  Raise(kChangeListsUpdated);
}

// The other half of the same rule: switching this on also switches ShowIgnoredFiles on, while
// switching it off leaves that flag alone.
void Workspace::SetShowOnlyIgnored(bool value) {
  const bool changed = ChangeSettings(parts_->settingsLock, parts_->settings, [&](WorkspaceDesc& s) {
    // A call with true while only this flag is set still goes on, to bring ShowIgnoredFiles in
    // line.
    if (s.ShowOnlyIgnoredFiles == value && (!value || s.ShowIgnoredFiles)) return false;
    s.ShowOnlyIgnoredFiles = value;
    if (value) s.ShowIgnoredFiles = true;
    return true;
  });
  if (!changed) return;
  Save();
  Raise(kChangeListsUpdated);
}

// For switches that do not depend on another flag: setting the value already held neither saves
// nor raises an event.
#define TAVRIN_PLAIN_VIEW_SWITCH(Method, Member)                                                        \
  void Workspace::Method(bool value) {                                                                  \
    const bool changed = ChangeSettings(parts_->settingsLock, parts_->settings, [&](WorkspaceDesc& s) { \
      if (s.Member == value) return false;                                                              \
      s.Member = value;                                                                                 \
      return true;                                                                                      \
    });                                                                                                 \
    if (!changed) return;                                                                               \
    Save();                                                                                             \
    Raise(kChangeListsUpdated);                                                                         \
  }
// The method and the setting it writes can have different names, as in this first one.
TAVRIN_PLAIN_VIEW_SWITCH(SetShowRemoved, ShowDeletedFiles)
TAVRIN_PLAIN_VIEW_SWITCH(SetShowAccessRightsOnFiles, ShowAccessRightsOnFiles)
TAVRIN_PLAIN_VIEW_SWITCH(SetShowRepositoryOnFiles, ShowRepositoryOnFiles)
#undef TAVRIN_PLAIN_VIEW_SWITCH

}  // namespace tavrin
