#pragma once
// Requests: the base of every record by which a client, a file server or the server itself asks
// for something, the bases that decide which service handles a request, and the shared field
// rules (TavrinRequest::Validation) that every request's Validate and several stored records use.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Common/Json/JsonContract.h"
#include "Common/base/RequestType.h"

namespace tavrin {

class TavrinRequest : public json::Record {
 public:
  struct Validation;

  // The request's kind; constant per concrete record.
  virtual eRequestType GetRequestType() const = 0;

  // Checks the request's members; never throws. The server refuses a request that fails with
  // FailedParameterValidation before any handler runs.
  virtual bool Validate() const { return true; }

  // The base class of the record, by which the receiver routes the request.
  virtual RequestBase GetRequestBase() const { return RequestBase::TavrinRequest; }

  // Whether every repository path and workspace name the request carries is in canonical form
  // (Validation::IsCanonicalRepositoryPath, IsValidWorkspaceName). The server refuses a request
  // that fails with InvalidParameters when it arrives, before any handler sees a path. Requests
  // without paths answer true.
  virtual bool HasCanonicalPaths() const { return true; }

  // True for the kinds that only the server makes for itself (see IsServerInternalRequestType).
  bool IsServerInternal() const { return IsServerInternalRequestType(GetRequestType()); }

  // The root holds no members; records compare their own members (defaulted in each record).
  bool operator==(const TavrinRequest&) const { return true; }

 protected:
  TavrinRequest() = default;
};

// Handled by the server's administration.
class AdminRequest : public TavrinRequest {
 public:
  bool operator==(const AdminRequest&) const = default;
  RequestBase GetRequestBase() const override { return RequestBase::AdminRequest; }

 protected:
  AdminRequest() = default;
};
TAVRIN_JSON_CONTRACT(AdminRequest);

// Handled by the server's session and information services.
class UserRequest : public TavrinRequest {
 public:
  bool operator==(const UserRequest&) const = default;
  RequestBase GetRequestBase() const override { return RequestBase::UserRequest; }

 protected:
  UserRequest() = default;
};
TAVRIN_JSON_CONTRACT(UserRequest);

// Handled by the server's stash services.
class StashRequest : public TavrinRequest {
 public:
  bool operator==(const StashRequest&) const = default;
  RequestBase GetRequestBase() const override { return RequestBase::StashRequest; }

 protected:
  StashRequest() = default;
};
TAVRIN_JSON_CONTRACT(StashRequest);

// Handled by a file server.
class FileServerRequest : public TavrinRequest {
 public:
  bool operator==(const FileServerRequest&) const = default;
  RequestBase GetRequestBase() const override { return RequestBase::FileServerRequest; }

 protected:
  FileServerRequest() = default;
};
TAVRIN_JSON_CONTRACT(FileServerRequest);

// Handled on the thread of the named repository.
class RepositoryRequest : public TavrinRequest {
 public:
  std::optional<std::string> RepositoryName;

  bool operator==(const RepositoryRequest&) const = default;

  RequestBase GetRequestBase() const override { return RequestBase::RepositoryRequest; }
  bool Validate() const override;

 protected:
  RepositoryRequest() = default;
  explicit RepositoryRequest(std::optional<std::string> repositoryName) : RepositoryName(std::move(repositoryName)) {}
};
TAVRIN_JSON_CONTRACT(RepositoryRequest);

// Handled on the thread of the named repository, for one of its branches.
class RepositoryBranchRequest : public TavrinRequest {
 public:
  std::optional<std::string> RepositoryName;
  std::optional<std::string> BranchName;

  bool operator==(const RepositoryBranchRequest&) const = default;

  RequestBase GetRequestBase() const override { return RequestBase::RepositoryBranchRequest; }
  bool Validate() const override;

 protected:
  RepositoryBranchRequest() = default;
  RepositoryBranchRequest(std::optional<std::string> repositoryName, std::optional<std::string> branchName)
      : RepositoryName(std::move(repositoryName)), BranchName(std::move(branchName)) {}
};
TAVRIN_JSON_CONTRACT(RepositoryBranchRequest);

// The shared field rules. Every rule returns bool and never throws; a null text fails every
// rule. Texts are UTF-8; lengths count UTF-16 code units. A control character is U+0000 to
// U+001F, U+007F or U+0080 to U+009F. "Blank" means null, empty or only white space (the Unicode
// white-space characters: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000).
struct TavrinRequest::Validation {
  // A text that may be null: accepts std::string, std::optional<std::string>, string views and
  // C strings (a null pointer or an empty optional is the null text).
  class TextArg {
   public:
    TextArg(std::nullptr_t) {}
    TextArg(const char* text) : m_null(text == nullptr), m_text(text ? std::string_view(text) : std::string_view()) {}
    TextArg(std::string_view text) : m_null(false), m_text(text) {}
    TextArg(const std::string& text) : m_null(false), m_text(text) {}
    TextArg(const std::optional<std::string>& text)
        : m_null(!text.has_value()), m_text(text ? std::string_view(*text) : std::string_view()) {}

