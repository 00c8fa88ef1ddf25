/*
 * Fills in and renders the explanation that goes with a result code. SetMessage stores a text id
 * by name together with its arguments, and GetDisplayText looks that name up for the wanted
 * culture, so the wording is chosen where it is shown. The two renderings rank their sources
 * differently: ToString puts Msg first, GetDisplayText puts a non-blank MsgKey first.
 */
#include "Common/base/TavrinResult.h"

#include "Common/base/ErrorCodeTranslator.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin {

TavrinResult& TavrinResult::SetMessage(UserTextId textId, std::optional<TextArguments> args) {
  // Msg is left as it was, so ToString still prints an earlier Msg instead of the new key.
  if (textId == UserTextId::None) {
    MsgKey.reset();
  } else {
    const std::string_view name = EnumName(textId);
    // An id without a declared name is kept as its decimal digits, so the number is not lost.
    MsgKey = name.empty() ? std::to_string(static_cast<std::int32_t>(textId)) : std::string(name);
  }
  MsgArgs = std::move(args);
  return *this;
}

std::string TavrinResult::ToString() const {
  std::string text = ResultCodeName(Code);
  if (Msg) {
    text += ": ";
    text += *Msg;
  } else if (MsgKey && !IsBlank(*MsgKey)) {
    text += ": ";
    text += *MsgKey;
  }
  return text;
}

std::string TavrinResult::GetDisplayText(std::string_view culture) const {
  if (MsgKey && !IsBlank(*MsgKey)) {
    std::vector<FormatArg> args;
    if (MsgArgs) {
      args.reserve(MsgArgs->size());
      // A null argument still takes a slot, so later ones keep their positions: {a, null, c}
      // passes three, with c third.
      for (const auto& arg : *MsgArgs) args.push_back(arg ? FormatArg(*arg) : FormatArg());
    }
    return Text::GetByKey(*MsgKey, culture, FormatArgs(args));
  }
  if (Msg) return *Msg;
  return ErrorCodeTranslator::GetLocalizedMessage(Code, culture);
}

TAVRIN_JSON_CONTRACT(TavrinResult) {
  static const json::TypeInfo& info = json::RecordContract<TavrinResult>("TavrinResult")
                                          .Member("Code", &TavrinResult::Code)
                                          .Member("Msg", &TavrinResult::Msg)
                                          .Member("MsgKey", &TavrinResult::MsgKey)
                                          .Member("MsgArgs", &TavrinResult::MsgArgs)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileOperationError) {
  static const json::TypeInfo& info = json::RecordContract<FileOperationError>("FileOperationError")
                                          .Member("File", &FileOperationError::File)
                                          .Member("ErrorCode", &FileOperationError::ErrorCode)
                                          .Build();
  return info;
}

}  // namespace tavrin
