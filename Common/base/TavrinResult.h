#pragma once
// TavrinResult: the base of every reply and the outcome of every operation. Failures are result
// codes inside results, not exceptions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/Localization/UserTextId.h"
#include "Common/base/ResultCode.h"

namespace tavrin {

// The arguments of a MsgKey text. An element may be null (it formats as an empty text).
using TextArguments = std::vector<std::optional<std::string>>;

class TavrinResult : public json::Record {
 public:
  ResultCode Code = ResultCode::Ok;
  std::optional<std::string> Msg;        // free text in the sender's words
  std::optional<std::string> MsgKey;     // the name of a UserTextId explaining the outcome
  std::optional<TextArguments> MsgArgs;  // the arguments of the MsgKey text

  TavrinResult() = default;
  explicit TavrinResult(ResultCode code) : Code(code) {}
  TavrinResult(ResultCode code, std::optional<std::string> msg) : Code(code), Msg(std::move(msg)) {}
  TavrinResult(ResultCode code, UserTextId textId, std::optional<TextArguments> args) : Code(code) {
    SetMessage(textId, std::move(args));
  }

  // MsgKey becomes the name of the text id (null for None); MsgArgs becomes the arguments.
  TavrinResult& SetMessage(UserTextId textId, std::optional<TextArguments> args);

  // The code's name (its decimal digits when undeclared), then ": " and Msg when Msg is not
  // null, else ": " and MsgKey when MsgKey is not blank.
  std::string ToString() const;

  bool Succeeded() const { return Code == ResultCode::Ok; }

  // The text shown to a user: the MsgKey text formatted with MsgArgs when a key is given, else
  // Msg, else the text of the code. Culture empty: the current user-interface culture.
  std::string GetDisplayText(std::string_view culture = {}) const;

  bool operator==(const TavrinResult& other) const {
    return Code == other.Code && Msg == other.Msg && MsgKey == other.MsgKey && MsgArgs == other.MsgArgs;
  }
};
TAVRIN_JSON_CONTRACT(TavrinResult);

// One refused file of a file-operation or submit request; not a result record itself.
struct FileOperationError : json::Record {
  std::optional<std::string> File;
  ResultCode ErrorCode = ResultCode::Ok;

  FileOperationError() = default;
  FileOperationError(std::optional<std::string> file, ResultCode errorCode)
      : File(std::move(file)), ErrorCode(errorCode) {}

  friend bool operator==(const FileOperationError& a, const FileOperationError& b) {
    return a.File == b.File && a.ErrorCode == b.ErrorCode;
  }
};
TAVRIN_JSON_CONTRACT(FileOperationError);

}  // namespace tavrin
