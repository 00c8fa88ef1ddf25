// The strict reader: one SAX pass of RapidJSON's Reader straight into the records, driven by the
// member tables, plus the indented re-writer.
//
// The text is first checked in one fast pass (strict UTF-8, no NUL), then copied once and parsed in
// place, so that strings and number texts reach the handlers where they lie instead of being
// copied onto the parser's stack character by character. The parser recurses per nesting level;
// the handlers refuse the 65th level before it descends, which bounds the stack.
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "Common/Json/Json.h"
#include "Common/Json/Utf8.h"

namespace tavrin::json {

namespace {

// The reader takes numbers as the parser reads them (integers with their value), the indenter as
// their texts.
constexpr unsigned kReadFlags = rapidjson::kParseInsituFlag;
constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;

// The count of decimal digits of v: from its bit length (log10 2 ~ 1233 / 4096), which leaves two
// candidates, told apart by one comparison.
std::size_t DecimalDigits(std::uint64_t v) {
  static constexpr std::uint64_t kPowers[20] = {1ull,
                                                10ull,
                                                100ull,
                                                1000ull,
                                                10000ull,
                                                100000ull,
                                                1000000ull,
                                                10000000ull,
                                                100000000ull,
                                                1000000000ull,
                                                10000000000ull,
                                                100000000000ull,
                                                1000000000000ull,
                                                10000000000000ull,
                                                100000000000000ull,
                                                1000000000000000ull,
                                                10000000000000000ull,
                                                100000000000000000ull,
                                                1000000000000000000ull,
                                                10000000000000000000ull};
  v |= 1;                                                                          // 0 has one digit, as 1 has
  const unsigned guess = (static_cast<unsigned>(std::bit_width(v)) * 1233) >> 12;  // at most 19
  return guess + (v < kPowers[guess] ? 0 : 1);
}

// The number text that starts at p: JSON numbers are made of these characters only, and what
// follows a number never is one of them.
std::string_view NumberTextAt(const char* p) {
  const char* end = p;
  for (;; ++end) {
    const char c = *end;
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
  }
  return std::string_view(p, static_cast<std::size_t>(end - p));
}

// The text of an integer the parser read at p: JSON writes it without leading zeros, so its
// length follows from its value (and a minus sign, which "-0" has too).
std::string_view IntegerTextAt(const char* p, std::uint64_t magnitude) {
  return std::string_view(p, DecimalDigits(magnitude) + (*p == '-' ? 1 : 0));
}

// RapidJSON turns an escaped lone low surrogate into the three bytes ED B0..BF xx; valid UTF-8
// never holds ED A0..BF, and the raw text was checked, so any such sequence came from an unpaired
// surrogate escape.
bool HasEncodedSurrogate(const char* s, std::size_t n) {
  const char* end = s + n;
  while (s < end) {
    const void* hit = std::memchr(s, 0xED, static_cast<std::size_t>(end - s));
    if (!hit) return false;
    s = static_cast<const char*>(hit) + 1;
    if (s < end && static_cast<unsigned char>(*s) >= 0xA0) return true;
  }
  return false;
}

// Copies the text to dst, refusing a text that holds a NUL byte or is not strict UTF-8 (what the
// parser would otherwise have to check byte by byte). ASCII runs are checked and copied eight
// bytes at a time (sixty-four with SSE2). Returns whether the text holds a backslash: without one no
// string holds an escape.
bool CheckAndCopy(std::string_view text, char* dst) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kBackslashes = 0x5C5C5C5C5C5C5C5Cull;
  auto zeroBytes = [](std::uint64_t v) { return (v - kOnes) & ~v; };  // high bit set in each zero byte
  const char* const begin = text.data();
  const char* p = begin;
  const char* const end = p + text.size();
  bool backslash = false;
  while (p < end) {
#ifdef __SSE2__
    // Sixty-four bytes at a time while they are ASCII without NUL, that is, each above 0 as a
    // signed byte; backslashes are only noted, once the run ends.
    if (end - p >= 64) {
      const __m128i one = _mm_set1_epi8(1);
      const __m128i backslashes = _mm_set1_epi8('\\');
      __m128i seen = _mm_setzero_si128();
      bool clean = true;
      do {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
        const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi8(one, a), _mm_cmpgt_epi8(one, b)),
                                         _mm_or_si128(_mm_cmpgt_epi8(one, c), _mm_cmpgt_epi8(one, d)));
        if (_mm_movemask_epi8(bad) != 0) {
          clean = false;
          break;
        }
        seen = _mm_or_si128(seen,
                            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, backslashes), _mm_cmpeq_epi8(b, backslashes)),
                                         _mm_or_si128(_mm_cmpeq_epi8(c, backslashes), _mm_cmpeq_epi8(d, backslashes))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), c);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), d);
        p += 64;
        dst += 64;
      } while (end - p >= 64);
      backslash |= _mm_movemask_epi8(seen) != 0;
      if (clean) continue;  // what is left is shorter than a block
    }
    // Sixteen bytes at a time while they are ASCII without NUL (a backslash is only noted).
    if (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i zero = _mm_cmpeq_epi8(v, _mm_setzero_si128());
      if (_mm_movemask_epi8(_mm_or_si128(v, zero)) == 0) {
        backslash |= _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))) != 0;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
        p += 16;
        dst += 16;
        continue;
      }
    }
