#include "server/budgets/roombudget.h"

#include <algorithm>

#include <QtGlobal>

#include <cmath>

namespace server {
namespace {

// A sender's rate is a moving average over about this long: long enough
// that a person's line every few seconds reads as about the rate it is, not
// as a burst at the moment it arrives; short enough that a flood is cut to
// its share after a few lines.
constexpr double averagingSeconds = 5.0;
// Below this a sender is no longer one of the moment's: a line some 20 s
// ago, well below any share the room gives.
constexpr double idleLinesPerSecond = 0.01;
constexpr qint64 countEveryNs = 100'000'000;
// A flood is over after this long without a dropped line.
constexpr qint64 calmNs = 10'000'000'000;

} // namespace

RoomBudget::RoomBudget(const Settings &settings)
    : m_settings(settings)
    , m_linesPerSecond(settings.linesPerSecond)
    , m_lineBurst(settings.lineBurst)
    , m_settledPerSecond(settings.linesPerSecond)
    , m_settledBurst(settings.lineBurst)
    , m_lines(settings.lineBurst)
    , m_bytes(settings.byteBurst)
    , m_settledLines(settings.lineBurst)
    , m_settledBytes(settings.byteBurst)
{
}

void RoomBudget::decay(Rate &rate, qint64 now) const
{
    const double factor = std::exp(-double(now - rate.at) / 1e9 / averagingSeconds);
    rate.lines *= factor;
    rate.bytes *= factor;
    rate.tried *= factor;
    rate.at = now;
}

void RoomBudget::refill(qint64 now)
{
    if (m_refilled == 0)
        m_refilled = now;
    const double seconds = double(now - m_refilled) / 1e9;
    m_refilled = now;
    m_lines = qMin(m_lineBurst, m_lines + seconds * m_linesPerSecond);
    m_bytes = qMin(m_settings.byteBurst, m_bytes + seconds * m_settings.bytesPerSecond);
    m_settledLines = qMin(m_settledBurst, m_settledLines + seconds * m_settledPerSecond);
    m_settledBytes = qMin(m_settings.byteBurst, m_settledBytes + seconds * m_settings.bytesPerSecond);
}

int RoomBudget::activeSenders(qint64 now)
{
    if (m_countedAt >= 0 && now - m_countedAt < countEveryNs)
        return m_count;
    m_countedAt = now;
    m_count = 0;
    for (auto it = m_senders.begin(); it != m_senders.end();) {
        decay(*it, now);
        if (it->tried < idleLinesPerSecond) {
            it = m_senders.erase(it);
            continue;
        }
        ++m_count;
        ++it;
    }
    return m_count;
}

void RoomBudget::carryAtMost(double linesPerSecond)
{
    const double most = std::max(0.0, linesPerSecond);
    const double full = std::max(1e-9, m_settings.linesPerSecond);
    m_linesPerSecond = std::min(m_settings.linesPerSecond, most);
    // The people's lines come on top of the room's: together they stay
    // within what can be carried.
    m_settledPerSecond = std::clamp(most - m_linesPerSecond, 0.0, m_settings.linesPerSecond);
    m_lineBurst = m_settings.lineBurst * m_linesPerSecond / full;
    m_settledBurst = m_settings.lineBurst * m_settledPerSecond / full;
    // Held below the room's own rate, a burst is what the writers would
    // still owe everyone after it: a quarter of a second of what they carry,
    // not the room's seconds.
    if (m_linesPerSecond < m_settings.linesPerSecond) {
        m_lineBurst = std::min(m_lineBurst, std::max(1.0, m_linesPerSecond / 4));
        m_settledBurst = std::min(m_settledBurst, std::max(1.0, m_settledPerSecond / 4));
    }
    m_lines = std::min(m_lines, m_lineBurst);
    m_settledLines = std::min(m_settledLines, m_settledBurst);
}

RoomBudget::Verdict RoomBudget::admit(const SenderId &sender, qsizetype bytes, qint64 now, qint64 since)
{
    return admitLine(sender, bytes, now, since, false);
}

RoomBudget::Verdict RoomBudget::admitFromElsewhere(const SenderId &sender, qsizetype bytes, qint64 now, qint64 since)
{
    return admitLine(sender, bytes, now, since, true);
}

RoomBudget::Verdict RoomBudget::admitLine(const SenderId &sender, qsizetype bytes, qint64 now, qint64 since,
                                          bool elsewhere)
{
    // What of each budget a line may owe: the other servers' lines may go
    // that much deeper than this server's own.
    const double kept = elsewhere ? 0 : m_othersShare;
    const double owedBySettled = elsewhere ? m_othersShare : 0;
    refill(now);
    const bool known = m_senders.contains(sender);
    Rate rate = m_senders.value(sender, Rate{0, 0, 0, now});
    decay(rate, now);
    rate.tried += 1.0 / averagingSeconds;
    const bool personsGap = rate.lastTried < 0 || now - rate.lastTried >= personGapNs;
    rate.lastTried = now;
    // The rate as it would be with this line: so no sender's share is
    // exceeded, and together they stay within the room's rate.
    const double lines = rate.lines + 1.0 / averagingSeconds;
    const double size = rate.bytes + double(bytes) / averagingSeconds;
    const bool dropping = m_droppedAt >= 0 && now - m_droppedAt < 1'000'000'000;
    const bool within = !dropping && m_lines >= 1 && m_bytes >= double(bytes);
    bool allowed = within;
    // Someone in the chat before the flood, posting as a person does: the
    // flood's senders, however many, take nothing of theirs.
    if (!within) {
        if (m_overAt < 0 || now - m_overAt >= calmNs)
            m_floodSince = now;
        m_overAt = now;
    }
    const bool settled = !within && since < m_floodSince && rate.tried <= personLinesPerSecond && personsGap
                         && m_settledLines - 1 >= -m_settledBurst * owedBySettled
                         && m_settledBytes - double(bytes) >= -m_settings.byteBurst * owedBySettled;
    bool overShare = false;
    if (!allowed && !settled) {
        const int senders = activeSenders(now) + (known ? 0 : 1);
        const double share = m_linesPerSecond / senders;
        const double byteShare = m_settings.bytesPerSecond / senders;
        // With more senders than the room has lines, one line alone would
        // pass a share: a sender well under its share may still speak. Not
        // with a line longer than its share of bytes over the averaging
        // time, or a crowd of long-line senders, each speaking now and
        // then, would carry the room past its bytes.
        const bool light = rate.lines <= share / 2 && rate.bytes <= byteShare / 2
                           && double(bytes) <= byteShare * averagingSeconds;
        // What the room lends is one burst at most: as a flood starts its
        // senders are few and their shares large, and each would pass at
        // once. A short line from a light sender is lent whatever the debt
        // in bytes, so a flood of long lines never shuts out a person.
        const bool canLendLine = m_lines - 1 >= -m_lineBurst * (1 - kept);
        const bool canLendBytes = m_bytes - double(bytes) >= -m_settings.byteBurst * (1 - kept);
        const bool fair = lines <= share && size <= byteShare;
        allowed = canLendLine && (canLendBytes ? fair || light : light && size <= byteShare);
        // Told as what it is: posting, or trying to, more than its share.
        overShare = (!fair && !light) || rate.tried > share;
    }
    // Counted from its first line, not at the next count: a flood's
    // senders all come at once.
    if (!known && m_countedAt >= 0)
        ++m_count;
    if (!allowed && !settled) {
        m_senders.insert(sender, rate);
        m_droppedAt = now;
        return overShare ? Verdict::OverShare : Verdict::Full;
    }
    m_senders.insert(sender, Rate{lines, size, rate.tried, now, rate.lastTried});
    if (settled) {
        m_settledLines -= 1;
        m_settledBytes -= double(bytes);
        m_lines = qMax(-m_lineBurst, m_lines - 1);
        m_bytes = qMax(-m_settings.byteBurst, m_bytes - double(bytes));
        return Verdict::Settled;
    }
    // Fair lines are lent by the room; once the flood stops it is soon
    // within again.
    m_lines = qMax(-m_lineBurst, m_lines - 1);
    m_bytes = qMax(-m_settings.byteBurst, m_bytes - double(bytes));
    return within ? Verdict::Within : Verdict::Fair;
}

} // namespace server
