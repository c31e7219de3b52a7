/*
 * Converts between Qt strings and the program's byte strings: GBK text passes through UTF-8 by way
 * of the platform helpers, and paths use QFile's locale-dependent file-name encoding.
 */
#include "ui/window/WindowText.h"

#include "platform/TextEncoding.h"

#include <QFile>

namespace windowtext {

QString FromGbk(const std::string& gbk) {
    return QString::fromStdString(platform::GbkToUtf8(gbk));
}

std::string ToGbk(const QString& text) {
    return platform::Utf8ToGbk(text.toStdString());
}

QString FromPath(const std::string& path) {
    return QFile::decodeName(QByteArray::fromStdString(path));
}

std::string ToPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

} // namespace windowtext
