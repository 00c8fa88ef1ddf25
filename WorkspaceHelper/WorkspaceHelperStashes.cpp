// The stash requests of WorkspaceHelper: stash a workspace change list ("StashChangelist"), list the
// stashes with filters ("ListStashes"), edit a stash's description (or one tag of it), owners and
// viewers ("EditStash"), delete one ("DeleteStash") and bring one back into the workspace
// ("RetrieveStash"). Stashes are named by number (a stash's own Id or the Id of one of its earlier
// revisions); saved revisions of workspace change lists are never matched. Also the member tables
// of their records.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <exception>
#include <set>
#include <string>

#include "Common/Json/JsonUtils.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "WorkspaceHelper/WorkspaceHelper.h"

namespace tavrin {

using WH = WorkspaceHelper;

namespace {

// Each Process method reads its payload into a params record, answers bad input with a refusal,
// takes the loaded workspace, and then either builds the reply from the stash list (listing) or
// hands a request object to the workspace and waits for it. Local and remote stashes sit in one
// list and differ by IsLocal, so a remote scope is refreshed before that list is searched. Edit
// and delete share SelectStashToChange; retrieval calls SelectByNumber directly, with the
// visibility check on. Helpers that return a result pointer use null for "carry on"; anything else
// is the answer to send back.
enum class Scope { All, Local, Remote };

// Absent, empty and whitespace-only text all count as not given, which is how the handlers test
// required members.
bool Blank(const std::optional<std::string>& text) { return !text || IsBlank(*text); }
std::string Trimmed(const std::optional<std::string>& text) { return std::string(TrimBlank(text.value_or(""))); }

// The scope a text names (blank: the default); nothing for another word.
std::optional<Scope> ReadScope(const std::optional<std::string>& text, Scope fallback, bool allAllowed) {
  // Blanks around the word and its case do not matter: " Remote " gives Scope::Remote.
  const std::string word = Trimmed(text);
  if (word.empty()) return fallback;
  if (NameComparison::EqualsIgnoreCase(word, "local")) return Scope::Local;
  if (NameComparison::EqualsIgnoreCase(word, "remote")) return Scope::Remote;
  // Callers that must address one side pass allAllowed as false, so "all" falls through to nullopt
  // and is refused like an unknown word.
  if (allAllowed && NameComparison::EqualsIgnoreCase(word, "all")) return Scope::All;
  return std::nullopt;
}

bool InScope(const StashChangeList& stash, Scope scope) {
  // For Local this asks true == IsLocal and for Remote false == IsLocal, so one comparison serves
  // both sides.
  return scope == Scope::All || (scope == Scope::Local) == stash.IsLocal;
}

// Not a saved revision of a change list, and the number is its own or one of its earlier revisions'.
bool MatchesNumber(const StashChangeList& stash, std::uint64_t id) {
  // Tested before any number is compared, so a saved revision is passed over even when its own Id
  // is the one asked for.
  if (stash.IsChangeListRevision) return false;
  if (stash.Id == id) return true;
  // A stash with Id 40 and earlier revisions 31 and 35 answers to 31, 35 and 40. An absent list
  // counts as empty, and null entries are skipped.
  for (const auto& earlier : stash.PreviousRevisions.value_or(StashChangeList::RevisionList()))
    if (earlier && earlier->Id == id) return true;
  return false;
}

// An absent list holds nobody, so a stash without owners or viewers matches no user through it.
bool HoldsAny(const std::optional<std::vector<std::int32_t>>& ids, std::int32_t id) {
  return ids && std::find(ids->begin(), ids->end(), id) != ids->end();
}

// Owners or viewers name the signed-in user or one of the user's groups; every stash is visible
// while the workspace holds no record of the user.
bool IsVisible(const StashChangeList& stash, const User* user) {
  // Null also arrives on purpose: SelectByNumber passes it to switch this check off.
  if (!user) return true;
  if (HoldsAny(stash.Owners, user->Id) || HoldsAny(stash.Reviewers, user->Id)) return true;
  // Users and groups are named in the same integer lists, so each group id is looked up exactly as
  // the user's own id is.
  for (const std::int32_t group : user->GroupIds.value_or(std::vector<std::int32_t>()))
    if (HoldsAny(stash.Owners, group) || HoldsAny(stash.Reviewers, group)) return true;
  return false;
}

// The tag names of a description (lower case).
std::set<std::string> TagsOf(const std::optional<std::string>& description) {
  std::set<std::string> names;
  // Tag values are dropped because the filter compares names. Where EvaluateTags gives nothing the
  // set stays empty, and such a stash fails any tag filter.
  if (const auto tags = Utils::EvaluateTags(description.value_or("")))
    for (const auto& [name, value] : *tags) names.insert(name);
  return names;
}

// The one stash of the scope that a number names, or the refusal.
struct Selection {
  // Exactly one of the two members is set. Test Refusal first; after that Stash can be used
  // without a null check.
  std::shared_ptr<StashChangeList> Stash;
  std::shared_ptr<TavrinResult> Refusal;
};
// With the visibility switch, only stashes the signed-in user may see.
Selection SelectByNumber(const Workspace& workspace, std::uint64_t id, Scope scope, bool visibleOnly,
                         const char* manyMessage) {
  // With the switch off the user stays null, and IsVisible then accepts each stash.
  const auto user = visibleOnly ? workspace.Session().SignedInUser() : nullptr;
  std::vector<std::shared_ptr<StashChangeList>> matches;
  for (const auto& stash : workspace.Stashes().GetAllLocalStashes()) {
    // The null test has to come first, since the calls after it dereference the entry.
    if (!stash || !MatchesNumber(*stash, id) || !InScope(*stash, scope)) continue;
    if (!IsVisible(*stash, user.get())) continue;
    matches.push_back(stash);
  }
  if (matches.empty()) return {nullptr, WorkspaceHelper::Refuse("stash not found.")};
  // A number can match through a stash's own Id or through an earlier revision, so several hits
  // are possible. They are refused rather than settled by list order, and manyMessage tells the
  // user what would narrow the choice.
  if (matches.size() > 1) return {nullptr, WorkspaceHelper::Refuse(manyMessage)};
  return {matches.front(), nullptr};
}

// Characters that mean something to a regular expression are taken literally.
std::string EscapeForPattern(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes.
    const auto byte = static_cast<unsigned char>(c);
    // Letters and digits stay bare because a backslash would give them a meaning, as in \d. Bytes
    // from 0x80 up belong to multi-byte UTF-8 characters, which a backslash in between would
    // break. "a.b" becomes "a\.b" and "c++" becomes "c\+\+".
    if (byte < 0x80 && !std::isalnum(byte)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Every match replaced by the literal replacement (no group references).
std::string ReplaceAllMatches(const std::string& text, const std::string& pattern, const char* replacement,
                              std::uint32_t flags = 0) {
  // ICU calls do nothing when handed a status that already holds a failure, so it must start as
  // U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  // The matcher keeps a reference to its input: the text must outlive it.
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern), input, flags, status);
  // A pattern that does not compile gives the text back unchanged instead of an empty one; a
  // failed replacement below does the same.
  if (U_FAILURE(status)) return text;
  // ICU reads "$" and backslash in a replacement as special. The callers here pass an empty text,
  // a space or a newline, so nothing needs escaping; a new caller has to keep to such texts.
  const icu::UnicodeString replaced = matcher.replaceAll(icu::UnicodeString::fromUTF8(replacement), status);
  if (U_FAILURE(status)) return text;
  std::string out;
  replaced.toUTF8String(out);
  return out;
}

}  // namespace

// ---- Record tables ----

TAVRIN_JSON_CONTRACT(WorkspaceHelper::StashChangelistParams) {
  using R = WH::StashChangelistParams;
  // Built on the first call and kept for the life of the program. The quoted names are the keys of
  // the JSON message, so changing one changes what clients must send, while the C++ field can be
  // renamed freely.
  static const json::TypeInfo& info = json::RecordContract<R>("StashChangelistParams")
                                          .Member("CLID", &R::CLID)
                                          .Member("Description", &R::Description)
                                          .Member("Scope", &R::Scope)
                                          .Member("Id", &R::Id)
                                          .Member("ReplaceExistingStash", &R::ReplaceExistingStash)
                                          .Member("Owners", &R::Owners)
                                          .Member("Viewers", &R::Viewers)
                                          .Member("UpdateCLDescription", &R::UpdateCLDescription)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListStashesParams) {
  using R = WH::ListStashesParams;
  static const json::TypeInfo& info = json::RecordContract<R>("ListStashesParams")
                                          .Member("Scope", &R::Scope)
                                          .Member("CreatedBy", &R::CreatedBy)
                                          .Member("RepoMap", &R::RepoMap)
                                          .Member("Tags", &R::Tags)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListStashesResult) {
  using R = WH::ListStashesResult;
  // Base adds the members of HostResult to the reply's own, so a listing carries its code and
  // message next to the stashes.
  static const json::TypeInfo& info =
      json::RecordContract<R>("ListStashesResult").Member("Stashes", &R::Stashes).Base<WH::HostResult>().Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::EditStashParams) {
  using R = WH::EditStashParams;
  static const json::TypeInfo& info = json::RecordContract<R>("EditStashParams")
                                          .Member("Id", &R::Id)
                                          .Member("Scope", &R::Scope)
                                          .Member("Description", &R::Description)
                                          .Member("ReplaceTag", &R::ReplaceTag)
                                          .Member("TagValue", &R::TagValue)
                                          .Member("Owners", &R::Owners)
                                          .Member("Viewers", &R::Viewers)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::DeleteStashParams) {
  using R = WH::DeleteStashParams;
  static const json::TypeInfo& info =
      json::RecordContract<R>("DeleteStashParams").Member("Id", &R::Id).Member("Scope", &R::Scope).Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::RetrieveStashParams) {
  using R = WH::RetrieveStashParams;
  static const json::TypeInfo& info = json::RecordContract<R>("RetrieveStashParams")
                                          .Member("Id", &R::Id)
                                          .Member("Scope", &R::Scope)
                                          .Member("RevisionGuid", &R::RevisionGuid)
                                          .Member("BoundChangeListAction", &R::BoundChangeListAction)
                                          .Member("ConflictAction", &R::ConflictAction)
                                          .Build();
  return info;
}

// Each handler calls this before it reads its payload. The list names every record that has a
// table above, so a new record needs its line here too.
void WorkspaceHelper::RegisterStashContracts() {
  // The initialiser of a local static runs once, even when several threads arrive together, so
  // later calls cost next to nothing.
  static const bool done = [] {
    (void)json::ContractOf<StashChangelistParams>();
    (void)json::ContractOf<ListStashesParams>();
    (void)json::ContractOf<ListStashesResult>();
    (void)json::ContractOf<EditStashParams>();
    (void)json::ContractOf<DeleteStashParams>();
    (void)json::ContractOf<RetrieveStashParams>();
    return true;
  }();
  (void)done;
}

// ---- Tags ----

std::string WorkspaceHelper::ApplyTagReplacement(const std::optional<std::string>& description, std::string_view tag,
                                                 const std::optional<std::string>& value) {
  // With tag "review" and value "team2", "Tidy #review team1 now" loses "#review team1", the
  // double space left behind shrinks to one, and the result is "Tidy now #review team2". The word
  // boundary in the pattern keeps "#reviewer" untouched.
  const std::string name(TrimBlank(tag));
  const std::string text = description.value_or("");
  // A blank name returns before any tidying; otherwise the pattern would have no tag to look for.
  if (name.empty()) return text;
  // "#" and the tag as a whole word, with the value word after it when there is one.
  std::string tidied =
      ReplaceAllMatches(text, "#(" + EscapeForPattern(name) + ")\\b(?:\\s+[\\w,.\\-@]+)?", "", UREGEX_CASE_INSENSITIVE);
  // Cutting a tag out leaves gaps: runs of blanks become one space, then blanks before and after
  // each line break go. Line breaks themselves stay, so a description of several lines keeps its
  // lines, though not their indentation.
  tidied = ReplaceAllMatches(tidied, "[ \\t]{2,}", " ");
  tidied = ReplaceAllMatches(tidied, "[ \\t]+\\n", "\n");
  tidied = ReplaceAllMatches(tidied, "\\n[ \\t]+", "\n");
  tidied = std::string(TrimBlank(tidied));
  const std::string newValue = Trimmed(value);
  // No value means plain removal of the tag.
  if (newValue.empty()) return tidied;
  const std::string token = "#" + name + " " + newValue;
  // The new tag goes at the end, not where the old one stood, and is spelled as the request spells
  // it.
  return tidied.empty() ? token : tidied + " " + token;
}

// ---- Requests ----

WorkspaceHelper::ResultPtr WorkspaceHelper::RefreshRemoteStashes(const std::shared_ptr<Workspace>& workspace) {
  // Waits for the refresh to finish, so on a null return the caller can search the stash list
  // straight away.
  const ResultPtr refreshed = WaitForRequestToProcess(workspace, std::make_shared<RequestRefreshWorkspace>());
  if (!refreshed) return std::make_shared<TavrinResult>(ResultCode::Failed, "failed to refresh remote stashes.");
  // The original code is reported as Failed with its name kept in the message, so callers see one
  // code for any failed refresh.
  if (refreshed->Code != ResultCode::Ok)
    return std::make_shared<TavrinResult>(
        ResultCode::Failed, "failed to refresh remote stashes (" + ResultCodeName(refreshed->Code) + ").");
  return nullptr;
}

// On a null return both out-parameters are set. On a refusal the workspace may already be filled
// in, but the stash is left as the caller passed it.
WorkspaceHelper::ResultPtr WorkspaceHelper::SelectStashToChange(const std::optional<std::string>& scopeText,
                                                                std::uint64_t id, std::shared_ptr<Workspace>& workspace,
                                                                std::shared_ptr<StashChangeList>& stash) {
  // A blank scope means local here, and "all" is refused, because an edit or a delete has to
  // address one side.
  const auto scope = ReadScope(scopeText, Scope::Local, false);
  if (!scope) return Refuse("invalid scope (expected: local|remote).");
  workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  if (*scope == Scope::Remote)
    if (auto failed = RefreshRemoteStashes(workspace)) return failed;
  const Selection selected =
      SelectByNumber(*workspace, id, *scope, false, "multiple stashes matched; refine id or scope.");
  if (selected.Refusal) return selected.Refusal;
  // Callers dereference GUID without testing it, relying on this check.
  if (Blank(selected.Stash->GUID)) return Refuse("stash guid missing.");
  stash = selected.Stash;
  return nullptr;
}

// The Id decides what is written: 0 creates a stash under a new GUID, while another number looks
// up an existing stash and reuses its GUID. Input that can be judged without the workspace is
// checked first, before the remote refresh.
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessStashChangelist(std::string_view payload) {
  RegisterStashContracts();
  auto params = ReadParams<StashChangelistParams>(payload, "StashChangelistParams");
  if (!params) return Refuse("invalid request data.");
  if (Blank(params->CLID)) return Refuse("missing CLID");
  if (Blank(params->Description)) return Refuse("missing description");
  const auto scope = ReadScope(params->Scope, Scope::Local, false);
  if (!scope) return Refuse("invalid scope (expected: local|remote).");
  // Replacing needs a number, since Id 0 means a new stash and there would be nothing to replace.
  if (params->ReplaceExistingStash && params->Id == 0) return Refuse("replace requires a stash id.");
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  if (*scope == Scope::Remote)
    if (auto failed = RefreshRemoteStashes(workspace)) return failed;
  std::uint64_t clid = 0;
  // The id travels as text, so it is trimmed and parsed here. This comes after the workspace
  // check, so without a workspace a malformed id is answered with "not loaded".
  if (!WorkspaceCL::TryParseId(Trimmed(params->CLID), clid))
    return Refuse("invalid changelist id (expected a numeric ID)");
  const auto changeList = workspace->GetWorkspaceCL(clid);
  if (!changeList) return Refuse("unknown changelist");
  (void)WaitForRequestToProcess(workspace, std::make_shared<RequestRefreshFileOperations>());

  // The stash to revise or replace: one of the scope bound to this change list.
  std::string identity;
  if (params->Id != 0) {
    std::vector<std::shared_ptr<StashChangeList>> matches;
    for (const auto& stash : workspace->Stashes().GetAllLocalStashes()) {
      if (!stash || !MatchesNumber(*stash, params->Id) || !InScope(*stash, *scope)) continue;
      // A stash with the right number but bound to another change list is passed over, so this
      // request does not revise the stash of different work.
      if (!NameComparison::EqualsIgnoreCase(stash->StashBinding.value_or(""), changeList->StashBinding.value_or("")))
        continue;
      matches.push_back(stash);
    }
    if (matches.empty()) return Refuse("stash not found: " + std::to_string(params->Id));
    if (matches.size() > 1) return Refuse("multiple stashes matched; refine id or scope.");
    identity = matches.front()->GUID.value_or("");
  } else {
    // A fresh GUID matches no existing stash, which is what makes the request create one.
    identity = NewGuidString();
  }

  auto request = std::make_shared<RequestStashChangeList>();
  // The request gets a clone instead of the live change list, taken after the file operations were
  // refreshed above.
  request->SourceChangeList = changeList->CloneMe();
  // The dereference relies on the Blank check at the top. The text is passed on as sent, outer
  // blanks included.
  request->Description = *params->Description;
  request->UpdateChangeListDescription = params->UpdateCLDescription;
  request->Local = *scope == Scope::Local;
  // Asks for a stash proper and not for a saved revision, the kind that MatchesNumber and the
  // listing skip.
  request->ChangeListRevision = false;
  request->TargetStashGUID = identity;
  request->Replace = params->ReplaceExistingStash;
  // Unlike in ProcessEditStash, an absent list is not filled from the matched stash: whoever
  // revises a stash has to send owners and viewers again.
  for (const std::int32_t id : params->Owners.value_or(std::vector<std::int32_t>())) request->Owners.push_back(id);
  for (const std::int32_t id : params->Viewers.value_or(std::vector<std::int32_t>())) request->Reviewers.push_back(id);
  return AwaitResult(workspace, request);
}

// The filters add up: a stash must pass scope, visibility, creator, repository map and tags to be
// listed. A filter left blank is not applied.
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessListStashes(std::string_view payload) {
  RegisterStashContracts();
  auto params = ReadParams<ListStashesParams>(payload, "ListStashesParams");
  if (!params) return Refuse("invalid request data.");
  const auto scope = ReadScope(params->Scope, Scope::All, true);
  if (!scope) return Refuse("invalid scope (expected: all|local|remote).");
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  // "All" includes remote stashes, so it needs the refresh as well. If that fails the whole
  // listing fails; there is no partial answer with the local ones.
  if (*scope != Scope::Local)
    if (auto failed = RefreshRemoteStashes(workspace)) return failed;

  const std::string createdBy = Trimmed(params->CreatedBy);
  const std::string repoMap = Trimmed(params->RepoMap);
  std::set<std::string> tags;
  for (const auto& tag : params->Tags.value_or(std::vector<std::optional<std::string>>())) {
    // Lower case to agree with the names TagsOf returns. Blank entries are dropped, so a list of
    // nothing but blanks filters nothing.
    const std::string name = Utils::ToLowerInvariant(Trimmed(tag));
    if (!name.empty()) tags.insert(name);
  }
  const auto user = workspace->Session().SignedInUser();
  auto reply = std::make_shared<ListStashesResult>(ResultCode::Ok);
  for (const auto& stash : workspace->Stashes().GetAllLocalStashes()) {
    if (!stash || stash->IsChangeListRevision || !InScope(*stash, *scope) || !IsVisible(*stash, user.get())) continue;
    // Part of the name is enough, in any case: "dev" finds a stash by "Build-Dev1".
    if (!createdBy.empty() &&
        NameComparison::FoldCase(stash->User.value_or("")).find(NameComparison::FoldCase(createdBy)) ==
            std::string::npos)
      continue;
    // Here the whole name must agree, ignoring case. A stash without a map, or with a blank map
    // name, fails once this filter is set.
    if (!repoMap.empty() &&
        (!stash->RepositoryMap || !NameComparison::EqualsIgnoreCase(stash->RepositoryMap->Name.value_or(""), repoMap) ||
         Blank(stash->RepositoryMap->Name)))
      continue;
    // One shared tag is enough: a filter of "review" and "ui" lets through a stash tagged "ui" and
    // "build".
    if (!tags.empty()) {
      const std::set<std::string> own = TagsOf(stash->Description);
      if (std::none_of(own.begin(), own.end(), [&](const std::string& name) { return tags.contains(name); })) continue;
    }
    reply->Stashes->push_back(stash);
  }
  return reply;
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessEditStash(std::string_view payload) {
  RegisterStashContracts();
  auto params = ReadParams<EditStashParams>(payload, "EditStashParams");
  if (!params) return Refuse("invalid request data.");
  if (params->Id == 0) return Refuse("missing id");
  // A blank description counts as not given, so sending an empty one is refused and does not clear
  // the text.
  const bool withDescription = !Blank(params->Description);
  const bool withTag = !Blank(params->ReplaceTag);
  if (!withDescription && !withTag) return Refuse("missing description or replace-tag");
  if (withDescription && withTag) return Refuse("use either description or replace-tag (not both)");
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<StashChangeList> selected;
  if (auto refused = SelectStashToChange(params->Scope, params->Id, workspace, selected)) return refused;
  const StashChangeList& stash = *selected;

  auto request = std::make_shared<RequestEditStashChangeList>();
  request->StashGUID = *stash.GUID;
  // An absent list keeps what the stash has, while a list that is present but empty clears it. The
  // request carries both lists in full either way.
  request->Owners = params->Owners ? *params->Owners : stash.Owners.value_or(std::vector<std::int32_t>());
  request->Reviewers = params->Viewers ? *params->Viewers : stash.Reviewers.value_or(std::vector<std::int32_t>());
  if (withTag) {
    std::string tag = Trimmed(params->ReplaceTag);
    // "#review" and "review" mean the same tag. One leading "#" is taken off, because
    // ApplyTagReplacement adds its own.
    if (!tag.empty() && tag.front() == '#') tag.erase(0, 1);
    // A lone "#" passes the earlier blank check and is caught here, once the sign is gone.
    if (IsBlank(tag)) return Refuse("invalid replace-tag");
    // A blank TagValue removes the tag; any other value replaces it.
    request->Description = ApplyTagReplacement(stash.Description.value_or(""), tag, params->TagValue);
  } else {
    request->Description = *params->Description;
  }
  return AwaitResult(workspace, request);
}

WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessDeleteStash(std::string_view payload) {
  RegisterStashContracts();
  auto params = ReadParams<DeleteStashParams>(payload, "DeleteStashParams");
  if (!params) return Refuse("invalid request data.");
  if (params->Id == 0) return Refuse("missing id");
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<StashChangeList> selected;
  if (auto refused = SelectStashToChange(params->Scope, params->Id, workspace, selected)) return refused;
  auto request = std::make_shared<RequestDeleteStash>();
  // SelectStashToChange has already refused a stash whose GUID is blank.
  request->StashGUID = *selected->GUID;
  return AwaitResult(workspace, request);
}

// Runs in two steps: the stash is retrieved, and with "replace" the files of the bound change list
// that the revision lacks are then reverted. What to back up is worked out before either step
// changes anything.
WorkspaceHelper::ResultPtr WorkspaceHelper::ProcessRetrieveStash(std::string_view payload) {
  RegisterStashContracts();
  auto params = ReadParams<RetrieveStashParams>(payload, "RetrieveStashParams");
  if (!params) return Refuse("invalid request data.");
  if (params->Id == 0) return Refuse("missing stash id.");
  // Retrieval searches both sides by default, so a number found on each is refused with a hint to
  // name the scope.
  const auto scope = ReadScope(params->Scope, Scope::All, true);
  if (!scope) return Refuse("invalid scope (expected: all|local|remote).");
  const std::string bound = Trimmed(params->BoundChangeListAction);
  // Neither this action nor the conflict action has a default: a blank one matches neither word
  // and is refused.
  const bool replace = NameComparison::EqualsIgnoreCase(bound, "replace");
  if (!replace && !NameComparison::EqualsIgnoreCase(bound, "new"))
    return Refuse("invalid boundcl (expected: replace|new).");
  const std::string conflicts = Trimmed(params->ConflictAction);
  const bool backup = NameComparison::EqualsIgnoreCase(conflicts, "backup");
  if (!backup && !NameComparison::EqualsIgnoreCase(conflicts, "overwrite"))
    return Refuse("invalid conflicts action (expected: backup|overwrite).");
  auto workspace = LoadedWorkspace();
  if (!workspace) return NotLoaded();
  if (auto failed = RefreshRemoteStashes(workspace)) return failed;

  const Selection selected =
      SelectByNumber(*workspace, params->Id, *scope, true, "multiple stashes matched; specify a scope.");
  if (selected.Refusal) return selected.Refusal;
  const std::shared_ptr<const StashChangeList> stash = selected.Stash;
  // Without a RevisionGuid the stash itself serves as the revision.
  std::shared_ptr<const StashChangeList> revision = stash;
  if (!Blank(params->RevisionGuid)) {
    const StashChangeList* found = stash->GetRevision(Trimmed(params->RevisionGuid));
    if (!found) return Refuse("stash revision not found.");
    // GetRevision returns a raw pointer, but the request holds shared ones, so the list is
    // searched for the entry that owns the same object. Copying the list is harmless here, as the
    // copied pointers still point at the same revisions.
    if (found != stash.get())
      for (const auto& earlier : stash->PreviousRevisions.value_or(StashChangeList::RevisionList()))
        if (earlier.get() == found) revision = earlier;
  }

  // The change list bound to the stash, with "replace".
  std::shared_ptr<WorkspaceCL> target;
  // With "new" the target stays null, which skips the left-over search below and sends the request
  // without a target change list.
  if (replace) {
    target = workspace->ChangeLists().GetWorkspaceCLWithStashBinding(stash->StashBinding.value_or(""));
    if (!target) return Refuse("stash is not bound to a local changelist.");
  }
  // Files of that change list the retrieved revision does not hold: reverted afterwards.
  std::vector<std::uint64_t> leftOver;
  if (target) {
    for (const std::uint64_t wuid : target->GetCopyOfAllFileWUIDs()) {
      const auto file = workspace->Model().GetWorkspaceFileByWUID(wuid);
      // A WUID the model no longer knows has no name to compare, so it is neither kept nor
      // reverted.
      if (!file) continue;
      const auto& operations = revision->StashOperations.value_or(StashChangeList::OperationList());
      // If the change list has a.txt and b.txt and the revision holds a.txt, the WUID of b.txt
      // goes into leftOver.
      const bool held = std::any_of(operations.begin(), operations.end(), [&](const auto& operation) {
        return operation && operation->WorkspaceFile == file->Name();
      });
      if (!held) leftOver.push_back(wuid);
    }
  }
  std::vector<std::uint64_t> atRisk;
  const bool safe = workspace->Stashes().CanSafelyRetrieveStashWithoutLosingWork(*revision, atRisk);

  auto request = std::make_shared<RequestRetrieveStash>();
  // Left-over files count as well, because the revert afterwards would drop their changes. With
  // "overwrite" no backup is asked for, whatever is at stake.
  if ((!leftOver.empty() || !safe) && backup) {
    request->Backup = true;
    request->WUIDsToBackup = atRisk;
    request->WUIDsToBackup.insert(request->WUIDsToBackup.end(), leftOver.begin(), leftOver.end());
  }
  request->Stash = stash;
  request->Revision = revision;
  request->StashIsLocal = stash->IsLocal;
  if (target) request->TargetChangeList = target->CloneMe();
  const ResultPtr retrieved = WaitForRequestToProcess(workspace, request);
  if (!retrieved) return std::make_shared<TavrinResult>(ResultCode::Failed);
  // A failed retrieval returns before the revert, so the left-over files keep their changes.
  if (retrieved->Code != ResultCode::Ok || leftOver.empty()) return retrieved;

  auto revert = std::make_shared<RequestRevert>();
  revert->FileWUIDs = leftOver;
  const ResultPtr reverted = WaitForRequestToProcess(workspace, revert);
  if (!reverted) return std::make_shared<TavrinResult>(ResultCode::Failed);
  // The caller gets the retrieval's own result when both steps succeed. If the revert fails its
  // result is returned instead, although the stash has been retrieved by then.
  return reverted->Code == ResultCode::Ok ? retrieved : reverted;
}

}  // namespace tavrin
