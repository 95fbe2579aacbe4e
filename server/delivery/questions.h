#pragma once

#include "server/delivery/writers.h"

#include <QHash>

#include <deque>
#include <optional>

namespace server {

// Who asked each "#N" a connection has not answered yet. A client answers
// every "#N" with its nick, in the order they came, and an answer says it
// has read everything before its question: the kept lines and the room's
// history ask on the same connection, and each answer is theirs whose
// question it answers.
class Questions
{
public:
    enum class Asker : char { Kept, History };

    void asked(Writers::Link link, Asker asker) { m_asked[link].push_back(asker); }
    // Whose question the next answer answers; nothing when none waits.
    std::optional<Asker> answered(Writers::Link link)
    {
        const auto found = m_asked.find(link);
        if (found == m_asked.end() || found->empty())
            return std::nullopt;
        const Asker asker = found->front();
        found->pop_front();
        return asker;
    }
    void forget(Writers::Link link) { m_asked.remove(link); }

private:
    QHash<Writers::Link, std::deque<Asker>> m_asked;
};

} // namespace server
