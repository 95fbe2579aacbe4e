#pragma once

#include "server/cluster/chatkey.h"
#include "server/cluster/clustertransport.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

struct __natsConnection;

namespace server {

// The server's connection to the NATS cluster that joins the servers of one
// chat. It connects, and reconnects after a loss, by itself in the
// background. The NATS client's callbacks run on threads of its own; what
// they bring is handed to the thread that made the link, which alone sees
// these signals.
class NatsTransport : public cluster::Transport
{
    Q_OBJECT
public:
    struct Settings
    {
        QStringList urls;
        QByteArray chat = "vortenix";
        // TLS to NATS: the certificates that vouch for the NATS servers
        // (PEM), and this server's own certificate and key when NATS asks
        // for one. A tls:// URL, or a CA file, turns TLS on.
        QString caFile;
        QString certFile;
        QString keyFile;
        // A NATS credentials file (a user's JWT and NKey seed), as NATS
        // accounts give them; URL user and password are the other way.
        QString credentialsFile;
        // Seals everything this server puts on NATS and opens what the
        // chat's other servers put there; nothing else is believed.
        std::optional<cluster::ChatKey> chatKey;
    };

    // What a link without credentials, or without TLS, leaves open to
    // others, in words for the administrator; empty when it has both.
    static QString openness(const Settings &settings);

    explicit NatsTransport(const Settings &settings, QObject *parent = nullptr);
    ~NatsTransport() override;

    // Starts connecting; false, with the reason, when the settings cannot
    // be used. Being unreachable is no failure: the link keeps trying.
    bool start(QString *error);
    bool isConnected() const override { return m_connected; }
    const QByteArray &serverId() const override { return m_serverId; }
    QByteArray chat() const override { return m_settings.chat; }
    // The connected URL without any user and password it carries.
    QString where() const override;
    // A connection of its own to the same NATS, for whoever must wait for
    // NATS's answers (JetStream) without holding up the link: it connects
    // and reconnects by itself in the background, so it may not be
    // connected yet. The caller closes and destroys it.
    static bool connectAside(const Settings &settings, __natsConnection **connection, QString *problem);

    void publish(const cluster::Presence &presence) override;
    void publish(const cluster::Line &line) override;
    void publishTo(const QByteArray &server, const cluster::Line &line) override;
    void publishTo(const QByteArray &server, const cluster::Receipt &receipt) override;
    void flush() override;

private:
    struct Bridge;
    struct Nats;
    void received(const QByteArray &subject, const QByteArray &data);
    void changed();
    void send(const QByteArray &subject, const QByteArray &data);
    void connectNow();
    void lost(int status);
    // Tells refused credentials from a NATS that is not there, by one
    // attempt of its own off this thread, and says which; `retry` when this
    // server must start again itself, rather than the client library.
    void diagnose(const QString &said, bool retry);
    void reportLoss(const QString &reason, bool refused, bool retry);
    void dropConnection();
    void logOnce(const QString &line);
    // What came on the chat's subjects and was not believed, and why, told
    // once and then counted: anyone on NATS can publish there.
    void dropped(const char *kind, const QString &why);
    static constexpr int retrySeconds = 5;

    Settings m_settings;
    QByteArray m_serverId;
    cluster::Inbound m_inbound;
    Bridge *m_bridge = nullptr; // outlives the link: see the destructor
    std::unique_ptr<Nats> m_nats;
    bool m_connected = false;
    bool m_closing = false;
    QString m_shownUrls;
    std::vector<QByteArray> m_urls;
    QString m_lastState; // what the log last said of the connection
    quint64 m_sent = 0;  // this server's messages, numbered for the others
    QHash<QByteArray, int> m_droppedSinceTold;
    QTimer m_droppedTold;
};

} // namespace server
