// brisklane-art: draws the window's bitmaps and the program's icons into a folder.
//
//     brisklane-art OUTDIR
//
// Every bitmap is 24-bit, named after its resource id
// (QString("%1.bmp").arg(windowid::kCollapsedBackground)), at the size the window places it. Where the window
// or a large button is to be see-through the key colour (red 232, green 5, blue 246) is painted, with
// antialiasing off so that no blended pixel near the key is left behind as a pink fringe. The icon set goes
// to OUTDIR/icons (128.png for the window, hicolor/NxN/apps/brisklane.png for desktops).
#include "ui/window/WindowIds.h"

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>

#include <cstdio>
#include <functional>

namespace {

const QColor kKey(232, 5, 246);
const QColor kFrame(16, 19, 23);
const QColor kHeader(26, 31, 38);
const QColor kPanel(20, 24, 29);
const QColor kAccent(79, 193, 255);
const QColor kMuted(114, 130, 145);
const QColor kListEven(12, 12, 12);

constexpr int kWidth = 411;
constexpr int kCollapsedHeight = 307;
constexpr int kExpandedBitmapHeight = 400;
constexpr int kHeaderHeight = 38;
// The fold tab that collapses and expands the window.
constexpr int kTabLeft = 186;
constexpr int kTabRight = 217; // inclusive
constexpr int kTabTop = 278;
// The collapsed body ends here; below it only the tab remains.
constexpr int kBodyBottom = 292;
constexpr int kCornerRadius = 7;

QString g_out;
bool g_ok = true;

void Save(const QImage& image, const QString& name) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    if (!rgb.save(g_out + "/" + name, "BMP")) {
        std::fprintf(stderr, "brisklane-art: cannot write %s\n", qPrintable(name));
        g_ok = false;
    }
}

QImage Canvas(int w, int h, const QColor& fill) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(fill);
    return image;
}

QFont UiFont(int pixels, bool bold = false) {
    QFont f("WenQuanYi Micro Hei");
    f.setPixelSize(pixels);
    f.setBold(bold);
    f.setStyleStrategy(QFont::NoAntialias);
    return f;
}

// Fills the rounded rectangle r and paints the key colour into its four cut corners.
void RoundedBody(QPainter& p, const QRect& r, int radius, const QColor& fill) {
    p.fillRect(r, kKey);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    QPainterPath path;
    path.addRoundedRect(QRectF(r).adjusted(0, 0, 1, 1), radius, radius);
    p.drawPath(path);
}

