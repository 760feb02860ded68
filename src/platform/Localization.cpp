#include "platform/Localization.h"

#include "platform/Log.h"

#include <QCoreApplication>
#include <QHash>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

#include <memory>

namespace {

// The texts that say what to press or where to go, as they are true on Linux: the
// program listens to Control where the other keyboard has Command, its global
// alias is Super+J (on Wayland the portal's "Afficher Ombrix", whose key the
// desktop may choose), and the summon is explained as each session offers it: the
// double tap everywhere on X11, else the alias where the desktop took it and the
// applications menu. Keyed by the French text, like every translation.
// Never destroyed: a share's thread still blocked at the program's end may make
// its error text after the statics are gone.
const QHash<QByteArray, QString>& linuxTexts() {
    static const auto* texts = new QHash<QByteArray, QString>{
        {"⌘↩ pour envoyer", QStringLiteral("Ctrl+↩ pour envoyer")},
        {"Nouvelle discussion (⌘N)", QStringLiteral("Nouvelle discussion (Ctrl+N)")},
        {"Session expirée. Recolle ton jeton dans Réglages (⌘,).",
         QStringLiteral("Session expirée. Recolle ton jeton dans Réglages (Ctrl+,).")},
        {"Double ⌘", QStringLiteral("Double Ctrl")},
        {"Au double ⌘", QStringLiteral("Au double Ctrl")},
        {"⌘J", QStringLiteral("Super+J")},
        {"Ombrix écoute un double appui isolé sur ⌘ pour ouvrir ou fermer sa fenêtre depuis n'importe quelle "
         "app.",
         QStringLiteral(
             "Ombrix écoute un double appui isolé sur Ctrl pour ouvrir ou fermer sa fenêtre depuis "
             "n'importe quelle app.")},
        {"Sans l'autorisation macOS d'écoute clavier globale, le double ⌘ ne marche que quand Ombrix a déjà "
         "le "
         "focus. En attendant, Ombrix active un alias global ⌘J. Autorise Ombrix dans Réglages Système > "
         "Confidentialité et sécurité > Surveillance de l’entrée pour retrouver le vrai double ⌘ partout.",
         QStringLiteral("Sur cette session, le double Ctrl ne marche que quand Ombrix a déjà le focus : "
                        "l’entendre partout demande une session X11 avec XInput 2. En attendant, Ombrix "
                        "demande au bureau l’alias global Super+J (sur Wayland, le raccourci « Afficher "
                        "Ombrix », dont le bureau peut choisir la touche). Là où le bureau n’en offre pas, "
                        "ouvre Ombrix depuis le menu des applications.")},
        {"Sans l'autorisation macOS d'écoute clavier globale, le double ⌘ ne marche que quand Ombrix a déjà "
         "le "
         "focus. Autorise Ombrix dans Réglages Système > Confidentialité et sécurité > Surveillance de "
         "l’entrée "
         "pour retrouver le vrai double ⌘ partout.",
         QStringLiteral("Sur cette session, le double Ctrl ne marche que quand Ombrix a déjà le focus : "
                        "l’entendre partout demande une session X11 avec XInput 2. Depuis une autre app, "
                        "ouvre Ombrix depuis le menu des applications, ou choisis l’alias global Super+J.")},
        {"Double ⌘ local uniquement ; alias global ⌘J actif.",
         QStringLiteral("Double Ctrl local uniquement ; alias global Super+J actif.")},
        {"Double ⌘ local uniquement (pas d’alias global).",
         QStringLiteral("Double Ctrl local uniquement (pas d’alias global).")},
    };
    return *texts;
}

} // namespace

QString loc(const char* french) {
    const QString translated = QCoreApplication::translate("Ombrix", french);
    if (translated != QString::fromUtf8(french))
        return translated;
    return linuxTexts().value(QByteArray(french), translated);
}

QString loc(const QString& french) {
    return loc(french.toUtf8().constData());
}

bool installQtTranslations() {
    // Qt Base's catalogue holds every text Qt shows here (its widgets, dialogs and
    // file and network errors); Qt Multimedia's and Qt WebSockets' texts never reach
    // the user (their errors are logged).
    static QPointer<QTranslator> installed;
    if (installed)
        return true;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral("qtbase_fr"), folder)) {
        static bool told = false;
        if (!told)
            qCWarning(lcApp) << "Qt's French translations not found in" << folder
                             << "- Qt's own texts stay English";
        told = true;
        return false;
    }
    translator->setParent(QCoreApplication::instance());
    installed = translator.release();
    QCoreApplication::installTranslator(installed);
    return true;
}
