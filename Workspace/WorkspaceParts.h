#pragma once
// What a workspace holds: its settings and start parameters, its worker's queues, timers and
// counters, the event handlers, and the parts that own the rest of its state with the hosts through
// which they reach it. Only the workspace's own files and its host adapters include this header;
// everyone else reaches a part through the workspace's accessors (Workspace.h).
//
// Lock order: the request lock (a lock file) comes first; settingsSaveLock is taken before
// settingsLock; queueLock, currentLock, noticesLock and handlersLock each guard only the members
// beside them and are held for a copy or a change of those. Each part's header gives the order of
// its own locks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/CancellationToken.h"
#include "Common/base/LogManager.h"
#include "Workspace/NamedMutex.h"
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceParams.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/attachments/WorkspaceAttachments.h"
#include "Workspace/disk/Reconciler.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/merge/MergeSessions.h"
#include "Workspace/merge/MergeTools.h"
#include "Workspace/merge/RevisionUndo.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/FileChanges.h"
#include "Workspace/ops/FileLocks.h"
#include "Workspace/ops/FileMarking.h"
#include "Workspace/ops/FileOperationTable.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/session/ServerSession.h"
#include "Workspace/stash/WorkspaceStashes.h"
#include "Workspace/store/ReceivedChangeLists.h"
#include "Workspace/store/RepositoryChangeLists.h"
#include "Workspace/store/RevisionTables.h"
#include "Workspace/store/SavedElsewhere.h"
#include "Workspace/transfer/FileServerClient.h"
#include "Workspace/transfer/PushClient.h"
#include "Workspace/transfer/RevisionSync.h"
#include "Workspace/transfer/ServerRefresh.h"
#include "Workspace/transfer/Submitter.h"
#include "Workspace/transfer/TransferJournal.h"

namespace tavrin {

class AttachmentHost;
class FileOperationHost;
class FileRequestHost;
class MergeHost;
class ModelHost;
class ReconcileHost;
class SessionHost;
class StashHost;
class StoreHost;
class WorkspaceChangeListHost;
class WorkspaceTransferHost;

struct Workspace::Parts {
  // Whether the start parameters load the stash lists; whether metadata files are written (not
  // once the workspace is deleted). Any thread.
  bool LoadsStashes() const { return params.LoadStashes; }
  bool WritesMetadata() const { return params.SaveMetadata && !deleted; }
  bool WritesFileRevisions() const { return params.SaveFileRevisions && !deleted; }
  // The workspace's temporary folder (emptied at start-up), with a trailing "/".
  std::string TemporaryFolder() const { return metadataRoot + "Tmp/"; }

  struct HandlerEntry {
    int handle;
    int kind;
    WorkspaceHandler handler;
    FileOpErrorHandler errorHandler;
  };

  // Settings and start parameters.
  mutable std::mutex settingsLock;
  std::mutex settingsSaveLock;  // one writer of the settings file at a time (worker or view switch)
  WorkspaceDesc settings;
  WorkspaceInitializationParams params;
  const LogManager::AotLog* logger = nullptr;
  std::string requestMutexName;
  std::string lifetimeMutexName;
  NamedMutex lifetimeMutex;
  std::string workspacePath;
  std::string metadataRoot;
  std::string settingsPath;
  WorkspaceDisk disk;