// The picture shared by both backgrounds: header, banner, the information band and
// the progress area.
void DrawBody(QPainter& p, int height, bool expanded) {
    QLinearGradient body(0, 0, 0, height);
    body.setColorAt(0, QColor(24, 29, 35));
    body.setColorAt(1, kFrame);
    p.fillRect(0, 0, kWidth, height, body);

    p.fillRect(0, 0, kWidth, kHeaderHeight, kHeader);
    p.fillRect(0, kHeaderHeight - 1, kWidth, 1, QColor(40, 48, 58));
    // Mark: three lanes running into one arrow.
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i)
        p.fillRect(14 + i * 6, 11, 3, 11, kAccent.darker(100 + 25 * i));
    p.setBrush(kAccent);
    p.drawPolygon(QPolygon({QPoint(11, 23), QPoint(34, 23), QPoint(22, 29)}));
    p.setPen(QColor(225, 232, 240));
    p.setFont(UiFont(17, true));
    p.drawText(QRect(42, 0, 200, kHeaderHeight), Qt::AlignVCenter | Qt::AlignLeft, "Brisklane");

    // Banner: layered ridges in the blues of the palette, sharp edged.
    const int top = kHeaderHeight;
    const int bottom = 196;
    QLinearGradient sky(0, top, 0, bottom);
    sky.setColorAt(0, QColor(30, 44, 62));
    sky.setColorAt(1, QColor(18, 24, 32));
    p.fillRect(0, top, kWidth, bottom - top, sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(38, 58, 80));
    p.drawPolygon(
        QPolygon({QPoint(0, 150), QPoint(70, 96), QPoint(130, 128), QPoint(210, 70), QPoint(300, 122),
                  QPoint(360, 92), QPoint(411, 118), QPoint(411, bottom), QPoint(0, bottom)}));
    p.setBrush(QColor(28, 42, 58));
    p.drawPolygon(QPolygon({QPoint(0, 170), QPoint(90, 132), QPoint(170, 162), QPoint(260, 120),
                            QPoint(340, 158), QPoint(411, 140), QPoint(411, bottom), QPoint(0, bottom)}));
    p.setBrush(QColor(20, 30, 41));
    p.drawPolygon(QPolygon({QPoint(0, 186), QPoint(120, 168), QPoint(230, 182), QPoint(330, 164),
                            QPoint(411, 178), QPoint(411, bottom), QPoint(0, bottom)}));
    p.setPen(QColor(235, 240, 246));
    p.setFont(UiFont(30, true));
    p.drawText(QRect(24, 52, 360, 40), Qt::AlignLeft | Qt::AlignVCenter, "VELLMAR");
    p.setPen(kAccent);
    p.setFont(UiFont(14));
    p.drawText(QRect(26, 88, 360, 20), Qt::AlignLeft | Qt::AlignVCenter, "Game package downloader");

    // Information band (version, save folder) and the progress area.
    p.fillRect(0, bottom, kWidth, 40, kPanel);
    p.fillRect(0, bottom, kWidth, 1, QColor(36, 44, 54));
    p.fillRect(0, 236, kWidth, 1, QColor(36, 44, 54));
    // The fold tab with its arrow: down when the list is away, up when it shows.
    p.fillRect(kTabLeft, kTabTop, kTabRight - kTabLeft + 1, 307 - kTabTop, kPanel);
    p.setBrush(kMuted);
    p.setPen(Qt::NoPen);
    const int cx = (kTabLeft + kTabRight) / 2;
    if (expanded)
        p.drawPolygon(QPolygon({QPoint(cx - 6, 298), QPoint(cx + 7, 298), QPoint(cx, 291)}));
    else
        p.drawPolygon(QPolygon({QPoint(cx - 6, 291), QPoint(cx + 7, 291), QPoint(cx, 298)}));
}

void Backgrounds() {
    // Expanded: a plain rectangle with the list's dark ground below the tab.
    QImage expanded = Canvas(kWidth, kExpandedBitmapHeight, kFrame);
    {
        QPainter p(&expanded);
        DrawBody(p, kExpandedBitmapHeight, true);
        p.fillRect(0, 307, kWidth, 15, kPanel);
        p.fillRect(0, 322, kWidth, kExpandedBitmapHeight - 322, kListEven);
        p.fillRect(0, 321, kWidth, 1, QColor(36, 44, 54));
    }
    Save(expanded, QString("%1.bmp").arg(windowid::kExpandedBackground));

    // Collapsed: rounded bottom corners and the tab hanging below the body; everything
    // else under the body is the key colour. Cut pixel by pixel: no blended edges.
    QImage collapsed = Canvas(kWidth, kCollapsedHeight, kFrame);
    {
        QPainter p(&collapsed);
        DrawBody(p, kCollapsedHeight, false);
    }
    const auto outside = [](int x, int y, int left, int top, int r) {
        const double dx = x - (left + r - 0.5);
        const double dy = y - (top + 0.5);
        return dx * dx + dy * dy > double(r) * r;
    };
    const int tabBottom = kCollapsedHeight;
    const int tabRadius = 4;
    for (int y = kBodyBottom - kCornerRadius; y < kCollapsedHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            bool key = false;
            const bool inTab = x >= kTabLeft && x <= kTabRight;
            if (y >= kBodyBottom) {
                key = !inTab;
                if (inTab && y >= tabBottom - tabRadius) {
                    const int top = tabBottom - tabRadius - 1;
                    if (x < kTabLeft + tabRadius)
                        key = outside(x, y, kTabLeft, top, tabRadius);
                    else if (x > kTabRight - tabRadius)
                        key = outside(kTabLeft + (kTabRight - x), y, kTabLeft, top, tabRadius);
                }
            } else if (x < kCornerRadius) {
                key = outside(x, y, 0, kBodyBottom - kCornerRadius - 1, kCornerRadius);
            } else if (x >= kWidth - kCornerRadius) {
                key = outside(kWidth - 1 - x, y, 0, kBodyBottom - kCornerRadius - 1, kCornerRadius);
            }
            if (key)
                collapsed.setPixelColor(x, y, kKey);
        }
    }
    Save(collapsed, QString("%1.bmp").arg(windowid::kCollapsedBackground));
}

