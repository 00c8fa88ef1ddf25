#pragma once
// The HTTP pieces of the OpenID Connect sign-in: a small client over libcurl (GET and form POST
// with a time-out and cancellation), absolute-URI parsing, the loopback checks, and starting the
// system browser on an address.
#include <chrono>
#include <cstddef>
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

// One process-wide client. Only http and https are spoken. Each request ends after the time-out
// (HttpRequestError) or when the cancellation is signalled (OperationCanceledError). Server
// certificates are checked against the system's CA store. A response body longer than
// kMaxResponseBytes (after decompression) ends the request with HttpRequestError: memory follows
// what the provider sends only up to that limit.
class OIDCHttpClient {
 public:
  // Discovery documents and token responses are a few kilobytes; an ID token with many group
  // claims stays far below this.
  static constexpr std::size_t kMaxResponseBytes = 1024 * 1024;

  // Follows redirects to https addresses only.
  static HttpResponse Get(const std::string& url, const CancellationToken& cancel, std::chrono::milliseconds timeout);
  // Posts the fields, in the order given, as "application/x-www-form-urlencoded". Redirects are
  // not followed (the form carries codes, verifiers and refresh tokens): a redirect status is
  // returned as the response.
  static HttpResponse PostForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                               const CancellationToken& cancel, std::chrono::milliseconds timeout);
};

// The parts of an absolute URI. Host keeps the brackets of an IPv6 literal; Port is the explicit
// port or the scheme's default.
struct UriParts {
  std::string Scheme;  // lower case
  std::string Host;
  int Port = 0;
  std::string Path;   // at least "/"
  std::string Query;  // without "?"
};
std::optional<UriParts> ParseAbsoluteUri(const std::string& uri);
// The same URI with another port (everything else kept); nothing when it does not parse.
std::optional<std::string> UriWithPort(const std::string& uri, int port);

// "localhost", 127.0.0.0/8 or ::1 (IPv6 in brackets).
bool IsLoopbackHost(std::string_view host);
// An absolute https address, or an http address on a loopback host: where codes, verifiers and
// refresh tokens may be sent.
bool IsSecureOrLoopbackEndpoint(const std::string& url);

// The parameters of a query: a leading "?" stripped, split at "&" (empty parts dropped), each part
// split at its first "=" (parts whose "=" is missing or first are dropped), name and value
// percent-decoded ("+" stays "+"). Names are lower-cased (ASCII; they compare ignoring case) and a
// later duplicate replaces the value of an earlier one, which keeps its place.
std::vector<std::pair<std::string, std::string>> ParseUriQuery(std::string_view query);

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
