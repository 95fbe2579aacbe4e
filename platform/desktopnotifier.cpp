/*
 * Shows notifications through the session bus and reports when one is clicked or the latest is
 * gone. One Notify call is under way at a time, because its reply brings the number needed to
 * replace or close that notification. What show() or withdraw() is asked meanwhile is remembered
 * in m_next and m_withdrawn, and the reply's handler carries it out.
 */
#include "platform/desktopnotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace platform {
namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

} // namespace

DesktopNotifier::DesktopNotifier(const QString &appName, const QString &icon, QObject *parent)
    : QObject(parent)
    , m_appName(appName)
    , m_icon(icon)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    m_connected = bus.isConnected();
    if (!m_connected)
        return;
    bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
    bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
}

void DesktopNotifier::show(const QString &summary, const QString &body, bool replaceLast)
{
    if (!m_connected)
        return;
    // A newer notice cancels a withdrawal still waiting for the reply; otherwise the handler would
    // drop this one.
    m_withdrawn = false;
    // Its number is on its way: this one replaces it once it is here.
    if (m_waiting) {
        // One place, so the newest wins: of A, B, C shown quickly, A appears and C then replaces
        // it.
        m_next = Wanted{summary, body};
        return;
    }
    send({summary, body}, replaceLast ? m_shown : 0);
}

void DesktopNotifier::send(const Wanted &wanted, uint replaces)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("org.vortenix.Vortenix"));
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    // The default action is what clicking the notification does.
    call << m_appName << replaces << m_icon << wanted.summary << wanted.body
         << QStringList{QStringLiteral("default"), QStringLiteral("Открыть чат")} << hints << qint32(-1);
    m_waiting = true;
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        // Cleared before anything below, since withdraw() does nothing but note the wish while a
        // call is waiting.
        m_waiting = false;
        const QDBusPendingReply<uint> reply = *watcher;
        // No service: nothing shown, and nothing to replace.
        m_shown = reply.isError() ? 0 : reply.value();
        if (m_shown != 0)
            m_open.insert(m_shown);
        if (m_withdrawn) {
            m_next.reset();
            withdraw();
            return;
        }
        if (m_next)
            send(*std::exchange(m_next, std::nullopt), m_shown);
    });
}

void DesktopNotifier::withdraw()
{
    m_withdrawn = true;
    m_next.reset();
    if (!m_connected || m_waiting || m_open.isEmpty())
        return;
    for (const uint id : std::as_const(m_open)) {
        QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("CloseNotification"));
        call << id;
        QDBusConnection::sessionBus().asyncCall(call);
    }
    // Both are emptied before the service reports these closings, so onClosed finds no match and
    // ended() is not emitted a second time.
    m_open.clear();
    const bool hadLast = std::exchange(m_shown, 0u) != 0;
    if (hadLast)
        emit ended();
}

void DesktopNotifier::onActionInvoked(uint id, const QString &action)
{
    // The service's signals can concern other programs' notifications too; m_open holds the
    // numbers of ours, older ones included.
    if (id != 0 && m_open.contains(id) && action == QLatin1String("default"))
        emit activated();
}

void DesktopNotifier::onClosed(uint id, uint)
{
    m_open.remove(id);
    // An older notification that closes leaves the latest, and the burst it stands for, as they
    // were.
    if (id == 0 || id != m_shown)
        return;
    m_shown = 0;
    emit ended();
}

} // namespace platform
