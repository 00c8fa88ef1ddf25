#pragma once
// The OpenID Connect provider of the sign-in tests and a browser that signs in at it. The provider
// is the npm package oidc-provider (tests/oidc-provider/provider.js), run by Node.js on 127.0.0.1
// from the copy that the build installs (cmake/InstallNpmTestPeer.cmake) into the folder
// TAVRIN_OIDC_PROVIDER_DIR names; one process serves the whole test run. The browser is a test
// double that follows the provider's login and consent pages over HTTP with a cookie jar, as a
// person would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "Common/oidc/OIDCHttp.h"
#include "Common/oidc/OIDCLoopbackListener.h"
#include "Common/tests/LoopbackPort.h"

extern char** environ;

namespace tavrin::oidctest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kProviderDir = TAVRIN_OIDC_PROVIDER_DIR;

inline std::optional<std::string> FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

struct CurlHandle {
  CURL* h = curl_easy_init();
  ~CurlHandle() { curl_easy_cleanup(h); }
};

inline std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// ---- The provider process ----

class OidcProvider {
 public:
  static OidcProvider& Instance() {
    static OidcProvider provider;
    return provider;
  }

  // Empty when it runs; else why it does not.
  const std::string& Problem() const { return problem_; }
  const std::string& Issuer() const { return issuer_; }

  ~OidcProvider() { End(); }

 private:
  OidcProvider() {
    const auto node = FindOnPath("node");
    if (!node) {
      problem_ = "Node.js (node) is not on PATH; scripts/setup.sh (make setup) installs it";
      return;
    }
    if (fs::exists(kProviderDir / "install-problem.txt")) {
      std::ifstream in(kProviderDir / "install-problem.txt");
      problem_ = "the build could not install the test provider: " +
                 std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return;
    }
    if (!fs::exists(kProviderDir / "node_modules" / "oidc-provider" / "package.json")) {
      problem_ = "the test provider is not installed in " + kProviderDir.string() +
                 "; building the common_tests target installs it";
      return;
    }
    // Another process may take the port between its pick and node's listen: node then ends at
    // once, and the provider starts again on another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (Launch(*node) || pid_ > 0) return;
    }
  }

  // Starts node on a free port; true once it says it listens and discovery answers, else problem_
  // says why (and pid_ is 0 when node ended).
  bool Launch(const std::string& node) {
    const int port = test::FreeLoopbackPort();
    issuer_ = "http://127.0.0.1:" + std::to_string(port);
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
      problem_ = "cannot make a pipe for node's output";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    const std::string script = (kProviderDir / "provider.js").string();
    const std::string portText = std::to_string(port);
    std::vector<char*> argv{const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()),
                            const_cast<char*>(portText.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    if (rc != 0) {
      close(output[0]);
      pid_ = 0;
      problem_ = "cannot start node";
      return false;
    }
    {
      std::lock_guard guard(outputLock_);
      output_.clear();
      listening_ = ended_ = false;
    }
    reader_ = std::thread([this, fd = output[0]] { ReadOutput(fd); });
    // Node says when it listens, or its output ends with it.
    bool listening = false;
    {
      std::unique_lock guard(outputLock_);
      outputChanged_.wait_for(guard, 30s, [&] { return listening_ || ended_; });
      listening = listening_;
    }
    if (listening) {
      try {
        const auto response =
            OIDCHttpClient::Get(issuer_ + "/.well-known/openid-configuration", CancellationToken(), 10s);
        if (response.Status == 200) {
          problem_.clear();
          return true;
        }
      } catch (const HttpRequestError&) {
        // reported below
      }
    }
    std::string text;
    {
      std::lock_guard guard(outputLock_);
      text = output_;
    }
    problem_ = "the test provider did not answer discovery; its output: " + text;
    if (!listening && WaitForEnd(0s)) pid_ = 0;
    return false;
  }

  // Keeps what node prints until it says it listens (for the problem it may report), then only
  // drains its output; notes the end of the output, which comes with the end of node.
  void ReadOutput(int fd) {
    static constexpr std::string_view kReady = "listening ";
    static constexpr std::size_t kKept = 64 * 1024;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard guard(outputLock_);
      if (n <= 0) {
        ended_ = true;
        outputChanged_.notify_all();
        break;
      }
      if (listening_ || output_.size() >= kKept) continue;
      output_.append(buffer, static_cast<std::size_t>(n));
      const auto line = output_.find(kReady);
      if (line != std::string::npos && (line == 0 || output_[line - 1] == '\n') &&
          output_.find('\n', line) != std::string::npos) {
        listening_ = true;
        outputChanged_.notify_all();
      }
    }
    close(fd);
  }

  // Waits up to the bound for node's output to end, which it does when node ends; reaps node then.
  bool WaitForEnd(std::chrono::steady_clock::duration bound) {
    bool ended = false;
    {
      std::unique_lock guard(outputLock_);
      ended = outputChanged_.wait_for(guard, bound, [&] { return ended_; });
    }
    if (!ended) return false;
    if (reader_.joinable()) reader_.join();
    int status = 0;
    waitpid(pid_, &status, 0);
    return true;
  }

  // Ends the provider: asked to stop first, then killed.
  void End() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!WaitForEnd(1s)) {
        kill(pid_, SIGKILL);
        WaitForEnd(30s);
      }
      pid_ = 0;
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid_ = 0;
  std::string problem_;
  std::string issuer_;
  std::thread reader_;
  std::mutex outputLock_;
  std::condition_variable outputChanged_;
  std::string output_;
  bool listening_ = false;
  bool ended_ = false;
};

