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
// It reads its socket itself and lives as long as it, being its child:
// what it hands on may end the connection while it is still at work, and
// whoever ends it says stop().
class Incoming : public QObject
{
public:
    // Who hears each whole message: the naming first, then the router.
    using Hearer = std::function<void(const QByteArray &message)>;
    struct Sink
    {
        Hearer message;
        // One over the line limit, dropped whole: its first two bytes.
        std::function<void(const QByteArray &kind)> oversized;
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
    // From now on its messages go to `hearer`.
    virtual void hear(Hearer hearer) = 0;
    // Nothing more is heard.
    virtual void stop() = 0;

    // For `tls`, or plain without one.
    static Incoming *of(QTcpSocket *socket, TlsSession *tls, const Settings &settings, Sink sink);
};

} // namespace server