#endif
    if (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      // No byte >= 0x80, no zero byte and no backslash.
      if (((v | zeroBytes(v) | zeroBytes(v ^ kBackslashes)) & kHigh) == 0) {
        std::memcpy(dst, &v, 8);
        p += 8;
        dst += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c == 0) throw JsonException("The JSON text holds a NUL character.");
    if (c < 0x80) {
      backslash |= c == '\\';
      *dst++ = *p++;
      continue;
    }
    char32_t cp;
    const int n =
        DecodeUtf8(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end), cp);
    if (n == 0)
      throw JsonException("The JSON text is not valid: Invalid encoding in string. Position: " +
                          std::to_string(p - begin) + " of " + std::to_string(text.size()) + ".");
    std::memcpy(dst, p, static_cast<std::size_t>(n));
    p += n;
    dst += n;
  }
  return backslash;
}

// A checked copy of the text that the parser may rewrite, ended by the NUL it stops at. RapidJSON's
// SSE2 scans load sixteen aligned bytes at a time and may reach up to fifteen bytes past the NUL:
// the copy is padded with zeros so that every such load stays inside it (and the eight-byte loads
// of digits from tokens' texts, which the Padded tokens promise).
class InsituText {
 public:
  static constexpr std::size_t kScanPadding = 16;
  explicit InsituText(std::string_view text)
      : data_(std::make_unique_for_overwrite<char[]>(text.size() + 1 + kScanPadding)),
        escapes_(CheckAndCopy(text, data_.get())) {
    std::memset(data_.get() + text.size(), 0, 1 + kScanPadding);
  }
  char* Data() { return data_.get(); }
  // False when no string of the text can hold an escape.
  bool MayHoldEscapes() const { return escapes_; }

 private:
  std::unique_ptr<char[]> data_;
  bool escapes_;
};

enum class FrameKind : std::uint8_t { Root, Record, List, Map, Skip };

struct Frame {
  FrameKind kind = FrameKind::Root;
  bool skipNext = false;
  bool fresh = false;
  bool isParam = false;
  // Record: the member just named is a data member read where it lies (ops and slot are set):
  // its value needs nothing before or after it.
  bool direct = false;
  const ValueOps* ops = nullptr;  // target of the next value (root, record member, map entry)
  void* slot = nullptr;
  // Record
  const TypeInfo* info = nullptr;
  void* obj = nullptr;
  int hint = 0;
  int member = -1;
  void* aux = nullptr;
  void* params = nullptr;
  std::vector<std::uint8_t> present;
  std::vector<std::uint8_t> seen;  // members read so far (records with UniqueMembers)
  BlockTexts* texts = nullptr;     // Record: where its texts are kept (see KeepText)
  // List / Map
  const ListOps* list = nullptr;
  SharedBlock block;  // lists of records read in blocks
  const MapOps* map = nullptr;
  void* coll = nullptr;
  std::size_t count = 0;
  std::string_view key;  // the current entry's name, in the parsed text (for error messages)
  // Skip
  int skipDepth = 0;
};

