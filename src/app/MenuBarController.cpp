/*
 * Places the popover on screen and opens or closes it for the tray icon and for the summon.
 * popoverGeometry() is a pure function. The shared controller holds the session weakly and reaches
 * the popover only through the PopoverSurface interface. Only the summon path asks the session to
 * prepare first.
 */
#include "app/MenuBarController.h"

#include <algorithm>

// Example: size 380×520, screen (0,0,1920,1080), icon (1800,0,24,24). The icon centre y of 12 is
// above 540, so y = 23+1+4 = 28. x = 1811−190 = 1621 is clamped to 1920−380 = 1540.
QRect popoverGeometry(const QSize& size, const QRect& screen, const std::optional<QRect>& icon,
                      const std::optional<QPoint>& pointer, bool hasTray) {
    constexpr int gap = 4;
    QPoint topLeft;
    if (hasTray && icon && icon->isValid() && !icon->isEmpty()) {
        const bool iconAtBottom = icon->center().y() > screen.center().y();
        const int y = iconAtBottom ? icon->top() - gap - size.height() : icon->bottom() + 1 + gap;
        topLeft = QPoint(icon->center().x() - size.width() / 2, y);
    } else if (pointer) {
        topLeft = QPoint(pointer->x() - size.width() / 2, pointer->y() + gap);
    } else if (hasTray) {
        topLeft = QPoint(screen.right() + 1 - size.width() - gap, screen.top() + gap);
    } else {
        topLeft = screen.center() - QPoint(size.width() / 2, size.height() / 2);
    }
    // Inside the screen, whatever the icon's or the pointer's position.
    const int x =
        std::clamp(topLeft.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - size.width()));
    const int y =
        std::clamp(topLeft.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height()));
    return QRect(QPoint(x, y), size);
}

MenuBarController& MenuBarController::shared() {
    static MenuBarController controller;
    return controller;
}

void MenuBarController::configure(AppSession* session, PopoverSurface* popover) {
    session_ = session;
    popover_ = popover;
}

bool MenuBarController::isPopoverShown() const {
    return popover_ && popover_->isShown();
}

void MenuBarController::closePopover() {
    if (popover_ && popover_->isShown())
        popover_->dismiss();
}

// Unlike togglePopover(), only the opening path calls prepareForSummon(), and it does so before
// present(). With no popover configured, nothing is shown.
void MenuBarController::handleDoubleCommand() {
    if (isPopoverShown()) {
        popover_->dismiss();
        return;
    }
    if (session_)
        session_->prepareForSummon();
    if (popover_)
        popover_->present();
}

void MenuBarController::showPopover() {
    if (popover_)
        popover_->present();
}

void MenuBarController::togglePopover() {
    if (isPopoverShown()) {
        popover_->dismiss();
        return;
    }
    if (popover_)
        popover_->present();
}
