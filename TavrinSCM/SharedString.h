#pragma once
// SharedString: a text that may be null and whose storage may be shared with other holders, and
// StringPool: a process-wide pool that hands out one shared instance per distinct text. Change
// lists read from disk keep their repository, branch, user and workspace names this way, so that
// thousands of change lists share one copy of each name.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Common/Json/JsonContract.h"

namespace tavrin {

class SharedString {
 public:
  SharedString() noexcept = default;
  SharedString(std::nullopt_t) noexcept {}
  SharedString(std::string text) : m_text(std::make_shared<const std::string>(std::move(text))) {}
  SharedString(const char* text) {
    if (text != nullptr) m_text = std::make_shared<const std::string>(text);
  }
  SharedString(const std::optional<std::string>& text) {
    if (text) m_text = std::make_shared<const std::string>(*text);
  }
  explicit SharedString(std::shared_ptr<const std::string> text) noexcept : m_text(std::move(text)) {}

  bool has_value() const noexcept { return m_text != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const std::string& operator*() const noexcept { return *m_text; }
  const std::string* operator->() const noexcept { return m_text.get(); }
  // The text; throws std::bad_optional_access when null.
  const std::string& value() const;
  std::string value_or(std::string_view fallback) const { return m_text ? *m_text : std::string(fallback); }
  std::optional<std::string> ToOptional() const { return m_text ? std::optional<std::string>(*m_text) : std::nullopt; }
  void reset() noexcept { m_text.reset(); }

  // The stored instance: two values with the same identity share one copy of the text.
  const std::string* Identity() const noexcept { return m_text.get(); }

  friend bool operator==(const SharedString& a, const SharedString& b) noexcept {
    if (!a.m_text || !b.m_text) return !a.m_text && !b.m_text;
    return a.m_text == b.m_text || *a.m_text == *b.m_text;
  }
  friend bool operator==(const SharedString& a, std::nullopt_t) noexcept { return !a.m_text; }
  friend bool operator==(const SharedString& a, std::string_view b) noexcept { return a.m_text && *a.m_text == b; }
  friend bool operator==(const SharedString& a, const char* b) noexcept {
    return b == nullptr ? !a.m_text : (a.m_text && *a.m_text == b);
  }
  friend bool operator==(const SharedString& a, const std::string& b) noexcept { return a.m_text && *a.m_text == b; }
  friend bool operator==(const SharedString& a, const std::optional<std::string>& b) noexcept {
    return b ? (a.m_text && *a.m_text == *b) : !a.m_text;
  }

 private:
  std::shared_ptr<const std::string> m_text;
};

// One instance per distinct non-empty text. Thread-safe.
//
// The texts come from what peers send, so the pool is bounded: at most maximumTexts texts and
// maximumBytes bytes of text. When a new text does not fit, the texts that only the pool still
// holds are let go; when that frees too little, the new text is handed out unpooled (equal in
// value, but with an instance of its own) until enough new texts have gone by to make another
// sweep worth its cost. A text longer than kMaximumPooledLength is never pooled.
class StringPool {
 public:
  static constexpr std::size_t kDefaultMaximumTexts = 65536;
  static constexpr std::size_t kDefaultMaximumBytes = 8u << 20;
  static constexpr std::size_t kMaximumPooledLength = 4096;

  explicit StringPool(std::size_t maximumTexts = kDefaultMaximumTexts, std::size_t maximumBytes = kDefaultMaximumBytes);
  StringPool(const StringPool&) = delete;
  StringPool& operator=(const StringPool&) = delete;

  // The pooled instance equal to the text (ordinal), stored first when the pool lacks it and has
  // room. An empty text is never shared: each call gives a new instance.
  SharedString Intern(std::string_view text);
  std::size_t Size() const;

 private:
  // Lets go of the texts no one else holds. Called with the lock held.
  void Sweep();

  const std::size_t m_maximumTexts;
  const std::size_t m_maximumBytes;
  mutable std::mutex m_lock;
  // Keys view the pooled texts, which never move while pooled.
  std::unordered_map<std::string_view, std::shared_ptr<const std::string>> m_texts;
  std::size_t m_bytes = 0;
  std::size_t m_missesUntilSweep = 0;  // new texts refused before the next sweep is tried
};

}  // namespace tavrin

namespace tavrin::json {

// Null is the default (left out as a member, JSON null as an element); a string reads into a new
// instance of its own (pooling is the job of the member converters).
template <>
struct JsonValue<SharedString> : detail::NoStructure<JsonValue<SharedString>> {
  static constexpr const char* Expected = "a string";
  static bool IsDefault(const SharedString& v) { return !v.has_value(); }
  static void Write(JsonWriter& w, const SharedString& v) {
    if (v)
      w.String(*v);
    else
      w.Null();
  }
  static void Scalar(ReadContext& ctx, void* dst, const Token& t) {
    auto& v = *static_cast<SharedString*>(dst);
    if (t.Kind == TokenKind::Null)
      v.reset();
    else if (t.Kind == TokenKind::String)
      v = SharedString(std::string(t.Text));
    else
      FailKind(ctx, Expected, t);
  }
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
};

}  // namespace tavrin::json
