#pragma once
// The HTTP pieces of the OpenID Connect sign-in: a small client over libcurl (GET and form POST
// with a time-out and cancellation), absolute-URI parsing, the loopback checks, and starting the
// system browser on an address.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/CancellationToken.h"

namespace tavrin {

// A network failure or time-out of an HTTP request (not an HTTP error status).
class HttpRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpResponse {
  long Status = 0;
  std::string Body;

  bool IsSuccessStatus() const { return Status >= 200 && Status <= 299; }
};

// One process-wide client. Only http and https are spoken; redirects are followed to https
// addresses only. Each request ends after the time-out (HttpRequestError) or when the
// cancellation is signalled (OperationCanceledError). Server certificates are checked against
// the system's CA store.
class OIDCHttpClient {
 public:
  static HttpResponse Get(const std::string& url, const CancellationToken& cancel, std::chrono::milliseconds timeout);
  // Posts the fields, in the order given, as "application/x-www-form-urlencoded".
  static HttpResponse PostForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                               const CancellationToken& cancel, std::chrono::milliseconds timeout);
};

// The parts of an absolute URI. Host keeps the brackets of an IPv6 literal; Port is the explicit
// port or the scheme's default.
struct UriParts {
  std::string Scheme;  // lower case
  std::string Host;
  int Port = 0;
  std::string Path;    // at least "/"
  std::string Query;   // without "?"
};
std::optional<UriParts> ParseAbsoluteUri(const std::string& uri);
// The same URI with another port (everything else kept); nothing when it does not parse.
std::optional<std::string> UriWithPort(const std::string& uri, int port);

// "localhost", 127.0.0.0/8 or ::1 (IPv6 in brackets).
bool IsLoopbackHost(std::string_view host);
// An absolute https address, or an http address on a loopback host: where codes, verifiers and
// refresh tokens may be sent.
bool IsSecureOrLoopbackEndpoint(const std::string& url);

// Percent-encoding of a URI data string: everything but ASCII letters, digits and "-_.~".
std::string EscapeUriDataString(std::string_view text);
// Reverses it: each valid %XX becomes its byte ("+" stays "+"); other text is kept.
std::string UnescapeUriDataString(std::string_view text);

// Opens an absolute http or https address in the system browser: $BROWSER (a program name or
// path, first entry of a ":"-separated list) or else xdg-open, started directly (no shell) with
// the address as its only argument. False for any other address or when the program cannot be
// started.
bool OpenSystemBrowser(const std::string& url);

}  // namespace tavrin
