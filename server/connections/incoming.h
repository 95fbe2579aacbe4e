#pragma once

#include "server/budgets/budget.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QTcpSocket;

namespace wire {
class FrameReader;
class ReadJoiner;
} // namespace wire

namespace server {

class TlsSession;

// What a connection's bytes become, whatever it speaks: each message
// whole, or why the connection ends. A plain connection's messages are
// told apart by the pauses between them; over TLS its records are opened
// first, each counted against the connection's record budget, and our own
// client frames its messages inside them. A new kind of connection is one
// more of these.
//
// It lives as long as its socket, which it is a child of: what it hands on
// may end the connection while it is still at work.
class Incoming : public QObject
{
public:
    struct Sink
    {
        // A message; false when the connection hears no more, having been
        // refused or closed by what it said.
        std::function<bool(const QByteArray &message)> message;
        // One over the line limit, dropped whole: its first two bytes.
        std::function<bool(const QByteArray &kind)> oversized;
        // The client asked for the server's next sending key.
        std::function<void()> keyUpdateAsked;
        // It is refused, told why (and the log told `logged`).
        std::function<void(const QString &why, const QString &logged)> refuse;
        // TLS broke (the log's words for how), or the client said
        // goodbye (nothing).
        std::function<void(const QString &failure)> end;
    };
    struct Settings
    {
        qsizetype maxMessageBytes = 64 * 1024;
        int settleMs = 2;
        int recordBurst = 200;
        int recordsPerSecond = 100;
    };

    using QObject::QObject;
    // What came from the socket (nothing: what the handshake left).
    virtual void add(const QByteArray &bytes) = 0;
    // Nothing more is heard.
    virtual void stop() = 0;

    // For `tls`, or plain without one; `socket` tells whether more bytes
    // wait unread, for a plain connection's pauses.
    static Incoming *of(QTcpSocket *socket, TlsSession *tls, const Settings &settings, Sink sink);
};

} // namespace server
