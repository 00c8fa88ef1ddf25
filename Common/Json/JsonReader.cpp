// The strict reader: one SAX pass of RapidJSON's Reader straight into the records, driven by the
// member tables, plus the indented re-writer.
#include <cstring>
#include <exception>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "Common/Json/Json.h"

namespace tavrin::json {

namespace {

constexpr unsigned kParseFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;

// RapidJSON turns an escaped lone low surrogate into the three bytes ED B0..BF xx; valid UTF-8
// never holds ED A0..BF, and raw input bytes are validated, so any such sequence came from an
// unpaired surrogate escape.
bool HasEncodedSurrogate(const char* s, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (p[i] == 0xED && p[i + 1] >= 0xA0) return true;
  return false;
}

enum class FrameKind : std::uint8_t { Root, Record, List, Map, Skip };

struct Frame {
  FrameKind kind = FrameKind::Root;
  bool skipNext = false;
  bool fresh = false;
  bool isParam = false;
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
  // List / Map
  const ListOps* list = nullptr;
  const MapOps* map = nullptr;
  void* coll = nullptr;
  std::size_t count = 0;
  std::string key;
  // Skip
  int skipDepth = 0;
};

class Reader final : public ReadContext, public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Reader> {
 public:
  Reader(bool caseSensitive, const rapidjson::MemoryStream* stream) : cs_(caseSensitive), stream_(stream) {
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
    Frame& f = Push(FrameKind::Record);
    f.info = &info;
    f.obj = obj;
    f.hint = 0;
    f.member = -1;
    if (info.CreationMode == Creation::Constructor) {
      f.params = info.Ctor->NewParams();
      f.present.assign(info.Members.size(), 0);
    }
  }
  void PushList(const ListOps& ops, void* list) override {
    Frame& f = Push(FrameKind::List);
    f.list = &ops;
    f.coll = list;
    f.count = 0;
  }
  void PushMap(const MapOps& ops, void* map) override {
    Frame& f = Push(FrameKind::Map);
    f.map = &ops;
    f.coll = map;
    f.key.clear();
  }
  std::string Describe(const std::string& message) const override { return Decorate(message); }

  // SAX events
  bool Null() { return Guard([&] { Scalar(Token{TokenKind::Null, {}}); }); }
  bool Bool(bool b) { return Guard([&] { Scalar(Token{b ? TokenKind::True : TokenKind::False, {}}); }); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Guard([&] { Scalar(Token{TokenKind::Number, std::string_view(s, n)}); });
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Guard([&] {
      if (HasEncodedSurrogate(s, n)) Fail("The JSON string holds an unpaired surrogate escape.");
      Scalar(Token{TokenKind::String, std::string_view(s, n)});
    });
  }
  bool StartObject() { return Guard([&] { Start(true); }); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    return Guard([&] {
      if (HasEncodedSurrogate(s, n)) Fail("The JSON member name holds an unpaired surrogate escape.");
      OnKey(std::string_view(s, n));
    });
  }
  bool EndObject(rapidjson::SizeType) { return Guard([&] { End(); }); }
  bool StartArray() { return Guard([&] { Start(false); }); }
  bool EndArray(rapidjson::SizeType) { return Guard([&] { End(); }); }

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