class Reader final : public ReadContext, public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Reader> {
 public:
  Reader(bool caseSensitive, std::string_view text, InsituText& copy, rapidjson::InsituStringStream* stream,
         std::size_t budget)
      : ReadContext(budget),
        cs_(caseSensitive),
        escapes_(copy.MayHoldEscapes()),
        stream_(stream),
        text_(text.data()),
        copy_(copy.Data()),
        textSize_(text.size()) {
    frames_.reserve(8);
  }
  ~Reader() {
    for (std::size_t i = 0; i < size_; ++i) Release(frames_[i]);
  }

  void SetRoot(const ValueOps* ops, void* slot) {
    Frame& f = Push(FrameKind::Root);
    f.ops = ops;
    f.slot = slot;
    f.fresh = false;
  }

  // ReadContext
  void PushRecord(const TypeInfo& info, void* obj, bool fresh) override {
    switch (info.CreationMode) {
      case Creation::NotCreatable:
        Fail("Deserialization of the type " + info.Name + " is not supported: it cannot be created.");
      case Creation::Default:
        if (!fresh) info.Reset(obj);
        break;
      case Creation::Constructor:
        info.Ctor->ConstructDefault(obj);
        break;
    }
    // A record the list below took from its block keeps its texts there.
    BlockTexts* texts = nullptr;
    if (size_ > 0 && top_->kind == FrameKind::List && top_->block.Current) texts = top_->block.Texts;
    Frame& f = Push(FrameKind::Record);
    f.texts = texts;
    keptTexts_ = texts;
    f.info = &info;
    f.obj = obj;
    f.hint = 0;
    f.member = -1;
    if (info.CreationMode == Creation::Constructor) {
      f.params = info.Ctor->NewParams();
      f.present.assign(info.Members.size(), 0);
    }
    if (info.UniqueMembers) f.seen.assign(info.Members.size(), 0);
  }
  void PushList(const ListOps& ops, void* list) override {
    Frame& f = Push(FrameKind::List);
    f.list = &ops;
    f.coll = list;
    f.count = 0;
    f.block = {};
  }
  void PushMap(const MapOps& ops, void* map) override {
    Frame& f = Push(FrameKind::Map);
    f.map = &ops;
    f.coll = map;
    f.key = {};
  }
  std::string Describe(const std::string& message) const override { return Decorate(message); }

