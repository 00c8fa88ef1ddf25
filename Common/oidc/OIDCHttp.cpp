/*
 * Sends HTTP requests through a libcurl loaded on first use, and parses, changes and encodes the
 * addresses around them. Get and PostForm each create a handle, set what is special to their
 * method and hand it to Perform, which applies the shared limits and turns libcurl's outcome into
 * a response or an exception. No handle outlives its request. URI parsing also goes through
 * LoadedCurl, so the endpoint check and the browser start throw HttpRequestError when libcurl
 * cannot be loaded. Escaping, unescaping and query splitting work without it.
 */
#include "Common/oidc/OIDCHttp.h"

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "Common/Json/Hex.h"
#include "Common/files/UtilsPaths.h"
#include "Common/process/ProcessLauncher.h"
#include "Common/process/SharedLibrary.h"

namespace tavrin {
namespace {

// libcurl is loaded the first time a sign-in needs it, not linked: with the libraries it pulls in
// (GnuTLS, Kerberos, LDAP, SSH, RTMP... two dozen) it cost every start of every program ~4 ms of
// loading and relocation, and most runs never make an HTTP request.
struct CurlFunctions {
  static constexpr std::string_view kLibrary = "libcurl";
  static constexpr std::array<const char*, 1> kFileNames{"libcurl.so.4"};
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  // Variadic, and a call through this pointer bypasses the type-checking macro of curl.h: numeric
  // options must be passed as long (1L, not 1), because libcurl reads a long from the argument
  // list.
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_free) free_text = nullptr;

  // Pairs each exported name with the pointer it fills. A new function needs both a field above
  // and an entry here; without the entry its pointer stays null.
  auto Symbols() {
    return std::array{
        LibrarySymbol("curl_global_init", global_init),
        LibrarySymbol("curl_easy_init", easy_init),
        LibrarySymbol("curl_easy_cleanup", easy_cleanup),
        LibrarySymbol("curl_easy_setopt", easy_setopt),
        LibrarySymbol("curl_easy_perform", easy_perform),
        LibrarySymbol("curl_easy_getinfo", easy_getinfo),
        LibrarySymbol("curl_easy_strerror", easy_strerror),
        LibrarySymbol("curl_slist_append", slist_append),
        LibrarySymbol("curl_slist_free_all", slist_free_all),
        LibrarySymbol("curl_url", url),
        LibrarySymbol("curl_url_cleanup", url_cleanup),
        LibrarySymbol("curl_url_set", url_set),
        LibrarySymbol("curl_url_get", url_get),
        LibrarySymbol("curl_free", free_text),
    };
  }
  // The global set-up belongs before the first handle: curl_easy_init would otherwise run it by
  // itself, which libcurl advises against in programs with threads.
  void OnLoaded() { global_init(CURL_GLOBAL_DEFAULT); }
};
using CurlLibrary = LoadedSharedLibrary<CurlFunctions>;

// Does not check that loading succeeded. The deleters use it because they run only for objects
// libcurl has already created, and because a destructor must not throw as LoadedCurl can.
const CurlLibrary& Curl() { return SharedLibraryFunctions<CurlFunctions>(); }

// libcurl ready for use; an HttpRequestError that says why when it cannot be loaded.
const CurlLibrary& LoadedCurl() {
  const CurlLibrary& curl = Curl();
  if (!curl.Loaded()) throw HttpRequestError(curl.Error);
  return curl;
}

struct CurlDeleter {
  void operator()(CURL* h) const { Curl().easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { Curl().url_cleanup(u); }
};

// Collects the body up to the limit; past it the transfer is refused (libcurl then ends it with
// CURLE_WRITE_ERROR) before more memory is taken.
struct BodySink {
  // Borrowed from the response being filled; its size never exceeds Limit, so the subtraction in
  // AppendBody cannot wrap.
  std::string* Body;
  std::size_t Limit;
  // Lets Perform tell a refused body from other write errors, which give the same libcurl code.
  bool Overflow = false;
};

// libcurl's write callback: returning fewer bytes than offered ends the transfer. With a limit of
// 1048576 and 1048000 bytes held there is room for 576: a chunk of 576 is appended, one of 577 is
// refused whole.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > sink->Limit - sink->Body->size()) {
    sink->Overflow = true;
    return 0;
  }
  sink->Body->append(data, n);
  return n;
}

