#pragma once
// The outline of a shaped window: its rectangle less every pixel of a bitmap that has
// the key colour, looked for in a band of rows only (the rest of the window keeps its
// rectangle), or nowhere (a plain rectangle).
#include <QImage>
#include <QRegion>
#include <QSize>

class WindowShape {
public:
    static constexpr int kAllRows = -1;

    // x runs over the window's width, y over firstRow..lastRow inclusive (kAllRows for
    // both: the whole height); pixels outside the bitmap keep the window.
    static QRegion FromKeyColour(const QSize& window, const QImage& bitmap, int firstRow, int lastRow);
    static QRegion Plain(const QSize& window) { return QRegion(0, 0, window.width(), window.height()); }
};
