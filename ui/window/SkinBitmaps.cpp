/*
 * Loads pixmaps on demand, from Qt resources by id or from files by name, and caches each
 * successful load; failures are not cached and return the shared null pixmap.
 */
#include "ui/window/SkinBitmaps.h"

QString SkinBitmaps::ResourcePath(int id) {
    // Id 140 gives ":/art/140.bmp".
    return QString(":/art/%1.bmp").arg(id);
}

const QPixmap& SkinBitmaps::Resource(int id) {
    auto it = resources_.find(id);
    if (it != resources_.end())
        return it->second;
    QPixmap pixmap(ResourcePath(id));
    if (pixmap.isNull())
        return none_;
    // References into a std::map survive later inserts, so a returned pixmap stays valid until
    // Clear.
    return resources_.emplace(id, std::move(pixmap)).first->second;
}

const QPixmap& SkinBitmaps::File(const QString& name) {
    auto it = files_.find(name);
    if (it != files_.end())
        return it->second;
    QPixmap pixmap(name);
    if (pixmap.isNull())
        return none_;
    return files_.emplace(name, std::move(pixmap)).first->second;
}

const QPixmap& SkinBitmaps::FileOr(const QString& name, int id) {
    const QPixmap& file = File(name);
    // A file that fails falls back to the resource, which is null too when missing.
    return file.isNull() ? Resource(id) : file;
}

void SkinBitmaps::Clear() {
    resources_.clear();
    files_.clear();
}