// libcurl's progress callback, called during the transfer and, less often, while it is idle. A
// nonzero result ends the transfer with CURLE_ABORTED_BY_CALLBACK; the byte counters are not
// needed.
int CheckCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const CancellationToken*>(user)->IsCancellationRequested() ? 1 : 0;
}

// Runs the transfer on a handle whose method and body the caller has set. An HTTP error status is
// returned like any other; only cancellation and failed transfers throw.
HttpResponse Perform(CURL* h, const std::string& url, const CancellationToken& cancel,
                     std::chrono::milliseconds timeout, bool followRedirects) {
  cancel.ThrowIfCancellationRequested();
  const CurlLibrary& curl = LoadedCurl();
  HttpResponse response;
  BodySink sink{&response.Body, OIDCHttpClient::kMaxResponseBytes};
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (followRedirects) {
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // Applies to redirect targets only: the first address may be http, but a redirect to http
    // fails the request.
    curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  } else {
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // Keeps libcurl from using signals for its time-outs, which would disturb other threads of the
  // process.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl takes 0 as no time-out at all, so zero and negative values become 1 ms and a spent
  // time budget still ends the request.
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() > 0 ? timeout.count() : 1));
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Despite its name this switches progress reporting on; without it libcurl never calls
  // CheckCancel.
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CheckCancel);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &cancel);
  curl.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  const CURLcode rc = curl.easy_perform(h);
  // Cancellation is tested before the other outcomes and wins even over a transfer that completed.
  if (rc == CURLE_ABORTED_BY_CALLBACK || cancel.IsCancellationRequested()) throw OperationCanceledError();
  // Tested before the general error below, which would report only a write error and not the
  // reason.
  if (sink.Overflow)
    throw HttpRequestError("The response of " + url + " is longer than " +
                           std::to_string(OIDCHttpClient::kMaxResponseBytes) + " bytes.");
  if (rc == CURLE_OPERATION_TIMEDOUT) throw HttpRequestError("The request to " + url + " timed out.");
  if (rc != CURLE_OK) throw HttpRequestError(std::string(curl.easy_strerror(rc)) + " (" + url + ")");
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.Status);
  return response;
}

std::unique_ptr<CURL, CurlDeleter> NewHandle() {
  std::unique_ptr<CURL, CurlDeleter> h(LoadedCurl().easy_init());
  if (!h) throw HttpRequestError("Cannot create an HTTP request.");
  return h;
}

// Copies one part out of a URL handle and frees libcurl's own string. A part that is absent and
// one that cannot be read both give an empty text.
std::string GetUrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (Curl().url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  Curl().free_text(value);
  return text;
}

bool IsUnreserved(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~'; }

}  // namespace

HttpResponse OIDCHttpClient::Get(const std::string& url, const CancellationToken& cancel,
                                 std::chrono::milliseconds timeout) {
  auto h = NewHandle();
  LoadedCurl().easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  return Perform(h.get(), url, cancel, timeout, true);
}

HttpResponse OIDCHttpClient::PostForm(const std::string& url,
                                      const std::vector<std::pair<std::string, std::string>>& fields,
                                      const CancellationToken& cancel, std::chrono::milliseconds timeout) {
  std::string body;
  // Form encoding differs from percent-encoding in the space: "a b+c" is first escaped to
  // "a%20b%2Bc" and then becomes "a+b%2Bc". A "%20" already in the input is escaped to "%2520", so
  // it is not mistaken for a space.
  auto formEncode = [](std::string_view text) {
    std::string escaped = EscapeUriDataString(text);
    std::string out;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      if (escaped.compare(i, 3, "%20") == 0) {
        out += '+';
        i += 2;
      } else {
        out += escaped[i];
      }
    }
    return out;
  };
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += formEncode(name);
    body += '=';
    body += formEncode(value);
  }
  auto h = NewHandle();
  // libcurl keeps only the pointer to this list, so it has to live until Perform returns.
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      LoadedCurl().slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  LoadedCurl().easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  LoadedCurl().easy_setopt(h.get(), CURLOPT_POST, 1L);
  // With the size given, libcurl does not measure the body up to its first zero byte.
  LoadedCurl().easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // The body is not copied by libcurl; the local string must stay unchanged until the transfer
  // ends.
  LoadedCurl().easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
  return Perform(h.get(), url, cancel, timeout, false);
}

