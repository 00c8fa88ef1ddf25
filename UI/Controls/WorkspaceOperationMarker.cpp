/*
 * Loads the marker glyphs from SVG files and paints them in the colour of the operation.
 * SharedGlyphs fills a process-wide set on first use, going through GlyphFile and LoadGeometry to
 * the path parser, and keeps either the paths or the error text. Paint asks whether that set is
 * available, has CreatePath choose shape and colours, and scales the result from the design box
 * into the caller's box. Control is a thin widget that passes its paint event on to its own copy
 * of the marker.
 */
#include "UI/Controls/WorkspaceOperationMarker.h"

#include <QFile>
#include <QPainter>
#include <QXmlStreamReader>

#include <array>
#include <stdexcept>

#include "Common/base/LogManager.h"
#include "Common/files/UtilsFiles.h"
#include "UI/Controls/SvgPathData.h"

namespace tavrin {

const QColor WorkspaceOperationMarker::kOwnColor = QColor::fromRgba(0xFF3F48CC);
const QColor WorkspaceOperationMarker::kOtherUserColor = QColor::fromRgba(0xFFED1C24);
const QColor WorkspaceOperationMarker::kNotLatestColor = QColor::fromRgba(0xFFFFF200);
const QColor WorkspaceOperationMarker::kOutlineColor = QColor::fromRgba(0xFF000000);

namespace {

using Kind = WorkspaceOperationKind;

// One slot for each kind value from 0 to 5, with slot 0 left empty. A new kind needs a larger
// count, or Index sends it to slot 0.
constexpr std::size_t kKinds = 6;

// The glyph set, read once: the normal glyphs of kinds 1 to 5, the lock variants of kinds 1 to 3.
struct Glyphs {
  std::array<QPainterPath, kKinds> normal;
  std::array<QPainterPath, kKinds> locked;
  bool available = false;
  std::string error;
};

const Glyphs& SharedGlyphs() {
  // The function-local static runs this once. The exception is caught inside, since an initialiser
  // that throws would be run again, and log again, at the next call.
  static const Glyphs glyphs = [] {
    Glyphs made;
    try {
      for (Kind kind : {Kind::Add, Kind::Edit, Kind::Delete, Kind::Lock, Kind::NotLatest})
        made.normal[static_cast<std::size_t>(kind)] =
            WorkspaceOperationMarker::LoadGeometry(WorkspaceOperationMarker::GlyphFile(kind, false));
      // Only the kinds for which GlyphFile names a lock variant may stand here, because one failed
      // load makes the whole set unavailable.
      for (Kind kind : {Kind::Add, Kind::Edit, Kind::Delete})
        made.locked[static_cast<std::size_t>(kind)] =
            WorkspaceOperationMarker::LoadGeometry(WorkspaceOperationMarker::GlyphFile(kind, true));
      // Set last, so a failure at any glyph leaves it false even if earlier paths were read.
      made.available = true;
    } catch (const std::exception& e) {
      made.error = e.what();
      LogManager::GetLogger("[client]").Error("The operation markers cannot be drawn: " + made.error);
    }
    return made;
  }();
  return glyphs;
}

// A value outside the enumeration, negative ones included, falls back to slot 0, whose path is
// empty.
std::size_t Index(Kind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kKinds ? index : 0;
}

}  // namespace

// ---- Control ----

WorkspaceOperationMarker::Control::Control(const WorkspaceOperationMarker& marker, double height, double opacity,
                                           double width, QWidget* parent)
    : QWidget(parent), marker_(marker), height_(height), opacity_(opacity) {
  setFixedSize(qRound(width), qRound(height));
  setAttribute(Qt::WA_TranslucentBackground);
}

QRectF WorkspaceOperationMarker::Control::GlyphArea() const {
  const double glyphWidth = height_ * kDesignWidth / kDesignHeight;
  return QRectF((width() - glyphWidth) / 2, (height() - height_) / 2, glyphWidth, height_);
}

void WorkspaceOperationMarker::Control::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  marker_.Paint(painter, QRectF(0, 0, width(), height()), opacity_);
}

// ---- Marker ----

WorkspaceOperationMarker::Control* WorkspaceOperationMarker::CreateControl(double height, double opacity,
                                                                           std::optional<double> width,
                                                                           QWidget* parent) const {
  // With a parent the widget is owned by it, as usual in Qt; without one the caller must delete
  // it.
  return new Control(*this, height, opacity, ControlWidth(height, width), parent);
}

double WorkspaceOperationMarker::ControlWidth(double height, std::optional<double> width) {
  return width ? *width : height * kDesignWidth / kDesignHeight;
}

