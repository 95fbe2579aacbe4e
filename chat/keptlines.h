#pragma once

#include <QByteArrayView>
#include <QSet>

namespace chat {

// The lines the server kept for the user while away each come right after
// a "#N" with their number. The server counts one as delivered once the
// client answers the next "#N"; a connection lost before that answer came
// back brings the line again, and this client has shown it already: the
// copy is left out.
class KeptLines
{
public:
    // Whether the message is to be handled as ever; false for a copy.
    bool take(QByteArrayView message);

private:
    QSet<qint64> m_shown;
    bool m_copyNext = false;
};

} // namespace chat
