// Every screen reads well in a light and a dark palette, at scale 1 and 2, at the
// default font and 1.25 times it; the program follows the desktop portal's colour
// scheme; the tray icon reads on light and dark panels; no text names the other
// keyboard's keys.
#include "app/DoubleCommandMonitor.h"
#include "app/MenuBarController.h"
#include "app/widgets/MenuBarView.h"
#include "app/widgets/SettingsWindow.h"
#include "app/widgets/StatusIcon.h"
#include "platform/DefaultsStore.h"
#include "platform/widgets/DesktopAppearance.h"
#include "session/AppSession.h"
#include "settings/VoiceSettingsController.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// Turns a colour into its relative luminance. Each channel in 0..1 is linearised, linearly below
// 0.03928 and by a 2.4 power above, then the channels are weighted 0.2126, 0.7152 and 0.0722.
// White gives 1.0 and black gives 0.0.
double luminance(const QColor& color) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
}

// Contrast ratio, always at least 1 because the lighter colour is divided by the darker. Each side
// gets +0.05, so white on black is 1.05 / 0.05 = 21, and any colour against itself is 1.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of a symbol with its background, on rendered pixels: the area's most
// common colour is the background, the pixel that stands out most the symbol.
double symbolContrast(const QImage& image, const QRect& area) {
    QHash<QRgb, int> counts;
    // Only the part of the area that lies inside the image is counted, so a rect that runs past
    // its edge reads no pixel outside it.
    const QRect inside = area & image.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    // The comparison is strict, so on a tie the first colour the hash yields is kept as
    // background. That order is unspecified.
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most)
            most = it.value(), background = it.key();
    // Starts at 1 (no contrast). An area of a single colour, or one wholly outside the image,
    // therefore gives 1.0, below the 3.0 that faults() and the tray test require.
    double best = 1.0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, contrast(QColor(it.key()), QColor(background)));
    return best;
}

// Wholly shown inside the top-level widget (not scrolled away, not hidden).
bool wholly(QWidget* widget) {
    // The visible region's bounding rect equals the whole rect only when no ancestor clips the
    // widget and nothing covers it. A widget scrolled partly out of view is skipped by faults().
    return widget->isVisible() && !widget->size().isEmpty() &&
           widget->visibleRegion().boundingRect() == widget->rect();
}

// A widget as a failure names it: its class, object name and what it says.
QString where(QWidget* widget) {
    QString name = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty())
        name += QLatin1Char('#') + widget->objectName();
    QString text;
    if (auto* label = qobject_cast<QLabel*>(widget))
        text = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(widget))
        text = button->text();
    if (!text.isEmpty())
        name += QStringLiteral(" \"%1\"").arg(text.size() > 60 ? text.left(59) + QStringLiteral("…") : text);
    // A tool tip is added only when it differs from the text, so a button whose tip repeats its
    // label is not named twice.
    if (const QString tip = widget->toolTip(); !tip.isEmpty() && tip != text)
        name += QStringLiteral(" (%1)").arg(tip.left(60));
    return name;
}

// Why a layout is as wide as it is at the least: a row is the sum of its widgets,
// each named with what it needs; a column is as wide as its widest item, followed
// down to the row that sets it.
QString widest(QLayout* layout) {
    // A horizontal box is as wide as the sum of its items. Each non-empty item that is not a
    // spacer is listed with its minimum width, and nested layouts are explained recursively inside
    // parentheses.
    if (auto* box = qobject_cast<QBoxLayout*>(layout);
        box && (box->direction() == QBoxLayout::LeftToRight || box->direction() == QBoxLayout::RightToLeft)) {
        QStringList parts;
        for (int i = 0; i < box->count(); ++i) {
            QLayoutItem* item = box->itemAt(i);
            if (item->isEmpty() || item->spacerItem())
                continue;
            const QString what =
                item->widget() ? where(item->widget()) : QStringLiteral("(%1)").arg(widest(item->layout()));
            parts << QStringLiteral("%1 ≥ %2 px").arg(what).arg(item->minimumSize().width());
        }
        return QStringLiteral("[%1]").arg(parts.join(QStringLiteral(", ")));
    }
    // For any other layout (vertical box, grid, form), the item with the largest minimum width
    // sets the width. The comparison is strict, so on a tie the earlier item is kept.
    QLayoutItem* wide = nullptr;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (!item->isEmpty() && (!wide || item->minimumSize().width() > wide->minimumSize().width()))
            wide = item;
    }
    // A layout whose items are all empty explains nothing and yields an empty string.
    if (!wide)
        return QString();
    if (QLayout* inner = wide->layout())
        return widest(inner);
    QWidget* widget = wide->widget();
    const QString here = QStringLiteral("%1 ≥ %2 px").arg(where(widget)).arg(wide->minimumSize().width());
    // A widget that has its own layout is followed down with " › ". For example, a group box at
    // 420 px continues into the row inside it that needs those 420 px.
    return widget && widget->layout() ? here + QStringLiteral(" › ") + widest(widget->layout()) : here;
}

