#pragma once
// The window's bitmaps: the built-in ones by resource id, and skin files (the
// background overrides under "res/") by name. Both are cached once they loaded; a file
// that failed is tried again on every later request, so a skin put in place while the
// program runs is picked up.
#include <QColor>
#include <QPixmap>
#include <QString>

#include <map>

class SkinBitmaps {
public:
    // Red 232, green 5, blue 246: wherever a window or a button is see-through.
    static QColor KeyColour() { return QColor(232, 5, 246); }

    // A null pixmap when there is no such resource.
    const QPixmap& Resource(int id);
    // A null pixmap when the file cannot be loaded (the caller falls back to a resource).
    const QPixmap& File(const QString& name);
    // The file when it loads, else the resource.
    const QPixmap& FileOr(const QString& name, int id);
    void Clear();

    static QString ResourcePath(int id);

private:
    std::map<int, QPixmap> resources_;
    std::map<QString, QPixmap> files_;
    QPixmap none_;
};
