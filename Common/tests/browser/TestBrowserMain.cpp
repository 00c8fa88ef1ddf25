// The browser double of the sign-in tests as a program, for tests whose sign-in runs in another
// process (tavcli): named by $BROWSER, it is started with the authorization address as its only
// argument, signs in at the test provider as a person would, and follows the redirect back to the
// program's loopback listener. The provider's origin is $TAVRIN_TEST_BROWSER_ORIGIN, the account
// $TAVRIN_TEST_BROWSER_LOGIN ("alice" when unset). Exit code 0 when it got back to the listener.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Common/tests/OIDCTestProvider.h"

int main(int argc, char** argv) {
  const char* origin = std::getenv("TAVRIN_TEST_BROWSER_ORIGIN");
  if (argc != 2 || origin == nullptr) {
    std::fprintf(stderr, "usage: TAVRIN_TEST_BROWSER_ORIGIN=<provider origin> %s <address>\n", argv[0]);
    return 2;
  }
  const char* login = std::getenv("TAVRIN_TEST_BROWSER_LOGIN");
  tavrin::oidctest::TestBrowser browser(origin, login != nullptr ? login : "alice");
  browser.Launcher()(argv[1]);
  const auto problems = browser.Problems();
  for (const auto& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
  return problems.empty() && !browser.Callbacks().empty() ? 0 : 1;
}