// What the screen says: texts and tool tips of its labels, buttons and tabs.
QStringList texts(QWidget* top) {
    QStringList all;
    for (QWidget* widget : top->findChildren<QWidget*>()) {
        // Every widget's tool tip is taken, even an empty one. An empty string contains neither
        // searched text, so it never fails a check.
        all << widget->toolTip();
        if (auto* label = qobject_cast<QLabel*>(widget))
            all << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            all << button->text();
        if (auto* tabs = qobject_cast<QTabBar*>(widget))
            for (int i = 0; i < tabs->count(); ++i)
                all << tabs->tabText(i) << tabs->tabToolTip(i);
    }
    return all;
}

// The faults of one render: a horizontal scroll bar, a text cut, a faint symbol.
QStringList faults(QWidget* top, const QImage& image, qreal scale) {
    QStringList found;
    // A horizontal scroll bar whose maximum is above 0 means the content is wider than its
    // viewport. The fault names the scroll area and, through widest(), the row that forces the
    // width.
    for (auto* area : top->findChildren<QScrollArea*>())
        if (area->isVisible() && area->horizontalScrollBar()->maximum() > 0 && area->widget()) {
            found << QStringLiteral("horizontal scroll of %1 px in %2: %3")
                         .arg(area->horizontalScrollBar()->maximum())
                         .arg(where(area), widest(area->widget()->layout()));
        }
    const auto origin = [&](QWidget* widget) { return widget->mapTo(top, QPoint(0, 0)); };
    const auto check = [&](QWidget* widget, const QRect& local) {
        // The rect is mapped from the widget into the top-level widget, then multiplied by scale,
        // because render() returns an image addressed in device pixels. For example, local
        // (0,0,16,16) of a widget at (10,20) becomes pixels (20,40,32,32) at scale 2.
        const QRect area(QPointF(QPointF(origin(widget) + local.topLeft()) * scale).toPoint(),
                         local.size() * scale);
        const double ratio = symbolContrast(image, area);
        if (ratio < 3.0)
            found << QStringLiteral("symbol of %1 at %2:1").arg(where(widget)).arg(ratio, 0, 'f', 2);
    };
    for (QWidget* widget : top->findChildren<QWidget*>()) {
        if (!wholly(widget))
            continue;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            const QString text = label->text();
            // A disabled label's pixmap is left out, so a symbol drawn greyed on purpose is not
            // counted as faint.
            if (!label->pixmap().isNull() && label->isEnabled())
                check(label, label->contentsRect());
            // Only plain text is measured, since font metrics do not give the width of rich text.
            // Auto text counts as plain only when Qt does not take it for markup.
            const bool plain = label->textFormat() == Qt::PlainText ||
                               (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(text));
            if (text.isEmpty() || !plain)
                continue;
            if (label->wordWrap()) {
                // A wrapped label is cut when it needs more height at its current width than it
                // has. The +1 allows one pixel of rounding.
                if (label->heightForWidth(label->width()) > label->height() + 1)
                    found << QStringLiteral("%1 wraps taller than its %2 px")
                                 .arg(where(label))
                                 .arg(label->height());
            } else {
                // Each line of an unwrapped label is measured on its own against the contents
                // width, so an explicit line break is not read as one long line.
                for (const QString& line : text.split(QLatin1Char('\n')))
                    if (label->fontMetrics().horizontalAdvance(line) > label->contentsRect().width() + 1)
                        found << QStringLiteral("%1 is cut at %2 px").arg(where(label)).arg(label->width());
            }
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            // A button is cut when its size hint is wider than the width it was given.
            if (!button->text().isEmpty() && button->sizeHint().width() > button->width() + 1)
                found << QStringLiteral("%1 is cut at %2 px").arg(where(button)).arg(button->width());
            // Only enabled icon buttons with no text are checked for contrast. There the symbol
            // alone carries the meaning.
            if (!button->icon().isNull() && button->text().isEmpty() && button->isEnabled())
                check(button, button->rect());
        } else if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
            if (tabs->sizeHint().width() > tabs->width() + 1)
                found << QStringLiteral("the tabs need %1 px, have %2")
                             .arg(tabs->sizeHint().width())
                             .arg(tabs->width());
            for (int i = 0; i < tabs->count(); ++i) {
                const QRect tab = tabs->tabRect(i);
                const int iconSide = tabs->iconSize().width();
                // Measures a strip at the tab's left: the icon width plus 8, inset 2 px on every
                // side. For a tab at (0,0,120,30) with 16 px icons this is (2,2,24,26).
                check(tabs, QRect(tab.left() + 2, tab.top() + 2, iconSide + 8, tab.height() - 4));
            }
        }
    }
    return found;
}