  // Worker and queues.
  std::thread worker;
  mutable std::mutex queueLock;
  std::condition_variable wakeSignal;
  bool wakeSet = false;
  std::deque<std::shared_ptr<Request>> normalQueue;
  std::deque<std::shared_ptr<Request>> lowQueue;
  mutable std::mutex currentLock;
  std::shared_ptr<Request> current;
  std::atomic<bool> startupDone{false};
  std::atomic<bool> terminate{false};
  // Whether the log-in's fields are in (always, unless the start parameters defer them to
  // SetLogIn): the worker makes no log-in attempt before. Set after the fields and the attempt's
  // start, with release: the worker reads them after it.
  std::atomic<bool> logInReady{true};
  bool hardResetAtStart = false;  // the settings asked for a hard reset when the workspace started
  // Cancelled by Shutdown: a log-in waiting for the server ends instead of holding the join.
  CancellationSource shutdownCancel;
  // Set once the workspace's files are deleted: nothing is written again.
  std::atomic<bool> deleted{false};
  bool initialReconcileQueued = false;
  bool started = false;
  std::atomic<std::int64_t> mutexFailures{0};
  // The request lock while ExecuteActionInGlobalMutex holds it (worker only).
  NamedMutex* heldRequestLock = nullptr;
  // How many times the worker took the request lock anew; and the lock kept between two units of
  // work while the refresh keeps an answer sent ahead that may still be used: another process of
  // the workspace acting in between would make it stale (worker only).
  std::uint64_t requestLockHolds = 0;
  NamedMutex keptRequestLock;
  bool retrievalRecoveryDone = false;  // worker only
  std::mutex noticesLock;
  std::vector<std::string> notices;
  std::int32_t lastRootChangeCounter = -1;
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextLoginAttempt, nextKeepAlive, nextModelCheck, nextReconcileDrain;

  // The server session, and its view of the workspace.
  std::unique_ptr<SessionHost> sessionHost;
  std::unique_ptr<ServerSession> session;

  // The model's tree, tables and links, and its view of the workspace.
  std::unique_ptr<ModelHost> modelHost;
  std::unique_ptr<WorkspaceModel> model;
  // The revision tables and their journal, and their view of the workspace.
  std::unique_ptr<StoreHost> storeHost;
  std::unique_ptr<RevisionTables> revisionTables;
  std::unique_ptr<RepositoryChangeLists> repositoryCLs;
  std::unique_ptr<SavedElsewhere> savedElsewhere;

  std::int64_t settingsWriteTicks = 0;

  // ---- File operations, workspace change lists and marking ----
  std::unique_ptr<FileOperationHost> fileOpHost;
  std::unique_ptr<FileOperationTable> fileOps;
  std::unique_ptr<WorkspaceChangeListHost> changeListHost;
  std::unique_ptr<WorkspaceChangeLists> changeLists;
  // The file-operation requests' view of the workspace; marking and the selection; lock, unlock
  // and the deletion of the server's operations; revert, move, rename, clean and the map.
  std::unique_ptr<FileRequestHost> fileRequestHost;
  std::unique_ptr<FileMarking> marking;
  std::unique_ptr<FileLocks> locks;
  std::unique_ptr<FileChanges> changes;

  // Events.
  mutable std::mutex handlersLock;
  std::vector<HandlerEntry> handlers;
  int nextHandle = 1;

  // Stashes and attachments, and their views of the workspace.
  std::unique_ptr<StashHost> stashHost;
  std::unique_ptr<AttachmentHost> attachmentHost;
  std::unique_ptr<WorkspaceStashes> stashes;
  std::unique_ptr<WorkspaceAttachments> attachments;
  // The file watcher, its reconcile queue and the case conflicts, and their view of the workspace.
  std::unique_ptr<ReconcileHost> reconcileHost;
  std::unique_ptr<Reconciler> reconciler;
  // Compare and merge, merge-resolution sessions, undo of a revision: their view of the workspace
  // and the parts that own their state.
  std::unique_ptr<MergeHost> mergeHost;
  std::unique_ptr<MergeTools> mergeTools;
  std::unique_ptr<MergeResolutionSessions> mergeSessions;
  std::unique_ptr<RevisionUndo> revisionUndo;
  // The transfer parts' view of the workspace, the transfer journal, the refresh of the file
  // operations, the push client and the submit.
  std::unique_ptr<WorkspaceTransferHost> transferHost;
  std::unique_ptr<TransferJournal> transferJournal;
  std::unique_ptr<ServerRefresh> refresh;
  std::unique_ptr<PushClient> pushClient;
  std::unique_ptr<WorkspaceReader> reader;
  std::unique_ptr<Submitter> submitter;
  std::unique_ptr<FileServerClient> fileServer;
  std::unique_ptr<ReceivedChangeLists> received;
  std::unique_ptr<RevisionSync> sync;
};

}  // namespace tavrin
