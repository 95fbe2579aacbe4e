/*
 * Passes lines, notices and user lists to chat::Announcements while a screen reader listens, each
 * stamped by one clock, and speaks what is due when a single-shot timer fires.
 */
#include "chatannouncer.h"

#include "platform/accessibility.h"
#include "platform/announcer.h"

#include <QWidget>

namespace shell {

ChatAnnouncer::ChatAnnouncer(QWidget *window)
    : QObject(window)
    , m_voice(new platform::Announcer(window))
{
    m_clock.start();
    m_due.setSingleShot(true);
    connect(&m_due, &QTimer::timeout, this, &ChatAnnouncer::speak);
}

void ChatAnnouncer::lineArrived(const chat::ShowLine &line, QStringView currentNick)
{
    if (!platform::accessibilityListening())
        return;
    if (std::optional<QString> spoken = chat::spokenLine(line, currentNick)) {
        m_announcements.lineArrived(std::move(*spoken), now());
        schedule();
    }
}

void ChatAnnouncer::noticeArrived(const QString &text)
{
    if (!platform::accessibilityListening())
        return;
    m_announcements.lineArrived(text, now());
    schedule();
}

void ChatAnnouncer::usersReplaced(const QStringList &names)
{
    if (!platform::accessibilityListening())
        return;
    m_announcements.usersReplaced(names, now());
    schedule();
}

void ChatAnnouncer::schedule()
{
    // A running timer is left alone, so a new arrival does not put off speech already planned.
    if (m_due.isActive())
        return;
    // A due time already past becomes 0: due 500 at 620 gives -120, raised to 0.
    if (const std::optional<qint64> due = m_announcements.dueAt())
        m_due.start(int(qMax<qint64>(0, *due - now())));
}

void ChatAnnouncer::speak()
{
    const QStringList said = m_announcements.take(now());
    if (!said.isEmpty())
        m_voice->say(said.join(QStringLiteral(". ")));
    // The timer has run out by now; whatever dueAt() still reports needs it started again.
    schedule();
}

} // namespace shell