  Frame& Push(FrameKind kind) {
    if (size_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[size_++];
    f.kind = kind;
    f.skipNext = false;
    f.isParam = false;
    f.aux = nullptr;
    f.params = nullptr;
    f.member = -1;
    f.ops = nullptr;
    f.slot = nullptr;
    return f;
  }
  void Pop() { --size_; }
  Frame& Top() { return frames_[size_ - 1]; }

  void Release(Frame& f) {
    if (f.aux && f.member >= 0) f.info->Members[static_cast<std::size_t>(f.member)].Desc->AbortRead(f.aux);
    f.aux = nullptr;
    if (f.params) f.info->Ctor->DeleteParams(f.params);
    f.params = nullptr;
  }

  // Finds where the next value of frame f goes.
  void Resolve(Frame& f, const ValueOps*& ops, void*& slot, bool& fresh) {
    if (f.kind == FrameKind::List) {
      slot = f.list->Append(f.coll);
      ops = f.list->Element;
      fresh = true;
      ++f.count;
      return;
    }
    ops = f.ops;
    slot = f.slot;
    fresh = f.fresh;
  }

  void Scalar(const Token& t) {
    Frame& f = Top();
    if (f.kind == FrameKind::Skip) return;
    if (f.skipNext) {
      f.skipNext = false;
      return;
    }
    const ValueOps* ops;
    void* slot;
    bool fresh;
    Resolve(f, ops, slot, fresh);
    ops->Scalar(*this, slot, t);
    ValueDone(f);
  }

  void Start(bool object) {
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
    if (object)
      ops->StartObject(*this, slot, fresh);
    else
      ops->StartArray(*this, slot, fresh);
  }

  void End() {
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
        if (f.member >= 0) {
          const MemberEntry& e = f.info->Members[static_cast<std::size_t>(f.member)];
          if (f.aux) {
            void* aux = f.aux;
            f.aux = nullptr;
            e.Desc->EndRead(e.Target(f.obj), aux);
          }
          if (f.params && !f.isParam) f.present[static_cast<std::size_t>(f.member)] = 1;
          f.member = -1;
        }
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
    if (f.kind == FrameKind::Map) {
      f.key.assign(name.data(), name.size());
      f.slot = f.map->Slot(*this, f.coll, name);
      f.ops = f.map->Value;
      f.fresh = true;
      return;
    }
    if (f.kind != FrameKind::Record) return;  // skipped object
    const TypeInfo& info = *f.info;
    int m = info.FindMember(name, cs_, f.hint);
    if (m < 0) {
      f.skipNext = true;
      return;
    }
    f.hint = m + 1;
    const MemberEntry& e = info.Members[static_cast<std::size_t>(m)];
    f.member = m;
    f.ops = e.Desc->Ops;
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

  std::string Decorate(const std::string& message) const {
    std::string path = "$";
    for (std::size_t i = 0; i < size_; ++i) {
      const Frame& f = frames_[i];
      if (f.kind == FrameKind::Record && f.member >= 0)
        path += "." + f.info->Members[static_cast<std::size_t>(f.member)].Desc->Name;
      else if (f.kind == FrameKind::List && f.count > 0)
        path += "[" + std::to_string(f.count - 1) + "]";
      else if (f.kind == FrameKind::Map && !f.key.empty())
        path += "['" + f.key + "']";
    }
    return message + " Path: " + path + " | Position: " + std::to_string(stream_ ? stream_->Tell() : 0) + ".";
  }

  bool cs_;
  const rapidjson::MemoryStream* stream_;
  std::vector<Frame> frames_;
  std::size_t size_ = 0;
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

void Run(std::string_view text, Reader& handler, rapidjson::MemoryStream& ss) {
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = reader.Parse<kParseFlags>(ss, handler);
  if (ok) return;
  if (handler.Exception()) std::rethrow_exception(handler.Exception());
  if (!handler.Error().empty()) throw JsonException(handler.Error());
  throw JsonException(std::string("The JSON text is not valid: ") + rapidjson::GetParseError_En(ok.Code()) +
                      " Position: " + std::to_string(ok.Offset()) + " of " + std::to_string(text.size()) + ".");
}

}  // namespace

namespace detail {
void ReadDocument(std::string_view text, const ValueOps& ops, void* dst, bool caseSensitive) {
  if (text.find('\0') != std::string_view::npos) throw JsonException("The JSON text holds a NUL character.");
  rapidjson::MemoryStream ss(text.data(), text.size());
  Reader handler(caseSensitive, &ss);
  handler.SetRoot(&ops, dst);
  Run(text, handler, ss);
}
}  // namespace detail

std::unique_ptr<Record> ReadRecord(std::string_view text, const TypeInfo& info, const ReadOptions& options) {
  if (info.CreationMode == Creation::NotCreatable || !info.NewRecord)
    throw JsonException("Deserialization of the type " + info.Name + " is not supported: it cannot be created.");
  if (text.find('\0') != std::string_view::npos) throw JsonException("The JSON text holds a NUL character.");
  std::unique_ptr<Record> record(info.NewRecord());
  rapidjson::MemoryStream ss(text.data(), text.size());
  Reader handler(options.CaseSensitive || info.CaseSensitiveNames, &ss);
  handler.rootInfo = &info;
  handler.SetRoot(&kRootRecordOps, info.RecordToObject(record.get()));
  Run(text, handler, ss);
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
  rapidjson::MemoryStream ss(compactJson.data(), compactJson.size());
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
