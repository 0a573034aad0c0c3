/*
 * Decides whether a widget's text would be whole at a size and font the widget need not have at
 * present. The test picks a branch by the widget's class, asks the widget's own style what room is
 * left for text in a frame of the proposed size, and measures the text against that room. Labels
 * are measured as a laid-out block, the other kinds as a single line. Nothing here resizes or
 * changes a widget, so a caller can try several sizes in turn.
 */
#include "gui/text_fit.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>

namespace qm::gui {

namespace {

// The margins a line edit keeps around its text inside its frame, as Qt draws it.
constexpr int kLineEditHorizontalMargin = 2;
constexpr int kLineEditVerticalMargin = 1;

QRect buttonRoom(const QAbstractButton* button, const QString& text, QSize size,
                 QStyle::SubElement element) {
    QStyleOptionButton option;
    option.initFrom(button);
    // Replaces the present geometry that initFrom copied, so the style answers for the proposed
    // size.
    option.rect = QRect(QPoint(0, 0), size);
    option.text = text;
    if (const auto* push = qobject_cast<const QPushButton*>(button); push && push->autoDefault()) {
        option.features |= QStyleOptionButton::AutoDefaultButton;
    }
    return button->style()->subElementRect(element, &option, button);
}

QRect comboRoom(const QComboBox* combo, QSize size) {
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.rect = QRect(QPoint(0, 0), size);
    option.editable = combo->isEditable();
    option.frame = combo->hasFrame();
    return combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                          QStyle::SC_ComboBoxEditField, combo);
}

// The margins come off both sides: with no text margins of its own, a contents area 100 wide and
// 20 high leaves 96 by 18.
QRect lineEditRoom(const QLineEdit* edit, QSize size) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = QRect(QPoint(0, 0), size);
    option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(
                                              QStyle::PM_DefaultFrameWidth, &option, edit)
                                        : 0;
    const QMargins margins = edit->textMargins();
    return edit->style()
        ->subElementRect(QStyle::SE_LineEditContents, &option, edit)
        .adjusted(margins.left() + kLineEditHorizontalMargin,
                  margins.top() + kLineEditVerticalMargin,
                  -margins.right() - kLineEditHorizontalMargin,
                  -margins.bottom() - kLineEditVerticalMargin);
}

// One line of text in `room`: as wide as it advances, as high as its ink.
bool lineFits(const QFontMetrics& metrics, const QString& text, const QRect& room,
              bool widthCounts) {
    // Empty text fits even where the margins have eaten up the whole room.
    if (text.isEmpty()) return true;
    const bool wideEnough = !widthCounts || metrics.horizontalAdvance(text) <= room.width();
    return wideEnough && metrics.tightBoundingRect(text).height() <= room.height();
}

}  // namespace

QString shownText(const QWidget* widget) {
    if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) return edit->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    if (const auto* combo = qobject_cast<const QComboBox*>(widget)) return combo->currentText();
    return {};
}

bool textFits(const QWidget* widget, const QFont& font, const QString& text, QSize size) {
    const QFontMetrics metrics(font);
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        const QRect room(QPoint(0, 0), size);
        // Alignment and wrapping share one flag word, as boundingRect expects. The rectangle it
        // returns is placed within the room by that alignment, so text too large sticks out on
        // some side and contains() fails.
        const int flags = static_cast<int>(label->alignment()) |
                          (label->wordWrap() ? static_cast<int>(Qt::TextWordWrap) : 0);
        return text.isEmpty() || room.contains(metrics.boundingRect(room, flags, text));
    }
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) {
        return lineFits(metrics, text, lineEditRoom(edit, size), false);
    }
    // Must stand before the QAbstractButton branch: a radio button is one too, and would be
    // measured without regard to its indicator.
    if (const auto* radio = qobject_cast<const QRadioButton*>(widget)) {
        return lineFits(metrics, text, buttonRoom(radio, text, size, QStyle::SE_RadioButtonContents),
                        true);
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        return lineFits(metrics, text, buttonRoom(button, text, size, QStyle::SE_PushButtonContents),
                        true);
    }
    if (const auto* combo = qobject_cast<const QComboBox*>(widget)) {
        return lineFits(metrics, text, comboRoom(combo, size), true);
    }
    // Widgets of other kinds set no limit on the size.
    return true;
}

}  // namespace qm::gui
