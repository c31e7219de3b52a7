/*
 * The constructor picks the area and opens a painter on a background-filled pixmap. The destructor
 * closes that painter and copies the pixmap back.
 */
#include "ui/window/CMemDCEx.h"

#include <QPaintDevice>

CMemDCEx::CMemDCEx(QPainter& target, QRect rect, const QColor& background) : target_(target) {
    if (rect.isEmpty()) {
        rect = target.hasClipping() ? target.clipBoundingRect().toAlignedRect() : QRect();
        if (rect.isEmpty() && target.device())
            rect = QRect(0, 0, target.device()->width(), target.device()->height());
    }
    rect_ = rect;
    const qreal ratio = target.device() ? target.device()->devicePixelRatioF() : 1.0;
    // A 100×20 rect at ratio 2 gives a 200×40 pixmap.
    surface_ = QPixmap(rect_.size() * ratio);
    surface_.setDevicePixelRatio(ratio);
    surface_.fill(background);
    painter_.begin(&surface_);
    painter_.translate(-rect_.topLeft());
}

CMemDCEx::~CMemDCEx() {
    painter_.end();
    target_.drawPixmap(rect_.topLeft(), surface_);
}
