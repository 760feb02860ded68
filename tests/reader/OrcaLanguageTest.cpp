// Qt's own texts heard in the program's language: the folder chooser that Qt makes
// for the "Bridge local" tab, opened from the keyboard, is said in French.
#include "OrcaFixture.h"

#include "platform/Localization.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QFileDialog>
#include <QPushButton>
#include <QTest>

namespace {

bool focusOnAddFolder() {
    auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget());
    return button && button->text() == QStringLiteral("Ajouter un dossier…");
}

} // namespace

TEST_F(OrcaTest, TheFolderChooserIsSaidInFrench) {
    // As the program does at its start.
    ASSERT_TRUE(installQtTranslations()) << "Qt's French catalogue (qt6-translations-l10n) is missing";
    qint64 mark = 0;
    auto window = openSettings("bridge", &mark);
    ASSERT_TRUE(orca->waitFor(mark, QStringLiteral("page tab")));
    orca->settle();
    for (int i = 0; i < 12 && !focusOnAddFolder(); ++i)
        orca->type(QStringLiteral("Tab"));
    ASSERT_TRUE(focusOnAddFolder());

    const QString title = QStringLiteral("Sélectionne les dossiers que le bridge peut parcourir");
    orca->settle();
    mark = orca->mark();
    orca->type(QStringLiteral("space"));
    ASSERT_TRUE(spinUntil([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }));
    EXPECT_TRUE(orca->waitFor(mark, title)) << orca->heardSince(mark).joined().toStdString();
    // The folder's field, said by its label.
    EXPECT_TRUE(orca->waitFor(mark, QStringLiteral("Dossier :")))
        << orca->heardSince(mark).joined().toStdString();
    orca->settle();
    const QString heard = orca->heardSince(mark).joined();
    if (qEnvironmentVariableIsSet("OMBRIX_ORCA_VERBOSE"))
        qInfo().noquote() << "folder chooser ->" << heard;
    for (const char* english : {"Directory", "Files of type", "Look in", "Cancel"})
        EXPECT_FALSE(heard.contains(QLatin1String(english))) << heard.toStdString();

    orca->type(QStringLiteral("Escape"));
    EXPECT_TRUE(spinUntil([] { return QApplication::activeModalWidget() == nullptr; }));
}
