/*
 * Draws a two-column list of text rows with its own skinned vertical scrollbar placed just to its
 * right. Rows live in rows_ as name and status pairs; top_ is the first shown row, and selected_
 * is the chosen row or -1. Every change clamps top_ to scrollLimit and asks the bar to update its
 * thumb, and each paint goes through an off-screen surface.
 */
#include "ui/window/CSkinListCtrl.h"

#include "ui/window/CMemDCEx.h"
#include "ui/window/CSkinVerticleScrollbar.h"

#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>

namespace {

// A cell height of 18 is an em of about 14 pixels.
QFont CellFont() {
    QFont f(QString::fromUtf8("微软雅黑"));
    f.setPixelSize(14);
    f.setWeight(QFont::Normal);
    f.setStyleHint(QFont::SansSerif);
    return f;
}

} // namespace

CSkinListCtrl::CSkinListCtrl(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

CSkinListCtrl::~CSkinListCtrl() = default;

void CSkinListCtrl::InitSkin(SkinBitmaps& bitmaps) {
    QFont f(QString::fromUtf8("宋体"));
    f.setPixelSize(16);
    setFont(f);
    // The bar is made only once, as a sibling under the same parent, and is linked back to this
    // list.
    if (!scrollBar_) {
        scrollBar_ = new CSkinVerticleScrollbar(bitmaps, parentWidget());
        scrollBar_->SetList(this);
    }
    Place(geometry());
}

void CSkinListCtrl::Place(const QRect& rect) {
    setGeometry(rect);
    if (scrollBar_) {
        // The bar starts one pixel past the list's right edge. A list at x 10 that is 200 wide
        // ends at 209, so the bar sits at 210 and runs the full height.
        scrollBar_->setGeometry(rect.right() + 1, rect.top(), CSkinVerticleScrollbar::kWidth, rect.height());
        scrollBar_->UpdateThumb();
    }
}

void CSkinListCtrl::ShowWithBar(bool shown) {
    setVisible(shown);
    if (scrollBar_)
        scrollBar_->setVisible(shown);
}

void CSkinListCtrl::SetRowCount(int rows) {
    rows_.resize(std::max(0, rows));
    // Shrinking the rows pulls top_ back. With 30 rows and 10 visible, top can reach 20; cutting
    // to 15 rows brings it to 5.
    top_ = std::min(top_, scrollLimit());
    update();
}

void CSkinListCtrl::SetText(int row, int column, const QString& text) {
    if (row < 0 || row >= rowCount())
        return;
    QString& cell = column == 0 ? rows_[row].first : rows_[row].second;
    if (cell == text)
        return;
    cell = text;
    // Only the changed row's strip is repainted, at its place relative to top_; a row that is off
    // screen gives a strip outside the widget.
    update(QRect(0, (row - top_) * kItemHeight, width(), kItemHeight));
}

QString CSkinListCtrl::text(int row, int column) const {
    if (row < 0 || row >= rowCount())
        return {};
    return column == 0 ? rows_[row].first : rows_[row].second;
}

int CSkinListCtrl::scrollLimit() const {
    return std::max(0, rowCount() - VisibleRows());
}

void CSkinListCtrl::ScrollBy(int rows) {
    const int top = std::clamp(top_ + rows, 0, scrollLimit());
    if (top != top_) {
        top_ = top;
        update();
    }
    if (scrollBar_)
        scrollBar_->UpdateThumb();
}

QColor CSkinListCtrl::CellColour(int row, bool selected, bool focused) {
    if (selected)
        return focused ? QColor(11, 75, 127) : QColor(54, 54, 54);
    return row % 2 == 0 ? QColor(12, 12, 12) : QColor(24, 28, 31);
}

void CSkinListCtrl::DrawCell(QPainter& p, const QRect& cell, int row, bool selected, bool focused,
                             const QString& text, bool rightAligned) {
    p.fillRect(cell, CellColour(row, selected, focused));
    if (selected)
        p.fillRect(QRect(cell.left(), cell.bottom(), cell.width(), 1), QColor(153, 144, 93));
    if (text.isEmpty())
        return;
    p.setPen(QColor(114, 130, 145));
    const QRect area = cell.adjusted(kTextIndent, 0, 0, 0);
    const QString shown = p.fontMetrics().elidedText(text, Qt::ElideRight, area.width());
    p.drawText(area, Qt::TextSingleLine | Qt::AlignVCenter | (rightAligned ? Qt::AlignRight : Qt::AlignLeft),
               shown);
}

void CSkinListCtrl::paintEvent(QPaintEvent* event) {
    QPainter target(this);
    CMemDCEx mem(target, event->rect(), QColor(12, 12, 12));
    QPainter& p = mem.painter();
    p.setFont(CellFont());
    const bool focused = hasFocus() || (scrollBar_ && scrollBar_->hasFocus());
    // Each column is given as x and width. The status column starts where the name column ends and
    // is right-aligned.
    const int columns[2][2] = {{0, kNameColumnWidth}, {kNameColumnWidth, kStatusColumnWidth}};
    int y = 0;
    for (int r = top_; r < rowCount() && y < height(); ++r, y += kItemHeight) {
        for (int c = 0; c < 2; ++c) {
            const QRect cell(columns[c][0], y, columns[c][1], kItemHeight);
            DrawCell(p, cell, r, r == selected_, focused, c == 0 ? rows_[r].first : rows_[r].second, c == 1);
        }
    }
    // Empty rows fill the rest, their colours going on from the last item.
    const int items = rowCount();
    // Filler rows are never selected and have no text, and the loop runs until the widget's height
    // is filled.
    for (int i = 0; y < height(); ++i, y += kEmptyRowHeight) {
        for (int c = 0; c < 2; ++c)
            DrawCell(p, QRect(columns[c][0], y, columns[c][1], kEmptyRowHeight), items + i, false, focused,
                     {}, c == 1);
    }
    if (scrollBar_)
        scrollBar_->UpdateThumb();
}

void CSkinListCtrl::wheelEvent(QWheelEvent* event) {
    ScrollBy(event->angleDelta().y() > 0 ? -1 : 1);
    event->accept();
}

void CSkinListCtrl::mousePressEvent(QMouseEvent* event) {
    // The row is found as if every row were item height, and a click below the last item clears
    // the selection.
    const int row = top_ + static_cast<int>(event->position().y()) / kItemHeight;
    selected_ = row < rowCount() ? row : -1;
    setFocus();
    update();
}

void CSkinListCtrl::keyPressEvent(QKeyEvent* event) {
    // Down from no selection (-1) picks row 0, and any other key goes to QWidget.
    if (event->key() == Qt::Key_Down && selected_ + 1 < rowCount())
        ++selected_;
    else if (event->key() == Qt::Key_Up && selected_ > 0)
        --selected_;
    else
        return QWidget::keyPressEvent(event);
    // Scrolls just enough to keep the selection shown. With top 5 and 10 visible rows, moving down
    // to 15 scrolls by 1, to top 6.
    if (selected_ < top_)
        ScrollBy(selected_ - top_);
    else if (selected_ >= top_ + VisibleRows())
        ScrollBy(selected_ - top_ - VisibleRows() + 1);
    update();
}

void CSkinListCtrl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A taller widget shows more rows, so top_ may have to come back to stay within scrollLimit.
    top_ = std::min(top_, scrollLimit());
    if (scrollBar_)
        scrollBar_->UpdateThumb();
}
