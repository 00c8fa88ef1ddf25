// The operation markers: the SVG path data reader, the glyph files read from the program's
// "Resources" folder (and the errors of broken ones, in a folder of the test's own), the sizes of
// a marker's control and the colours it draws in.
#include <QImage>
#include <QPainter>

#include <map>

#include "TestSupport/Workspaces.h"
#include "UI/Controls/SvgPathData.h"
#include "UI/Controls/WorkspaceOperationMarker.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {
namespace {

using Kind = WorkspaceOperationKind;

WorkspaceOperationMarker M(Kind kind, bool otherUser = false, bool locked = false) {
  WorkspaceOperationMarker marker;
  marker.Kind = kind;
  marker.IsOtherUser = otherUser;
  marker.IsLocked = locked;
  return marker;
}

QImage Render(const WorkspaceOperationMarker& marker, double height, std::optional<double> width = std::nullopt) {
  std::unique_ptr<QWidget> control(marker.CreateControl(height, 1, width));
  QImage image(control->size() * 4, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.scale(4, 4);
  control->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// The colours of a rendering with their share of the pixels.
std::map<QRgb, double> Colours(const QImage& image) {
  std::map<QRgb, double> shares;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) shares[image.pixel(x, y) & 0xFFFFFF] += 1.0;
  for (auto& [colour, share] : shares) share /= image.width() * image.height();
  return shares;
}

// The colour that covers most of the pixels that are not the white background.
QRgb Dominant(const QImage& image) {
  QRgb best = 0xFFFFFF;
  double most = 0;
  for (const auto& [colour, share] : Colours(image))
    if (colour != 0xFFFFFF && share > most) {
      best = colour;
      most = share;
    }
  return best;
}

TEST(SvgPathDataTest, ReadsTheWholeMiniLanguage) {
  struct Case {
    const char* data;
    QRectF bounds;
  };
  const Case cases[] = {
      {"M 6,4 L 11,8 L 6,12 Z", QRectF(6, 4, 5, 8)},
      {"m1 1 l2 0 0 2 -2 0z", QRectF(1, 1, 2, 2)},  // relative, implicit repeats
      {"M1-2.5.5 1", QRectF(0.5, -2.5, 0.5, 3.5)},  // signs and dots separate numbers
      {"M0 0H4V3h-2v1", QRectF(0, 0, 4, 4)},
      {"M0 0 1e1 0 10 5E0", QRectF(0, 0, 10, 5)},  // coordinates after M are lines
      {"M0 0C0 4 4 4 4 0", QRectF(0, 0, 4, 3)},
      {"M0 0Q2 4 4 0T8 0", QRectF(0, -2, 8, 4)},  // T mirrors the control point
      {"M0 0C0 2 2 2 2 0S4 -2 4 0", QRectF(0, -1.5, 4, 3)},
      {"M0 5A5 5 0 0 1 10 5", QRectF(0, 0, 10, 5)},   // half circle, upwards
      {"M0 5a5 5 0 1 0 10 0", QRectF(0, 5, 10, 5)},   // the other half
      {"M0 0A1 1 0 0 1 10 0", QRectF(0, -5, 10, 5)},  // radii too small are scaled up
      {"M0 0 A 0 3 0 0 1 4 4", QRectF(0, 0, 4, 4)},   // a zero radius is a line
      {"M0 0A2 2 0 1110 0", QRectF(0, -5, 10, 5)},    // flags need no separator
  };
  for (const auto& c : cases) {
    const QRectF bounds = SvgPathData::Parse(c.data).boundingRect();
    EXPECT_NEAR(bounds.left(), c.bounds.left(), 0.02) << c.data;
    EXPECT_NEAR(bounds.top(), c.bounds.top(), 0.02) << c.data;
    EXPECT_NEAR(bounds.width(), c.bounds.width(), 0.02) << c.data;
    EXPECT_NEAR(bounds.height(), c.bounds.height(), 0.02) << c.data;
  }
  // Z returns to the subpath's start, from where the next command draws.
  const QPainterPath closed = SvgPathData::Parse("M2 2 h3 v3 z l-1 -1");
  EXPECT_EQ(closed.currentPosition(), QPointF(1, 1));
  EXPECT_TRUE(SvgPathData::Parse("").isEmpty());
  EXPECT_TRUE(SvgPathData::Parse("  \n ").isEmpty());
}

TEST(SvgPathDataTest, RefusesWhatIsNotPathDataAndSaysWhere) {
  const std::pair<const char*, const char*> cases[] = {
      {"L1 1", "offset 0"},  // must begin with a move
      {"M1 1 X2 2", "'X' at offset 5"},
      {"M1", "ended"},
      {"M1 1 L2", "ended"},
      {"M0 0 A1 1 0 2 0 3 3", "arc flag"},
      {"M0 0 L. 1", "'.' at offset 6"},
      {"M0 0 L1e999 1", "finite"},
  };
  for (const auto& [data, expected] : cases) {
    try {
      SvgPathData::Parse(data);
      ADD_FAILURE() << data << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << data << ": " << e.what();
    }
  }
}

TEST(WorkspaceOperationMarkerTest, EveryShippedGlyphFileHoldsOnePathInTheDesignBox) {
  for (Kind kind : {Kind::Add, Kind::Edit, Kind::Delete, Kind::Lock, Kind::NotLatest})
    for (bool locked : {false, true}) {
      const std::string name = WorkspaceOperationMarker::GlyphFile(kind, locked);
      if (name.empty()) {
        EXPECT_TRUE(locked && (kind == Kind::Lock || kind == Kind::NotLatest));
        continue;
      }
      const QPainterPath path = WorkspaceOperationMarker::LoadGeometry(name);
      EXPECT_FALSE(path.isEmpty()) << name;
      EXPECT_TRUE(QRectF(0, 0, 12, 16).contains(path.boundingRect())) << name;
    }
  std::string error;
  EXPECT_TRUE(WorkspaceOperationMarker::GlyphsAvailable(&error)) << error;
}

// The glyph files of a "Resources" folder in a working folder of the test's own.
class GlyphFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTempDir("marker-glyphs");
    fs::create_directories(folder_ / "Resources");
    old_ = fs::current_path();
    fs::current_path(folder_);
  }
  void TearDown() override {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  void Write(const std::string& name, const std::string& text) {
    workspacetest::WriteFile(folder_ / "Resources" / name, text);
  }
  static std::string ErrorOf(const std::string& name) {
    try {
      WorkspaceOperationMarker::LoadGeometry(name);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  fs::path folder_, old_;
};

TEST_F(GlyphFileTest, TheFirstPathCountsWhateverItsNamespaceAndBrokenFilesSayWhy) {
  Write("ns.svg",
        "<?xml version=\"1.0\"?><s:svg xmlns:s=\"http://www.w3.org/2000/svg\"><s:g><s:path d=\"M1 1 H5 V5 Z\"/>"
        "</s:g><s:path d=\"M0 0 H12 V16 Z\"/></s:svg>");
  EXPECT_EQ(WorkspaceOperationMarker::LoadGeometry("ns.svg").boundingRect(), QRectF(1, 1, 4, 4));

  Write("blank.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"  \"/></svg>");
  Write("none.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"3\"/></svg>");
  Write("noattribute.svg", "<svg><path fill=\"red\"/></svg>");
  Write("broken.svg", "<svg><path d=\"M1 1 L2 2\"/>");
  Write("badpath.svg", "<svg><path d=\"M1 1 Q\"/></svg>");
  EXPECT_EQ(ErrorOf("blank.svg"), "SVG resource 'blank.svg' does not contain path data.");
  EXPECT_EQ(ErrorOf("none.svg"), "SVG resource 'none.svg' does not contain path data.");
  EXPECT_EQ(ErrorOf("noattribute.svg"), "SVG resource 'noattribute.svg' does not contain path data.");
  EXPECT_NE(ErrorOf("broken.svg").find("is not well-formed XML"), std::string::npos) << ErrorOf("broken.svg");
  EXPECT_NE(ErrorOf("badpath.svg").find("ended"), std::string::npos) << ErrorOf("badpath.svg");
  EXPECT_EQ(ErrorOf("missing.svg"), "Could not find resource 'missing.svg' in the working or application directory.");
  EXPECT_THROW(WorkspaceOperationMarker::LoadGeometry(" "), std::invalid_argument);
}

TEST(WorkspaceOperationMarkerTest, ControlsKeepTheGlyphAreaAndTheirOwnSize) {
  WorkspaceOperationMarker none;
  std::unique_ptr<WorkspaceOperationMarker::Control> empty(none.CreateControl(16, 1));
  EXPECT_EQ(empty->size(), QSize(12, 16));
  EXPECT_EQ(empty->GlyphArea(), QRectF(0, 0, 12, 16));
  EXPECT_EQ(Colours(Render(none, 16)).size(), 1u);  // takes its place, draws nothing

  WorkspaceOperationMarker edit{Kind::Edit, false, false};
  std::unique_ptr<WorkspaceOperationMarker::Control> wide(edit.CreateControl(16, 0.5, 30));
  EXPECT_EQ(wide->size(), QSize(30, 16));
  EXPECT_EQ(wide->GlyphArea(), QRectF(9, 0, 12, 16));
  EXPECT_DOUBLE_EQ(wide->Opacity(), 0.5);
  // Drawn in a wide control, the glyph stays in its centred area.
  const QImage image = Render(edit, 16, 30);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != qRgb(255, 255, 255)) {
        ASSERT_TRUE(x >= 9 * 4 && x < 21 * 4) << x;
      }
    }
  }
}

