#pragma once
// How a workspace is started (Workspace::Initialize): the server and the log-in, and which parts of
// its metadata it loads, saves and watches.
#include <memory>
#include <optional>
#include <string>

#include "Common/crypto/TavrinKey.h"
#include "Common/crypto/X509Certificate.h"

namespace tavrin {

class Request;

struct WorkspaceInitializationParams {
  std::optional<std::string> ServerEndpoint;
  std::optional<TavrinKey> UserKey;
  std::optional<std::string> LoginNameOverride;
  std::optional<std::string> ServerCertificateSha256Thumbprint;
  // Empty: the process's self-signed certificate, read only when the server asks for one.
  X509Certificate ClientCertificate;
  // Where the log-in keeps its TLS session for the next process's log-in to resume
  // (TavrinClient::SetTlsSessionFile); empty, none is kept or offered.
  std::string TlsSessionFile;
  std::shared_ptr<Request> InitialRequest;
  std::optional<std::string> OidcPrompt;
  std::optional<std::string> OidcUserName;
  bool ServerMustProvideTrustedCertificate = false;
  bool ReconcileOnStart = true;
  bool LoadFolderHistory = true;
  bool LoadChangeListTags = true;
  bool LoadLastAccessTimes = true;
  bool LoadFilesNotAtLatestRevision = true;
  bool LoadFilesDeleted = true;
  bool LoadRevisions = true;
  bool LoadStashes = true;
  bool SaveMetadata = true;
  bool SaveFileRevisions = true;
  bool WatchFiles = true;
  // The workspace folder is listed at once, while the workspace loads, for its first reconcile of
  // the whole folder (a command that reconciles and ends).
  bool ListFolderAhead = false;
  // The first refresh's first request is sent while the workspace loads, on the log-in's link once
  // its exchanges end, and the refresh takes its answer when nothing made it stale (a command whose
  // first request is a refresh and that ends after it).
  bool RefreshAhead = false;
  bool LogInOnce = false;
  // The log-in's fields (ServerEndpoint, UserKey, LoginNameOverride, the thumbprint, the client
  // certificate and ServerMustProvideTrustedCertificate) come later, through Workspace::SetLogIn:
  // the workspace loads meanwhile, and makes no log-in attempt before they are in.
  bool LogInLater = false;
  bool UpdateUserDatabaseAfterLogin = true;
  bool UpdateFileServerDatabaseAfterLogin = true;
  bool UpdateRepositoryBranchInfoAfterLogin = true;
  bool UpdateActiveFileOperationsAfterLogin = false;
  bool UpdateActiveRemoteStashesAfterLogin = false;
  bool AllowInteractiveSso = true;
  bool UseSsoLogin = false;
};

}  // namespace tavrin