  // SAX events
  bool Null() {
    return Guard([&] { Scalar(Token{TokenKind::Null, {}}); });
  }
  bool Bool(bool b) {
    return Guard([&] { Scalar(Token{b ? TokenKind::True : TokenKind::False, {}}); });
  }
  // Numbers: while the parser calls these, the stream it reads still stands at the number's first
  // character (the parser reads numbers through a copy of it), where the text is taken from.
  bool Int(int i) {
    return Integer(
        i < 0, i < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(i)) : static_cast<std::uint64_t>(i));
  }
  bool Uint(unsigned u) { return Integer(false, u); }
  bool Int64(std::int64_t i) {
    return Integer(i < 0, i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i));
  }
  bool Uint64(std::uint64_t u) { return Integer(false, u); }
  bool Double(double) {
    return Guard([&] { Scalar(Token{TokenKind::Number, NumberTextAt(stream_->src_), true}); });
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Guard([&] {
      if (escapes_ && HasEncodedSurrogate(s, n)) Fail("The JSON string holds an unpaired surrogate escape.");
      Frame& f = Top();
      if (f.direct) {  // straight into the member
        Charge(TextCost(n));
        f.direct = false;
        f.ops->Scalar(*this, f.slot, Token{TokenKind::String, Unchanged(s, n), true});
        f.member = -1;
        return;
      }
      Scalar(Token{TokenKind::String, Unchanged(s, n), true});
    });
  }
  bool StartObject() {
    return Guard([&] { Start(true); });
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    return Guard([&] {
      if (escapes_ && HasEncodedSurrogate(s, n)) Fail("The JSON member name holds an unpaired surrogate escape.");
      OnKey(Unchanged(s, n));
    });
  }
  bool EndObject(rapidjson::SizeType) {
    return Guard([&] { End(); });
  }
  bool StartArray() {
    return Guard([&] { Start(false); });
  }
  bool EndArray(rapidjson::SizeType) {
    return Guard([&] { End(); });
  }

  bool Integer(bool negative, std::uint64_t magnitude) {
    // "-0" reads as a negative 0, as its text does.
    if (!negative && magnitude == 0 && *stream_->src_ == '-') negative = true;
    Frame& f = Top();
    if (f.direct && f.ops->Integer) {  // straight into the member, without a token
      if (!f.ops->Integer(f.slot, negative, magnitude)) return Guard([&] { FailInteger(negative, magnitude); });
      f.direct = false;
      f.member = -1;
      return true;
    }
    return Guard([&] {
      Scalar(Token{TokenKind::Number, IntegerTextAt(stream_->src_, magnitude), true, true, negative, magnitude});
    });
  }

  const std::string& Error() const { return error_; }
  std::exception_ptr Exception() const { return exception_; }

  // Root record (erased type): the record was created by the caller.
  const TypeInfo* rootInfo = nullptr;
  bool rootNull = false;

 private:
  template <class F>
  bool Guard(F&& f) {
    try {
      f();
      return true;
    } catch (const JsonException& e) {
      error_ = e.what();
    } catch (...) {
      exception_ = std::current_exception();
    }
    return false;
  }

  // The string the parser ended at s, with at least eight readable bytes after it. The parser has
  // just written the NUL that ends it into the copy: a load of eight bytes across that store waits
  // for it to land, so when no string holds an escape (each is then its raw text) the same bytes
  // are taken from the caller's text, which nothing writes, wherever eight more bytes follow there.
  std::string_view Unchanged(const char* s, std::size_t n) const {
    if (!escapes_) {
      const auto at = static_cast<std::size_t>(s - copy_);
      if (at + n + 8 <= textSize_) return std::string_view(text_ + at, n);
    }
    return std::string_view(s, n);
  }

  // Fails as the value's Scalar would for the integer's token, its text rebuilt from its value (a
  // JSON integer has no leading zeros).
  [[noreturn]] void FailInteger(bool negative, std::uint64_t magnitude) {
    const std::string text = (negative ? "-" : "") + std::to_string(magnitude);
    detail::FailRange(*this, Token{TokenKind::Number, text, false, true, negative, magnitude});
  }

  Frame& Push(FrameKind kind) {
    if (size_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[size_++];
    top_ = &f;
    f.kind = kind;
    f.skipNext = false;
    f.isParam = false;
    f.direct = false;
    f.texts = nullptr;
    keptTexts_ = nullptr;
    f.aux = nullptr;
    f.params = nullptr;
    f.member = -1;
    f.ops = nullptr;
    f.slot = nullptr;
    return f;
  }
  void Pop() {
    --size_;
    top_ = size_ > 0 ? &frames_[size_ - 1] : nullptr;
    keptTexts_ = top_ != nullptr ? top_->texts : nullptr;
  }
  Frame& Top() { return *top_; }

  void Release(Frame& f) {
    if (f.aux && f.member >= 0) f.info->Members[static_cast<std::size_t>(f.member)].Desc->AbortRead(f.aux);
    f.aux = nullptr;
    if (f.params) f.info->Ctor->DeleteParams(f.params);
    f.params = nullptr;
  }

  // Finds where the next value of frame f goes.
  void Resolve(Frame& f, const ValueOps*& ops, void*& slot, bool& fresh) {
    if (f.kind == FrameKind::List) {
      Charge(f.list->ElementCost);
      slot = f.list->AppendFromBlock ? f.list->AppendFromBlock(f.coll, f.block) : f.list->Append(f.coll);
      ops = f.list->Element;
      fresh = true;
      ++f.count;
      return;
    }
    ops = f.ops;
    slot = f.slot;
    fresh = f.fresh;
  }

  // Scalar, Start and End are put in line into the SAX handlers above, which the parser puts in
  // line into its own loops: a value costs one call less.
  [[gnu::always_inline]] void Scalar(const Token& t) {
    Frame& f = Top();
    if (f.kind == FrameKind::Skip) return;
    if (f.skipNext) {
      f.skipNext = false;
      return;
    }
    if (t.Kind == TokenKind::String) Charge(TextCost(t.Text.size()));
    const ValueOps* ops;
    void* slot;
    bool fresh;
    Resolve(f, ops, slot, fresh);
    ops->Scalar(*this, slot, t);
    ValueDone(f);
  }

  [[gnu::always_inline]] void Start(bool object) {
    if (++depth_ > MaxDepth) Fail("The maximum configured depth of 64 has been exceeded.");
    Frame& f = Top();
    if (f.kind == FrameKind::Skip) {
      ++f.skipDepth;
      return;
    }
    if (f.skipNext) {
      f.skipNext = false;
      Frame& s = Push(FrameKind::Skip);
      s.skipDepth = 1;
      return;
    }
    const ValueOps* ops;
    void* slot;
    bool fresh;
    Resolve(f, ops, slot, fresh);
    f.direct = false;  // the value's frame completes it
    if (object)
      ops->StartObject(*this, slot, fresh);
    else
      ops->StartArray(*this, slot, fresh);
  }

  [[gnu::always_inline]] void End() {
    --depth_;
    Frame& f = Top();
    if (f.kind == FrameKind::Skip) {
      if (--f.skipDepth == 0) Pop();  // the skipped member needs no completion
      return;
    }
    if (f.kind == FrameKind::Record && f.params) {
      f.info->Ctor->Finish(f.obj, f.params, *f.info, f.present);
      f.info->Ctor->DeleteParams(f.params);
      f.params = nullptr;
    }
    Pop();
    ValueDone(Top());
  }

  void ValueDone(Frame& f) {
    switch (f.kind) {
      case FrameKind::Record:
        f.direct = false;
        // A data member read in place needs nothing more (no temporary, no constructor record).
        if (f.aux) {
          const MemberEntry& e = f.info->Members[static_cast<std::size_t>(f.member)];
          void* aux = f.aux;
          f.aux = nullptr;
          e.Desc->EndRead(e.Target(f.obj), aux);
        }
        if (f.params && f.member >= 0 && !f.isParam) f.present[static_cast<std::size_t>(f.member)] = 1;
        f.member = -1;
        break;
      case FrameKind::List:
        if (f.list->Commit) f.list->Commit(f.coll);
        break;
      default:
        break;
    }
  }

  void OnKey(std::string_view name) {
    Frame& f = Top();
    if (f.kind == FrameKind::Record) {
      const int m = FindMemberAhead(*f.info, name, f.hint);
      if (m >= 0) {
        const TypeInfo::PackedName& row = f.info->PackedNames()[static_cast<std::size_t>(m)];
        if (row.DirectOffset >= 0) {  // a data member, read where it lies
          f.hint = m + 1;
          f.member = m;
          f.ops = row.DirectOps;
          f.slot = static_cast<char*>(f.obj) + row.DirectOffset;
          f.fresh = false;
          f.isParam = false;
          f.direct = true;
          return;
        }
      }
      OnMemberKey(f, m);
      return;
    }
    f.direct = false;
    if (f.kind == FrameKind::Map) {
      Charge(f.map->EntryCost + f.map->KeyCopies * TextCost(name.size()));
      f.key = name;
      f.slot = f.map->Slot(*this, f.coll, name);
      f.ops = f.map->Value;
      f.fresh = true;
      return;
    }
  }

  // A member name of a record whose member m (-1 for none) is not read as a plain data member.
  void OnMemberKey(Frame& f, int m) {
    f.direct = false;
    const TypeInfo& info = *f.info;
    if (m < 0) {
      f.skipNext = true;
      return;
    }
    f.hint = m + 1;
    if (info.UniqueMembers) {
      auto& seen = f.seen[static_cast<std::size_t>(m)];
      if (seen) Fail("The member '" + info.Members[static_cast<std::size_t>(m)].Desc->Name + "' appears twice.");
      seen = 1;
    }
    const MemberEntry& e = info.Members[static_cast<std::size_t>(m)];
    f.member = m;
    f.ops = e.Ops;
    if (e.ValueOffset >= 0 && !f.params) {  // a data member, read where it lies
      f.isParam = false;
      f.slot = static_cast<char*>(f.obj) + e.ValueOffset;
      f.fresh = false;
      f.direct = true;
      return;
    }
    if (f.params && info.MemberParam[static_cast<std::size_t>(m)] >= 0) {
      f.isParam = true;
      f.slot = info.Ctor->ParamSlot(f.params, static_cast<std::size_t>(info.MemberParam[static_cast<std::size_t>(m)]));
      f.fresh = false;
      return;
    }
    f.isParam = false;
    if (!e.Desc->Readable) {
      f.member = -1;
      f.skipNext = true;
      return;
    }
    f.slot = e.Desc->BeginRead(e.Target(f.obj), f.aux);
    f.fresh = f.aux != nullptr;
  }

  // Texts name members in the table's order, those at their default left out: the member after the
  // previous one and the few after it are compared exactly and in line (member names are short;
  // one of at most eight bytes is compared as one number, read from the padded text) before the
  // contract's own lookup.
  int FindMemberAhead(const TypeInfo& info, std::string_view name, int hint) const {
    constexpr std::size_t kLookAhead = 4;
    const std::size_t count = info.Members.size();
    const auto first = static_cast<std::size_t>(hint);
    if (name.size() <= 8) {
      const std::uint64_t bytes = TypeInfo::ShortName(name.data(), name.size());
      const TypeInfo::PackedName* packed = info.PackedNames().data();
      if (first < count) {
        // Most often the member after the previous one.
        if (packed[first].Size == name.size() && packed[first].Bytes == bytes) return hint;
        const std::size_t end = count - first > kLookAhead ? first + kLookAhead : count;
        for (std::size_t k = first + 1; k < end; ++k)
          if (packed[k].Size == name.size() && packed[k].Bytes == bytes) return static_cast<int>(k);
      }
      return info.FindMember(name, cs_, hint);
    }
    const std::size_t end = first >= count ? 0 : count - first > kLookAhead ? first + kLookAhead : count;
    for (std::size_t k = first; k < end; ++k) {
      const std::string& m = info.Members[k].Desc->Name;
      if (m.size() != name.size()) continue;
      std::size_t i = 0;
      while (i < name.size() && m[i] == name[i]) ++i;
      if (i == name.size()) return static_cast<int>(k);
    }
    return info.FindMember(name, cs_, hint);
  }

  std::string Decorate(const std::string& message) const {
    std::string path = "$";
    for (std::size_t i = 0; i < size_; ++i) {
      const Frame& f = frames_[i];
      if (f.kind == FrameKind::Record && f.member >= 0)
        path += "." + f.info->Members[static_cast<std::size_t>(f.member)].Desc->Name;
      else if (f.kind == FrameKind::List && f.count > 0)
        path += "[" + std::to_string(f.count - 1) + "]";
      else if (f.kind == FrameKind::Map && !f.key.empty())
        path += "['" + std::string(f.key) + "']";
    }
    return message + " Path: " + path + " | Position: " + std::to_string(stream_ ? stream_->Tell() : 0) + ".";
  }

  bool cs_;
  bool escapes_;  // whether strings may hold escapes (and so escaped surrogates)
  rapidjson::InsituStringStream* stream_;
  const char* text_;  // the caller's text
  const char* copy_;  // the copy the parser reads and rewrites
  std::size_t textSize_;
  std::vector<Frame> frames_;
  std::size_t size_ = 0;
  Frame* top_ = nullptr;  // frames_[size_ - 1], kept at hand for every event
  int depth_ = 0;
  std::string error_;
  std::exception_ptr exception_;
};

