// The art, the shape cut from it and the skinned controls, without a controller.
#include "ui/window/CMemDCEx.h"
#include "ui/window/CPictureButton.h"
#include "ui/window/CSkinListCtrl.h"
#include "ui/window/CSkinVerticleScrollbar.h"
#include "ui/window/SkinBitmaps.h"
#include "ui/window/WindowIds.h"
#include "ui/window/WindowShape.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <vector>

namespace {

// One expected bitmap: its resource id and its size in pixels.
struct ArtSize {
    int id;
    int width;
    int height;
};

// Every bitmap the window draws, at the size it is placed.
const ArtSize kArt[] = {
    {140, 411, 400}, {186, 411, 307}, {170, 1, 12},  {171, 286, 12}, {172, 286, 12}, {163, 3, 1},
    {156, 3, 49},    {198, 85, 32},   {199, 85, 32}, {200, 85, 32},  {201, 85, 32},  {202, 85, 32},
    {203, 85, 32},   {204, 85, 32},   {205, 85, 32}, {210, 85, 32},  {211, 85, 32},  {212, 85, 32},
    {213, 85, 32},   {231, 85, 32},   {232, 85, 32}, {233, 85, 32},  {234, 85, 32},  {214, 26, 26},
    {215, 26, 26},   {216, 26, 26},   {235, 26, 26}, {228, 25, 25},  {229, 25, 25},  {230, 25, 25},
    {218, 25, 25},   {219, 25, 25},   {220, 25, 25}, {222, 25, 25},  {223, 25, 25},  {224, 25, 25},
};

// Counts key-coloured pixels in rows firstRow to lastRow inclusive, stopping at the image's last
// row. Only the low 24 bits are compared, so alpha does not matter.
int KeyPixels(const QImage& image, int firstRow, int lastRow) {
    const QRgb key = SkinBitmaps::KeyColour().rgb();
    int n = 0;
    for (int y = firstRow; y <= lastRow && y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += (image.pixel(x, y) & 0xFFFFFF) == (key & 0xFFFFFF);
    return n;
}

// Sums the rectangles of the region. Qt keeps a region's rectangles non-overlapping, so the sum is
// its area in pixels.
int Area(const QRegion& r) {
    int n = 0;
    for (const QRect& rect : r)
        n += rect.width() * rect.height();
    return n;
}

TEST(SkinArtTest, EveryBitmapExistsAtItsSizeAsTwentyFourBitsAndTheIconToo) {
    SkinBitmaps bitmaps;
    for (const ArtSize& a : kArt) {
        SCOPED_TRACE(a.id);
        const QPixmap& p = bitmaps.Resource(a.id);
        ASSERT_FALSE(p.isNull());
        EXPECT_EQ(p.size(), QSize(a.width, a.height));
        // An alpha channel fails this check: every bitmap must be opaque.
        EXPECT_FALSE(p.hasAlphaChannel());
    }
    // The icon is read straight from the Qt resource path, not through SkinBitmaps.
    EXPECT_EQ(QImage(":/art/icons/128.png").size(), QSize(128, 128));
}

TEST(SkinArtTest, LargeButtonsHaveSeeThroughCornersAndFourStatesThatDiffer) {
    SkinBitmaps bitmaps;
    // Each first id starts a run of four states, first to first+3, e.g. 198 to 201. All sixteen
    // ids are listed in kArt at 85x32.
    for (int first : {198, 202, 210, 231}) {
        SCOPED_TRACE(first);
        std::vector<QImage> faces;
        for (int s = 0; s < 4; ++s) {
            const QImage image = bitmaps.Resource(first + s).toImage();
            EXPECT_EQ(image.pixelColor(0, 0), SkinBitmaps::KeyColour());
            // (84, 31) is the bottom right pixel of an 85x32 button, so both opposite corners must
            // be key-coloured while a point near the top middle must not be.
            EXPECT_EQ(image.pixelColor(84, 31), SkinBitmaps::KeyColour());
            EXPECT_NE(image.pixelColor(42, 2), SkinBitmaps::KeyColour());
            // Each state is compared with every earlier one, so all four faces of a button must
            // differ pairwise.
            for (const QImage& other : faces)
                EXPECT_NE(image, other) << "state " << s;
            faces.push_back(image);
        }
    }
}

TEST(SkinArtTest, CollapsedBackgroundIsSeeThroughOnlyInItsBottomBand) {
    SkinBitmaps bitmaps;
    const QImage bg = bitmaps.Resource(windowid::kCollapsedBackground).toImage();
    // Rows above kShapeFirstRow must hold no key colour at all, and the band must hold more than
    // 1000 such pixels.
    EXPECT_EQ(KeyPixels(bg, 0, windowid::kShapeFirstRow - 1), 0);
    EXPECT_GT(KeyPixels(bg, windowid::kShapeFirstRow, windowid::kShapeLastRow), 1000);
    // The fold tab stays solid; the bottom corners do not.
    EXPECT_NE(bg.pixelColor(200, 306), SkinBitmaps::KeyColour());
    EXPECT_EQ(bg.pixelColor(0, 306), SkinBitmaps::KeyColour());
    EXPECT_EQ(bg.pixelColor(410, 306), SkinBitmaps::KeyColour());
    // The expanded background is checked over rows 0 to 399 and must hold no key colour.
    EXPECT_EQ(KeyPixels(bitmaps.Resource(windowid::kExpandedBackground).toImage(), 0, 399), 0);
}

TEST(WindowShapeTest, CollapsedOutlineLeavesOutExactlyTheKeyPixelsOfItsRows) {
    SkinBitmaps bitmaps;
    const QImage bg = bitmaps.Resource(windowid::kCollapsedBackground).toImage();
    const QSize size(windowid::kWidth, windowid::kCollapsedHeight);
    const QRegion shape =
        WindowShape::FromKeyColour(size, bg, windowid::kShapeFirstRow, windowid::kShapeLastRow);
    const int cut = KeyPixels(bg, windowid::kShapeFirstRow, windowid::kShapeLastRow);
    // The area check alone would pass with the wrong pixels cut, so every pixel is checked next.
    // ASSERT stops at the first mismatch and prints its coordinates.
    EXPECT_EQ(Area(shape), size.width() * size.height() - cut);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            // Only rows from kShapeFirstRow on can be cut, the same lower bound as in the count
            // above.
            const bool key = y >= windowid::kShapeFirstRow && bg.pixelColor(x, y) == SkinBitmaps::KeyColour();
            ASSERT_EQ(shape.contains(QPoint(x, y)), !key) << x << "," << y;
        }
    // No rows given: a plain rectangle.
    EXPECT_EQ(WindowShape::Plain(QSize(411, 385)), QRegion(0, 0, 411, 385));
}

TEST(PictureButtonTest, FacesFollowTheMouseAndFallBackToTheNormalBitmap) {
    SkinBitmaps bitmaps;
    QWidget parent;
    CPictureButton b(bitmaps, &parent);
    // As the checks below show, the second id (200) comes back for Pressed, the third (199) for
    // Hover and the fifth (201) for Disabled. The button takes the 85x32 size of its bitmap.
    b.SetBitmaps(198, 200, 199, 0, 201, true);
    EXPECT_EQ(b.size(), QSize(85, 32));
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    QEvent leave(QEvent::Leave);
    // The events are sent directly, so the face changes without any real pointer movement.
    QApplication::sendEvent(&b, &leave);
    EXPECT_EQ(b.CurrentFace(), CPictureButton::Face::Normal);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&b, &enter);
    EXPECT_EQ(b.CurrentFace(), CPictureButton::Face::Hover);
    EXPECT_EQ(b.FaceId(b.CurrentFace()), 199);
    b.setFocus();
    QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(b.CurrentFace(), CPictureButton::Face::Pressed);
    EXPECT_EQ(b.FaceId(b.CurrentFace()), 200);
    QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(10, 10));
    // Disabled under the mouse: the disabled face, and the hover is forgotten.
    b.setEnabled(false);
    EXPECT_EQ(b.CurrentFace(), CPictureButton::Face::Disabled);
    EXPECT_EQ(b.FaceId(b.CurrentFace()), 201);
    EXPECT_FALSE(b.IsHover());
    // No hover, clicked or disabled bitmaps: the normal one stands in.
    CPictureButton plain(bitmaps, &parent);
    // Only two ids are given, and Hover, Clicked and Disabled all fall back to the first.
    plain.SetBitmaps(228, 230);
    for (auto face :
         {CPictureButton::Face::Hover, CPictureButton::Face::Clicked, CPictureButton::Face::Disabled})
        EXPECT_EQ(plain.FaceId(face), 228);
}

