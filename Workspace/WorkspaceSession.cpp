// The edit of the preferred file servers (request 48), against the file-server database the
// session fetched.
#include "Common/base/TavrinStringExtension.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceParts.h"
#include "Workspace/session/ServerSession.h"

namespace tavrin {

// Works out both servers on a copy of the settings and writes them back only in commit. A request
// refused over its secondary server therefore leaves the primary one unchanged too.
TavrinResult Workspace::EditWorkspaceSettings(const RequestEditWorkspaceSettings& request) {
  auto fail = [](UserTextId text, std::optional<TextArguments> args = std::nullopt,
                 ResultCode code = ResultCode::InvalidParameters) { return TavrinResult(code, text, std::move(args)); };
  auto blank = [](const std::optional<std::string>& text) { return !text || IsBlank(*text); };
  // Blank counts as missing here. A blank secondary name, which further down removes the secondary
  // server, thus has that effect only when another field is filled in; the word "none" works on
  // its own.
  if (blank(request.PrimaryFileServerName) && blank(request.PrimaryEndpoint) &&
      blank(request.SecondaryFileServerName) && blank(request.SecondaryEndpoint))
    return fail(UserTextId::Workspace_Error_NoEditOptionsSpecified);
  // The database is fetched only if the session has none yet, then read again, since the fetch may
  // have failed.
  if (!parts_->session->GetFileServerDatabase()) parts_->session->UpdateFileServerDatabase();
  const auto database = parts_->session->GetFileServerDatabase();
  if (!database)
    return fail(UserTextId::Workspace_Error_FailedToRetrieveFileServerDatabase, std::nullopt, ResultCode::Failed);
  // Gives the first endpoint listed for a server, skipping null entries, or nothing when the
  // server is unknown or lists none.
  auto firstEndpoint = [&](const std::string& name) -> std::optional<std::string> {
    const FileServerInfo* info = database->GetFileServerInfo(name);
    if (!info || !info->Endpoints) return std::nullopt;
    for (const auto& endpoint : *info->Endpoints)
      if (endpoint) return *endpoint;
    return std::nullopt;
  };

  WorkspaceDesc settings = Settings();
  // Primary file server.
  {
    bool newName = false;
    std::string name;
    if (request.PrimaryFileServerName) {
      if (IsBlank(*request.PrimaryFileServerName))
        return fail(UserTextId::Workspace_Error_InvalidPrimaryFileServerName);
      name = std::string(TrimBlank(*request.PrimaryFileServerName));
      if (!database->GetFileServerInfo(name))
        return fail(UserTextId::Workspace_Error_UnknownPrimaryFileServer, TextArguments{name});
      newName = true;
    } else {
      // This block also runs when the request names only a secondary server: the current primary
      // name is kept, or FS-DEFAULT is filled in. Unlike a name from the request, this one is not
      // checked against the database.
      name = (settings.PrimaryFS && settings.PrimaryFS->FSName) ? *settings.PrimaryFS->FSName : "FS-DEFAULT";
    }
    std::optional<std::string> endpoint = settings.PrimaryFS ? settings.PrimaryFS->Endpoint : std::nullopt;
    if (request.PrimaryEndpoint) {
      if (IsBlank(*request.PrimaryEndpoint)) return fail(UserTextId::Workspace_Error_PrimaryFileServerEndpointEmpty);
      // An endpoint in the request wins over both the stored one and the first one in the
      // database.
      endpoint = std::string(TrimBlank(*request.PrimaryEndpoint));
    } else if (newName || !endpoint) {
      if (auto first = firstEndpoint(name)) endpoint = first;
    }
    settings.PrimaryFS = WorkspaceDesc::PreferredEndpoint{name, endpoint};
  }
  auto commit = [&]() {
    {
      // Both servers change under one hold of the lock, so a reader that takes it cannot see the
      // new primary beside the old secondary. The guard's scope ends before Save is called.
      std::lock_guard guard(parts_->settingsLock);
      parts_->settings.PrimaryFS = settings.PrimaryFS;
      parts_->settings.SecondaryFS = settings.SecondaryFS;
    }
    Save();
    return TavrinResult(ResultCode::Ok);
  };
  // Secondary file server.
  const auto& secondaryName = request.SecondaryFileServerName;
  // The comparison ignores case and surrounding blanks, so " None " removes the server as well.
  // Any secondary endpoint in the same request is then ignored.
  if (secondaryName && (IsBlank(*secondaryName) || Utils::ToLowerInvariant(TrimBlank(*secondaryName)) == "none")) {
    settings.SecondaryFS.reset();
    return commit();
  }
  // A name that is present but blank has returned above, so here the name is absent. With no
  // usable endpoint either, the secondary server stays as it was and only the primary is stored.
  if (blank(secondaryName) && blank(request.SecondaryEndpoint)) return commit();
  bool newSecondary = false;
  std::string name;
  if (!blank(secondaryName)) {
    name = std::string(TrimBlank(*secondaryName));
    if (!database->GetFileServerInfo(name))
      return fail(UserTextId::Workspace_Error_UnknownSecondaryFileServer, TextArguments{name});
    newSecondary = true;
  } else if (settings.SecondaryFS && settings.SecondaryFS->FSName) {
    name = *settings.SecondaryFS->FSName;
  } else {
    // An endpoint alone can only change a secondary server that already has a name.
    return fail(UserTextId::Workspace_Error_SecondaryFileServerNotSet);
  }
  std::optional<std::string> endpoint = settings.SecondaryFS ? settings.SecondaryFS->Endpoint : std::nullopt;
  if (request.SecondaryEndpoint) {
    if (IsBlank(*request.SecondaryEndpoint)) return fail(UserTextId::Workspace_Error_SecondaryFileServerEndpointEmpty);
    endpoint = std::string(TrimBlank(*request.SecondaryEndpoint));
  } else if (newSecondary || !endpoint) {
    if (auto first = firstEndpoint(name)) endpoint = first;
  }
  settings.SecondaryFS = WorkspaceDesc::PreferredEndpoint{name, endpoint};
  return commit();
}

}  // namespace tavrin
