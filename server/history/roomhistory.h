#pragma once

#include "server/delivery/questions.h"
#include "server/delivery/writers.h"
#include "server/stores/historystore.h"

#include <QByteArray>
#include <QHash>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <deque>
#include <vector>
#include <functional>

namespace server {

class StoreThread;

// The room's recent public lines, for a user whose nick is bound to its key
// and who comes back: what was said since that key last had a line of the
// room, oldest first, right after its naming and before anything live.
//
// A line counts as given to a key once the key's client answers a "#N"
// asked after it (the client answers only once it has read what came
// before). While a bound client is in the room it is asked every few
// seconds, after the newest line it was handed, each client at a moment of
// its own so that the answers of a full room do not come at once; a line
// handed and not yet
// answered for when the connection ends comes again next time, marked with
// its number, and a client that has shown it leaves the copy out. So no
// line is skipped; what each key had is written to the store once a second
// and when the server stops, and only a server that dies can give a line
// of its last second once more, which our client then leaves out too.
//
// The lines are held here as well as in the store, so that a replay costs
// the loop nothing but its writes; the store is written behind, one change
// a second.
class RoomHistory : public QObject
{
public:
    struct Settings
    {
        int lines = 1000; // 0: nothing kept, nothing replayed
        int days = 7;
        int replay = 200;
        // How often a present client is asked what it has. Each question
        // is a record each way over TLS: asked every second, 3000 clients
        // cost the room 8 % more CPU and held its p99 at 21 ms, not 12.
        int askEveryMs = 5000;
    };
    using Post = std::function<void(Writers::Link link, const QByteArray &message)>;

    RoomHistory(const Settings &settings, Post post, Questions &questions, QObject *parent = nullptr);

    // Loads what the store keeps; a client named before it has is given
    // its replay once it has. The last store's pending change is written
    // first.
    void setStore(HistoryStore *store, StoreThread *thread);
    bool keeps() const { return m_settings.lines > 0 && m_store && m_loaded; }

    // A public line given to the room: from its sender's nick, as relayed.
    void said(const QByteArray &sender, const QByteArray &line);
    // A client named, its nick bound to `key`: what it missed is posted now.
    // `numbered` for a client that frames its messages (see
    // wire::roomLineQuestion); others get one question after the replay.
    void arrived(Writers::Link link, const QByteArray &key, bool numbered);
    // The client answered one of this part's questions.
    void answered(Writers::Link link);
    void left(Writers::Link link);
    // What each key had and the lines said go to the store now (the server
    // stops): the store's thread finishes it.
    void finish();

    qint64 newest() const { return m_newest; }

private:
    struct Present
    {
        QByteArray key;
        qint64 nextAskMs = 0;
        // For each question asked and not answered: the number of the last
        // line its answer stands for.
        std::deque<qint64> asked;
    };
    void ask(Writers::Link link, Present &present, const QByteArray &question, qint64 upTo);
    // What it missed up to line `upTo`, which the lines handed it since
    // follow.
    void replay(Writers::Link link, const QByteArray &key, bool numbered, qint64 upTo);
    struct Arrival
    {
        QByteArray key;
        bool numbered = false;
    };
    // Named while the store was still loading, in the order they came.
    std::vector<std::pair<Writers::Link, Arrival>> m_early;
    void tick();
    void write();
    bool hasUnwritten() const;
    // One change to the store; `retried` when a failure is to be written
    // again with the next.
    void send(bool retried);
    void trim(qint64 nowMs);
    HistoryStore::Limits limits(qint64 nowMs) const;

    Settings m_settings;
    Post m_post;
    Questions &m_questions;
    HistoryStore *m_store = nullptr;
    StoreThread *m_thread = nullptr;
    bool m_loaded = false;
    bool m_writing = false;
    qint64 m_newest = 0;
    std::deque<HistoryStore::Said> m_lines;
    QList<HistoryStore::Said> m_unwritten;
    QHash<QByteArray, qint64> m_given;
    QHash<QByteArray, qint64> m_givenUnwritten;
    QHash<Writers::Link, Present> m_present;
    QTimer m_tick;
    QElapsedTimer m_clock;
    qint64 m_writtenMs = 0;
};

} // namespace server
