#pragma once
// SvgPathData: the path data of an SVG path element (its "d" attribute) turned into a
// QPainterPath. The whole mini-language is read: the commands M, L, H, V, C, S, Q, T, A and Z in
// their absolute (upper-case) and relative (lower-case) forms, implicit repeats of a command
// (coordinates after M are line segments), numbers with signs, fractions and exponents separated by
// blanks, commas or nothing where the grammar allows it ("M1-2.5.5"), and arc flags written as
// single digits. Elliptical arcs become cubic Bézier segments.
//
// Thread contract: stateless; any thread.
#include <QPainterPath>

#include <string_view>

namespace tavrin {

class SvgPathData {
 public:
  // Throws std::invalid_argument, naming the offset of the first character that is not path data
  // (or saying that the data ended inside a command); the empty text gives an empty path.
  static QPainterPath Parse(std::string_view data);
};

}  // namespace tavrin
