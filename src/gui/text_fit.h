// Whether a control's text is whole and readable in its widget at some size, for the smallest
// size a window may take.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>

class QWidget;

namespace qm::gui {

// The smallest font, in pixels, that still reads: the smallest labels of a window's layout have
// it at the size the layout was made for, and below it letters blur into each other.
inline constexpr int kReadablePixels = 6;

// The text a widget shows: a label's, an edit field's, a button's, a popup's chosen entry; empty
// for others (frames, lists, whose entries scroll).
QString shownText(const QWidget* widget);

// Whether `text` in `font` is whole in `widget` when it is `size` large: within the room the
// widget's style leaves for text (without frame, margins, indicator or arrow), as wide as it
// advances and as high as its ink; wrapped where a label wraps. The width of an edit field's
// text does not count: it scrolls.
bool textFits(const QWidget* widget, const QFont& font, const QString& text, QSize size);

}  // namespace qm::gui
