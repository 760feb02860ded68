/*
 * Tracks the desktop's colour scheme through the Settings portal on the given bus and switches the
 * application palette to match. start() subscribes to SettingChanged and sends an asynchronous
 * ReadOne, falling back to Read on older portals. The reply and later signals both reach apply(),
 * which unwraps and checks the value. apply() keeps scheme_ and applied_ in step: the platform's
 * palette is restored before it is compared with the wanted scheme, and schemeChanged fires only
 * when the scheme value differs from the last one.
 */
#include "platform/widgets/DesktopAppearance.h"

#include "platform/Log.h"

#include <QApplication>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStyle>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
constexpr int kReadTimeoutMs = 3000;

// The portal's value, unwrapped from the variants around it (Read wraps it twice).
std::optional<uint> schemeValue(QVariant value) {
    // Unwraps at most three QDBusVariant layers; a value still wrapped after that, or of any type
    // other than uint or int, is rejected.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>() &&
                        value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        value = value.value<QDBusVariant>().variant();
    if (value.metaType() != QMetaType::fromType<uint>() && value.metaType() != QMetaType::fromType<int>())
        return std::nullopt;
    const qlonglong number = value.toLongLong();
    // Only 0, 1 and 2 map onto Scheme; a value such as 3 gives nullopt, and apply() then leaves
    // everything as it was.
    if (number < 0 || number > 2)
        return std::nullopt;
    return uint(number);
}

} // namespace

DesktopAppearance::DesktopAppearance(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
    , bus_(bus) {}

void DesktopAppearance::start() {
    // Without a connection neither the signal nor the read is tried, so the scheme stays
    // NoPreference and the palette is untouched.
    if (!bus_.isConnected())
        return;
    // No service name: matching on it would make Qt ask the bus for its owner first.
    if (!bus_.connect(QString(), kPath, kInterface, QStringLiteral("SettingChanged"), this,
                      SLOT(settingChanged(QDBusMessage))))
        qCWarning(lcApp) << "the desktop portal's setting changes cannot be followed:"
                         << bus_.lastError().message();
    // Subscribing before reading means a change made while the read is pending still arrives as a
    // signal.
    read(QStringLiteral("ReadOne"));
}

void DesktopAppearance::read(const QString& method) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    call << kGroup << kKey;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kReadTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, method] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ErrorMessage) {
            // Portals before version 2 know only Read.
            if (method == QLatin1String("ReadOne") &&
                reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
                read(QStringLiteral("Read"));
            else
                qCDebug(lcApp) << "no colour scheme from the desktop portal:" << reply.errorName();
            return;
        }
        // A reply with no arguments is ignored; only its first argument carries the value.
        if (!reply.arguments().isEmpty())
            apply(reply.arguments().constFirst());
    });
}

void DesktopAppearance::settingChanged(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    // Other settings share this signal; only a three-argument one for the appearance group's
    // colour-scheme key is applied.
    if (args.size() == 3 && args[0].toString() == kGroup && args[1].toString() == kKey)
        apply(args[2]);
}

void DesktopAppearance::apply(const QVariant& value) {
    const auto number = schemeValue(value);
    if (!number)
        return;
    const Scheme scheme = Scheme(*number);
    // Taken before scheme_ is overwritten, so the signal fires only on a real change, while the
    // palette is checked again every time.
    const bool changed = scheme != scheme_;
    scheme_ = scheme;
    if (scheme == Scheme::NoPreference) {
        if (applied_) {
            applied_ = false;
            QApplication::setPalette(QPalette()); // the platform's palette again
        }
    } else {
        // The platform's own palette when it already matches (KDE, qt6ct), ours otherwise.
        if (applied_)
            QApplication::setPalette(QPalette());
        // Restoring first makes isDark() test the platform's palette rather than ours: a light
        // platform palette with Scheme::Dark gives applied_ true, an already dark one gives false.
        applied_ = isDark(QApplication::palette()) != (scheme == Scheme::Dark);
        if (applied_)
            QApplication::setPalette(scheme == Scheme::Dark ? darkPalette() : lightPalette());
    }
    if (changed)
        emit schemeChanged(scheme);
}

bool DesktopAppearance::isDark(const QPalette& palette) {
    // Dark means the window background is less light than its text; for darkPalette() that is
    // lightness 44 against 233.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

QPalette DesktopAppearance::lightPalette() {
    // Falls back to a palette built from white when no style is set.
    return QApplication::style() ? QApplication::style()->standardPalette() : QPalette(Qt::white);
}

QPalette DesktopAppearance::darkPalette() {
    QPalette p;
    // Active and Inactive share one colour so a window losing focus keeps its shade; Disabled gets
    // its own.
    const auto set = [&](QPalette::ColorRole role, const QColor& color, const QColor& disabled) {
        p.setColor(QPalette::Active, role, color);
        p.setColor(QPalette::Inactive, role, color);
        p.setColor(QPalette::Disabled, role, disabled);
    };
    const QColor text(0xe8, 0xe8, 0xea);
    const QColor faint(0x80, 0x80, 0x84);
    set(QPalette::Window, QColor(0x2b, 0x2b, 0x2e), QColor(0x2b, 0x2b, 0x2e));
    set(QPalette::WindowText, text, faint);
    set(QPalette::Base, QColor(0x1e, 0x1e, 0x20), QColor(0x24, 0x24, 0x26));
    set(QPalette::AlternateBase, QColor(0x33, 0x33, 0x36), QColor(0x33, 0x33, 0x36));
    set(QPalette::Text, text, faint);
    set(QPalette::Button, QColor(0x3a, 0x3a, 0x3e), QColor(0x33, 0x33, 0x36));
    set(QPalette::ButtonText, text, faint);
    set(QPalette::BrightText, Qt::white, Qt::white);
    set(QPalette::Light, QColor(0x4a, 0x4a, 0x4e), QColor(0x4a, 0x4a, 0x4e));
    set(QPalette::Midlight, QColor(0x42, 0x42, 0x46), QColor(0x42, 0x42, 0x46));
    set(QPalette::Mid, QColor(0x36, 0x36, 0x3a), QColor(0x36, 0x36, 0x3a));
    set(QPalette::Dark, QColor(0x1a, 0x1a, 0x1c), QColor(0x1a, 0x1a, 0x1c));
    set(QPalette::Shadow, Qt::black, Qt::black);
    set(QPalette::Highlight, QColor(0x3d, 0x8b, 0xf0), QColor(0x50, 0x50, 0x54));
    set(QPalette::HighlightedText, Qt::white, faint);
    set(QPalette::Link, QColor(0x6c, 0xb0, 0xff), faint);
    set(QPalette::LinkVisited, QColor(0xb0, 0x8c, 0xff), faint);
    set(QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3e), QColor(0x3a, 0x3a, 0x3e));
    set(QPalette::ToolTipText, text, faint);
    set(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9e), faint);
    return p;
}