void RootRecordScalar(ReadContext& ctx, void*, const Token& t) {
  auto& r = static_cast<Reader&>(ctx);
  if (t.Kind == TokenKind::Null) {
    r.rootNull = true;
    return;
  }
  FailKind(ctx, "an object", t);
}
void RootRecordStartObject(ReadContext& ctx, void* dst, bool) {
  auto& r = static_cast<Reader&>(ctx);
  r.PushRecord(*r.rootInfo, dst, true);
}
void RootRecordStartArray(ReadContext& ctx, void*, bool) { FailKind(ctx, "an object", TokenKind::StartArray); }
constexpr ValueOps kRootRecordOps{&RootRecordScalar, &RootRecordStartObject, &RootRecordStartArray};

void Run(std::size_t size, Reader& handler, rapidjson::InsituStringStream& ss) {
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = reader.Parse<kReadFlags>(ss, handler);
  if (ok) return;
  if (handler.Exception()) std::rethrow_exception(handler.Exception());
  if (!handler.Error().empty()) throw JsonException(handler.Error());
  throw JsonException(std::string("The JSON text is not valid: ") + rapidjson::GetParseError_En(ok.Code()) +
                      " Position: " + std::to_string(ok.Offset()) + " of " + std::to_string(size) + ".");
}

std::size_t BudgetOf(const ReadOptions& options) {
  return options.MemoryBudget != 0 ? options.MemoryBudget : DefaultReadMemoryBudget();
}

