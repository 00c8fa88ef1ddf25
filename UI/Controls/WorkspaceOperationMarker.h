#pragma once
// WorkspaceOperationMarker: the small glyph that a file row draws beside a file for a pending
// add, edit or delete, a lock, or a newer revision on the server. A marker is a plain value that
// the row fills from the file's state bits; it paints itself into a box of a row (Paint), or
// becomes a small control of a given height (CreateControl).
//
// The glyphs are single SVG paths in a design box 12 wide and 16 high, read once from the files
// "WorkspaceOp*.svg" and "WorkspaceFileNotLatest.svg" of the program's "Resources" folder; the
// colours are fixed: blue for the user's own operations, red for other users', yellow with a
// black outline for a newer revision. A glyph set that cannot be read (a file missing, not XML,
// or without path data) is logged once to the client log; no marker draws anything then.
//
// Thread contract: user-interface thread (the glyph set is made on first use there).
#include <QColor>
#include <QPainterPath>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>

class QPainter;

namespace tavrin {

enum class WorkspaceOperationKind : std::int32_t {
  None = 0,  // an empty placeholder of the marker's size
  Add = 1,
  Edit = 2,
  Delete = 3,
  Lock = 4,
  NotLatest = 5,  // a newer revision exists on the server
};

struct WorkspaceOperationMarker {
  WorkspaceOperationKind Kind = WorkspaceOperationKind::None;
  bool IsOtherUser = false;  // drawn in the other-user colour
  bool IsLocked = false;     // the lock variant of the add, edit and delete glyphs

  static constexpr double kDesignWidth = 12;
  static constexpr double kDesignHeight = 16;
  static const QColor kOwnColor;        // #FF3F48CC
  static const QColor kOtherUserColor;  // #FFED1C24
  static const QColor kNotLatestColor;  // #FFFFF200
  static const QColor kOutlineColor;    // #FF000000

  // One glyph ready to draw in the design box.
  struct PathShape {
    QPainterPath Geometry;
    QColor Fill;
    QColor Stroke;
    double StrokeThickness = 0;  // 0: no outline
  };

  // The control of a marker (below).
  class Control;

  // A new control of height S; see Control.
  Control* CreateControl(double height, double opacity, std::optional<double> width = std::nullopt,
                         QWidget* parent = nullptr) const;
  // The width CreateControl gives (0.75 x height when not given).
  static double ControlWidth(double height, std::optional<double> width = std::nullopt);
  // Paints the marker into `box` as CreateControl's control of that size would: the glyph keeps its
  // 12:16 aspect, centred in the box. A kind of None draws nothing.
  void Paint(QPainter& painter, const QRectF& box, double opacity) const;

  // The glyph of a kind (its lock variant when asked for and the kind has one) in this marker's
  // colouring. Throws when the glyph set cannot be read.
  PathShape CreatePath(WorkspaceOperationKind kind, bool lockVariant) const;
  // The path of the first element named "path" (any namespace) of the resource file: throws
  // std::invalid_argument for a blank name, std::runtime_error when the file is missing, is not
  // well-formed XML or holds no path data, and the parser's error for path data it cannot read.
  static QPainterPath LoadGeometry(const std::string& fileName);

  // The glyph files of the kinds (empty where a kind has none).
  static const char* GlyphFile(WorkspaceOperationKind kind, bool lockVariant);
  // True once the glyph set has been read; the reason otherwise (read on first use).
  static bool GlyphsAvailable(std::string* error = nullptr);

  friend bool operator==(const WorkspaceOperationMarker&, const WorkspaceOperationMarker&) = default;
};

// The control of a marker: `width` wide (the glyph's 0.75 x height when not given) and `height`
// high; the glyph fills a box 0.75 x height by height centred in it, at the given opacity.
class WorkspaceOperationMarker::Control : public QWidget {
 public:
  Control(const WorkspaceOperationMarker& marker, double height, double opacity, double width, QWidget* parent);
  const WorkspaceOperationMarker& Marker() const { return marker_; }
  double Opacity() const { return opacity_; }
  // Where the glyph is drawn, in the control's coordinates.
  QRectF GlyphArea() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  WorkspaceOperationMarker marker_;
  double height_;
  double opacity_;
};

}  // namespace tavrin
