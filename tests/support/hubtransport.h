#pragma once

// Servers of one chat joined inside a test's process, without a nats-server.

#include "server/cluster/clustertransport.h"

#include <QList>
#include <QMetaObject>

namespace testhub {

using namespace server::cluster;

// Servers of one chat joined inside the test's process: what one publishes
// reaches the others on a later turn of the loop, as it would through NATS.
// A server can be cut off (the others hear nothing from it and it hears
// nothing), or lose its link, which it notices.
class Hub;

class HubTransport : public Transport
{
public:
    HubTransport(Hub &hub, const QByteArray &id) : m_hub(hub), m_id(id) {}

    bool isConnected() const override { return m_connected; }
    const QByteArray &serverId() const override { return m_id; }
    QByteArray chat() const override { return "test"; }
    QString where() const override { return QStringLiteral("the test's hub"); }
    void publish(const Presence &presence) override;
    void publish(const Line &line) override;
    void publishTo(const QByteArray &server, const Line &line) override;
    void publishTo(const QByteArray &server, const Receipt &receipt) override;
    void flush() override {}

    void setConnected(bool connected)
    {
        m_connected = connected;
        emit connectionChanged(connected);
    }
    // Frozen: what it sends and what is sent to it goes nowhere, unnoticed.
    bool frozen = false;

private:
    friend class Hub;
    Hub &m_hub;
    QByteArray m_id;
    bool m_connected = false;
};

class Hub
{
public:
    template<typename Deliver>
    void send(HubTransport *from, const QByteArray &to, Deliver deliver)
    {
        if (!from->m_connected || from->frozen)
            return;
        for (HubTransport *t : std::as_const(members)) {
            if (t == from || (!to.isEmpty() && t->m_id != to))
                continue;
            QMetaObject::invokeMethod(t, [t, deliver] {
                if (t->m_connected && !t->frozen)
                    deliver(t);
            }, Qt::QueuedConnection);
        }
    }
    QList<HubTransport *> members;
};

inline void HubTransport::publish(const Presence &presence)
{
    m_hub.send(this, {}, [presence](HubTransport *t) { emit t->presenceArrived(presence); });
}
inline void HubTransport::publish(const Line &line)
{
    m_hub.send(this, {}, [line](HubTransport *t) { emit t->lineArrived(line); });
}
inline void HubTransport::publishTo(const QByteArray &server, const Line &line)
{
    m_hub.send(this, server, [line](HubTransport *t) { emit t->lineArrived(line); });
}
inline void HubTransport::publishTo(const QByteArray &server, const Receipt &receipt)
{
    m_hub.send(this, server, [receipt](HubTransport *t) { emit t->receiptArrived(receipt); });
}

} // namespace testhub
