#pragma once

#include "server/budgets/lineverdict.h"
#include "server/cluster/clusterwire.h"
#include "server/delivery/writers.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

class QTcpSocket;
class QTimer;

namespace server {

class Incoming;
class TlsSession;

// One connection to the chat server, from its acceptance to its end: what
// the server's parts know of it.
struct Client
{
    QTcpSocket *socket = nullptr;
    TlsSession *tls = nullptr;
    // Where its writer holds its queue.
    Writers::Link link = 0;
    enum class State {
        Unnamed, // hears nothing but "#N" and is heard only naming itself
        Naming,  // its nick is being looked up: still hears and is heard nothing
        Named,
        Closing, // refused: its last lines go out, then it is closed
    };
    State state = State::Unnamed;
    QHostAddress address;
    // Its place among the connections, in the order they came.
    quint64 order = 0;
    // The SHA-256 of its TLS client key; empty for a plain connection.
    QByteArray key;
    // What its nick looks like (see nickKey), once named.
    QString nickKey;
    // Its nick, machine and since when, as the chat sees it once named.
    cluster::User user;
    // What its bytes become; the socket's child.
    Incoming *input = nullptr;
    QTimer *nameDeadline = nullptr;
    quint64 namingTicket = 0; // while Naming
    LineBudgets::Sender budgets;
    // Since when it is in the chat, on the server's clock (ns): named, or
    // its nick bound to its key.
    qint64 since = 0;

    explicit Client(const LineBudgets::Settings &lines) : budgets(lines) {}
};

} // namespace server
