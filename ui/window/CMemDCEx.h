#pragma once
// An off-screen surface for one repaint: everything is drawn into it, and it is copied
// to the target in one piece when it goes, so a repaint never shows half-drawn.
// The surface has the target's device pixel ratio, so text stays sharp when scaled.
#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QRect>

class CMemDCEx {
public:
    // rect in the target's logical coordinates; an empty rect covers the target's
    // clip box (or its whole device).
    CMemDCEx(QPainter& target, QRect rect = {}, const QColor& background = Qt::black);
    ~CMemDCEx();
    CMemDCEx(const CMemDCEx&) = delete;
    CMemDCEx& operator=(const CMemDCEx&) = delete;

    // Draws in the target's coordinates.
    QPainter& painter() { return painter_; }
    const QRect& rect() const { return rect_; }

private:
    QPainter& target_;
    QRect rect_;
    QPixmap surface_;
    QPainter painter_;
};
