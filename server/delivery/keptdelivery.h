#pragma once

// One owner's kept lines on their way from its box to its connection.
//
// They are read from the store a page at a time and written a window at a
// time. Each counts as delivered once the answer to the first "#N" after
// it comes back, which a client gives only when it has read everything
// before; until then it stays in the store, so that a lost connection or a
// server that dies leaves it for the next. A client that frames its
// messages gets each line after a question with the line's number, and
// leaves out one it has shown already; others get a question after every
// line, or over TLS after a batch, since each answer is a record and
// records are counted.
//
// This decides what happens next and nothing else: the connection posts,
// reads, removes and tells as the steps say (see Keeper).

#include "server/stores/mailboxes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>

#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace server {

class KeptDelivery
{
public:
    // Read from the store at once, and on their way at once: a storm of
    // owners back holds a window each, not every box whole.
    static constexpr int page = 200;
    static constexpr int window = 50;
    // Answered lines taken out of the store together: a request each would
    // cost JetStream as much as the delivery.
    static constexpr int removedTogether = 64;
    // Lines before each question where each answer is a TLS record.
    static constexpr int recordsBatch = 16;

    enum class Asking {
        Numbered,  // a question with its line's number before each line
        EveryLine, // a question after each
        Batches,   // a question after each recordsBatch
    };
    explicit KeptDelivery(Asking asking) : m_asking(asking) {}

    // What the connection does next, in this order: post, then ask the
    // store, then tell the senders.
    struct Steps
    {
        std::vector<QByteArray> post;
        // Read the next page, of the lines kept after this id.
        std::optional<qint64> readAfter;
        // Answered for: out of the store, up to this id.
        std::optional<qint64> removeUpTo;
        // Every line is in: whom to tell, and of how many of theirs.
        std::map<QByteArray, int> delivered;
    };

    // Its owner came, or a line was kept for it while it is here.
    Steps more();
    // The store's answer to the last readAfter; nothing when it could not
    // be read, and the lines then wait for the next connection.
    Steps read(const std::optional<QList<Mailboxes::Line>> &lines, const QDateTime &now);
    // A message that answers one question or several ("#N", perhaps more
    // than one read together).
    Steps answered(QByteArrayView answers, const QDateTime &now);
    // The connection ends: what it has answered for leaves the store.
    std::optional<qint64> leaving();

    // Lines are still to come: a live private line waits behind them.
    bool underWay() const { return m_reading || m_more || !m_toWrite.empty(); }
    // A "#N" from the client now answers a question of this, not a nick.
    bool awaitsAnswers() const { return !m_questions.empty(); }

private:
    void write(Steps *steps, const QDateTime &now);
    void ask(Steps *steps, QByteArray question);
    void askForPage(Steps *steps);

    const Asking m_asking;
    bool m_reading = false; // a page is being read from the store
    bool m_more = false;    // there may be more after the last read
    qint64 m_lastRead = 0;
    std::deque<Mailboxes::Line> m_toWrite;
    // Written, not answered yet: each line's id and sender.
    std::deque<std::pair<qint64, QByteArray>> m_unanswered;
    // For each question written, how many of those its answer stands for.
    std::deque<int> m_questions;
    int m_sinceQuestion = 0;
    // Answered, not taken out of the store yet: the last of them.
    qint64 m_deliveredUpTo = 0;
    int m_deliveredSinceRemoval = 0;
    // Whose lines it had, to be told once all have arrived.
    std::map<QByteArray, int> m_from;
};

} // namespace server
