#pragma once
// Where the program's GBK texts and file-system paths meet Qt's strings.
#include <QString>

#include <string>

namespace windowtext {

QString FromGbk(const std::string& gbk);
std::string ToGbk(const QString& text);
QString FromPath(const std::string& path);
std::string ToPath(const QString& path);

} // namespace windowtext
