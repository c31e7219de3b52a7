/*
 * Builds a window mask by taking the full window rectangle and subtracting each horizontal run of
 * key-coloured pixels found in the chosen rows of the bitmap.
 */
#include "ui/window/WindowShape.h"

#include "ui/window/SkinBitmaps.h"

#include <algorithm>

QRegion WindowShape::FromKeyColour(const QSize& window, const QImage& bitmap, int firstRow, int lastRow) {
    QRegion region = Plain(window);
    // A null bitmap leaves the plain rectangle.
    if (bitmap.isNull())
        return region;
    // With kAllRows the rows run from 0 to the window height, and the given lastRow is ignored.
    if (firstRow == kAllRows) {
        firstRow = 0;
        lastRow = window.height();
    }
    const QRgb key = SkinBitmaps::KeyColour().rgb();
    // RGB32 lets each scan line be read as QRgb words whatever the source format.
    const QImage image = bitmap.convertToFormat(QImage::Format_RGB32);
    const int width = std::min(window.width() + 1, image.width());
    // Rows past the bitmap are never looked at and keep the window: lastRow 308 on a 307-row
    // bitmap stops at row 306.
    const int last = std::min(lastRow, image.height() - 1);
    // Runs of key pixels are cut as one strip each; the outcome equals cutting every
    // pixel on its own.
    for (int y = std::max(firstRow, 0); y <= last; ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        int x = 0;
        while (x < width) {
            // The top byte is masked off, so alpha never decides a match.
            if ((line[x] & 0xFFFFFF) != (key & 0xFFFFFF)) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < width && (line[x] & 0xFFFFFF) == (key & 0xFFFFFF))
                ++x;
            // A run becomes one rectangle one pixel high: key pixels at x 0 to 6 make a single cut
            // of width 7.
            region = region.subtracted(QRegion(start, y, x - start, 1));
        }
    }
    return region;
}
