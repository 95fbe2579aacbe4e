#include "chat/keptlines.h"

#include "wire/grammar.h"

namespace chat {

bool KeptLines::take(QByteArrayView message)
{
    if (const std::optional<qint64> id = wire::keptLineOf(message)) {
        m_copyNext = m_shown.contains(*id);
        m_shown.insert(*id);
        return true; // answered as every "#N" is
    }
    if (message.startsWith("#N"))
        return true;
    // Only the message right after the number is the kept line.
    return !std::exchange(m_copyNext, false) || !message.startsWith("#P");
}

} // namespace chat
