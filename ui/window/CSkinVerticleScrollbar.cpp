/*
 * A thin skinned scroll bar beside the file list that keeps its thumb in step with the list's row
 * offset and scrolls the list when the user drags the thumb or clicks the track. It converts
 * between the two through ratio_, the track pixels per list row, which UpdateThumb and
 * mouseMoveEvent both recompute from the list's current scrollLimit. It does nothing to the list
 * until SetList has given it one. The list calls UpdateThumb after it scrolls, and mouse handling
 * either moves the list directly or pages it and then resyncs.
 */
#include "ui/window/CSkinVerticleScrollbar.h"

#include "ui/window/CMemDCEx.h"
#include "ui/window/CSkinListCtrl.h"
#include "ui/window/SkinBitmaps.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

// Opaque painting tells Qt the bar fills itself, so no background is erased first. The bar starts
// hidden until the list shows it.
CSkinVerticleScrollbar::CSkinVerticleScrollbar(SkinBitmaps& bitmaps, QWidget* parent)
    : QWidget(parent), bitmaps_(bitmaps) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    hide();
}

void CSkinVerticleScrollbar::LimitThumb() {
    // The thumb's top stays between 0 and height minus 49. On a track shorter than the thumb, the
    // top is pinned at 0.
    thumbTop_ = std::clamp(thumbTop_, 0, std::max(0, height() - kThumbHeight));
}

void CSkinVerticleScrollbar::UpdateThumb() {
    // Example: a track 249 high and a limit of 100 rows give a ratio of 2, so position 25 puts the
    // thumb at 50. With no list or a zero limit, the ratio is 0 and the thumb sits at the top.
    const int limit = list_ ? list_->scrollLimit() : 0;
    ratio_ = limit > 0 ? double(height() - kThumbHeight) / limit : 0;
    const int top = static_cast<int>(ratio_ * (list_ ? list_->scrollPosition() : 0));
    const int before = thumbTop_;
    thumbTop_ = top;
    LimitThumb();
    if (thumbTop_ != before)
        update();
}

void CSkinVerticleScrollbar::paintEvent(QPaintEvent*) {
    QPainter target(this);
    CMemDCEx mem(target, rect());
    QPainter& p = mem.painter();
    const QPixmap& track = bitmaps_.Resource(kTrackBitmap);
    if (!track.isNull())
        p.drawPixmap(QRect(0, 0, kWidth, height()), track);
    // The thumb is drawn only when the list can scroll at all.
    if (list_ && list_->scrollLimit() != 0) {
        const QPixmap& thumb = bitmaps_.Resource(kThumbBitmap);
        if (!thumb.isNull())
            p.drawPixmap(0, thumbTop_, thumb);
    }
}

void CSkinVerticleScrollbar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    const int y = static_cast<int>(event->position().y());
    // A drag starts only on a left press inside the thumb. Any other left press is handled as a
    // page click on release.
    dragging_ = y >= thumbTop_ && y < thumbTop_ + kThumbHeight;
}

void CSkinVerticleScrollbar::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_ || !list_)
        return;
    // The thumb is centred on the pointer: y 100 puts its top at 76. With a ratio of 2, that asks
    // for row 38, and ScrollBy gets the difference from the current row.
    thumbTop_ = static_cast<int>(event->position().y()) - kThumbHeight / 2;
    const int limit = list_->scrollLimit();
    ratio_ = limit > 0 ? double(height() - kThumbHeight) / limit : 0;
    if (ratio_ > 0)
        list_->ScrollBy(static_cast<int>((thumbTop_ + 1) / ratio_) - list_->scrollPosition());
    LimitThumb();
    update();
}

void CSkinVerticleScrollbar::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    const int y = static_cast<int>(event->position().y());
    const bool inThumb = y >= thumbTop_ && y < thumbTop_ + kThumbHeight;
    // A click off the thumb pages toward the side that was clicked. Releasing after a drag only
    // resyncs.
    if (!inThumb && !dragging_ && list_) {
        if (y > thumbTop_)
            list_->PageDown();
        else
            list_->PageUp();
    }
    dragging_ = false;
    UpdateThumb();
}
