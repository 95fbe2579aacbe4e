/*
 * Decodes chat lines into spoken text and gathers them, with changes in the list of users, until
 * they may be told. Lines and lists are stored as they arrive, and the first to wait starts the
 * clock from which dueAt() reckons. take() then refills the tokens, works out the users' change,
 * spends tokens on what it tells and empties the queue. The caller passes the time in, so all
 * calls must use one clock in milliseconds.
 */
#include "announcements.h"

#include "wire/codec.h"

#include <algorithm>

namespace chat {
namespace {

// More names than this changing at once are told as the new count.
constexpr qsizetype namesTold = 3;

QString spokenSender(QByteArrayView nick)
{
    // A label without a time ("Сервер", or "user>") still may end in ">".
    if (nick.endsWith('>'))
        nick.chop(1);
    return wire::fromWindows1251(nick);
}

} // namespace

std::optional<QString> spokenLine(const ShowLine &line, QStringView currentNick)
{
    const QString sender = spokenSender(line.senderNick);
    if (!currentNick.isEmpty() && sender == currentNick)
        return std::nullopt;
    // The clamp keeps sliced() within the line: a textStart past the end gives an empty text.
    const QString text = wire::fromWindows1251(QByteArrayView(line.text).sliced(qMin(line.textStart, line.text.size())));
    return sender + (line.personal ? QStringLiteral(" лично вам: ") : QStringLiteral(": ")) + text;
}

Announcements::Announcements(Settings settings)
    : m_settings(settings)
    , m_tokens(settings.burst)
{
}

void Announcements::lineArrived(QString spoken, qint64 now)
{
    if (!m_waitingSince)
        m_waitingSince = now;
    // Capping the list is enough: tokens never exceed burst, so lines told one by one are all held
    // here. The count goes on past it.
    if (m_lines.size() < m_settings.burst)
        m_lines.append(spoken);
    m_newestLine = std::move(spoken);
    ++m_lineCount;
}

void Announcements::usersReplaced(const QStringList &names, qint64 now)
{
    if (!m_waitingSince) {
        m_waitingSince = now;
        m_usersFirst = true;
    }
    // A newer list replaces one still waiting, so someone who came and left in between is not
    // told.
    m_users = names;
    m_usersWaiting = true;
}

void Announcements::forgetUsers()
{
    m_usersKnown = false;
    m_toldUsers.clear();
    m_users.clear();
    m_usersWaiting = false;
}

std::optional<qint64> Announcements::dueAt() const
{
    if (!m_waitingSince)
        return std::nullopt;
    // Counted from the first thing waiting, not the newest, so a steady stream cannot put it off.
    const qint64 settled = *m_waitingSince + m_settings.settleMs;
    if (m_tokens > 0)
        return settled;
    return std::max(settled, m_refilledAt + m_settings.refillMs);
}

void Announcements::refill(qint64 now)
{
    if (m_tokens >= m_settings.burst) {
        m_refilledAt = now;
        return;
    }
    while (m_tokens < m_settings.burst && now - m_refilledAt >= m_settings.refillMs) {
        ++m_tokens;
        // Steps by whole intervals to keep the remainder: with no tokens, 3200 ms after the last
        // refill at 1500 ms each, two are added and 200 ms count towards the third.
        m_refilledAt += m_settings.refillMs;
    }
}

QString Announcements::shortened(const QString &text, int longest) const
{
    if (text.size() <= longest)
        return text;
    return text.first(longest) + QChar(0x2026);
}

std::optional<QString> Announcements::usersChange()
{
    if (!m_usersWaiting)
        return std::nullopt;
    m_usersWaiting = false;
    const QSet<QString> now(m_users.cbegin(), m_users.cend());
    QStringList came;
    for (const QString &name : std::as_const(m_users))
        if (!m_toldUsers.contains(name))
            came.append(name);
    QStringList left;
    for (const QString &name : std::as_const(m_toldUsers))
        if (!now.contains(name))
            left.append(name);
    // A QSet has no fixed order; sorting makes the spoken one stable.
    std::sort(left.begin(), left.end());
    const bool known = std::exchange(m_usersKnown, true);
    m_toldUsers = now;
    if (came.isEmpty() && left.isEmpty())
        return std::nullopt;
    if (!known || came.size() + left.size() > namesTold)
        return QStringLiteral("Сейчас в чате: %1").arg(m_users.size());
    QStringList parts;
    if (!came.isEmpty())
        parts.append(QStringLiteral("Вход в чат: ") + came.join(QStringLiteral(", ")));
    if (!left.isEmpty())
        parts.append(QStringLiteral("Выход из чата: ") + left.join(QStringLiteral(", ")));
    return parts.join(QStringLiteral(". "));
}

QStringList Announcements::take(qint64 now)
{
    const std::optional<qint64> due = dueAt();
    if (!due)
        return {};
    refill(now);
    if (now < *due || m_tokens == 0)
        return {};

    // Only after the checks above: usersChange() marks the list as told, so an early return past
    // it would lose the change.
    const std::optional<QString> users = usersChange();
    QStringList lines;
    // With 3 tokens, two lines and a users' change need 3 and are told in full; three lines and
    // the change need 4, so the lines become a count for one token.
    const qsizetype needed = m_lineCount + (users ? 1 : 0);
    if (needed <= m_tokens) {
        for (const QString &line : std::as_const(m_lines))
            lines.append(shortened(line, m_settings.longestText));
        m_tokens -= int(needed);
    } else if (m_lineCount == 1) {
        lines.append(shortened(m_newestLine, m_settings.longestText));
        --m_tokens;
    } else {
        // Too many to tell one by one: how many, and the newest, for one.
        lines.append(QStringLiteral("Новых сообщений: %1. Последнее: %2")
                         .arg(m_lineCount)
                         .arg(shortened(m_newestLine, m_settings.longestText)));
        --m_tokens;
    }

    QStringList said;
    if (users && m_usersFirst)
        said.append(*users);
    said.append(lines);
    if (users && !m_usersFirst)
        said.append(*users);

    m_lines.clear();
    m_lineCount = 0;
    m_newestLine.clear();
    m_waitingSince.reset();
    m_usersFirst = false;
    return said;
}

} // namespace chat
