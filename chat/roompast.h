#pragma once

#include "chat/protocol.h"

#include <QByteArrayView>
#include <QSet>
#include <QString>

#include <deque>

namespace chat {

// The room's lines said while the user was away, as the server gives them
// back after the naming: each right after a "#N" with its number in the
// room and how many come, and one more "#N" after the last. They are the
// past: shown apart, under one heading, and told as one. A line the server
// gives again (its answer was lost with a connection, or the server died
// before it wrote what this user had) is left out when this client has
// shown it already: the same number in a replay, or the same line live
// since the program started.
class RoomPast
{
public:
    enum class Is {
        AsEver,   // anything else: handled as ever
        Heading,  // the replay's first line: the heading goes before it
        Past,     // a line of the past
        Copy,     // shown already: left out
    };
    Is take(QByteArrayView message);
    // A live line of the room was shown.
    void shownLive(const ShowLine &line);
    // How many lines the replay under way brings, as the server says.
    int count() const { return m_count; }
    // Once, after the last line of a replay: how many of its lines were
    // shown; 0 otherwise.
    int takeEnded();

private:
    static size_t digest(QByteArrayView sender, QByteArrayView text);
    // Lines the server may give again are the last before a connection
    // ended: the newest live ones are enough.
    static constexpr qsizetype liveRemembered = 1000;
    QSet<qint64> m_shownNumbers;
    QSet<size_t> m_shownLive;
    std::deque<size_t> m_liveOrder;
    int m_count = 0;
    bool m_marked = false;  // the next message is a line of the past
    bool m_copy = false;
    bool m_replaying = false;
    int m_shown = 0;
    int m_ended = 0;
};

// "— пока вас не было — 37 сообщений", above the lines of the past.
QString pastHeading(int lines);
// "пока вас не было: 37 сообщений", for the desktop and the screen reader.
QString pastSummary(int lines);

} // namespace chat
