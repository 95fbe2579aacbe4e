#pragma once

#include "server/budgets/senderid.h"

#include <QHash>

#include <limits>

#include <optional>

namespace server {

// What the whole room may carry. Pacing lets only so many messages a second
// reach each client, whoever sends them, so budgets per connection and per
// address are not enough: a few machines, each within its own, can fill
// every reader's queue until the server drops them all. The room's budget
// sits below what pacing delivers and is shared among the senders of the
// moment: while the room is within it every line passes; once it is over,
// a sender within its fair share (the room's rate over the number of
// senders) still loses nothing, and the lines of those above it are
// dropped. Those who were there before the flood began and post at a
// person's pace come first: their lines pass out of a budget of their own,
// as large as the room's, so that a flood of any number of senders never
// costs a person in the chat a line; the newcomers of the moment share what
// is left. Times are nanoseconds on one steady clock of the caller's.
class RoomBudget
{
public:
    struct Settings
    {
        // Below what pacing delivers to each client (1000 / gap a second).
        // A burst is what every paced reader has queued at once when a
        // flood begins, and a person's line waits behind it and behind
        // what the room lets through meanwhile: with 20, at most 0.2 s.
        // With 120, a flood of short lines from 200 to 400 addresses held
        // a person's line 0.9 s at its start (6000-byte lines meet the byte
        // budget first, so a flood of long lines never showed it).
        double linesPerSecond = 60;
        double lineBurst = 20;
        double bytesPerSecond = 128 * 1024;
        double byteBurst = 128 * 1024;
    };

    explicit RoomBudget(const Settings &settings);

    enum class Verdict {
        Within,   // the room has room
        Settled,  // the room is over, but the sender was there before and posts as a person does
        Fair,     // the room is over, but the sender is within its share
        OverShare, // dropped: the sender posts more than its share
        Full,     // dropped: within its share, but the room has lent all it may
    };
    static bool passes(Verdict verdict) { return verdict <= Verdict::Fair; }
    // At most this many lines a second, over the averaging time, and none
    // sooner than this after the one before, is a person's pace: a line
    // every second or two, a few in a row, never a stream.
    static constexpr double personLinesPerSecond = 1.0;
    static constexpr qint64 personGapNs = 400'000'000;

    // Whether the sender's line of `bytes` may go out now; it is counted
    // when it may. A sender is any id the caller keeps apart; `since`
    // is when it joined (or first held its key), on the same clock.
    Verdict admit(const SenderId &sender, qsizetype bytes, qint64 now, qint64 since = std::numeric_limits<qint64>::max());
    // A line another server let into the room a moment ago. Every server
    // counts every line of the room, each a little later than its own, so
    // at the edge of the budget they would each drop other lines, and a
    // line would reach some of the room and not the rest. With other
    // servers, this server's own lines may owe only half of what the room
    // lends, and theirs may owe half a burst more of what the people's
    // budget holds: what the others let in still comes in here, counted,
    // and this server's own lines give way instead.
    Verdict admitFromElsewhere(const SenderId &sender, qsizetype bytes, qint64 now, qint64 since);
    void keepRoomForOtherServers() { m_othersShare = 0.5; }
    // What this server can deliver, in lines a second to everyone there:
    // below the room's own rate, each line costs more deliveries than the
    // writers can make, and a line over it is refused now, and told, rather
    // than queued and lost later. The people's budget under a flood comes
    // out of what is left over.
    void carryAtMost(double linesPerSecond);
    // The sender is gone.
    void forget(const SenderId &sender) { m_senders.remove(sender); }
    int activeSenders(qint64 now);

private:
    struct Rate
    {
        // Moving rates, per second: of lines passed, of their bytes, and of
        // lines tried, which tells who is one of the moment's senders.
        double lines = 0;
        double bytes = 0;
        double tried = 0;
        qint64 at = 0;
        qint64 lastTried = -1; // when its last line came
    };
    Verdict admitLine(const SenderId &sender, qsizetype bytes, qint64 now, qint64 since, bool elsewhere);
    void decay(Rate &rate, qint64 now) const;
    void refill(qint64 now);

    Settings m_settings;
    // The room's rate and burst, and the people's, within what the server
    // can carry.
    double m_linesPerSecond;
    double m_lineBurst;
    double m_settledPerSecond;
    double m_settledBurst;
    double m_lines;
    double m_bytes;
    // The people's own budget while the room is over.
    double m_settledLines;
    double m_settledBytes;
    // What of its debt the room keeps for the other servers' lines.
    double m_othersShare = 0;
    // When the present flood began: the room's first line over its budget
    // after a calm, and the last one so far.
    qint64 m_floodSince = -1;
    qint64 m_overAt = -1;
    qint64 m_refilled = 0;
    // While lines are being dropped the room is over, whatever its budget
    // has refilled: only shares pass, or the refill would go to whoever
    // comes first, and the flood with it.
    qint64 m_droppedAt = -1;
    QHash<SenderId, Rate> m_senders;
    // Counting the senders walks them all, so it is done at most this often.
    qint64 m_countedAt = -1;
    int m_count = 0;
};

} // namespace server
