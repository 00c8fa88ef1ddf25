/*
 * Tries the sources of a result's text from the most specific to the most general and returns the
 * first that is not blank.
 */
#include "UI/Localization/ResultMessageResolver.h"

#include <vector>

#include "Common/base/ErrorCodeTranslator.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin {

std::string ResultMessageResolver::GetMessage(const TavrinResult* result) {
  if (!result) return {};
  if (result->MsgKey && !IsBlank(*result->MsgKey)) {
    std::vector<FormatArg> arguments;
    // Filled completely before the arguments are built from it, so its strings no longer move; a
    // missing argument becomes "".
    std::vector<std::string> texts;
    if (result->MsgArgs) {
      texts.reserve(result->MsgArgs->size());
      for (const auto& argument : *result->MsgArgs) texts.push_back(argument.value_or(""));
      for (const auto& text : texts) arguments.emplace_back(text);
    }
    std::string text = Text::GetByKey(*result->MsgKey, {}, FormatArgs(arguments));
    // A key without a text comes back as the key itself, so equality means "not found" and the
    // search goes on to the message.
    if (!IsBlank(text) && text != *result->MsgKey) return text;
  }
  if (result->Msg && !IsBlank(*result->Msg)) return *result->Msg;
  if (const auto id = ErrorCodeTranslator::FindTextId(result->Code)) {
    std::string text = Text::Get(*id);
    if (!IsBlank(text) && text != EnumName(*id)) return text;
  }
  return Text::Get(UserTextId::Result_UnknownWithCode_Format, ErrorCodeTranslator::FormatCodeForDisplay(result->Code));
}

}  // namespace tavrin
