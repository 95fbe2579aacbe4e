#include "chat/roompast.h"

#include "chat/counted.h"

#include "wire/grammar.h"

#include <QHashFunctions>

namespace chat {
namespace {

QString linesWord(int lines)
{
    return counted(lines, QStringLiteral("%1 сообщение"), QStringLiteral("%1 сообщения"),
                   QStringLiteral("%1 сообщений"));
}

} // namespace

size_t RoomPast::digest(QByteArrayView sender, QByteArrayView text)
{
    return qHashMulti(0, sender, text);
}

RoomPast::Is RoomPast::take(QByteArrayView message)
{
    if (const std::optional<wire::RoomLineMark> mark = wire::roomLineOf(message)) {
        m_marked = true;
        m_count = mark->count;
        m_copy = m_shownNumbers.contains(mark->number);
        m_shownNumbers.insert(mark->number);
        return Is::AsEver; // answered as every "#N" is
    }
    if (std::exchange(m_marked, false) && message.startsWith("#M")) {
        // What a live line of it showed: its sender and its text; the
        // label's time is the sender's own, the past's when it was said.
        const std::optional<wire::ChatLine> line = wire::splitChatLine(message);
        if (line && m_shownLive.contains(digest(wire::labelNick(line->label), line->text)))
            m_copy = true;
        if (std::exchange(m_copy, false))
            return Is::Copy;
        const bool first = !std::exchange(m_replaying, true);
        ++m_shown;
        return first ? Is::Heading : Is::Past;
    }
    // The question after the last line, or anything after it, ends it.
    if (m_replaying) {
        m_replaying = false;
        m_ended = std::exchange(m_shown, 0);
    }
    return Is::AsEver;
}

void RoomPast::shownLive(const ShowLine &line)
{
    if (line.personal)
        return;
    const QByteArrayView text = QByteArrayView(line.text).sliced(qMin(line.textStart, line.text.size()));
    const size_t shown = digest(line.senderNick, text);
    if (m_shownLive.contains(shown))
        return;
    m_shownLive.insert(shown);
    m_liveOrder.push_back(shown);
    if (qsizetype(m_liveOrder.size()) > liveRemembered) {
        m_shownLive.remove(m_liveOrder.front());
        m_liveOrder.pop_front();
    }
}

int RoomPast::takeEnded()
{
    return std::exchange(m_ended, 0);
}

QString pastHeading(int lines)
{
    return QStringLiteral("— пока вас не было — %1").arg(linesWord(lines));
}

QString pastSummary(int lines)
{
    return QStringLiteral("пока вас не было: %1").arg(linesWord(lines));
}

} // namespace chat
