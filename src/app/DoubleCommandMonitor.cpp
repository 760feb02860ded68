/*
 * Keeps exactly one summon arrangement installed and reports it to the bound session. The
 * arrangement is a global key source when the platform grants it, otherwise a local key source
 * plus an optional fallback hot key, or nothing when the summon is off. bind() stores the session
 * and handler, follows the session's two summon settings and the application's activation, then
 * calls updateMonitoring(). updateMonitoring() always tears everything down before installing.
 * Every installed source feeds the same tap_, which decides when callHandler() runs.
 */
#include "app/DoubleCommandMonitor.h"

#include "app/SummonX11.h"
#include "platform/DefaultsStore.h"
#include "platform/Localization.h"
#include "platform/Log.h"
#include "session/AppSession.h"

#include <QGuiApplication>

#include <cstdio>

namespace {

// Function-local static, so the slot starts empty and shared() fills it on first use.
std::unique_ptr<DoubleCommandMonitor>& sharedSlot() {
    static std::unique_ptr<DoubleCommandMonitor> monitor;
    return monitor;
}

// Flushes after each line so the message shows at once even when stdout is a pipe.
void printLine(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

// A null platform is replaced by the desktop one, so platform_ is never null; every other method
// dereferences it unchecked.
DoubleCommandMonitor::DoubleCommandMonitor(std::unique_ptr<SummonPlatform> platform)
    : platform_(platform ? std::move(platform) : std::make_unique<DesktopSummonPlatform>()) {}

DoubleCommandMonitor::~DoubleCommandMonitor() {
    for (const auto& connection : subscriptions_)
        disconnect(connection);
    disconnect(activationObserver_);
}

// The first call builds a monitor with the default desktop platform.
DoubleCommandMonitor& DoubleCommandMonitor::shared() {
    auto& slot = sharedSlot();
    if (!slot)
        slot = std::make_unique<DoubleCommandMonitor>();
    return *slot;
}

// The previous monitor is destroyed here, so a reference taken earlier from shared() must not be
// used afterwards.
void DoubleCommandMonitor::setSharedForTesting(std::unique_ptr<DoubleCommandMonitor> monitor) {
    sharedSlot() = std::move(monitor);
}

QString DoubleCommandMonitor::disabledStatus() {
    return loc("Raccourci global désactivé.");
}
QString DoubleCommandMonitor::globalStatus() {
    return loc("Event tap global actif.");
}
QString DoubleCommandMonitor::globalDuringGrabsLostStatus() {
    return loc("Event tap global actif, sauf quand un programme capture le clavier (menu ouvert, "
               "glisser-déposer) : serveur X sans XInput 2.1.");
}
QString DoubleCommandMonitor::localWithAliasStatus() {
    return loc("Double ⌘ local uniquement ; alias global ⌘J actif.");
}
QString DoubleCommandMonitor::localWithoutAliasStatus() {
    return loc("Double ⌘ local uniquement (pas d’alias global).");
}
QString DoubleCommandMonitor::noGlobalShortcutStatus() {
    return loc("Double Ctrl local uniquement : aucun raccourci global n’est disponible sur cette session. "
               "Ombrix s’ouvre depuis le menu des applications.");
}
QString DoubleCommandMonitor::aliasPendingStatus() {
    return loc("Double Ctrl local uniquement ; raccourci global « Afficher Ombrix » demandé au bureau, en "
               "attente de sa réponse.");
}
// An empty trigger gets the text without a key. Otherwise %1 takes the trigger, e.g. "Ctrl+Alt+O"
// ends the text with "(Ctrl+Alt+O)".
QString DoubleCommandMonitor::desktopAliasStatus(const QString& trigger) {
    if (trigger.isEmpty())
        return loc(
            "Double Ctrl local uniquement ; raccourci global « Afficher Ombrix » enregistré, sa touche "
            "se choisit dans les réglages du bureau.");
    return loc("Double Ctrl local uniquement ; raccourci global « Afficher Ombrix » actif (%1).")
        .arg(trigger);
}

// Rebinding first drops the old subscriptions so no setting signal is handled twice. The
// activation observer survives rebinding and is connected only once.
void DoubleCommandMonitor::bind(AppSession* session, std::function<void()> handler) {
    session_ = session;
    handler_ = std::move(handler);
    for (const auto& connection : subscriptions_)
        disconnect(connection);
    subscriptions_.clear();
    if (session) {
        // The session signals every assignment: act only on a new value. The value
        // read is the stored one, so a change of the alias setting is applied with
        // the value just chosen.
        lastEnabled_ = session->doubleCommandEnabled();
        // Seeded before connecting, so the first signal is compared with the value at bind time.
        lastFallback_ = int(session->summonFallbackShortcut());
        subscriptions_ << connect(session, &AppSession::doubleCommandEnabledChanged, this, [this] {
            if (!session_ || session_->doubleCommandEnabled() == lastEnabled_)
                return;
            lastEnabled_ = session_->doubleCommandEnabled();
            updateMonitoring(lastEnabled_, true);
        });
        subscriptions_ << connect(session, &AppSession::summonFallbackShortcutChanged, this, [this] {
            if (!session_ || int(session_->summonFallbackShortcut()) == lastFallback_)
                return;
            lastFallback_ = int(session_->summonFallbackShortcut());
            // A change of the alias setting never prompts for permission (false), unlike a change
            // of the enabled flag.
            updateMonitoring(session_->doubleCommandEnabled(), false);
        });
    }
    if (!activationObserver_) {
        // qobject_cast yields null without a GUI application, and then activation is not followed.
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            activationObserver_ = connect(app, &QGuiApplication::applicationStateChanged, this,
                                          [this](Qt::ApplicationState state) {
                                              if (state == Qt::ApplicationActive)
                                                  handleAppDidBecomeActive();
                                          });
        }
    }
    // A null session counts as disabled: everything is torn down and, with no session, no status
    // is written.
    updateMonitoring(session ? session->doubleCommandEnabled() : false, true);
}

// Keeps handler_ and session_ and does not reset tap_. Clearing activationObserver_ lets a later
// bind() connect it again, since bind() only connects when it is empty.
void DoubleCommandMonitor::stop() {
    removeLocalSource();
    removeGlobalSource();
    removeFallbackHotKey();
    for (const auto& connection : subscriptions_)
        disconnect(connection);
    subscriptions_.clear();
    if (session_)
        session_->setGlobalShortcutStatusMessage(std::nullopt);
    disconnect(activationObserver_);
    activationObserver_ = {};
}

bool DoubleCommandMonitor::hasGlobalShortcutPermission() {
    return platform_->hasGlobalPermission();
}

// Storing kPromptKey means updateMonitoring() never prompts on its own again. askAgain() runs only
// when the hot key exists and is neither registered nor pending.
void DoubleCommandMonitor::requestGlobalShortcutPermission() {
    platform_->requestGlobalPermission();
    // Where the desktop binds the alias (the portal), its own dialog is the request.
    if (hotKey_ && !hotKey_->isRegistered() && !hotKey_->isPending())
        hotKey_->askAgain();
    DefaultsStore::shared().setBool(QString::fromLatin1(kPromptKey), true);
    if (session_)
        session_->setGlobalShortcutPermissionGranted(hasGlobalShortcutPermission());
}

// Global wins even if a local source or hot key also exists. Local needs only one of them.
DoubleCommandMonitor::Arrangement DoubleCommandMonitor::arrangement() const {
    if (globalSource_)
        return Arrangement::Global;
    if (localSource_ || hotKey_)
        return Arrangement::Local;
    return Arrangement::Off;
}

// Reset and teardown come first, so each call starts from Off. The hot key is installed before the
// local source because installLocalSource() writes its status from localFallbackStatusMessage(),
// which reads hotKey_. Example: enabled, no permission, never prompted, with promptIfNeeded true:
// it asks once, then installs the alias and the local source.
void DoubleCommandMonitor::updateMonitoring(bool enabled, bool promptIfNeeded) {
    tap_.reset();
    removeLocalSource();
    removeGlobalSource();
    removeFallbackHotKey();

    const bool permitted = hasGlobalShortcutPermission();
    if (session_)
        session_->setGlobalShortcutPermissionGranted(permitted);
    if (!enabled) {
        if (session_)
            session_->setGlobalShortcutStatusMessage(disabledStatus());
        return;
    }
    if (permitted) {
        installGlobalSource();
        return;
    }
    if (promptIfNeeded && !DefaultsStore::shared().boolValue(QString::fromLatin1(kPromptKey)).value_or(false))
        requestGlobalShortcutPermission();
    installFallbackHotKey();
    installLocalSource();
}

// Does not reset tap_. With permission and a global source it only refreshes the status text. With
// permission and no global source it swaps local and alias for global. Without permission it
// reinstalls local and alias only when the local source is missing.
void DoubleCommandMonitor::handleAppDidBecomeActive() {
    const bool permitted = hasGlobalShortcutPermission();
    if (session_)
        session_->setGlobalShortcutPermissionGranted(permitted);
    if (!session_ || !session_->doubleCommandEnabled())
        return;
    if (permitted) {
        if (globalSource_) {
            session_->setGlobalShortcutStatusMessage(globalSourceStatusMessage());
            return;
        }
        removeLocalSource();
        removeFallbackHotKey();
        installGlobalSource();
        return;
    }
    if (localSource_) {
        session_->setGlobalShortcutStatusMessage(localFallbackStatusMessage());
        return;
    }
    installFallbackHotKey();
    installLocalSource();
}

// When creation fails it falls back to the local source alone, without the fallback hot key, and
// refreshes the permission flag. installLocalSource() writes the status.
void DoubleCommandMonitor::installGlobalSource() {
    if (globalSource_)
        return;
    globalSource_ = platform_->createGlobalSource();
    if (!globalSource_) {
        printLine("Ombrix: failed to create a global keyboard event tap; falling back to local monitoring.");
        if (session_)
            session_->setGlobalShortcutPermissionGranted(hasGlobalShortcutPermission());
        installLocalSource();
        return;
    }
    printLine("Ombrix: installed global keyboard event tap for double-command detection.");
    if (session_)
        session_->setGlobalShortcutStatusMessage(globalSourceStatusMessage());
    connectSource(globalSource_.get());
    // Must follow the assignment of globalSource_, since updateTapRecovery() reads it.
    updateTapRecovery();
}

// Each removal recomputes release reliability from the sources that remain.
void DoubleCommandMonitor::removeGlobalSource() {
    globalSource_.reset();
    updateTapRecovery();
}

// The status is written even when the platform gives no local source. Then arrangement() depends
// on whether a hot key exists.
void DoubleCommandMonitor::installLocalSource() {
    if (localSource_)
        return;
    localSource_ = platform_->createLocalSource();
    if (localSource_)
        connectSource(localSource_.get());
    updateTapRecovery();
    if (session_)
        session_->setGlobalShortcutStatusMessage(localFallbackStatusMessage());
}

void DoubleCommandMonitor::removeLocalSource() {
    localSource_.reset();
    updateTapRecovery();
}

QString DoubleCommandMonitor::globalSourceStatusMessage() const {
    return globalSource_ && !globalSource_->reportsEveryKeyEvent() ? globalDuringGrabsLostStatus()
                                                                   : globalStatus();
}

void DoubleCommandMonitor::updateTapRecovery() {
    // Held keys are never forgotten only when every key event comes from one source
    // that sees them all; the local source (alone or beside the global one) misses
    // the releases typed into other programs.
    tap_.setReleasesReliable(globalSource_ && globalSource_->reportsEveryKeyEvent() && !localSource_);
}

// Installs only with a session whose alias setting is CommandJ. A null hot key from the platform
// leaves nothing installed.
void DoubleCommandMonitor::installFallbackHotKey() {
    if (hotKey_ || !session_ || session_->summonFallbackShortcut() != SummonFallbackShortcut::CommandJ)
        return;
    hotKey_ = platform_->createHotKey();
    if (!hotKey_)
        return;
    // A press calls the handler at once: no double-tap rule, no tap state.
    connect(hotKey_.get(), &SummonHotKey::pressed, this, &DoubleCommandMonitor::callHandler);
    // A desktop that answers later (the portal): the status follows its answer.
    connect(hotKey_.get(), &SummonHotKey::registrationChanged, this, [this] {
        // Only while the local source is installed, so a late answer never overwrites the global
        // or disabled status.
        if (session_ && localSource_)
            session_->setGlobalShortcutStatusMessage(localFallbackStatusMessage());
    });
    // Logs the hot key's state at install time; a later answer arrives through
    // registrationChanged.
    qCDebug(lcSummon) << "Summon alias"
                      << (hotKey_->isRegistered() ? "registered"
                          : hotKey_->isPending()  ? "asked"
                                                  : "refused by the desktop");
}

void DoubleCommandMonitor::removeFallbackHotKey() {
    hotKey_.reset();
}

// Example: CommandJ chosen, registered, desktop chooses the key, empty trigger gives the
// desktopAliasStatus text without a key. Chosen but neither registered nor pending gives
// noGlobalShortcutStatus.
QString DoubleCommandMonitor::localFallbackStatusMessage() const {
    // Tells what works, not what was asked: the alias only when the desktop took it.
    if (!session_ || session_->summonFallbackShortcut() != SummonFallbackShortcut::CommandJ)
        return localWithoutAliasStatus();
    if (hotKey_ && hotKey_->isRegistered())
        return hotKey_->desktopChoosesKey() ? desktopAliasStatus(hotKey_->triggerDescription())
                                            : localWithAliasStatus();
    if (hotKey_ && hotKey_->isPending())
        return aliasPendingStatus();
    return noGlobalShortcutStatus();
}

// Global and local sources feed the same tap_. The handler runs only when flagsChanged() returns
// true. Other key presses go to tap_ as kOtherKey.
void DoubleCommandMonitor::connectSource(SummonKeySource* source) {
    connect(source, &SummonKeySource::commandKeyChanged, this,
            [this](quint16 keyCode, bool hasOtherModifiers, double timestamp) {
                if (tap_.flagsChanged(keyCode, hasOtherModifiers, timestamp))
                    callHandler();
            });
    connect(source, &SummonKeySource::otherKeyDown, this,
            [this] { tap_.keyDown(DoubleCommandTap::kOtherKey); });
}

// bind() may reassign handler_ during the call, which would destroy the function object that is
// running. Calling the copy avoids that.
void DoubleCommandMonitor::callHandler() {
    if (handler_) {
        // The handler may rebind or stop the monitor: call a copy.
        auto handler = handler_;
        handler();
    }
}