TEST(PictureButtonTest, TransparentColourZeroLeavesTheTopLeftColourUnpainted) {
    SkinBitmaps bitmaps;
    QWidget parent;
    parent.setFixedSize(100, 40);
    parent.setStyleSheet("background: rgb(0, 200, 0)");
    CPictureButton b(bitmaps, &parent);
    b.SetBitmaps(198, 200, 199, 0, 201, true);
    // Zero as the colour with true makes the bitmap's own top-left colour see-through. The
    // parent's green then shows at (0, 0), while the button's middle at (42, 16) is painted.
    b.SetTransparent(0, true);
    const QImage shot = parent.grab().toImage();
    EXPECT_EQ(shot.pixelColor(0, 0), QColor(0, 200, 0));
    EXPECT_NE(shot.pixelColor(42, 16), QColor(0, 200, 0));
    b.SetTransparent(0, false);
    // With transparency off, the key colour itself is drawn at the corner.
    EXPECT_EQ(parent.grab().toImage().pixelColor(0, 0), SkinBitmaps::KeyColour());
}

TEST(SkinListTest, RowsAlternateFromRowZeroAlsoBelowTheLastItemAndSelectionShows) {
    // Row parity picks the colour of unflagged rows. The two flags give their own colours: (11,
    // 75, 127) with both set and (54, 54, 54) with only the first.
    EXPECT_EQ(CSkinListCtrl::CellColour(0, false, false), QColor(12, 12, 12));
    EXPECT_EQ(CSkinListCtrl::CellColour(1, false, false), QColor(24, 28, 31));
    EXPECT_EQ(CSkinListCtrl::CellColour(2, true, true), QColor(11, 75, 127));
    EXPECT_EQ(CSkinListCtrl::CellColour(3, true, false), QColor(54, 54, 54));

    SkinBitmaps bitmaps;
    QWidget parent;
    parent.resize(420, 200);
    auto* list = new CSkinListCtrl(&parent);
    list->setGeometry(0, 0, 408, 120);
    list->InitSkin(bitmaps);
    list->SetRowCount(2);
    // grab() renders the widget without it being shown.
    const QImage shot = list->grab().toImage();
    // Two items, then empty rows of 17 px going on with rows 2, 3, ...
    const int items = 2 * CSkinListCtrl::kItemHeight;
    EXPECT_EQ(shot.pixelColor(300, 5), QColor(12, 12, 12));
    EXPECT_EQ(shot.pixelColor(300, CSkinListCtrl::kItemHeight + 5), QColor(24, 28, 31));
    // Below the two items, row 2 goes back to the even colour and row 3, 17 px further down, to
    // the odd one. All samples are taken at x = 300.
    EXPECT_EQ(shot.pixelColor(300, items + 5), QColor(12, 12, 12));
    EXPECT_EQ(shot.pixelColor(300, items + 17 + 5), QColor(24, 28, 31));
}

