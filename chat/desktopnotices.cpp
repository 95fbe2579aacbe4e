/*
 * Picks the chat lines worth a desktop notice and folds those that come close together into one.
 * desktopNoticeFor decodes a line and returns a notice or nothing; NoticeBurst counts the notices
 * it is given and says whether each replaces the one before. Its count lasts until a long enough
 * pause or ended().
 */
#include "chat/desktopnotices.h"

#include "chat/counted.h"

#include "wire/codec.h"

namespace chat {
namespace {

// The nick as a word of its own: "ann" names Ann in "ann, lunch?", not in
// "planning".
bool names(const QString &text, QStringView nick)
{
    if (nick.isEmpty())
        return false;
    // Moves on by one character, so a hit inside a word does not end the search: in "planning,
    // ann" the hit at 2 fails and the one at 10 counts.
    for (qsizetype at = text.indexOf(nick, 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(nick, at + 1, Qt::CaseInsensitive)) {
        const qsizetype end = at + nick.size();
        const bool before = at == 0 || !text[at - 1].isLetterOrNumber();
        const bool after = end == text.size() || !text[end].isLetterOrNumber();
        if (before && after)
            return true;
    }
    return false;
}

} // namespace

std::optional<DesktopNotice> desktopNoticeFor(const ShowLine &line, QStringView currentNick)
{
    const QString sender = wire::fromWindows1251(line.senderNick);
    if (!currentNick.isEmpty() && sender == currentNick)
        return std::nullopt;
    const QString text = wire::fromWindows1251(QByteArrayView(line.text).sliced(qMin(line.textStart, line.text.size())));
    if (line.personal)
        return DesktopNotice{QStringLiteral("%1 лично вам").arg(sender), text};
    if (!names(text, currentNick))
        return std::nullopt;
    return DesktopNotice{sender, text};
}

QString newLinesCount(int lines)
{
    return counted(lines, QStringLiteral("%1 новое сообщение"), QStringLiteral("%1 новых сообщения"),
                   QStringLiteral("%1 новых сообщений"));
}

NoticeBurst::Shown NoticeBurst::add(const DesktopNotice &notice, qint64 nowMs)
{
    // The pause is measured from the newest line: with 5000 ms, lines at 0, 4000 and 8000 count 1,
    // 2, 3, and one at 13000 starts again.
    const bool joins = m_lines > 0 && nowMs - m_lastMs < m_foldMs;
    m_lines = joins ? m_lines + 1 : 1;
    m_lastMs = nowMs;
    if (!joins)
        return {notice, false};
    // The count heads it; the newest line shows who and what.
    return {{newLinesCount(m_lines), QStringLiteral("%1: %2").arg(notice.summary, notice.body)}, true};
}

} // namespace chat
