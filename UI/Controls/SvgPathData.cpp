/*
 * Turns path text into a QPainterPath in one left-to-right pass. Reader is the cursor over the
 * text: it skips separators, hands out numbers and arc flags, and throws through Fail with the
 * offending offset. Parse takes a command letter, then repeats that command's group of arguments
 * as long as another number follows. What links one command to the next (the current point, the
 * subpath's start, the last control point, the previous command) lives in Parse's locals, so calls
 * share nothing. Arcs go to AppendArc, which works out the ellipse's centre and angles and appends
 * cubic curves.
 */
#include "UI/Controls/SvgPathData.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace tavrin {

namespace {

bool IsSvgSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Also moves the cursor past blanks, so that the Take that follows lands on a command letter.
  // Take itself checks no bounds and needs this to have returned false.
  bool AtEnd() {
    SkipBlanks();
    return pos_ >= text_.size();
  }
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  std::size_t Position() const { return pos_; }
  char Take() { return text_[pos_++]; }

  // True when the next thing (after blanks and one comma) can begin a number.
  bool NumberFollows() {
    SkipBlanks();
    // Looks ahead with a local index and leaves the comma unread, because Number skips it itself.
    // In "L1 2,L3 4" the comma is followed by a letter, so the repeat ends and Parse then refuses
    // the comma as a command.
    std::size_t at = pos_;
    if (at < text_.size() && text_[at] == ',') {
      ++at;
      while (at < text_.size() && IsSvgSeparator(text_[at])) ++at;
    }
    if (at >= text_.size()) return false;
    const char c = text_[at];
    return IsDigit(c) || c == '-' || c == '+' || c == '.';
  }