std::optional<UriParts> ParseAbsoluteUri(const std::string& uri) {
  const CurlLibrary& curl = LoadedCurl();
  std::unique_ptr<CURLU, UrlDeleter> u(curl.url());
  // Without flags libcurl guesses no scheme, so a relative address such as "/callback" gives
  // nothing.
  if (!u || curl.url_set(u.get(), CURLUPART_URL, uri.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UriParts parts;
  parts.Scheme = Utils::ToLowerInvariant(GetUrlPart(u.get(), CURLUPART_SCHEME));
  parts.Host = GetUrlPart(u.get(), CURLUPART_HOST);
  const std::string port = GetUrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.Port = port.empty() ? 0 : std::atoi(port.c_str());
  parts.Path = GetUrlPart(u.get(), CURLUPART_PATH);
  if (parts.Path.empty()) parts.Path = "/";
  // Left percent-encoded, so that ParseUriQuery can split it before decoding.
  parts.Query = GetUrlPart(u.get(), CURLUPART_QUERY);
  if (parts.Scheme.empty() || parts.Host.empty()) return std::nullopt;
  return parts;
}

std::optional<std::string> UriWithPort(const std::string& uri, int port) {
  const CurlLibrary& curl = LoadedCurl();
  std::unique_ptr<CURLU, UrlDeleter> u(curl.url());
  if (!u || curl.url_set(u.get(), CURLUPART_URL, uri.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const std::string text = std::to_string(port);
  if (curl.url_set(u.get(), CURLUPART_PORT, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string result = GetUrlPart(u.get(), CURLUPART_URL);
  if (result.empty()) return std::nullopt;
  return result;
}

bool IsLoopbackHost(std::string_view host) {
  const std::string h = Utils::ToLowerInvariant(host);
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

bool IsSecureOrLoopbackEndpoint(const std::string& url) {
  const auto parts = ParseAbsoluteUri(url);
  if (!parts) return false;
  if (parts->Scheme == "https") return true;
  return parts->Scheme == "http" && IsLoopbackHost(parts->Host);
}

// Works byte by byte, so a UTF-8 character becomes several escapes: the bytes C3 A9 give "%C3%A9".
std::string EscapeUriDataString(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The range test comes first because isalnum depends on the locale and may accept bytes above
    // 0x7F.
    if (c < 0x80 && IsUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its value. "a=1&&A=2&b" gives the
// single pair a, 2: the empty part and "b" are dropped, and "A" replaces the value of "a".
std::vector<std::pair<std::string, std::string>> ParseUriQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> result;
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const auto end = std::min(query.find('&', pos), query.size());
    const std::string_view part = query.substr(pos, end - pos);
    // After the last part this is one past the size, which ends the loop.
    pos = end + 1;
    const auto eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos || eq == 0) continue;
    std::string name = Utils::ToLowerInvariant(UnescapeUriDataString(part.substr(0, eq)));
    std::string value = UnescapeUriDataString(part.substr(eq + 1));
    const auto it = std::find_if(result.begin(), result.end(), [&](const auto& p) { return p.first == name; });
    if (it != result.end())
      it->second = std::move(value);
    else
      result.emplace_back(std::move(name), std::move(value));
  }
  return result;
}

std::string UnescapeUriDataString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape cut short at the end of the text, such as "%4", fails this test and is copied as
    // it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexDigitValue(text[i + 1]);
      const int lo = HexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop steps over the "%". Decoded bytes are not looked at
        // again, so "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool OpenSystemBrowser(const std::string& url) {
  // Checked before anything is started, so no other scheme reaches the external program.
  const auto parts = ParseAbsoluteUri(url);
  if (!parts || (parts->Scheme != "http" && parts->Scheme != "https")) return false;

  std::string program = "xdg-open";
  if (const char* browser = std::getenv("BROWSER"); browser != nullptr) {
    std::string first(browser);
    // With no ":" the whole text is kept. " firefox :chromium" gives "firefox" after trimming; an
    // empty or blank first entry leaves xdg-open in place.
    first = first.substr(0, first.find(':'));
    const auto begin = first.find_first_not_of(" \t");
    const auto end = first.find_last_not_of(" \t");
    if (begin != std::string::npos) program = first.substr(begin, end - begin + 1);
  }

  // The sign-in does not wait for the browser; the launcher reaps it whenever it ends.
  ProcessLaunch launch;
  launch.Program = program;
  launch.Arguments = {url};
  auto browser = ChildProcess::Start(launch);
  if (!browser) return false;
  browser->Detach();
  // Tells only that the program was started, not that it showed the page.
  return true;
}

}  // namespace tavrin
