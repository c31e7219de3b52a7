/*
 * Prepares the QApplication before any widget exists: missing skin faces are mapped to installed
 * CJK fonts, the default font gains them as fallbacks, and Qt's zh_CN qtbase translation is
 * installed when found.
 */
#include "ui/window/WindowApplication.h"

#include <QApplication>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

QTranslator* WindowApplication::Prepare(QApplication& app) {
    const QStringList cjk = {"WenQuanYi Micro Hei", "Noto Sans CJK SC"};
    QFont::insertSubstitutions(QString::fromUtf8("微软雅黑"), cjk);
    QFont::insertSubstitutions(QString::fromUtf8("宋体"), cjk);
    QFont::insertSubstitutions("MS Shell Dlg", cjk);
    QFont font = app.font();
    // The current family stays first, so the CJK faces only supply glyphs it lacks.
    font.setFamilies(QStringList{font.family()} + cjk);
    app.setFont(font);
    auto* translator = new QTranslator(&app);
    if (translator->load(QLocale(QLocale::Chinese, QLocale::China), "qtbase", "_",
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        app.installTranslator(translator);
        return translator;
    }
    // No translation file was found in Qt's translations folder, so the unused translator is freed
    // and null returned.
    delete translator;
    return nullptr;
}