  // Scans the extent of the number by hand first, then converts exactly that range. A second sign
  // or point ends the number, so "1-2.5.5" is read by three calls as 1, -2.5 and 0.5.
  double Number() {
    SkipSeparators();
    const std::size_t begin = pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    bool digits = false;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) {
      ++pos_;
      digits = true;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) {
        ++pos_;
        digits = true;
      }
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, while "." or a lone sign
    // fails.
    if (!digits) Fail(begin, "a number");
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      std::size_t exponent = pos_ + 1;
      if (exponent < text_.size() && (text_[exponent] == '+' || text_[exponent] == '-')) ++exponent;
      // The exponent is taken only when a digit follows it; otherwise the cursor stays before the
      // 'e', and whatever reads next has to deal with it.
      if (exponent < text_.size() && IsDigit(text_[exponent])) {
        pos_ = exponent;
        while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
      }
    }
    // Read the same way whatever the process's locale says about decimal points.
    double value = 0;
    const char* first = text_.data() + begin;
    if (*first == '+') ++first;  // from_chars takes no plus sign
    const auto [end, error] = std::from_chars(first, text_.data() + pos_, value);
    // The conversion must use up the whole scanned range, and a value too large for a double, such
    // as 1e999, is refused here.
    if (error != std::errc() || end != text_.data() + pos_ || !std::isfinite(value)) Fail(begin, "a finite number");
    return value;
  }

  // An arc flag: one digit, 0 or 1, which needs no separator after it.
  bool Flag() {
    SkipSeparators();
    if (pos_ >= text_.size() || (text_[pos_] != '0' && text_[pos_] != '1')) Fail(pos_, "an arc flag (0 or 1)");
    // Takes exactly one character, so in "0110" two calls give the flags 0 and 1, and the next
    // Number reads 10.
    return text_[pos_++] == '1';
  }

  [[noreturn]] void Fail(std::size_t at, const char* expected) const {
    if (at >= text_.size())
      throw std::invalid_argument(std::string("The path data ended where ") + expected + " was expected.");
    throw std::invalid_argument(std::string("The path data holds '") + text_[at] + "' at offset " + std::to_string(at) +
                                " where " + expected + " was expected.");
  }

 private:
  void SkipBlanks() {
    while (pos_ < text_.size() && IsSvgSeparator(text_[pos_])) ++pos_;
  }
  // Blanks, at most one comma, blanks.
  void SkipSeparators() {
    // A second comma is left in place, so "1,,2" fails in Number instead of passing as one
    // separator.
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      SkipBlanks();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The arc from `from` to `to` as cubic segments of at most a quarter turn each.
void AppendArc(QPainterPath& path, QPointF from, double rx, double ry, double angleDegrees, bool largeArc, bool sweep,
               QPointF to) {
  // Without a chord the ellipse's centre is undetermined, so nothing is drawn.
  if (from == to) return;
  rx = std::abs(rx);
  ry = std::abs(ry);
  // A flat ellipse becomes a straight line; going on would divide by zero below.
  if (rx == 0 || ry == 0) {
    path.lineTo(to);
    return;
  }
  const double phi = angleDegrees * std::numbers::pi / 180.0;
  const double cosPhi = std::cos(phi), sinPhi = std::sin(phi);
  const double dx = (from.x() - to.x()) / 2, dy = (from.y() - to.y()) / 2;
  // Half the chord, turned into the ellipse's own axes, where the remaining equations need no
  // rotation.
  const double x1 = cosPhi * dx + sinPhi * dy;
  const double y1 = -sinPhi * dx + cosPhi * dy;
  const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
  // The radii are too small to span the chord, so both grow by the same factor until they just do.
  // With rx = ry = 1 from (0,0) to (4,0), lambda is 4 and both radii become 2.
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const double numerator = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const double denominator = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  // After the radii have been enlarged the numerator is zero apart from rounding; the clamp keeps
  // a tiny negative value from giving a NaN centre.
  double coefficient = denominator == 0 ? 0 : std::sqrt(std::max(0.0, numerator / denominator));
  // Two ellipses of this size pass through both ends, with centres on opposite sides of the chord.
  // The sign picks the one that matches both flags.
  if (largeArc == sweep) coefficient = -coefficient;
  const double cx1 = coefficient * rx * y1 / ry;
  const double cy1 = -coefficient * ry * x1 / rx;
  const double cx = cosPhi * cx1 - sinPhi * cy1 + (from.x() + to.x()) / 2;
  const double cy = sinPhi * cx1 + cosPhi * cy1 + (from.y() + to.y()) / 2;

  // The directions from the centre to the start (u) and the end (v), scaled so that the ellipse is
  // a unit circle.
  const double ux = (x1 - cx1) / rx, uy = (y1 - cy1) / ry;
  const double vx = (-x1 - cx1) / rx, vy = (-y1 - cy1) / ry;
  const double start = std::atan2(uy, ux);
  // atan2 of the cross and dot products gives the shorter signed angle between them. Where its
  // sign disagrees with the sweep flag, a full turn is added or taken off: -90 degrees with sweep
  // set becomes 270.
  double sweepAngle = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  if (!sweep && sweepAngle > 0) sweepAngle -= 2 * std::numbers::pi;
  if (sweep && sweepAngle < 0) sweepAngle += 2 * std::numbers::pi;

  // Takes a point of the unit circle back to the path's coordinates: scaled by the radii, rotated,
  // then moved to the centre.
  auto map = [&](double x, double y) {
    return QPointF(cx + rx * cosPhi * x - ry * sinPhi * y, cy + rx * sinPhi * x + ry * cosPhi * y);
  };
  // The small subtraction keeps rounding from adding a segment: a half turn computed a hair too
  // large still gives 2, not 3.
  const int segments = std::max(1, static_cast<int>(std::ceil(std::abs(sweepAngle) / (std::numbers::pi / 2) - 1e-9)));
  const double delta = sweepAngle / segments;
  // The length of the control handles on the unit circle, about 0.5523 for a quarter turn. It
  // takes the sign of delta, so the handles point the right way in both directions.
  const double t = 4.0 / 3.0 * std::tan(delta / 4);
  double a = start;
  for (int i = 0; i < segments; ++i) {
    const double b = a + delta;
    const QPointF c1 = map(std::cos(a) - t * std::sin(a), std::sin(a) + t * std::cos(a));
    const QPointF c2 = map(std::cos(b) + t * std::sin(b), std::sin(b) - t * std::cos(b));
    // The last segment ends on the given point itself, so rounding cannot part the path from the
    // current point Parse keeps.
    const QPointF end = i + 1 == segments ? to : map(std::cos(b), std::sin(b));
    path.cubicTo(c1, c2, end);
    a = b;
  }
}

}  // namespace

