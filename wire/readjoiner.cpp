#include "readjoiner.h"

#include "grammar.h"

#include <utility>

namespace wire {

ReadJoiner::ReadJoiner(int settleMs, qsizetype maxBytes, QObject *parent)
    : QObject(parent)
    , m_settleMs(settleMs)
    , m_maxBytes(maxBytes)
{
    m_settle.setSingleShot(true);
    m_settle.setTimerType(Qt::PreciseTimer);
    m_settle.setInterval(settleMs);
    connect(&m_settle, &QTimer::timeout, this, &ReadJoiner::settled);
}

void ReadJoiner::setSettleMs(int ms)
{
    m_settleMs = ms;
    m_settle.setInterval(ms);
}

void ReadJoiner::add(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    // The previous message's pause has passed, whether or not its timer
    // has had its turn yet; unless what comes now cannot start a message.
    if (!isEmpty() && m_lastRead.isValid() && m_lastRead.elapsed() > m_settleMs && messageStartIn(bytes, 0) == 0)
        flush();
    m_lastRead.start();
    if (!m_oversized) {
        if (m_pending.isEmpty())
            m_pending = bytes;
        else
            m_pending += bytes;
        if (m_maxBytes >= 0 && m_pending.size() > m_maxBytes) {
            m_oversized = true;
            m_oversizedKind = m_pending.left(2);
            m_pending = QByteArray();
        }
    }
    m_settle.start();
}

void ReadJoiner::settled()
{
    // Bytes waiting unread came while this reader was held up: the next
    // read says whether they go on with this message.
    if (m_moreWaiting && m_moreWaiting())
        return;
    flush();
}

void ReadJoiner::flush()
{
    m_settle.stop();
    // The state is cleared before the signal goes out, so a slot that calls add() begins a new
    // message.
    if (std::exchange(m_oversized, false)) {
        emit oversized(std::exchange(m_oversizedKind, QByteArray()));
        return;
    }
    if (!m_pending.isEmpty())
        emit message(std::exchange(m_pending, QByteArray()));
}

} // namespace wire
