#pragma once

#include "server/log/log.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTimer>

#include <optional>
#include <variant>

class QTcpSocket;

namespace server {

class TlsSession;

// Who gets in: the listening sockets, the TLS handshakes, and how many
// connections one address may have. Any machine on the LAN can connect,
// and many can collude.
class Admission : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        int connectionsPerAddress = 16;
        // The system's send buffer per client, 0 for its own choice. The
        // system would grow it to 4 MiB for a client that reads nothing, and
        // a thousand of them held 1.7 GiB of the machine's TCP memory; a
        // chat line needs far less to leave at once.
        int sendBufferBytes = 32 * 1024;
        // A TLS handshake not done by then is given up, as a silent
        // connection is.
        int handshakeTimeoutMs = 10000;
        // Connections in their TLS handshake at once, from every address:
        // each holds a session before anyone is named. When they are all
        // taken, the oldest goes, so that a crowd of silent handshakes
        // cannot keep a real user out; a real one is done in milliseconds.
        int maxHandshakes = 256;
    };
    struct Address
    {
        int connections = 0;
    };

    explicit Admission(const Settings &settings, QObject *parent = nullptr);
    ~Admission() override;

    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return m_server.serverPort(); }
    // Why the last listen failed.
    QString errorString() const { return m_listenError; }

    // TLS on a port of its own, with this key and certificate; a new key
    // serves the connections that come after it. False, and why, when
    // OpenSSL will not take them; the key in use, if any, stays.
    bool setTlsIdentity(const QSslKey &key, const QSslCertificate &certificate, QString *problem);
    bool listenTls(const QHostAddress &address, quint16 port);
    quint16 tlsPort() const;

    // Connections in their TLS handshake now, and those a machine holds
    // (in a handshake or not).
    int handshakes() const;
    int connectionsFrom(const QHostAddress &machine) const { return m_addresses.value(machine).connections; }
    // The record of a machine with a connection here.
    qsizetype addressesKept() const { return m_addresses.size(); }

signals:
    // A new connection, its socket already set up for the chat; over TLS,
    // with its session, the handshake done. It was counted against its
    // machine when it was accepted, and is until the socket goes;
    // `withinLimit` says whether that left the machine within its limit.
    void arrived(QTcpSocket *socket, const QHostAddress &machine, server::TlsSession *tls, bool withinLimit);

private:
    void acceptAll();
    // Counts the socket against its machine from now until it is destroyed;
    // whether the machine is within its limit.
    bool enter(QTcpSocket *socket, const QHostAddress &machine);
    void leave(const QHostAddress &machine);
    void admit(QTcpSocket *socket, bool withinLimit);
    void forgetIdleAddresses();

    Settings m_settings;
    QTcpServer m_server;
    class TlsListener;
    TlsListener *m_tlsServer = nullptr;
    QString m_listenError;
    QTimer m_acceptPause;
    QHash<QHostAddress, Address> m_addresses;
    QTimer m_sweep;
    // What is refused before the chat has the connection.
    FoldedLog m_refusals;
};

// The machine a connection comes from. An IPv4 client on the dual-stack
// socket shows as ::ffff:a.b.c.d; it is the same machine as a.b.c.d, for
// the per-address limits and in the log.
QHostAddress machineOf(const QTcpSocket *socket);
QString peerOf(const QTcpSocket *socket);
// Where a listening socket is, for the log: [::]:5000 for the one socket of
// both kinds, [v6]:port, a.b.c.d:port.
QString listenPlace(const QHostAddress &address, quint16 port);

} // namespace server