QPainterPath SvgPathData::Parse(std::string_view data) {
  QPainterPath path;
  Reader in(data);
  QPointF current, subpathStart, lastControl;
  char previous = '\0';   // the previous command, upper-cased ('\0' before the first)
  bool needMove = false;  // a closed subpath: the next drawing command starts at its start point

  while (!in.AtEnd()) {
    const std::size_t at = in.Position();
    const char letter = in.Take();
    const char command = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    const bool relative = letter != command;
    if (std::string_view("MZLHVCSQTA").find(command) == std::string_view::npos) in.Fail(at, "a path command");
    if (previous == '\0' && command != 'M') in.Fail(at, "a move command (M or m)");

    // Reads current at the moment of the call, so a command must convert all its points before it
    // moves current. From (10,10), "c1 0 2 0 3 0" has both controls and the end measured from
    // (10,10) and ends at (13,10).
    auto point = [&](double x, double y) { return relative ? current + QPointF(x, y) : QPointF(x, y); };
    // Must run before the first segment is appended, so that drawing after Z without a new M opens
    // a subpath at the point Z returned to.
    auto startDrawing = [&] {
      if (needMove) {
        path.moveTo(current);
        needMove = false;
      }
    };

    // Z has no arguments and skips the repeat loop, so a number right after it is refused as a
    // command. Recording 'Z' also stops a following S or T from reflecting an old control point.
    if (command == 'Z') {
      path.closeSubpath();
      current = subpathStart;
      needMove = true;
      previous = 'Z';
      continue;
    }

    bool first = true;
    do {
      switch (command) {
        case 'M': {
          // Declarators are evaluated from left to right, so x is read before y. Passing the two
          // calls as arguments of one function would leave their order unspecified.
          const double x = in.Number(), y = in.Number();
          const QPointF p = point(x, y);
          // Only the first pair moves and sets the point Z returns to: "M0 0 10 0 10 10" is one
          // move and two lines, and a Z after it goes back to (0,0).
          if (first) {
            path.moveTo(p);
            subpathStart = p;
            needMove = false;
          } else {
            path.lineTo(p);
          }
          current = p;
          break;
        }
        case 'L': {
          const double x = in.Number(), y = in.Number();
          startDrawing();
          current = point(x, y);
          path.lineTo(current);
          break;
        }
        case 'H': {
          const double x = in.Number();
          startDrawing();
          current.setX(relative ? current.x() + x : x);
          path.lineTo(current);
          break;
        }
        case 'V': {
          const double y = in.Number();
          startDrawing();
          current.setY(relative ? current.y() + y : y);
          path.lineTo(current);
          break;
        }
        case 'C': {
          const double x1 = in.Number(), y1 = in.Number(), x2 = in.Number(), y2 = in.Number();
          const double x = in.Number(), y = in.Number();
          startDrawing();
          const QPointF c1 = point(x1, y1), c2 = point(x2, y2), end = point(x, y);
          path.cubicTo(c1, c2, end);
          lastControl = c2;
          current = end;
          break;
        }
        case 'S': {
          const double x2 = in.Number(), y2 = in.Number(), x = in.Number(), y = in.Number();
          startDrawing();
          const char before = first ? previous : 'S';
          // Mirrors the last control point through the current point for a smooth join: current
          // (10,0) and control (8,3) give (12,-3). After any other command lastControl is stale,
          // so the current point is used.
          const QPointF c1 = (before == 'C' || before == 'S') ? 2 * current - lastControl : current;
          const QPointF c2 = point(x2, y2), end = point(x, y);
          path.cubicTo(c1, c2, end);
          lastControl = c2;
          current = end;
          break;
        }
        case 'Q': {
          const double x1 = in.Number(), y1 = in.Number(), x = in.Number(), y = in.Number();
          startDrawing();
          const QPointF c = point(x1, y1), end = point(x, y);
          path.quadTo(c, end);
          lastControl = c;
          current = end;
          break;
        }
        case 'T': {
          const double x = in.Number(), y = in.Number();
          startDrawing();
          const char before = first ? previous : 'T';
          // The mirrored point is itself kept as lastControl, so a run of T commands goes on
          // reflecting. "M0 0Q5 5 10 0T20 0 30 0" gets the controls (5,5), (15,-5) and (25,5).
          const QPointF c = (before == 'Q' || before == 'T') ? 2 * current - lastControl : current;
          const QPointF end = point(x, y);
          path.quadTo(c, end);
          lastControl = c;
          current = end;
          break;
        }
        case 'A': {
          const double rx = in.Number(), ry = in.Number(), angle = in.Number();
          const bool largeArc = in.Flag(), sweep = in.Flag();
          const double x = in.Number(), y = in.Number();
          startDrawing();
          const QPointF end = point(x, y);
          AppendArc(path, current, rx, ry, angle, largeArc, sweep, end);
          current = end;
          break;
        }
      }
      first = false;
      previous = command;
    } while (in.NumberFollows());
  }
  return path;
}

}  // namespace tavrin
