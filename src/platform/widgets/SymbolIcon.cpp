/*
 * Maps symbol names to icons and draws them in one colour, as fixed pixmaps, as icons recoloured
 * from a widget's palette at paint time, or in labels redrawn on palette changes. symbolIcon()
 * checks a bundled SVG first, then the theme name table, and sets up the icon theme once, only
 * when a theme icon is first needed. tintedSymbol() paints that icon and then recolours it.
 * PaletteSymbolEngine and setLabelSymbol() both build on it. Each widget's followers are its
 * children and are found again by key, so each key holds only one callback.
 */
#include "platform/widgets/SymbolIcon.h"

#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QWidget>

#include <algorithm>

namespace {

// Symbol name → freedesktop icon name. Add a line per symbol a view uses.
const QHash<QString, QString>& themeNames() {
    // Built once, on first use. Several symbols share one theme icon. A symbol missing here gets
    // an empty name from value(), so symbolIcon() returns a null icon unless an SVG of its own
    // exists.
    static const QHash<QString, QString> names = {
        {"gearshape", "preferences-system-symbolic"},
        {"xmark", "window-close-symbolic"},
        {"xmark.circle.fill", "window-close-symbolic"},
        {"checkmark", "object-select-symbolic"},
        {"checkmark.circle.fill", "emblem-ok-symbolic"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
        {"arrow.clockwise", "view-refresh-symbolic"},
        {"folder", "folder-symbolic"},
        {"doc", "text-x-generic-symbolic"},
        {"trash", "user-trash-symbolic"},
        {"plus", "list-add-symbolic"},
        {"minus", "list-remove-symbolic"},
        {"square.and.pencil", "document-edit-symbolic"},
        {"clock", "document-open-recent-symbolic"},
        {"cpu", "computer-symbolic"},
        {"desktopcomputer", "computer-symbolic"},
        {"lock", "changes-prevent-symbolic"},
        {"lock.fill", "changes-prevent-symbolic"},
        {"lock.open", "changes-allow-symbolic"},
        {"mic", "audio-input-microphone-symbolic"},
        {"mic.fill", "audio-input-microphone-symbolic"},
        {"speaker.wave.2", "audio-speakers-symbolic"},
        {"speaker.wave.2.fill", "audio-speakers-symbolic"},
        {"power", "system-shutdown-symbolic"},
        {"info.circle", "dialog-information-symbolic"},
        {"questionmark.circle", "help-about-symbolic"},
        {"magnifyingglass", "system-search-symbolic"},
        {"chevron.down", "pan-down-symbolic"},
        {"chevron.right", "pan-end-symbolic"},
        {"network", "network-wired-symbolic"},
        {"wifi", "network-wireless-symbolic"},
        {"person.crop.circle", "avatar-default-symbolic"},
        {"bell", "preferences-system-notifications-symbolic"},
        {"stop.fill", "media-playback-stop-symbolic"},
        {"play.fill", "media-playback-start-symbolic"},
        {"text.bubble.fill", "chat-message-new-symbolic"},
        {"clock.arrow.circlepath", "document-open-recent-symbolic"},
        {"externaldrive.connected.to.line.below", "network-server-symbolic"},
        {"lock.shield", "security-high-symbolic"},
        {"waveform", "audio-x-generic-symbolic"},
        {"play.circle.fill", "media-playback-start-symbolic"},
        {"minus.circle.fill", "list-remove-symbolic"},
        {"sparkles", "starred-symbolic"},
        {"a.circle", "starred-symbolic"},
        {"g.circle", "starred-symbolic"},
        {"m.circle", "starred-symbolic"},
        {"d.circle", "starred-symbolic"},
        {"cube", "package-x-generic-symbolic"},
        {"chevron.up.chevron.down", "pan-down-symbolic"},
        {"arrow.up.circle.fill", "go-up-symbolic"},
        {"slider.horizontal.3", "emblem-system-symbolic"},
        {"checkmark.shield.fill", "security-high-symbolic"},
        {"key.slash", "channel-insecure-symbolic"},
        {"key.fill", "dialog-password-symbolic"},
        {"exclamationmark.shield", "security-low-symbolic"},
        {"xmark.shield", "process-stop-symbolic"},
        {"lock.open.display", "changes-allow-symbolic"},
        {"cloud", "weather-overcast-symbolic"},
        {"bolt.fill", "thunderbolt-symbolic"},
        {"bolt.slash", "action-unavailable-symbolic"},
        {"hand.raised.fill", "action-unavailable-symbolic"},
        {"clock.badge.exclamationmark", "alarm-symbolic"},
        {"clock.badge.xmark", "appointment-missed-symbolic"},
        {"arrow.triangle.2.circlepath.circle.fill", "emblem-synchronizing-symbolic"},
        {"checkmark.arrow.trianglehead.clockwise", "emblem-ok-symbolic"},
        {"arrowshape.turn.up.forward.fill", "mail-forward-symbolic"},
        {"wrench.and.screwdriver.fill", "applications-engineering-symbolic"},
        {"stethoscope", "system-run-symbolic"},
        {"touchid", "auth-fingerprint-symbolic"},
        {"exclamationmark.circle.fill", "emblem-important-symbolic"},
        {"waveform.circle.fill", "audio-x-generic-symbolic"},
        {"arrow.2.circlepath", "view-refresh-symbolic"},
        {"exclamationmark.triangle", "dialog-warning-symbolic"},
    };
    return names;
}

// The static initialiser runs the lambda only once per process, however many icons are asked for.
void ensureThemeChosen() {
    // The offscreen and minimal platforms have no theme of their own, and look
    // for themes only in the resources.
    static const bool chosen = [] {
        QStringList paths = QIcon::themeSearchPaths();
        // An unset or empty XDG_DATA_DIRS falls back to the two default data dirs. Each dir's
        // "icons" subfolder is appended only if it is not already listed, so the existing paths
        // keep their priority.
        QStringList dataDirs = qEnvironmentVariable("XDG_DATA_DIRS").split(':', Qt::SkipEmptyParts);
        if (dataDirs.isEmpty())
            dataDirs = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
        for (const QString& dir : dataDirs) {
            const QString icons = dir + QStringLiteral("/icons");
            if (!paths.contains(icons))
                paths << icons;
        }
        QIcon::setThemeSearchPaths(paths);
        // The theme is only replaced when none is named or only hicolor is; a theme the user
        // already chose is kept.
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    Q_UNUSED(chosen);
}

} // namespace

QString symbolThemeName(const QString& symbolName) {
    return themeNames().value(symbolName);
}

QIcon symbolIcon(const QString& symbolName) {
    // A bundled SVG comes before the table. For "cpu", ":/icons/cpu.svg" is used when present, and
    // "computer-symbolic" otherwise.
    const QString own = QStringLiteral(":/icons/%1.svg").arg(symbolName);
    if (QFile::exists(own))
        return QIcon(own);
    const QString themed = symbolThemeName(symbolName);
    if (themed.isEmpty())
        return QIcon();
    // Called only on the theme path, so symbols with their own SVG never touch the theme settings.
    ensureThemeChosen();
    return QIcon::fromTheme(themed);
}

QPixmap tintedSymbol(const QString& symbolName, const QColor& color, int size, qreal ratio) {
    // The buffer is in device pixels. With size 16 and ratio 2 it is 32×32, and painting uses the
    // logical 16×16 rect because the ratio is set before drawing.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    const QIcon icon = symbolIcon(symbolName);
    if (icon.isNull())
        return pixmap;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    icon.paint(&painter, QRect(0, 0, size, size));
    // SourceIn keeps the icon's alpha and replaces its colour, so the fill must come after
    // icon.paint(). Swapped, the pixmap would be a solid square.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(0, 0, size, size), color);
    return pixmap;
}

namespace {

// Draws the symbol at paint time in the colours of the owner's palette as it is then.
class PaletteSymbolEngine : public QIconEngine {
public:
    PaletteSymbolEngine(QString symbol, const QWidget* owner, QPalette::ColorRole role)
        : symbol_(std::move(symbol))
        , owner_(owner)
        , role_(role) {}

    // Keeps a single cached pixmap. It is rebuilt when the side or the colour differs from the
    // last call, so the same size and colour asked for repeatedly costs one drawing.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        // `size` is in device pixels: drawn at ratio 1, QIcon sets the ratio.
        const int side = std::min(size.width(), size.height());
        const QColor color = colorFor(mode);
        // The cache is drawn at ratio 1, so its width equals the side it was made for.
        if (cache_.isNull() || cache_.width() != side || cacheColor_ != color) {
            cache_ = tintedSymbol(symbol_, color, side, 1.0);
            cacheColor_ = color;
        }
        return cache_;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        // Asks for device pixels, then restores the ratio so the pixmap covers the logical square.
        // A 40×20 rect gives side 20, drawn 10 px in from the left.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const int side = std::min(rect.width(), rect.height());
        QPixmap drawn = pixmap(QSize(side, side) * ratio, mode, state);
        drawn.setDevicePixelRatio(ratio);
        painter->drawPixmap(
            QRect(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side, side),
            drawn);
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return QSize(side, side);
    }

    // Copies the symbol, owner and role but not the cache. If the owner is gone, data() is null
    // and the clone uses the application palette.
    QIconEngine* clone() const override { return new PaletteSymbolEngine(symbol_, owner_.data(), role_); }
    QString key() const override { return QStringLiteral("PaletteSymbolEngine"); }
    QString iconName() override { return symbolThemeName(symbol_); }

private:
    QColor colorFor(QIcon::Mode mode) const {
        // The QPointer turns null when the owner is destroyed, so a surviving icon falls back to
        // the application palette instead of a dangling widget.
        const QPalette palette = owner_ ? owner_->palette() : QPalette(QGuiApplication::palette());
        switch (mode) {
        case QIcon::Disabled:
            return palette.color(QPalette::Disabled, role_);
        case QIcon::Selected:
            // Selected ignores role_ and always uses the highlighted text colour.
            return palette.color(QPalette::Active, QPalette::HighlightedText);
        case QIcon::Normal:
        case QIcon::Active:
            break;
        }
        return palette.color(QPalette::Active, role_);
    }

    QString symbol_;
    QPointer<const QWidget> owner_;
    QPalette::ColorRole role_;
    QPixmap cache_;
    QColor cacheColor_;
};

// Calls its function again whenever the widget's palette or screen changes.
class PaletteFollower : public QObject {
public:
    // As a child of the widget, the follower is destroyed with it. The object name is the key
    // followPalette() looks it up by.
    PaletteFollower(QWidget* widget, const QString& key)
        : QObject(widget) {
        setObjectName(key);
        widget->installEventFilter(this);
    }

    void set(std::function<void()> apply) {
        apply_ = std::move(apply);
        // Runs immediately, so the widget is right before any palette or screen event comes.
        apply_();
    }

    // Returns false so the widget still handles these events itself. A screen change can change
    // the device pixel ratio that callbacks use.
    bool eventFilter(QObject*, QEvent* event) override {
        if (apply_ &&
            (event->type() == QEvent::PaletteChange || event->type() == QEvent::ScreenChangeInternal))
            apply_();
        return false;
    }

private:
    std::function<void()> apply_;
};

} // namespace

QIcon paletteSymbolIcon(const QString& symbolName, const QWidget* owner, QPalette::ColorRole role) {
    if (symbolIcon(symbolName).isNull())
        return QIcon();
    return QIcon(new PaletteSymbolEngine(symbolName, owner, role));
}

void followPalette(QWidget* widget, const QString& key, std::function<void()> apply) {
    PaletteFollower* follower = nullptr;
    // Only direct children with the same key count. Finding one replaces its callback rather than
    // adding a second follower for that key.
    for (QObject* child : widget->children()) {
        auto* candidate = dynamic_cast<PaletteFollower*>(child);
        if (candidate && candidate->objectName() == key) {
            follower = candidate;
            break;
        }
    }
    if (!follower)
        follower = new PaletteFollower(widget, key);
    follower->set(std::move(apply));
}

void setLabelSymbol(QLabel* label, const QString& symbolName, int size, SymbolColor color) {
    // The fixed key "symbol" is why a later call replaces the earlier one. The raw label pointer
    // is only used while the follower, a child of the label, is alive.
    followPalette(label, QStringLiteral("symbol"), [label, symbolName, size, color = std::move(color)] {
        const QColor shown = color ? color(label->palette()) : label->palette().color(QPalette::WindowText);
        const qreal ratio = label->devicePixelRatioF();
        // For black at 16 px and ratio 2 this is "cpu|#ff000000|16|2". When a palette or screen
        // event changes none of these, the pixmap is not drawn again.
        const QString key =
            QStringLiteral("%1|%2|%3|%4").arg(symbolName, shown.name(QColor::HexArgb)).arg(size).arg(ratio);
        if (label->property("ombrixSymbolKey").toString() == key)
            return;
        label->setProperty("ombrixSymbolKey", key);
        label->setPixmap(tintedSymbol(symbolName, shown, size, ratio));
    });
}

QColor secondarySymbolColor(const QPalette& palette) {
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    // Each channel moves 30% from text toward window. Black text on white gives about 0.3 grey in
    // every channel. Alpha comes out opaque whatever the inputs' alpha.
    constexpr float kToward = 0.3f;
    return QColor::fromRgbF(text.redF() + (window.redF() - text.redF()) * kToward,
                            text.greenF() + (window.greenF() - text.greenF()) * kToward,
                            text.blueF() + (window.blueF() - text.blueF()) * kToward);
}