void WorkspaceOperationMarker::Paint(QPainter& painter, const QRectF& box, double opacity) const {
  // The availability test has to come before CreatePath, which throws when the set was not read;
  // the exception would otherwise leave a paint event.
  if (Kind == WorkspaceOperationKind::None || !GlyphsAvailable()) return;
  // A lock has no lock variant of its own, so its flag is dropped here; the variant slot is empty
  // and nothing would be drawn.
  const PathShape shape = CreatePath(Kind, IsLocked && Kind != WorkspaceOperationKind::Lock);
  if (shape.Geometry.isEmpty()) return;
  // The glyph area: as high as the box, 12:16, centred.
  const double height = box.height();
  const double width = height * kDesignWidth / kDesignHeight;
  const QRectF area(box.left() + (box.width() - width) / 2, box.top(), width, height);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Multiplies into the opacity the painter already has, so a caller that has set 0.5 and passes
  // 0.5 gets 0.25.
  painter.setOpacity(painter.opacity() * opacity);
  // The move comes before the scale so that it counts in the caller's units; from then on,
  // coordinates are those of the design box. A box 40 wide and 32 high gives a glyph area 24 wide,
  // 8 in from the left, and a scale of 2 both ways.
  painter.translate(area.topLeft());
  painter.scale(area.width() / kDesignWidth, area.height() / kDesignHeight);
  painter.fillPath(shape.Geometry, shape.Fill);
  // The pen is scaled along with the glyph: 0.75 becomes 1.5 in a box 32 high.
  if (shape.StrokeThickness > 0) painter.strokePath(shape.Geometry, QPen(shape.Stroke, shape.StrokeThickness));
  painter.restore();
}

WorkspaceOperationMarker::PathShape WorkspaceOperationMarker::CreatePath(WorkspaceOperationKind kind,
                                                                         bool lockVariant) const {
  const Glyphs& glyphs = SharedGlyphs();
  if (!glyphs.available) throw std::runtime_error(glyphs.error);
  PathShape shape;
  shape.Geometry = lockVariant ? glyphs.locked[Index(kind)] : glyphs.normal[Index(kind)];
  // This kind keeps its fixed colours whatever IsOtherUser says.
  if (kind == WorkspaceOperationKind::NotLatest) {
    shape.Fill = kNotLatestColor;
    shape.Stroke = kOutlineColor;
    shape.StrokeThickness = 0.75;
  } else {
    shape.Fill = IsOtherUser ? kOtherUserColor : kOwnColor;
  }
  return shape;
}

QPainterPath WorkspaceOperationMarker::LoadGeometry(const std::string& fileName) {
  const std::string path = Utils::GetResourceFilePath(fileName);
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error("Could not read resource '" + fileName + "': " + file.errorString().toStdString());
  QXmlStreamReader xml(&file);
  QString data;
  bool found = false;
  while (!xml.atEnd()) {
    // name() is the local name without a prefix, which is why the element's namespace does not
    // matter.
    if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("path")) continue;
    found = true;
    data = xml.attributes().value(QLatin1String("d")).toString();
    break;
  }
  // Past the first path the rest of the document must still be well-formed.
  while (!xml.atEnd()) xml.readNext();
  // Checked before the missing-path case: atEnd is also true after an error, so a broken file ends
  // the loops above and should be reported as malformed.
  if (xml.hasError())
    throw std::runtime_error("SVG resource '" + fileName + "' is not well-formed XML: " +
                             xml.errorString().toStdString() + " (line " + std::to_string(xml.lineNumber()) + ").");
  if (!found || data.trimmed().isEmpty())
    throw std::runtime_error("SVG resource '" + fileName + "' does not contain path data.");
  return SvgPathData::Parse(data.toStdString());
}

const char* WorkspaceOperationMarker::GlyphFile(WorkspaceOperationKind kind, bool lockVariant) {
  switch (kind) {
    case WorkspaceOperationKind::Add:
      return lockVariant ? "WorkspaceOpAddLock.svg" : "WorkspaceOpAddFull.svg";
    case WorkspaceOperationKind::Edit:
      return lockVariant ? "WorkspaceOpEditLock.svg" : "WorkspaceOpEditFull.svg";
    case WorkspaceOperationKind::Delete:
      return lockVariant ? "WorkspaceOpRemoveLock.svg" : "WorkspaceOpRemoveFull.svg";
    case WorkspaceOperationKind::Lock:
      return lockVariant ? "" : "WorkspaceOpLockFull.svg";
    case WorkspaceOperationKind::NotLatest:
      return lockVariant ? "" : "WorkspaceFileNotLatest.svg";
    case WorkspaceOperationKind::None:
      break;
  }
  return "";
}

bool WorkspaceOperationMarker::GlyphsAvailable(std::string* error) {
  const Glyphs& glyphs = SharedGlyphs();
  // Overwrites the caller's string on success too, with the empty text.
  if (error) *error = glyphs.error;
  return glyphs.available;
}

}  // namespace tavrin
