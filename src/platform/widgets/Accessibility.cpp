#include "platform/widgets/Accessibility.h"

#include "platform/Characters.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QTimer>

namespace {

constexpr const char* kNoticeName = "ombrixScreenReaderNotice";
constexpr const char* kToldProperty = "ombrixToldText";
// Long enough for a reader to ask a notice's name and role after it showed.
constexpr int kNoticeLifetimeMs = 8000;
// Notices of one window alive at once: a burst lets the oldest go first.
constexpr int kMaxNotices = 8;

// A notice: nothing to see, nothing to click, never focused.
class Notice : public QWidget {
public:
    Notice(QWidget* window, const QString& text)
        : QWidget(window) {
        setObjectName(QLatin1String(kNoticeName));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(0, 0, 0, 0);
        setAccessibleName(text);
    }

protected:
    void paintEvent(QPaintEvent*) override {}
};

QAccessibleInterface* noticeFactory(const QString&, QObject* object) {
    if (object && object->isWidgetType() && object->objectName() == QLatin1String(kNoticeName))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
    return nullptr;
}

} // namespace

QString ScreenReader::shortened(const QString& text, int maxChars) {
    const QString trimmed = text.trimmed();
    if (Characters::count(trimmed) <= maxChars)
        return trimmed;
    QString cut = Characters::left(trimmed, std::max(maxChars - 1, 0));
    // After the last whole word, where one ends in the second half.
    qsizetype end = cut.size();
    while (end > cut.size() / 2 && !cut.at(end - 1).isSpace())
        --end;
    if (end > cut.size() / 2)
        cut.truncate(end);
    return cut.trimmed() + QStringLiteral("…");
}

void ScreenReader::tell(QWidget* context, const QString& text) {
    if (!context || text.trimmed().isEmpty() || !QAccessible::isActive())
        return;
    QWidget* window = context->window();
    if (!window || !window->isVisible())
        return;
    static const bool installed = [] {
        QAccessible::installFactory(noticeFactory);
        return true;
    }();
    Q_UNUSED(installed);
    // The oldest notices go first (children keep the order they were made in).
    const QString name = QLatin1String(kNoticeName);
    for (qsizetype alive = window->findChildren<QWidget*>(name, Qt::FindDirectChildrenOnly).size();
         alive >= kMaxNotices; --alive)
        delete window->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
    auto* notice = new Notice(window, shortened(text));
    // Showing it is what a reader hears: a notification that appears.
    notice->show();
    QTimer::singleShot(kNoticeLifetimeMs, notice, [notice] {
        notice->hide();
        notice->deleteLater();
    });
}

void ScreenReader::tellWhenShown(QLabel* label) {
    if (!label)
        return;
    if (!label->isVisible() || label->text().isEmpty()) {
        label->setProperty(kToldProperty, QVariant());
        return;
    }
    if (label->property(kToldProperty).toString() == label->text())
        return;
    label->setProperty(kToldProperty, label->text());
    tell(label, label->text());
}

void ScreenReader::showMessage(QLabel* label, const std::optional<QString>& text) {
    if (!label)
        return;
    if (label->text() != text.value_or(QString()))
        label->setText(text.value_or(QString()));
    if (label->isHidden() == text.has_value())
        label->setVisible(text.has_value());
    tellWhenShown(label);
}

void paintFocusRing(QPainter& painter, const QRectF& rect, const QPalette& palette, qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(1.0);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(palette.color(QPalette::Highlight), 2));
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), radius, radius);
    painter.restore();
}

QString focusRingStyle(const QString& selector) {
    return selector + QStringLiteral(":focus { border: 2px solid palette(highlight); border-radius: 5px; }");
}