TEST(WorkspaceOperationMarkerTest, ColoursFollowTheKindAndTheUser) {
  struct Case {
    WorkspaceOperationMarker marker;
    QRgb fill;
  };
  const Case cases[] = {
      {{Kind::Edit, false, false}, 0x3F48CC},     {{Kind::Edit, true, false}, 0xED1C24},
      {{Kind::Add, false, true}, 0x3F48CC},       {{Kind::Lock, true, true}, 0xED1C24},
      {{Kind::NotLatest, true, false}, 0xFFF200},  // yellow whoever it concerns
  };
  for (const auto& c : cases) {
    const QImage image = Render(c.marker, 16);
    EXPECT_EQ(Dominant(image), c.fill) << static_cast<int>(c.marker.Kind);
    // Nothing of the other colouring.
    const QRgb other = c.fill == 0x3F48CC ? 0xED1C24 : 0x3F48CC;
    EXPECT_FALSE(Colours(image).contains(other)) << static_cast<int>(c.marker.Kind);
  }
  // The not-latest glyph has a black outline 0.75 wide; the others none.
  const auto notLatest = M(Kind::NotLatest, false, false).CreatePath(Kind::NotLatest, false);
  EXPECT_EQ(notLatest.Stroke, WorkspaceOperationMarker::kOutlineColor);
  EXPECT_DOUBLE_EQ(notLatest.StrokeThickness, 0.75);
  EXPECT_GT(Colours(Render(M(Kind::NotLatest), 16))[0x000000], 0.05);
  EXPECT_DOUBLE_EQ(M(Kind::Add, true, false).CreatePath(Kind::Add, false).StrokeThickness, 0);
}

TEST(WorkspaceOperationMarkerTest, TheLockVariantIsDrawnForAddEditDeleteOnly) {
  auto drawn = [](const WorkspaceOperationMarker& marker) { return Render(marker, 16); };
  // A locked add draws the glyph of WorkspaceOpAddLock.svg, unlike a plain add.
  const QPainterPath addLock = WorkspaceOperationMarker::LoadGeometry("WorkspaceOpAddLock.svg");
  EXPECT_EQ(M(Kind::Add, false, true).CreatePath(Kind::Add, true).Geometry, addLock);
  EXPECT_NE(drawn(M(Kind::Add, false, true)), drawn(M(Kind::Add, false, false)));
  EXPECT_NE(drawn(M(Kind::Delete, false, true)), drawn(M(Kind::Delete, false, false)));
  // The lock has no variant: a locked lock is the lock.
  EXPECT_EQ(drawn(M(Kind::Lock, false, true)), drawn(M(Kind::Lock, false, false)));
}

}  // namespace
}  // namespace tavrin::uitest
