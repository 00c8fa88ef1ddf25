#pragma once
// Column widths that follow the texts a list shows: a column as wide as its header text and its
// widest cell in the language and font in force, so that no header or value is cut where the list
// has room for it.
//
// Thread contract: user-interface thread.
class QAbstractItemView;
class QHeaderView;
class QModelIndex;

namespace tavrin::ColumnFit {

// The width a cell needs for its text, with the margins the style draws a cell in (and a tree's
// indentation in column 0).
int NeededCellWidth(const QAbstractItemView& view, const QModelIndex& index);

// The width the column needs: its header's text and every row's text, also rows scrolled out of
// sight, with the margins the style draws a cell in (and a tree's indentation in column 0).
int NeededWidth(const QAbstractItemView& view, const QHeaderView& header, int column);

// Widens every column but the last to what it needs; a column already wider keeps its width (the
// last column takes the rest of the list).
void WidenToTexts(const QAbstractItemView& view, QHeaderView& header);

}  // namespace tavrin::ColumnFit