    bool IsNull() const { return m_null; }
    std::string_view View() const { return m_text; }

   private:
    bool m_null = true;
    std::string_view m_text;
  };

  // A character rule standing for the pattern of IsValidName: every character must pass it.
  using CharacterRule = bool (*)(char32_t c);

  // Characters of user names: A-Z, a-z, 0-9, ".", "_", "@", "-".
  static bool IsUserNameCharacter(char32_t c);
  // Characters of the other names and of passwords: A-Z, a-z, 0-9, ".", "_", "-", space.
  static bool IsNameCharacter(char32_t c);

  // The name rules in words, for messages that say what a refused value must be.
  static constexpr std::string_view UsernameRule = "4 to 64 characters of A-Z, a-z, 0-9, '.', '_', '@', '-'";
  static constexpr std::string_view LoginNameRule = "4 to 256 characters, no control characters";
  // Group, workspace and repository names, and passwords.
  static constexpr std::string_view NameRule = "4 to 64 characters of A-Z, a-z, 0-9, '.', '_', '-', blank";
  static constexpr std::string_view BranchNameRule = "1 to 64 characters of A-Z, a-z, 0-9, '.', '_', '-', blank";
  // Change-list and stash descriptions (IsValidDescription), in UTF-16 code units.
  static constexpr std::size_t MaxDescriptionLength = 4096;

  static bool IsValidString(TextArg text, int min, int max);
  static bool IsValidName(TextArg text, int min, int max, CharacterRule pattern = nullptr);
  // IsValidName, and no white space at either end (names of groups, workspaces, repositories,
  // branches and repository maps, which name folders and are compared as typed).
  static bool IsValidTrimmedName(TextArg text, int min, int max, CharacterRule pattern = nullptr);
  static bool IsValidUsername(TextArg text);
  static bool IsValidLoginName(TextArg text);
  static bool IsValidGroupName(TextArg text);
  static bool IsValidWorkspaceName(TextArg text);
  static bool IsValidRepositoryName(TextArg text);
  static bool IsValidBranchName(TextArg text);
  static bool IsValidMachineName(TextArg text);
  static bool IsValidPassword(TextArg text);
  static bool IsValidDescription(TextArg text);
  static bool IsValidFilename(TextArg text);
  // A path in the one form every repository path (and workspace path) takes in a request: "/",
  // then names separated by single "/", none of them empty, "." or "..", no backslash, no drive form
  // ("C:") at the start of a name, no "/" at the end, and no control or format character
  // (bidirectional controls, zero-width characters, soft hyphen). "/" alone is the root, accepted
  // only when allowRoot is set. At most 4096 UTF-16 code units.
  static bool IsCanonicalRepositoryPath(TextArg text, bool allowRoot = false);
  // A workspace name as a pending operation carries it: 1 to 64 characters that would make one
  // name of a canonical path (no "/", backslash, "." or "..", drive form, control or format
  // character).
  static bool IsCanonicalWorkspaceName(TextArg text);
  // Unicode general category Cf (format), e.g. U+200E, U+202E, U+2066, U+200B, U+FEFF, U+00AD.
  static bool IsFormatCharacter(char32_t c);
  // A repository map's name: a trimmed name of 1 to 64 name characters (IsNameCharacter) that is
  // not "." or "..".
  static bool IsValidRepositoryMapName(TextArg text);
  static bool IsValidChangeListAttachmentKey(TextArg text);
  static bool IsWindowsReservedDeviceName(TextArg text);
  static bool IsHexCharacter(char32_t c);
  static bool IsValidSha256Thumbprint(TextArg text);
  // Accepts 64 hexadecimal digits, or 32 pairs of them separated by ":", around which white
  // space is ignored; gives the 64 digits upper-cased. On failure `normalized` is empty.
  static bool TryNormalizeSha256Thumbprint(TextArg text, std::optional<std::string>& normalized);

  // Helpers shared with other records' checks.
  static std::size_t Utf16Length(std::string_view text);
  static bool IsBlank(TextArg text);
  static bool IsControlCharacter(char32_t c);
  static bool HasControlCharacter(std::string_view text);
};

}  // namespace tavrin
