#pragma once

#include <QHash>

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
// dropped. Times are nanoseconds on one steady clock of the caller's.
class RoomBudget
{
public:
    struct Settings
    {
        // Below what pacing delivers to each client (1000 / gap a second).
        double linesPerSecond = 60;
        double lineBurst = 120;
        double bytesPerSecond = 128 * 1024;
        double byteBurst = 128 * 1024;
    };

    explicit RoomBudget(const Settings &settings);

    enum class Verdict {
        Within, // the room has room
        Fair,   // the room is over, but the sender is within its share
        Over,   // dropped
    };
    // Whether the sender's line of `bytes` may go out now; it is counted
    // when it may. A sender is any pointer the caller keeps apart.
    Verdict admit(const void *sender, qsizetype bytes, qint64 now);
    // The sender is gone.
    void forget(const void *sender) { m_senders.remove(sender); }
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
    };
    void decay(Rate &rate, qint64 now) const;
    void refill(qint64 now);

    Settings m_settings;
    double m_lines;
    double m_bytes;
    qint64 m_refilled = 0;
    // While lines are being dropped the room is over, whatever its budget
    // has refilled: only shares pass, or the refill would go to whoever
    // comes first, and the flood with it.
    qint64 m_droppedAt = -1;
    QHash<const void *, Rate> m_senders;
    // Counting the senders walks them all, so it is done at most this often.
    qint64 m_countedAt = -1;
    int m_count = 0;
};

} // namespace server