void Progress() {
    QImage track = Canvas(1, 12, QColor(32, 37, 44));
    track.setPixelColor(0, 0, QColor(12, 14, 17));
    track.setPixelColor(0, 11, QColor(44, 50, 58));
    Save(track, QString("%1.bmp").arg(windowid::kTrack));
    const auto fill = [](const QColor& from, const QColor& to, const QString& name) {
        QImage image = Canvas(286, 12, from);
        QPainter p(&image);
        QLinearGradient g(0, 0, 286, 0);
        g.setColorAt(0, from);
        g.setColorAt(1, to);
        p.fillRect(0, 0, 286, 12, g);
        p.fillRect(0, 0, 286, 1, QColor(255, 255, 255, 60));
        p.fillRect(0, 11, 286, 1, QColor(0, 0, 0, 70));
        p.end();
        Save(image, name);
    };
    fill(QColor(24, 110, 190), kAccent, QString("%1.bmp").arg(windowid::kDownloadFill));
    fill(QColor(40, 140, 80), QColor(110, 220, 140), QString("%1.bmp").arg(windowid::kCheckFill));
}

void ScrollBar() {
    Save(Canvas(3, 1, QColor(30, 34, 40)), QString("%1.bmp").arg(windowid::kScrollTrack));
    QImage thumb = Canvas(3, 49, QColor(88, 110, 132));
    thumb.setPixelColor(1, 0, QColor(60, 74, 88));
    Save(thumb, QString("%1.bmp").arg(windowid::kScrollThumb));
}

// The four states of a large button: normal, pressed, hover, disabled.
void LargeButton(const windowid::ButtonArt& art, const QString& label, const QColor& base) {
    const QColor fills[4] = {base, base.darker(135), base.lighter(125), QColor(58, 62, 68)};
    const QColor inks[4] = {QColor(255, 255, 255), QColor(215, 225, 235), QColor(255, 255, 255),
                            QColor(118, 124, 132)};
    const int ids[4] = {art.normal, art.pressed, art.hover, art.disabled};
    for (int s = 0; s < 4; ++s) {
        QImage image = Canvas(85, 32, kKey);
        QPainter p(&image);
        RoundedBody(p, QRect(0, 0, 85, 32), 6, fills[s]);
        if (s == 2) { // hover: a bright rim
            p.setPen(QColor(255, 255, 255, 140));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRect(1, 1, 82, 29), 5, 5);
        }
        p.setPen(inks[s]);
        p.setFont(UiFont(16, true));
        const int shift = s == 1 ? 1 : 0; // pressed sinks by a pixel
        p.drawText(QRect(shift, shift, 85, 32), Qt::AlignCenter, label);
        p.end();
        Save(image, QString::number(ids[s]) + ".bmp");
    }
}

// A small square button drawn over ground: normal, hover and pressed faces.
void SmallButton(const windowid::ButtonArt& art, int size, const QColor& ground, const QColor& hoverGround,
                 const std::function<void(QPainter&, const QColor&)>& glyph) {
    const QColor grounds[3] = {ground, hoverGround, hoverGround.darker(140)};
    const QColor inks[3] = {kMuted, QColor(240, 244, 248), QColor(200, 208, 216)};
    const int ids[3] = {art.normal, art.hover, art.pressed};
    for (int s = 0; s < 3; ++s) {
        QImage image = Canvas(size, size, ground);
        QPainter p(&image);
        if (s > 0)
            p.fillRect(QRect(1, 1, size - 2, size - 2), grounds[s]);
        glyph(p, inks[s]);
        p.end();
        Save(image, QString::number(ids[s]) + ".bmp");
    }
}

