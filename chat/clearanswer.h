#pragma once

#include <QObject>
#include <QPointer>

class QAbstractSocket;
class QSocketNotifier;

namespace chat {

// Whether the first byte a server sent can open a TLS record: every record
// starts with its content type, 20 to 23, and a server's first one is a
// handshake or an alert. A chat server in clear starts with "#".
bool opensTlsRecord(char firstByte);

// Watches the first bytes a server sends on a connection that expects TLS,
// before Qt's TLS takes them. A server that answers in clear (a plain chat
// server sends "#N" and waits) gives OpenSSL two bytes of a five-byte record
// header, and the handshake would wait for the rest until the connect
// time-out. The bytes are only peeked at: Qt still reads them as always.
class ClearAnswerWatch : public QObject
{
    Q_OBJECT
public:
    // Watches `socket` from now on, while it lives; a socket whose reads
    // cannot be watched is left alone, and the handshake ends as it would.
    explicit ClearAnswerWatch(QAbstractSocket &socket);

signals:
    // Queued: the socket may be dropped in answer.
    void answeredInClear();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void stop();

    qintptr m_descriptor;
    QPointer<QSocketNotifier> m_notifier;
};

} // namespace chat
