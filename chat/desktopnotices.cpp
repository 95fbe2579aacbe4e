#include "chat/desktopnotices.h"

#include "wire/codec.h"

namespace chat {

std::optional<DesktopNotice> desktopNoticeFor(const ShowLine &line, QStringView currentNick)
{
    const QString sender = wire::fromWindows1251(line.senderNick);
    if (!currentNick.isEmpty() && sender == currentNick)
        return std::nullopt;
    const QString text = wire::fromWindows1251(QByteArrayView(line.text).sliced(qMin(line.textStart, line.text.size())));
    if (line.personal)
        return DesktopNotice{QStringLiteral("%1 лично вам").arg(sender), text};
    if (currentNick.isEmpty() || !text.contains(currentNick, Qt::CaseInsensitive))
        return std::nullopt;
    return DesktopNotice{sender, text};
}

QString newLinesCount(int lines)
{
    const int lastTwo = lines % 100;
    const int last = lines % 10;
    if (last == 1 && lastTwo != 11)
        return QStringLiteral("%1 новое сообщение").arg(lines);
    if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14))
        return QStringLiteral("%1 новых сообщения").arg(lines);
    return QStringLiteral("%1 новых сообщений").arg(lines);
}

NoticeBurst::Shown NoticeBurst::add(const DesktopNotice &notice, qint64 nowMs)
{
    const bool joins = m_lines > 0 && nowMs - m_lastMs < m_foldMs;
    m_lines = joins ? m_lines + 1 : 1;
    m_lastMs = nowMs;
    if (!joins)
        return {notice, false};
    // The count heads it; the newest line shows who and what.
    return {{newLinesCount(m_lines), QStringLiteral("%1: %2").arg(notice.summary, notice.body)}, true};
}

} // namespace chat
