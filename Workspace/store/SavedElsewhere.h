#pragma once
// What another process that holds the same workspace saved since this one last looked: the
// change lists its refreshes kept (read from the link's batches) and the changes of the revision
// tables (read from the revision journal), applied to this process's model under the request
// lock, before this process works on the workspace again. Without this, the process that loaded
// the workspace first would keep reporting the files the other one synced as not at their latest
// revision, and its next save would put the old revisions back.
//
// It owns no state of its own: the revision tables keep how far their journal was read, the change
// lists what they hold. Thread contract: the workspace's worker only, inside the request lock;
// it takes no lock itself (the tables it calls take theirs).
#include "Workspace/store/StoreHost.h"

namespace tavrin {

class RepositoryChangeLists;
class RevisionTables;

class SavedElsewhere {
 public:
  SavedElsewhere(StoreHost& host, RevisionTables& revisions, RepositoryChangeLists& changeLists)
      : host_(host), revisions_(revisions), changeLists_(changeLists) {}
  SavedElsewhere(const SavedElsewhere&) = delete;
  SavedElsewhere& operator=(const SavedElsewhere&) = delete;

  // The change lists first (the revisions may name revisions they bring), then the revision
  // tables' changes; the files they touch get their revision state from the tables and are
  // reconciled, and the change lists' views are told. One stat when nothing changed.
  void Load();

 private:
  StoreHost& host_;
  RevisionTables& revisions_;
  RepositoryChangeLists& changeLists_;
};

}  // namespace tavrin
