#pragma once
// CompactString: a text that may be null, for members of records kept by the hundred thousand
// (the paths of change-list operations). A short text lives inside the value, a longer one on the
// heap or, when its record was read as an element of a list read in blocks (ReadInBlocks), in that
// block's text storage, which is freed with the block. Copying or moving a value copies a text kept
// in a block, so that no value outlives the storage it points into.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "Common/Json/JsonContract.h"

namespace tavrin {

class CompactString {
 public:
  static constexpr std::size_t kInlineSize = 15;  // the longest text held inside the value

  CompactString() noexcept = default;
  CompactString(std::nullopt_t) noexcept {}
  CompactString(std::string_view text) { Assign(text); }
  CompactString(const std::string& text) { Assign(text); }
  CompactString(const char* text) {
    if (text != nullptr) Assign(text);
  }
  CompactString(const std::optional<std::string>& text) {
    if (text) Assign(*text);
  }
  CompactString(const CompactString& other) {
    if (other.has_value()) Assign(other.view_);
  }
  // A text on the heap changes hands; any other is copied. The source keeps an empty text, as a
  // moved-from std::optional<std::string> does.
  CompactString(CompactString&& other) noexcept { Take(other); }
  CompactString& operator=(const CompactString& other) {
    if (this != &other) {
      if (other.has_value())
        Assign(other.view_);
      else
        reset();
    }
    return *this;
  }
  CompactString& operator=(CompactString&& other) noexcept {
    if (this != &other) {
      reset();
      Take(other);
    }
    return *this;
  }
  ~CompactString() { reset(); }

  // Points at the text where it lies, which must outlive this value (a block's text storage; see
  // json::ReadContext::KeepText). A copy or a move of the value copies the text.
  void Borrow(std::string_view text) noexcept {
    reset();
    view_ = text;
    kind_ = Kind::Borrowed;
  }

  bool has_value() const noexcept { return kind_ != Kind::Null; }
  explicit operator bool() const noexcept { return has_value(); }
  std::string_view operator*() const noexcept { return view_; }
  const std::string_view* operator->() const noexcept { return &view_; }
  // The text; throws std::bad_optional_access when null.
  std::string_view value() const {
    if (!has_value()) throw std::bad_optional_access();
    return view_;
  }
  std::string value_or(std::string_view fallback) const {
    return has_value() ? std::string(view_) : std::string(fallback);
  }
  std::optional<std::string> ToOptional() const {
    return has_value() ? std::optional<std::string>(std::in_place, view_) : std::nullopt;
  }
  void reset() noexcept {
    if (kind_ == Kind::Heap) delete[] view_.data();
    view_ = {};
    kind_ = Kind::Null;
  }
  // Where the text is kept (for tests of the storage).
  bool IsInline() const noexcept { return kind_ == Kind::Inline; }
  bool IsBorrowed() const noexcept { return kind_ == Kind::Borrowed; }

  friend bool operator==(const CompactString& a, const CompactString& b) noexcept {
    return a.has_value() == b.has_value() && a.view_ == b.view_;
  }
  friend bool operator==(const CompactString& a, std::nullopt_t) noexcept { return !a.has_value(); }
  friend bool operator==(const CompactString& a, std::string_view b) noexcept { return a.has_value() && a.view_ == b; }
  friend bool operator==(const CompactString& a, const std::string& b) noexcept {
    return a.has_value() && a.view_ == b;
  }
  friend bool operator==(const CompactString& a, const char* b) noexcept {
    return b == nullptr ? !a.has_value() : (a.has_value() && a.view_ == b);
  }
  friend bool operator==(const CompactString& a, const std::optional<std::string>& b) noexcept {
    return b ? a == *b : !a.has_value();
  }
  // Null first, then texts in byte order (as std::optional<std::string> orders).
  friend std::strong_ordering operator<=>(const CompactString& a, const CompactString& b) noexcept {
    if (!a.has_value() || !b.has_value()) return a.has_value() <=> b.has_value();
    return a.view_ <=> b.view_;
  }

 private:
  enum class Kind : std::uint8_t { Null, Inline, Heap, Borrowed };

  void Assign(std::string_view text) {
    if (text.size() <= kInlineSize) {
      // Also when the text lies in this value's own buffer: memmove keeps it whole.
      std::memmove(inline_, text.data(), text.size());
      reset();
      view_ = std::string_view(inline_, text.size());
      kind_ = Kind::Inline;
      return;
    }
    char* heap = new char[text.size()];
    std::memcpy(heap, text.data(), text.size());
    reset();
    view_ = std::string_view(heap, text.size());
    kind_ = Kind::Heap;
  }
  void Take(CompactString& other) noexcept {
    if (other.kind_ == Kind::Heap) {
      view_ = other.view_;
      kind_ = Kind::Heap;
      other.view_ = std::string_view(other.inline_, 0);
      other.kind_ = Kind::Inline;
      return;
    }
    if (other.kind_ == Kind::Null) return;
    if (other.view_.size() <= kInlineSize) {
      std::memcpy(inline_, other.view_.data(), other.view_.size());
      view_ = std::string_view(inline_, other.view_.size());
      kind_ = Kind::Inline;
      return;
    }
    // A borrowed text: the source's storage may go before this value does. Past the inline size
    // the copy needs the heap; a move that cannot allocate ends the program, as std::string's
    // own allocation failures under noexcept do.
    char* heap = new char[other.view_.size()];
    std::memcpy(heap, other.view_.data(), other.view_.size());
    view_ = std::string_view(heap, other.view_.size());
    kind_ = Kind::Heap;
  }

  std::string_view view_;
  char inline_[kInlineSize];
  Kind kind_ = Kind::Null;
};

}  // namespace tavrin

namespace tavrin::json {

// Null is the default (left out as a member, JSON null as an element). A text too long for the
// value is kept in its record's block when the record has one.
template <>
struct JsonValue<CompactString> : detail::NoStructure<JsonValue<CompactString>> {
  static constexpr const char* Expected = "a string";
  static bool IsDefault(const CompactString& v) { return !v.has_value(); }
  static void Write(JsonWriter& w, const CompactString& v) {
    if (v)
      w.String(*v);
    else
      w.Null();
  }
  static void Scalar(ReadContext& ctx, void* dst, const Token& t) {
    auto& v = *static_cast<CompactString*>(dst);
    if (t.Kind == TokenKind::Null) {
      v.reset();
      return;
    }
    if (t.Kind != TokenKind::String) FailKind(ctx, Expected, t);
    if (t.Text.size() > CompactString::kInlineSize) {
      if (char* kept = ctx.KeepText(t.Text.size())) {
        std::memcpy(kept, t.Text.data(), t.Text.size());
        v.Borrow(std::string_view(kept, t.Text.size()));
        return;
      }
    }
    v = CompactString(t.Text);
  }
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
};

}  // namespace tavrin::json
