#pragma once
// What the Qt application needs before the first widget: the face the skin names
// mapped to a CJK font that is installed, and the Chinese texts of the standard
// buttons.
class QApplication;
class QTranslator;

class WindowApplication {
public:
    // Returns the translator installed (owned by app), or null when none was found.
    static QTranslator* Prepare(QApplication& app);
};
