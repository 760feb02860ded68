#include "app/widgets/TrayPopover.h"

#include "app/TrayWatchX11.h"
#include "app/widgets/MenuBarView.h"
#include "app/widgets/ShellAccessibility.h"
#include "app/widgets/StatusIcon.h"
#include "platform/Log.h"
#include "platform/widgets/SymbolIcon.h"

#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

TrayPopover::TrayPopover(ShellScreens screens, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint)
    , screens_(std::move(screens)) {
    setFixedSize(MenuBarController::kPopoverSize);
    setWindowTitle(QStringLiteral("Ombrix"));
    ShellAccessibility::install(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    if (QSystemTrayIcon::isSystemTrayAvailable())
        createTray();
    else
        qCInfo(lcApp) << "no system tray on this desktop: a launch from the applications menu, the summon "
                         "and links open the popover";
    // An X11 tray host that starts later (a panel after the program at login, a
    // restarted panel) gets the icon; one that ends takes it away.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        trayWatch_ = X11TrayWatch::create();
        if (trayWatch_)
            connect(trayWatch_.get(), &X11TrayWatch::changed, this, &TrayPopover::trayHostChanged);
    }
}

void TrayPopover::createTray() {
    // Our own icon at once; the icon theme is searched (files on disk) once the
    // program runs, and its icon, when it has one, takes the place of ours.
    tray_ = new QSystemTrayIcon(ownStatusIcon(), this);
    tray_->setToolTip(QStringLiteral("Ombrix"));
    // Every click answers as the left one: the popover holds every action
    // (Settings, quit), on every kind of tray.
    connect(tray_, &QSystemTrayIcon::activated, this, [](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Unknown)
            MenuBarController::shared().togglePopover();
    });
    const qsizetype windows = QApplication::topLevelWidgets().size();
    tray_->show();
    // The toolkit docks an X11 (XEmbed) icon as a small window of its own; an icon it
    // shows over D-Bus (StatusNotifierItem) has none and does not live in the X11 tray.
    trayInX11_ = QApplication::topLevelWidgets().size() > windows;
    QTimer::singleShot(0, tray_, [tray = tray_] { tray->setIcon(statusIcon()); });
}

void TrayPopover::trayHostChanged() {
    // An icon shown over D-Bus has its own host, which the toolkit follows itself.
    if (tray_ && !trayInX11_)
        return;
    // A new host takes a new icon (docked anew); a host gone leaves none, and the
    // popover is reached through the applications menu, the summon and links. The
    // watch says so, not the toolkit: it may not have read the change yet, and where
    // its icons go over D-Bus it would ask the session bus and wait for the answer.
    delete tray_;
    tray_ = nullptr;
    if (trayWatch_ && trayWatch_->hasTray()) {
        createTray();
        qCInfo(lcApp) << "a system tray appeared: the icon is in it";
    } else {
        qCInfo(lcApp) << "the system tray went away: a launch from the applications menu, the summon and "
                         "links open the popover";
    }
}

TrayPopover::~TrayPopover() = default;

MenuBarView* TrayPopover::view() {
    if (!view_) {
        view_ = new MenuBarView(screens_);
        view_->onQuit = onQuit_;
        layout()->addWidget(view_);
    }
    return view_;
}

void TrayPopover::setQuitHandler(std::function<void()> handler) {
    onQuit_ = std::move(handler);
    if (view_)
        view_->onQuit = onQuit_;
}

QIcon TrayPopover::statusIcon() {
    // A themed symbolic icon keeps its name, which a StatusNotifierItem host
    // recolours; its pixmaps are the fallback.
    const QString name = QString::fromLatin1(StatusIcon::kThemeName);
    if (QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name);
    return ownStatusIcon();
}

QIcon TrayPopover::ownStatusIcon() {
    return StatusIcon::drawn(StatusIcon::trayForeground());
}

void TrayPopover::present() {
    view();
    if (isVisible()) {
        raise();
        activateWindow();
        return;
    }
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        // A Wayland client cannot place its windows: the compositor does.
        qCInfo(lcApp) << "popover shown where the compositor puts it";
    } else {
        const QPoint pointer = QCursor::pos();
        std::optional<QRect> iconRect;
        if (tray_ && tray_->geometry().isValid() && !tray_->geometry().isEmpty())
            iconRect = tray_->geometry();
        QScreen* screen =
            iconRect ? QGuiApplication::screenAt(iconRect->center()) : QGuiApplication::screenAt(pointer);
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
        const std::optional<QPoint> pointerInside =
            area.contains(pointer) ? std::optional<QPoint>(pointer) : std::nullopt;
        setGeometry(popoverGeometry(size(), area, iconRect, pointerInside, tray_ != nullptr));
        qCInfo(lcApp).noquote() << "popover shown"
                                << (iconRect        ? "by the tray icon"
                                    : pointerInside ? "near the pointer"
                                                    : "on the screen")
                                << "at" << geometry() << "on" << (screen ? screen->name() : QString());
    }
    show();
    raise();
    activateWindow();
}
