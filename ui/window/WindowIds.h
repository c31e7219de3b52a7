#pragma once
// The ids of the main window's controls and bitmaps, and its fixed geometry. Controls
// carry their id as their object name, so that tests and screenshots find them.
#include <QRect>

namespace windowid {

// Controls.
inline constexpr int kStart = 1007;
inline constexpr int kPause = 1043;
inline constexpr int kContinue = 1044;
inline constexpr int kInstall = 1041;
inline constexpr int kChangeFolder = 1002;
inline constexpr int kView = 1042;
inline constexpr int kSettings = 1013;
inline constexpr int kMinimise = 1010;
inline constexpr int kClose = 1011;
inline constexpr int kFileList = 1009;
inline constexpr int kCancel = 2; // the close box, Alt+F4 and the tray menu

// Bitmaps.
inline constexpr int kIcon = 128;
inline constexpr int kExpandedBackground = 140;
inline constexpr int kCollapsedBackground = 186;
inline constexpr int kTrack = 170;
inline constexpr int kDownloadFill = 171;
inline constexpr int kCheckFill = 172;

// The faces of each picture button; 0: the normal face stands in.
struct ButtonArt {
    int normal;
    int pressed;
    int hover;
    int disabled;
};
inline constexpr ButtonArt kStartArt{198, 200, 199, 201};
inline constexpr ButtonArt kPauseArt{202, 204, 203, 205};
inline constexpr ButtonArt kContinueArt{210, 212, 211, 213};
inline constexpr ButtonArt kInstallArt{231, 233, 232, 234};
inline constexpr ButtonArt kFolderArt{214, 216, 215, 235}; // change-folder and view alike
inline constexpr ButtonArt kSettingsArt{228, 230, 229, 0};
inline constexpr ButtonArt kMinimiseArt{218, 220, 219, 0};
inline constexpr ButtonArt kCloseArt{222, 224, 223, 0};
inline constexpr int kScrollTrack = 163;
inline constexpr int kScrollThumb = 156;

// Geometry, in client pixels.
inline constexpr int kWidth = 411;
inline constexpr int kCollapsedHeight = 307;
inline constexpr int kExpandBy = 78;
inline constexpr int kExpandedHeight = kCollapsedHeight + kExpandBy;
inline constexpr int kDragBandHeight = 38;
// The rows of the collapsed background looked at for the key colour.
inline constexpr int kShapeFirstRow = 283;
inline constexpr int kShapeLastRow = 308;
// The fold tab: a release inside it collapses or expands (inclusive bounds).
inline constexpr int kTabLeft = 186;
inline constexpr int kTabRight = 217;
inline constexpr int kTabTop = 278;
inline constexpr int kTabBottom = 307;

// Windows-style rectangles: left, top, right, bottom (right and bottom outside).
constexpr QRect Ltrb(int l, int t, int r, int b) {
    return QRect(l, t, r - l, b - t);
}

inline constexpr QRect kLargeButtonPlace = Ltrb(318, 244, 403, 276);
inline constexpr QRect kFolderButtonPlace = Ltrb(372, 203, 398, 229);
inline constexpr QRect kSettingsPlace = Ltrb(318, 10, 343, 35);
inline constexpr QRect kMinimisePlace = Ltrb(346, 10, 371, 35);
inline constexpr QRect kClosePlace = Ltrb(374, 10, 399, 35);
inline constexpr QRect kListExpanded = Ltrb(0, 322, 408, 400);
inline constexpr QRect kListCollapsed = Ltrb(0, 342, 408, 420);

// Layout rectangles by index.
enum Area {
    kVersionArea = 0,
    kLabelArea = 1,
    kFolderArea = 2,
    kSizeArea = 3,
    kStatusArea = 4,
    kBarArea = 7,
    kCompletionArea = 9,
    kProgressLabelArea = 10,
    kPercentArea = 11,
    kAreaCount = 12,
};

} // namespace windowid