void SmallButtons() {
    SmallButton(windowid::kSettingsArt, 25, kHeader, QColor(48, 58, 70), [](QPainter& p, const QColor& ink) {
        p.setPen(QPen(ink, 2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRect(8, 8, 9, 9));
        for (int i = 0; i < 4; ++i) { // teeth
            p.fillRect(QRect(11 + (i == 1) * 6 - (i == 3) * 6, 5 + (i == 2) * 12 + (i % 2) * 6, 3, 3), ink);
        }
    });
    SmallButton(windowid::kMinimiseArt, 25, kHeader, QColor(48, 58, 70),
                [](QPainter& p, const QColor& ink) { p.fillRect(QRect(7, 15, 11, 2), ink); });
    SmallButton(windowid::kCloseArt, 25, kHeader, QColor(196, 52, 52), [](QPainter& p, const QColor& ink) {
        p.setPen(QPen(ink, 2));
        p.drawLine(8, 8, 16, 16);
        p.drawLine(16, 8, 8, 16);
    });
    // The folder button: normal, hover, pressed, then disabled.
    const auto glyph = [](QPainter& p, const QColor& ink) {
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawRect(QRect(5, 8, 6, 3));
        p.drawRect(QRect(5, 10, 16, 10));
        p.setBrush(kPanel);
        p.drawRect(QRect(7, 13, 12, 5));
    };
    SmallButton(windowid::kFolderArt, 26, kPanel, QColor(44, 54, 66), glyph);
    QImage disabled = Canvas(26, 26, kPanel);
    {
        QPainter p(&disabled);
        glyph(p, QColor(52, 58, 66));
    }
    Save(disabled, QString("%1.bmp").arg(windowid::kFolderArt.disabled));
}

void DrawIcon(QImage& image) {
    const int s = image.width();
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(s / 128.0, s / 128.0);
    QLinearGradient g(0, 0, 0, 128);
    g.setColorAt(0, QColor(40, 150, 230));
    g.setColorAt(1, QColor(16, 70, 130));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(6, 6, 116, 116), 24, 24);
    p.setBrush(QColor(255, 255, 255, 90));
    p.drawRoundedRect(QRectF(30, 22, 12, 50), 5, 5);
    p.setBrush(QColor(255, 255, 255, 150));
    p.drawRoundedRect(QRectF(58, 22, 12, 50), 5, 5);
    p.setBrush(QColor(255, 255, 255, 90));
    p.drawRoundedRect(QRectF(86, 22, 12, 50), 5, 5);
    p.setBrush(Qt::white);
    p.drawPolygon(QPolygonF({QPointF(28, 70), QPointF(100, 70), QPointF(64, 104)}));
}

void Icons() {
    QDir(g_out).mkpath("icons");
    QImage main(128, 128, QImage::Format_ARGB32);
    DrawIcon(main);
    g_ok = main.save(g_out + "/icons/128.png", "PNG") && g_ok;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QString dir = QString("icons/hicolor/%1x%1/apps").arg(size);
        QDir(g_out).mkpath(dir);
        QImage image(size, size, QImage::Format_ARGB32);
        DrawIcon(image);
        g_ok = image.save(g_out + "/" + dir + "/brisklane.png", "PNG") && g_ok;
    }
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: brisklane-art OUTDIR\n");
        return 2;
    }
    g_out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_out);
    Backgrounds();
    Progress();
    ScrollBar();
    LargeButton(windowid::kStartArt, QString::fromUtf8("开始"), QColor(30, 128, 210));
    LargeButton(windowid::kPauseArt, QString::fromUtf8("暂停"), QColor(70, 86, 104));
    LargeButton(windowid::kContinueArt, QString::fromUtf8("继续"), QColor(28, 150, 120));
    LargeButton(windowid::kInstallArt, QString::fromUtf8("安装"), QColor(222, 128, 30));
    SmallButtons();
    Icons();
    return g_ok ? 0 : 1;
}