// ---- The browser double ----

class TestBrowser {
 public:
  explicit TestBrowser(std::string origin, std::string login = "alice")
      : login_(std::move(login)), origin_(std::move(origin)) {
    curl_easy_setopt(curl_.h, CURLOPT_COOKIEFILE, "");  // in-memory cookie jar
  }
  ~TestBrowser() { Join(); }

  struct Callback {
    std::string Url;
    long Status = 0;
    std::string ContentType;
    std::string Body;
  };

  bool idle = false;         // shows nothing: the user never signs in
  bool tamperState = false;  // the redirect back carries another state
  std::string login_;

  std::function<bool(const std::string&)> Launcher() {
    return [this](const std::string& url) {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      if (!idle) threads_.emplace_back([this, url] { Visit(url); });
      return true;
    };
  }

  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::vector<std::string> Opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<Callback> Callbacks() {
    Join();
    std::lock_guard lock(mutex_);
    return callbacks_;
  }
  std::vector<std::string> Problems() {
    Join();
    std::lock_guard lock(mutex_);
    return problems_;
  }

 private:
  static std::string FormAction(const std::string& html) {
    const auto at = html.find("<form");
    if (at == std::string::npos) return {};
    const auto a = html.find("action=\"", at);
    if (a == std::string::npos) return {};
    const auto end = html.find('"', a + 8);
    return html.substr(a + 8, end - a - 8);
  }

  void Visit(std::string url) {
    std::lock_guard visit(visitMutex_);
    CURL* h = curl_.h;
    std::string postBody;
    for (int hop = 0; hop < 30; ++hop) {
      const bool isCallback = url.rfind(origin_, 0) != 0;
      if (isCallback && tamperState) {
        const auto s = url.find("state=");
        const auto e = url.find('&', s);
        url = url.substr(0, s) + "state=tampered" + (e == std::string::npos ? "" : url.substr(e));
      }
      std::string body;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      if (!postBody.empty()) {
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, postBody.c_str());
      } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      }
      postBody.clear();
      const CURLcode rc = curl_easy_perform(h);
      if (rc != CURLE_OK) {
        Problem(std::string("browser request failed: ") + curl_easy_strerror(rc) + " for " + url);
        return;
      }
      long status = 0;
      char* location = nullptr;
      char* contentType = nullptr;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType);
      if (isCallback) {
        std::lock_guard lock(mutex_);
        callbacks_.push_back({url, status, contentType ? contentType : "", body});
        return;
      }
      if (status >= 300 && status < 400 && location != nullptr) {
        url = location;
        continue;
      }
      const std::string action = FormAction(body);
      if (status == 200 && !action.empty()) {
        if (body.find("name=\"prompt\" value=\"login\"") != std::string::npos) {
          postBody = "prompt=login&login=" + login_ + "&password=secret";
        } else if (body.find("name=\"prompt\" value=\"consent\"") != std::string::npos) {
          postBody = "prompt=consent";
        } else {
          Problem("unknown form at " + url);
          return;
        }
        url = action;
        continue;
      }
      Problem("unexpected page " + std::to_string(status) + " at " + url + ": " + body.substr(0, 300));
      return;
    }
    Problem("too many hops");
  }

  void Problem(const std::string& text) {
    std::lock_guard lock(mutex_);
    problems_.push_back(text);
  }

  std::string origin_;
  CurlHandle curl_;
  std::mutex visitMutex_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::string> opened_;
  std::vector<Callback> callbacks_;
  std::vector<std::string> problems_;
};

}  // namespace tavrin::oidctest
