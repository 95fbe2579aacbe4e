#pragma once

#include "server/cluster/clusterwire.h"

#include <QByteArray>
#include <QObject>
#include <QString>

namespace server::cluster {

// How a server reaches the other servers of its chat. NATS is the real one;
// the membership rules are written against this alone, so they can be
// tried with servers joined in one process.
class Transport : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool isConnected() const = 0;
    // This server's id in the chat, new at every start.
    virtual const QByteArray &serverId() const = 0;
    virtual QByteArray chat() const = 0;
    // Where it is connected, for the log, without any secret.
    virtual QString where() const = 0;

    // Sent only while connected: what a server says while it is cut off
    // must not reach the others later, out of its time.
    virtual void publish(const Presence &presence) = 0;
    // A public line to every server; a private one to the server of its
    // addressee alone, so no other server (nor anyone else listening on the
    // chat's public subjects) receives its text.
    virtual void publish(const Line &line) = 0;
    virtual void publishTo(const QByteArray &server, const Line &line) = 0;
    // The answer to another server's private line, to that server alone.
    virtual void publishTo(const QByteArray &server, const Receipt &receipt) = 0;
    // Waits a moment until what was published has left.
    virtual void flush() = 0;

signals:
    void connectionChanged(bool connected);
    void presenceArrived(const server::cluster::Presence &presence);
    void lineArrived(const server::cluster::Line &line);
    void receiptArrived(const server::cluster::Receipt &receipt);
};

} // namespace server::cluster