std::atomic<std::size_t> defaultBudget{kDefaultReadMemoryBudget};

}  // namespace

void SetDefaultReadMemoryBudget(std::size_t bytes) {
  defaultBudget.store(bytes != 0 ? bytes : kDefaultReadMemoryBudget, std::memory_order_relaxed);
}
std::size_t DefaultReadMemoryBudget() { return defaultBudget.load(std::memory_order_relaxed); }

void ReadContext::FailBudget() {
  Fail("The JSON text would build more than " + std::to_string(budget_) + " bytes of values, the limit of one read.");
}

namespace detail {
void ReadDocument(std::string_view text, const ValueOps& ops, void* dst, const ReadOptions& options,
                  bool caseSensitive) {
  InsituText copy(text);
  rapidjson::InsituStringStream ss(copy.Data());
  Reader handler(caseSensitive, text, copy, &ss, BudgetOf(options));
  handler.SetRoot(&ops, dst);
  Run(text.size(), handler, ss);
}
}  // namespace detail

std::unique_ptr<Record> ReadRecord(std::string_view text, const TypeInfo& info, const ReadOptions& options) {
  if (info.CreationMode == Creation::NotCreatable || !info.NewRecord)
    throw JsonException("Deserialization of the type " + info.Name + " is not supported: it cannot be created.");
  InsituText copy(text);
  std::unique_ptr<Record> record(info.NewRecord());
  rapidjson::InsituStringStream ss(copy.Data());
  Reader handler(options.CaseSensitive || info.CaseSensitiveNames, text, copy, &ss, BudgetOf(options));
  handler.rootInfo = &info;
  handler.SetRoot(&kRootRecordOps, info.RecordToObject(record.get()));
  Run(text.size(), handler, ss);
  if (handler.rootNull) return nullptr;
  return record;
}