QImage render(QWidget* top, qreal scale) {
    // The image is sized in device pixels. A 400×300 widget at scale 2 gives 800×600.
    QImage image(top->size() * scale, QImage::Format_RGB32);
    image.setDevicePixelRatio(scale);
    // The fill gives the image the window colour wherever the widget does not paint. Without it
    // those pixels would hold whatever the new image's memory held.
    image.fill(top->palette().color(QPalette::Window));
    top->render(&image);
    // The ratio is set back to 1 after drawing, so pixel(x, y) in symbolContrast() addresses
    // device pixels, as check() in faults() expects.
    image.setDevicePixelRatio(1.0);
    return image;
}

class ScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from in-memory defaults and a fresh shared session, so a tab or mode
        // set by one test does not carry into the next.
        installMemoryDefaults();
        AppSession::resetSharedForTesting();
        font = QApplication::font();
    }
    void TearDown() override {
        // The default QPalette and the font saved in SetUp are restored, so a dark or enlarged
        // setting from one test does not reach the others.
        QApplication::setPalette(QPalette());
        QApplication::setFont(font);
        AppSession::resetSharedForTesting();
    }
    // The application font as it was before the test. Both the enlarged font and TearDown start
    // from it.
    QFont font;
};

} // namespace

TEST_F(ScreensTest, EveryScreenFitsAndItsSymbolsReadInEveryPaletteScaleAndFont) {
    struct Screen {
        QString name;
        const char* tab; // a Settings tab, or the popover
    };
    // A null tab selects the popover; every other entry opens the Settings window on that tab.
    const QList<Screen> screens = {{"popover", nullptr},
                                   {"settings-general", "general"},
                                   {"settings-bridge", "bridge"},
                                   {"settings-corvane", "corvane"},
                                   {"settings-local-model", "localLlm"}};
    const QString dir = QStringLiteral(OMBRIX_SCREENSHOT_DIR);
    QDir().mkpath(dir + QStringLiteral("/screens"));
    // Every screen is shown in chat mode.
    AppSession::shared().setMode(Mode::Chat);
    // Two palettes, two font sizes, five screens and two scales give 40 renders, each checked for
    // faults.
    for (const bool dark : {false, true}) {
        for (const qreal fontScale : {1.0, 1.25}) {
            QApplication::setPalette(dark ? DesktopAppearance::darkPalette()
                                          : DesktopAppearance::lightPalette());
            QFont bigger = font;
            // The size is scaled from the saved font, not the current one, so 1.25 does not
            // compound across iterations.
            bigger.setPointSizeF(font.pointSizeF() * fontScale);
            QApplication::setFont(bigger);
            for (const Screen& screen : screens) {
                std::unique_ptr<QWidget> top;
                if (screen.tab) {
                    // The initial tab is stored before the window is built, so the window opens on
                    // that tab.
                    DefaultsStore::shared().setString(kSettingsInitialTabKey,
                                                      QString::fromLatin1(screen.tab));
                    top = std::make_unique<SettingsWindow>(defaultShellScreens());
                    // Each window is checked at its smallest allowed size, which is where text is
                    // most likely to be cut.
                    top->resize(SettingsWindow::kMinimumSize);
                } else {
                    top = std::make_unique<MenuBarView>(defaultShellScreens());
                    top->resize(MenuBarController::kPopoverSize);
                }
                top->show();
                spinFor(30); // the first refreshes
                // A refresh that lands late (a loaded machine) changes a text whose layout
                // is still posted: lay every widget out before it is looked at.
                for (int round = 0; round < 8; ++round)
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                // Texts on screen must not name the other keyboard's key symbol or the other
                // system's settings app.
                for (const QString& text : texts(top.get()))
                    EXPECT_FALSE(text.contains(QStringLiteral("⌘")) ||
                                 text.contains(QStringLiteral("Réglages Système")))
                        << screen.name.toStdString() << ": " << text.toStdString();
                for (const qreal scale : {1.0, 2.0}) {
                    const QImage image = render(top.get(), scale);
                    // For example, "settings-bridge-dark-x2-large". The default light or dark
                    // variant at scale 1 gets no suffix.
                    const QString variant = QStringLiteral("%1-%2%3%4")
                                                .arg(screen.name, dark ? "dark" : "light",
                                                     scale > 1 ? "-x2" : "", fontScale > 1 ? "-large" : "");
                    // The default look also among the reviewed screenshots, every variant beside them.
                    if (scale == 1.0 && fontScale == 1.0)
                        image.save(dir + QStringLiteral("/screen-") + variant + QStringLiteral(".png"));
                    image.save(dir + QStringLiteral("/screens/") + variant + QStringLiteral(".png"));
                    EXPECT_EQ(faults(top.get(), image, scale), QStringList()) << variant.toStdString();
                }
            }
        }
    }
}

