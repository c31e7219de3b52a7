#pragma once
// A 3-pixel scroll bar drawn from two bitmaps (163 the track, 156 the thumb) that
// stands beside the file list and scrolls it: drag the thumb, or click above or below
// it for a page.
#include "ui/window/WindowIds.h"

#include <QWidget>

class CSkinListCtrl;
class SkinBitmaps;

class CSkinVerticleScrollbar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 3;
    static constexpr int kThumbHeight = 49;
    static constexpr int kTrackBitmap = windowid::kScrollTrack;
    static constexpr int kThumbBitmap = windowid::kScrollThumb;

    CSkinVerticleScrollbar(SkinBitmaps& bitmaps, QWidget* parent = nullptr);
    void SetList(CSkinListCtrl* list) { list_ = list; }
    // From the list's scroll position; repaints.
    void UpdateThumb();
    int thumbTop() const { return thumbTop_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void LimitThumb();

    SkinBitmaps& bitmaps_;
    CSkinListCtrl* list_ = nullptr;
    bool dragging_ = false;
    int thumbTop_ = 0;
    double ratio_ = 0;
};
