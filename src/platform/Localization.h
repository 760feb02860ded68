#pragma once

#include <QString>

// User-facing text: the French text is the key of the translation table and its own
// fallback, so a missing translation shows the French original.
QString loc(const char* french);
QString loc(const QString& french);

// Qt's own texts (its folder chooser, message boxes and standard buttons, the
// context menu of a text field) in the program's language, French whatever the
// user's locale: Qt's French catalogue, from the folder where Qt keeps its
// translations, installed on the application object (once; on the GUI thread,
// after the application object is made). False when the catalogue is not there
// (the distribution's Qt translations are not installed): Qt's texts stay English,
// which is logged once.
bool installQtTranslations();