TEST_F(ScreensTest, SummonTextsNameThisKeyboardsKeys) {
    AppSession& session = AppSession::shared();
    VoiceSettingsController voice(session);
    // Every status text the double-command monitor can give, including the desktop alias with an
    // empty and with a given shortcut.
    QStringList shown = {DoubleCommandMonitor::disabledStatus(),
                         DoubleCommandMonitor::globalStatus(),
                         DoubleCommandMonitor::globalDuringGrabsLostStatus(),
                         DoubleCommandMonitor::localWithAliasStatus(),
                         DoubleCommandMonitor::localWithoutAliasStatus(),
                         DoubleCommandMonitor::noGlobalShortcutStatus(),
                         DoubleCommandMonitor::aliasPendingStatus(),
                         DoubleCommandMonitor::desktopAliasStatus(QString()),
                         DoubleCommandMonitor::desktopAliasStatus(QStringLiteral("Meta+J"))};
    // All eight combinations of enabled, permission granted and fallback shortcut add their
    // explanation and the fallback's label to the texts checked.
    for (const bool enabled : {false, true})
        for (const bool granted : {false, true})
            for (const auto fallback : {SummonFallbackShortcut::None, SummonFallbackShortcut::CommandJ}) {
                session.setDoubleCommandEnabled(enabled);
                session.setGlobalShortcutPermissionGranted(granted);
                session.setSummonFallbackShortcut(fallback);
                shown << voice.summonExplanation() << label(fallback);
            }
    for (const QString& text : shown)
        EXPECT_FALSE(text.contains(QStringLiteral("⌘")) ||
                     text.contains(QStringLiteral("Réglages Système")) ||
                     text.contains(QStringLiteral("macOS")))
            << text.toStdString();
    // On this keyboard the fallback shortcut is shown with Super.
    EXPECT_EQ(label(SummonFallbackShortcut::CommandJ), QStringLiteral("Super+J"));
}

TEST_F(ScreensTest, TrayIconReadsOnLightAndDarkPanels) {
    // An empty foreground lets the icon pick its own colour; the given dark grey stands for a
    // colour the tray itself publishes.
    for (const auto& foreground :
         {std::optional<QColor>(), std::optional<QColor>(QColor(0x30, 0x30, 0x30))}) {
        const QIcon icon = StatusIcon::drawn(foreground);
        for (const QColor panel : {QColor(0xf5, 0xf5, 0xf5), QColor(0x20, 0x20, 0x22)}) {
            // A published colour is the tray's own: it is measured on the panel it was made for.
            if (foreground && panel.lightness() < 128)
                continue;
            // The icon is measured at three common tray sizes, each at ratios 1 and 2.
            for (const int size : {16, 22, 24}) {
                for (const qreal ratio : {1.0, 2.0}) {
                    QImage image(QSize(size, size) * ratio, QImage::Format_RGB32);
                    image.fill(panel);
                    {
                        // The painter is scoped so it ends before the image is read.
                        QPainter painter(&image);
                        painter.drawPixmap(0, 0, icon.pixmap(QSize(size, size), ratio));
                    }
                    EXPECT_GE(symbolContrast(image, image.rect()), 3.0)
                        << panel.name().toStdString() << " " << size << "@" << ratio;
                    // Crisp: drawn at the device size, not scaled from a smaller one.
                    EXPECT_EQ(icon.pixmap(QSize(size, size), ratio).size(), QSize(size, size) * ratio);
                }
            }
        }
    }
}