TEST(SkinListTest, ScrollBarShowsTrackOnlyWithNothingToScrollAndPagesOnAClickBelowTheThumb) {
    SkinBitmaps bitmaps;
    QWidget parent;
    parent.resize(420, 300);
    auto* list = new CSkinListCtrl(&parent);
    list->setGeometry(0, 0, 408, 78);
    list->InitSkin(bitmaps);
    list->SetRowCount(4);
    CSkinVerticleScrollbar* bar = list->scrollBar();
    list->ShowWithBar(true);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    // The bar sits just right of the 408 px list, 3 px wide and as tall as the list. With four
    // rows the scroll limit is 0.
    EXPECT_EQ(bar->geometry(), QRect(408, 0, 3, 78));
    EXPECT_EQ(list->scrollLimit(), 0);
    const QImage track = bitmaps.Resource(CSkinVerticleScrollbar::kTrackBitmap).toImage();
    const QImage idle = bar->grab().toImage();
    // With nothing to scroll, the bar shows the track: its pixel at y = 10 equals the track
    // bitmap's first row.
    EXPECT_EQ(idle.pixelColor(1, 10), track.pixelColor(1, 0));

    list->SetRowCount(20);
    // UpdateThumb is called by hand after the row count grows, before the thumb is read.
    bar->UpdateThumb();
    ASSERT_GT(list->scrollLimit(), 0);
    EXPECT_EQ(bar->thumbTop(), 0);
    // A click at y = 70, below a thumb at the top, scrolls one page: from 0 to VisibleRows().
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(1, 70));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(1, 70));
    EXPECT_EQ(list->scrollPosition(), list->VisibleRows());
    EXPECT_GT(bar->thumbTop(), 0);
}

TEST(MemDCTest, DrawingReachesTheTargetOnlyWhenTheSurfaceGoes) {
    QImage target(40, 40, QImage::Format_RGB32);
    target.fill(Qt::white);
    QPainter p(&target);
    {
        // The surface covers (10,10) to (29,29) and starts black. Drawing on its painter stays off
        // the target until mem is destroyed.
        CMemDCEx mem(p, QRect(10, 10, 20, 20), Qt::black);
        mem.painter().fillRect(QRect(12, 12, 4, 4), Qt::red);
        EXPECT_EQ(target.pixelColor(13, 13), QColor(Qt::white));
    }
    // The painter is ended before the target is read.
    p.end();
    EXPECT_EQ(target.pixelColor(13, 13), QColor(Qt::red));
    // (20, 20) was inside the surface but not drawn on, so it shows the fill colour; (5, 5) was
    // outside and keeps its white.
    EXPECT_EQ(target.pixelColor(20, 20), QColor(Qt::black));
    EXPECT_EQ(target.pixelColor(5, 5), QColor(Qt::white));
}

} // namespace
