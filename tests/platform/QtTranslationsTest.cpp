// Qt's own texts once the program's start has installed Qt's French catalogue: a
// text field's context menu and a standard button.
#include "platform/Localization.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

namespace {

// An action's text as it is shown and said: without its mnemonic and its shortcut.
QString shownText(const QAction* action) {
    return action->text().section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&'));
}

} // namespace

TEST(QtTranslations, QtsOwnMenusAndButtonsAreFrench) {
    ASSERT_TRUE(installQtTranslations()) << "Qt's French catalogue (qt6-translations-l10n) is missing";
    ASSERT_TRUE(installQtTranslations()); // a second call keeps the one installed

    QLineEdit field(QStringLiteral("Bonjour"));
    const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator())
            texts << shownText(action);
    for (const char* french :
         {"Annuler", "Rétablir", "Couper", "Copier", "Coller", "Supprimer", "Tout sélectionner"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(french)))
            << french << " not in " << texts.join('|').toStdString();
    for (const char* english : {"Undo", "Redo", "Cut", "Copy", "Paste", "Delete", "Select All"})
        EXPECT_FALSE(texts.contains(QString::fromUtf8(english))) << texts.join('|').toStdString();

    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&')).toStdString(),
              "Annuler");
}
