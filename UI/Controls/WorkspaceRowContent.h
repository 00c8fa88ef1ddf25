#pragma once
// WorkspaceRowContent: what one row of a workspace view shows, as the row built it: an indent,
// then parts laid out from left to right, each centred vertically in the row (an expander
// button, a bitmap with markers over it, a marker, a text). WorkspaceRowDelegate draws it and
// finds the expander under the pointer.
//
// Thread contract: a plain value; user-interface thread (it holds pixmaps).
#include <QColor>
#include <QPixmap>
#include <QPointF>
#include <QString>

#include <optional>
#include <vector>

#include "UI/Controls/WorkspaceOperationMarker.h"

namespace tavrin {

struct WorkspaceRowContent {
  // A marker drawn over a bitmap: aligned to a corner of it, then shifted.
  struct Overlay {
    WorkspaceOperationMarker Marker;
    Qt::Alignment Alignment = Qt::AlignTop | Qt::AlignLeft;
    QPointF Offset;
    double Height = 0;
  };
  struct Part {
    enum class Kind { Expander, Image, Marker, Text };
    Kind Type = Kind::Text;
    double LeftMargin = 0;
    // Expander and image: the box; marker: the control's width and height (the glyph keeps its
    // 12:16 aspect inside). A text measures itself.
    double Width = 0;
    double Height = 0;
    double Opacity = 1;
    bool Expanded = false;            // expander
    QPixmap Pixmap;                   // image
    std::vector<Overlay> Overlays;    // image
    WorkspaceOperationMarker Marker;  // marker
    QString Text;                     // text
    std::optional<QColor> Foreground;
    bool Bold = false;
    bool Italic = false;
  };

  double Indent = 0;
  double MinimumHeight = 16;
  std::vector<Part> Parts;

  // The texts of the parts joined (what the row reads as).
  QString Text() const {
    QString text;
    for (const Part& part : Parts)
      if (part.Type == Part::Kind::Text) text += part.Text;
    return text;
  }
  const Part* Find(Part::Kind kind) const {
    for (const Part& part : Parts)
      if (part.Type == kind) return &part;
    return nullptr;
  }
  // A text part of its own.
  static Part TextPart(QString text) {
    Part part;
    part.Text = std::move(text);
    return part;
  }
};

}  // namespace tavrin