// ---------------------------------------------------------------------------------------------
// Indented re-writer

namespace {
class Indenter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Indenter> {
 public:
  explicit Indenter(std::string& out) : out_(out) {}
  bool Null() { return Value("null"); }
  bool Bool(bool b) { return Value(b ? "true" : "false"); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Value(std::string_view(s, n)); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (HasEncodedSurrogate(s, n)) return false;
    Before();
    out_ += '"';
    AppendEscaped(out_, std::string_view(s, n));
    out_ += '"';
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (HasEncodedSurrogate(s, n)) return false;
    Before();
    out_ += '"';
    AppendEscaped(out_, std::string_view(s, n));
    out_ += "\": ";
    afterName_ = true;
    return true;
  }
  bool StartObject() { return Open('{'); }
  bool EndObject(rapidjson::SizeType) { return Close('}'); }
  bool StartArray() { return Open('['); }
  bool EndArray(rapidjson::SizeType) { return Close(']'); }

 private:
  void NewLine(std::size_t level) {
    out_ += '\n';
    out_.append(level * 2, ' ');
  }
  void Before() {
    if (afterName_) {
      afterName_ = false;
      return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_ += ',';
    NewLine(counts_.size());
  }
  bool Value(std::string_view token) {
    Before();
    out_.append(token);
    return true;
  }
  bool Open(char c) {
    Before();
    if (counts_.size() >= static_cast<std::size_t>(MaxDepth)) return false;
    out_ += c;
    counts_.push_back(0);
    return true;
  }
  bool Close(char c) {
    std::size_t n = counts_.back();
    counts_.pop_back();
    if (n > 0) NewLine(counts_.size());
    out_ += c;
    return true;
  }

  std::string& out_;
  std::vector<std::size_t> counts_;
  bool afterName_ = false;
};
}  // namespace

std::string Indent(std::string_view compactJson) {
  InsituText copy(compactJson);
  rapidjson::InsituStringStream ss(copy.Data());
  std::string out;
  out.reserve(compactJson.size() + compactJson.size() / 2);
  Indenter handler(out);
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = reader.Parse<kParseFlags>(ss, handler);
  if (!ok)
    throw JsonException(std::string("The JSON text cannot be indented: ") + rapidjson::GetParseError_En(ok.Code()) +
                        " Position: " + std::to_string(ok.Offset()) + ".");
  return out;
}

}  // namespace tavrin::json
