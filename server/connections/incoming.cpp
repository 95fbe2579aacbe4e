/*
 * Turns what a socket delivers into whole messages for a Sink. readyRead feeds add; plain bytes go
 * through Joined, while Tls opens the records first, charges them to a budget, and then passes the
 * plaintext to either a frame reader or a Joined. A call into the sink may lead back to stop(), so
 * the code sets its stopped flag before it ends or refuses a connection, and looks at it again
 * after handing messages on.
 */
#include "server/connections/incoming.h"

#include "server/tls/tlssession.h"

#include "wire/chatsocket.h"
#include "wire/framing.h"
#include "wire/readjoiner.h"

#include <QTcpSocket>

#include <sys/ioctl.h>

namespace server {
namespace {

// Messages told apart by the writer's pauses (see wire::ReadJoiner), each
// handed from the joiner straight to its hearer.
class Joined
{
public:
    Joined(QTcpSocket *socket, const Incoming::Settings &settings, const Incoming::Sink &sink)
        : m_joiner(settings.settleMs, settings.maxMessageBytes + 2)
    {
        // Bytes may wait in Qt's buffer or still in the kernel, so both are asked; a failed ioctl
        // counts as nothing waiting.
        m_joiner.setMoreWaiting([socket] {
            int unread = 0;
            return socket->bytesAvailable() > 0
                   || (::ioctl(int(socket->socketDescriptor()), FIONREAD, &unread) == 0 && unread > 0);
        });
        hear(sink.message);
        QObject::connect(&m_joiner, &wire::ReadJoiner::oversized, &m_joiner, sink.oversized);
    }
    void add(const QByteArray &bytes)
    {
        if (!m_stopped)
            m_joiner.add(bytes);
    }
    void hear(const Incoming::Hearer &hearer)
    {
        // The earlier hearer is cut off first, or each message would reach both. On the first call
        // there is no connection yet, and the disconnect does nothing.
        QObject::disconnect(m_hearing);
        m_hearing = QObject::connect(&m_joiner, &wire::ReadJoiner::message, &m_joiner, hearer);
    }
    void flush() { m_joiner.flush(); }
    // What the joiner still holds, or settles later, goes nowhere.
    void stop()
    {
        m_stopped = true;
        // The flag turns away new bytes; this cuts the signals for those already inside.
        QObject::disconnect(&m_joiner, nullptr, nullptr, nullptr);
    }
    bool stopped() const { return m_stopped; }

private:
    wire::ReadJoiner m_joiner;
    QMetaObject::Connection m_hearing;
    bool m_stopped = false;
};

class Plain : public Incoming
{
public:
    Plain(QTcpSocket *socket, const Settings &settings, const Sink &sink)
        : Incoming(socket), m_joined(socket, settings, sink)
    {
    }
    void add(const QByteArray &bytes) override { m_joined.add(bytes); }
    void hear(Hearer hearer) override { m_joined.hear(hearer); }
    void stop() override { m_joined.stop(); }

private:
    Joined m_joined;
};

class Tls : public Incoming
{
public:
    Tls(QTcpSocket *socket, TlsSession *tls, const Settings &settings, Sink sink)
        : Incoming(socket)
        , m_tls(tls)
        , m_settings(settings)
        , m_sink(std::move(sink))
        , m_records(settings.recordBurst, settings.recordsPerSecond)
    {
        // Our own client frames its messages: no joining by time.
        if (tls->framed())
            m_frames = std::make_unique<wire::FrameReader>(settings.maxMessageBytes + 2);
        else
            m_joined = std::make_unique<Joined>(socket, settings, m_sink);
    }
    void stop() override
    {
        m_stopped = true;
        if (m_joined)
            m_joined->stop();
    }
    void hear(Hearer hearer) override
    {
        if (m_joined)
            m_joined->hear(hearer);
        // readFrames calls this one directly; a joiner has its own connection to the hearer,
        // changed above.
        m_sink.message = std::move(hearer);
    }
    void add(const QByteArray &bytes) override
    {
        // Refused: what it still sends is not worth opening.
        if (stopped())
            return;
        QByteArray plaintext;
        int records = 0;
        if (!m_tls->open(bytes, &plaintext, &records)) {
            // Stopped first, so nothing more is heard should the sink's call come back here.
            stop();
            m_sink.end(QStringLiteral("TLS: %1").arg(m_tls->failure()));
            return;
        }
        // Answered before anything else is sealed, the refusal below too
        // (RFC 8446, 4.6.3), by the writer that seals it.
        if (m_tls->takeKeyUpdateAsked())
            m_sink.keyUpdateAsked();
        // Asked before charging, and before the plaintext is passed on: the messages in a read
        // that breaks the budget are not heard.
        if (!m_records.allows(records)) {
            stop();
            m_sink.refuse(QStringLiteral("Соединение закрыто: клиент присылает больше шифрованных записей, чем "
                                         "сообщений, не более %1 в секунду")
                              .arg(m_settings.recordsPerSecond),
                          QStringLiteral("TLS records over the budget"));
            return;
        }
        m_records.charge(records);
        if (!plaintext.isEmpty() && m_joined)
            m_joined->add(plaintext);
        if (!plaintext.isEmpty() && m_frames)
            readFrames(plaintext);
        if (!stopped() && m_tls->closedByClient()) {
            // What it said before its goodbye is heard first; then it
            // leaves at once, not when TCP goes.
            if (m_joined)
                m_joined->flush();
            // flush may have given out a message whose hearer stopped this connection; then no end
            // is reported from here.
            if (!stopped()) {
                stop();
                m_sink.end(QString());
            }
        }
    }

private:
    bool stopped() const { return m_stopped || (m_joined && m_joined->stopped()); }
    void readFrames(const QByteArray &plaintext)
    {
        for (const wire::FrameReader::Piece &piece : m_frames->add(plaintext)) {
            // A message may refuse its client and close it: what follows
            // is not heard.
            if (stopped())
                return;
            if (!piece.oversized) {
                m_sink.message(piece.bytes);
                continue;
            }
            // Told even when the stream ends here too; the hearer may stop the connection, hence
            // the second look below.
            m_sink.oversized(piece.bytes);
            // Skipping it would mean reading gigabytes for nothing.
            if (piece.endsStream && !stopped()) {
                stop();
                // The default limit of 65536 bytes is told as 64.
                m_sink.refuse(QStringLiteral("Соединение закрыто: клиент объявил сообщение намного длиннее %1 КБ")
                                  .arg(m_settings.maxMessageBytes / 1024),
                              QStringLiteral("a frame that declares more than twice the line limit"));
            }
        }
    }

    TlsSession *m_tls;
    Settings m_settings;
    Sink m_sink;
    Budget m_records;
    // The constructor makes just one of these two, by tls->framed(); the other stays null, and add
    // tests for it.
    std::unique_ptr<wire::FrameReader> m_frames;
    std::unique_ptr<Joined> m_joined;
    bool m_stopped = false;
};

} // namespace

Incoming *Incoming::of(QTcpSocket *socket, TlsSession *tls, const Settings &settings, Sink sink)
{
    Incoming *incoming = nullptr;
    if (tls)
        incoming = new Tls(socket, tls, settings, std::move(sink));
    else
        incoming = new Plain(socket, settings, sink);
    // With `incoming` as the context, the connection goes when it does. Being the socket's child,
    // it is not for the caller to delete.
    QObject::connect(socket, &QIODevice::readyRead, incoming,
                     [incoming, socket] { incoming->add(wire::takeReceived(*socket)); });
    return incoming;
}

} // namespace server
