#pragma once

#include "clusterwire.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include <memory>

namespace server {

// The server's connection to the NATS cluster that joins the servers of one
// chat. It connects, and reconnects after a loss, by itself in the
// background. The NATS client's callbacks run on threads of its own; what
// they bring is handed to the thread that made the link, which alone sees
// these signals.
class ClusterLink : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        QStringList urls;
        QByteArray chat = "vortenix";
    };

    explicit ClusterLink(const Settings &settings, QObject *parent = nullptr);
    ~ClusterLink() override;

    // Starts connecting; false, with the reason, when the settings cannot
    // be used. Being unreachable is no failure: the link keeps trying.
    bool start(QString *error);
    bool isConnected() const { return m_connected; }
    // This server's id in the chat, new at every start.
    const QByteArray &serverId() const { return m_serverId; }
    const QByteArray &chat() const { return m_settings.chat; }
    // Without any user and password it carries.
    QString connectedUrl() const;

    // Sent only while connected: what a server says while it is cut off
    // must not reach the others later, out of its time.
    void publish(const cluster::Presence &presence);
    void publish(const cluster::Line &line);
    // Waits a moment until what was published has left.
    void flush();

signals:
    void connectionChanged(bool connected);
    void presenceArrived(const server::cluster::Presence &presence);
    void lineArrived(const server::cluster::Line &line);

private:
    struct Bridge;
    struct Nats;
    void received(const QByteArray &subject, const QByteArray &data);
    void changed();
    void send(const QByteArray &subject, const QByteArray &data);

    Settings m_settings;
    QByteArray m_serverId;
    QByteArray m_presenceSubject;
    QByteArray m_lineSubject;
    Bridge *m_bridge = nullptr; // outlives the link: see the destructor
    std::unique_ptr<Nats> m_nats;
    bool m_connected = false;
};

} // namespace server
