#pragma once
// Composite formatting: "{index[,alignment][:format]}" items filled from an argument list, with "{{" and
// "}}" standing for single braces. Numbers follow the conventions of a culture (invariant by default):
// standard formats D, X, N, F, E, G and R with an optional precision, such as "{0:N0}", "{1:X8}",
// "{0:F2}". Booleans format as "True" and "False", enumeration values as their member name.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tavrin {

// A malformed composite format, a format item beyond the arguments or an invalid format specifier.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An enumeration type takes part in formatting by name when an EnumName(E) function, found by
// argument-dependent lookup, returns its member name (empty for a value that names no member).
template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { EnumName(e) } -> std::convertible_to<std::string_view>;
};

// One argument of a composite format.
class FormatArg {
 public:
  // The null argument: formats as the empty text.
  FormatArg() noexcept = default;

  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FormatArg(T value)
  noexcept : byteSize_(static_cast<uint8_t>(sizeof(T))) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      signed_ = value;
    } else {
      kind_ = Kind::Unsigned;
      unsigned_ = value;
    }
  }
  FormatArg(bool value) noexcept : kind_(Kind::Bool), bool_(value) {}
  FormatArg(char value) : kind_(Kind::String), text_(1, value) {}
  FormatArg(double value) noexcept : kind_(Kind::Double), double_(value) {}
  FormatArg(float value) noexcept : kind_(Kind::Float), float_(value) {}
  FormatArg(std::string value) noexcept : kind_(Kind::String), text_(std::move(value)) {}
  FormatArg(std::string_view value) : kind_(Kind::String), text_(value) {}
  FormatArg(const char* value) : kind_(value ? Kind::String : Kind::Null), text_(value ? value : "") {}

  template <NamedEnum E>
  FormatArg(E value) : FormatArg(Enum(EnumName(value), static_cast<std::underlying_type_t<E>>(value))) {}

  // An enumeration value given by its member name (empty for a value that names no member) and number.
  template <std::integral T>
  static FormatArg Enum(std::string_view name, T value) {
    FormatArg arg(value);
    arg.enumKind_ = arg.kind_;
    arg.kind_ = Kind::Enum;
    arg.text_ = name;
    return arg;
  }

  enum class Kind : uint8_t { Null, Signed, Unsigned, Double, Float, Bool, String, Enum };
  Kind kind() const noexcept { return kind_; }

  // Appends the argument formatted with the format specifier (the text after ':' in a format item).
  void AppendTo(std::string& out, std::string_view format, std::string_view culture) const;
  // Bytes of the argument's own text (a string, an enumeration's name); 0 for numbers.
  size_t TextSize() const noexcept { return text_.size(); }

 private:
  Kind kind_ = Kind::Null;
  Kind enumKind_ = Kind::Null;  // Signed or Unsigned: the representation of an enumeration's number
  uint8_t byteSize_ = 0;        // width of an integer's type, for hexadecimal forms of negative values
  union {
    int64_t signed_ = 0;
    uint64_t unsigned_;
    double double_;
    float float_;
    bool bool_;
  };
  std::string text_;
};

// A view of an argument list: a span or vector of FormatArg, or a braced list such as {FormatArg(a), b}.
class FormatArgs : public std::span<const FormatArg> {
 public:
  FormatArgs() noexcept = default;
  FormatArgs(std::span<const FormatArg> args) noexcept : std::span<const FormatArg>(args) {}
  template <typename Range>
  requires std::constructible_from < std::span<const FormatArg>,
  const Range& > &&(!std::same_as<std::remove_cvref_t<Range>, FormatArgs>)FormatArgs(const Range& args) noexcept
      : std::span<const FormatArg>(args) {}
  FormatArgs(std::initializer_list<FormatArg> args) noexcept : std::span<const FormatArg>(args.begin(), args.size()) {}
};

// Widest alignment of a format item ("{0,10000}"), and the most bytes that format items may add to
// the template and the arguments' own texts; past either, formatting fails.
inline constexpr int kMaxFormatAlignment = 10000;
inline constexpr size_t kMaxFormatGrowth = 64 * 1024;

// True when every argument type converts to a FormatArg.
template <typename... Args>
concept FormatArgTypes = (std::constructible_from<FormatArg, const Args&> && ...);

// Formats under the named culture ("" is the invariant culture). Throws FormatError.
std::string FormatComposite(std::string_view format, FormatArgs args, std::string_view culture = {});

// Formats under the named culture; on failure leaves out unspecified, stores the failure's message in
// error and returns false.
bool TryFormatComposite(std::string_view format, FormatArgs args, std::string_view culture, std::string& out,
                        std::string& error);

// Formats under the invariant culture. Throws FormatError.
template <typename... Args>
requires FormatArgTypes<Args...> std::string FormatInvariant(std::string_view format, const Args&... args) {
  const FormatArg list[sizeof...(Args) + 1] = {FormatArg(args)...};
  return FormatComposite(format, std::span<const FormatArg>(list, sizeof...(Args)));
}
inline std::string FormatInvariant(std::string_view format, FormatArgs args) { return FormatComposite(format, args); }

// Formats one value alone, as "{0:format}" would.
std::string FormatValue(const FormatArg& value, std::string_view format = {}, std::string_view culture = {});

}  // namespace tavrin
