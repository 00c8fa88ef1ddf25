// Repository, branch and repository-map commands.
#include "Client/TavrinClient.h"
#include "Common/base/TavrinRequest.h"
#include "Common/text/WhiteSpace.h"
#include "tavcli/Tavcli.h"
#include "tavcli/TavcliConsole.h"

namespace tavrin {

namespace {

using Validation = TavrinRequest::Validation;

// Each string goes out through its own Console::Out call, in list order. The braces at the call
// sites make a temporary list that lives until the call ends, so it must not be kept.
void PrintLines(std::initializer_list<const char*> lines) {
  for (const char* line : lines) Console::Out(line);
}

void PrintAuthLines() {
  PrintLines({"Auth options (if no saved binding exists):", "  --server:<host:port>", "  --user:<username>",
              "  --pass:<password>", "  --trustedservercert:true|false", "  --certthumbprint:<thumbprint>",
              "  --certpfx:<path>", "  --certpfxpwd:<password>", ""});
}

}  // namespace

// Exit codes: 1 when no client comes back from the login, 2 for a missing or refused name,
// otherwise whatever the server's result maps to. The login runs first, so a missing option is
// reported only once it has succeeded.
int TAVCLI::ExecuteNewRepository(const ParsedArgs& args) {
  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  auto repository = args.NonBlankOption("repository");
  if (!repository) {
    Console::Err("Missing required option: repository");
    return 2;
  }
  // The server's own rule, said here: the server refuses a bad name without saying why.
  if (!Validation::IsValidRepositoryName(*repository)) {
    PrintInvalidValue("repository", Validation::NameRule);
    return 2;
  }
  return ExitCodeFromResult(client->CreateRepository(*repository));
}

// The repository is checked before the branch, so when both are missing only the repository is
// named and the code is 2. No request is sent until both are present.
int TAVCLI::ExecuteDeleteBranch(const ParsedArgs& args) {
  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  auto repository = args.NonBlankOption("repository");
  if (!repository) {
    Console::Err("Missing required option: repository");
    return 2;
  }
  auto branch = args.NonBlankOption("branch");
  if (!branch) {
    Console::Err("Missing required option: branch");
    return 2;
  }
  return ExitCodeFromResult(client->DeleteBranch(*repository, *branch));
}

void TAVCLI::PrintHelpNewRepository() {
  PrintLines({"Usage:", "  TAVCLI create-repo --repository:<name> [options]", "",
              "Required options:", "  --repository:<name>             Repository name", ""});
  PrintAuthLines();
}

void TAVCLI::PrintHelpDeleteBranch() {
  PrintLines({"Usage:", "  TAVCLI delete-branch --repository:<repo-name> --branch:<branch-name> [options]", "",
              "Required options:", "  --repository:<repo-name>        Repository name",
              "  --branch:<branch-name>          Branch name", ""});
  PrintAuthLines();
  // ExecuteDeleteBranch does not test these limits itself: it passes both names on and turns the
  // result into the exit code.
  PrintLines({"Notes:", "  - Requires server admin privileges.", "  - Deleting 'main' is not allowed.",
              "  - Deleting a branch with child branches is not allowed.", ""});
}

}  // namespace tavrin