namespace {

// The desktop portal's Settings interface, served on the suite's private bus.
class FakeSettingsPortal : public QDBusVirtualObject {
public:
    // The colour-scheme value returned by ReadOne. It starts at 1, which the test expects
    // DesktopAppearance to turn into a dark palette.
    uint scheme = 1;

    // No introspection data is offered; the portal is reached only by direct calls.
    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning false for any other interface or method leaves the message unhandled.
        if (message.interface() != QLatin1String("org.freedesktop.portal.Settings") ||
            message.member() != QLatin1String("ReadOne"))
            return false;
        const QVariantList args = message.arguments();
        // Only the appearance namespace's color-scheme key is known. The value is wrapped in a
        // D-Bus variant, and any other key gets the portal's NotFound error.
        if (args.value(0) == QStringLiteral("org.freedesktop.appearance") &&
            args.value(1) == QStringLiteral("color-scheme"))
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(scheme))));
        else
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                     QStringLiteral("no such setting")));
        return true;
    }
};

} // namespace

TEST_F(ScreensTest, PaletteFollowsThePortalsColourSchemeAndComesBack) {
    const DesktopPortalTurn turn;
    // A second, named connection to the session bus serves the portal. DesktopAppearance calls it
    // over the default session connection, so calls and answers go through the bus as they would
    // from a real portal.
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-portal"));
    ASSERT_TRUE(bus.isConnected());
    FakeSettingsPortal portal;
    // The object is registered before the service name, so a caller that finds the name already
    // finds the object.
    ASSERT_TRUE(bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    // The scope guard runs in reverse order: the name is released, then the object, then the
    // private connection is closed. This happens even when an ASSERT leaves early.
    const auto cleanup = qScopeGuard([&] {
        bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
    });

    QApplication::setPalette(DesktopAppearance::lightPalette());
    QApplication::setPalette(QPalette()); // the platform's own palette, light here
    ASSERT_FALSE(DesktopAppearance::isDark(QApplication::palette()));
    QLabel widget(QStringLiteral("Ombrix"));
    DesktopAppearance appearance(QDBusConnection::sessionBus());
    appearance.start();
    ASSERT_TRUE(spinUntil([&] { return DesktopAppearance::isDark(widget.palette()); }))
        << "the portal's first answer (dark) is followed";

    const auto change = [&](uint scheme) {
        // The stored scheme is set first, so a ReadOne answer after the signal agrees with it.
        portal.scheme = scheme;
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        // The signal's arguments are namespace, key and value, with the value wrapped in a D-Bus
        // variant as in the ReadOne reply.
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(scheme));
        ASSERT_TRUE(bus.send(signal));
    };
    // As the checks below show, 0 gives no preference (the platform's palette back), 1 dark and 2
    // light.
    change(0);
    ASSERT_TRUE(spinUntil([&] { return !DesktopAppearance::isDark(widget.palette()); }))
        << "no preference gives the platform's palette back";
    EXPECT_EQ(appearance.scheme(), DesktopAppearance::Scheme::NoPreference);
    change(1);
    ASSERT_TRUE(spinUntil([&] { return DesktopAppearance::isDark(widget.palette()); }));
    change(2);
    // The wait is on the scheme, not the palette. The palette checks follow once the posted events
    // are delivered.
    ASSERT_TRUE(spinUntil([&] { return appearance.scheme() == DesktopAppearance::Scheme::Light; }));
    // The application's palette is set with the scheme; a widget takes it from an
    // event Qt posts meanwhile, which the loop may not have delivered yet when the
    // wait above ends (its rounds are short on a loaded machine).
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(DesktopAppearance::isDark(QApplication::palette()));
    EXPECT_FALSE(DesktopAppearance::isDark(widget.palette()));
}
