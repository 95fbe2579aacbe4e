#include "server/lines/outbox.h"

#include "server/tls/tlssession.h"

#include "wire/framing.h"

#include <QTcpSocket>

namespace server {

Outbox::Outbox(const Settings &settings, Hooks hooks, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_hooks(std::move(hooks))
    , m_pacer(settings.gapMs, [this](const void *mailbox) { gapEnded(mailbox); }, this)
{
    m_stallCheck.setInterval(qBound(10, settings.stallMs / 10, 1000));
    connect(&m_stallCheck, &QTimer::timeout, this, &Outbox::dropStalled);
    m_stallCheck.start();
    m_endOfTurn.setSingleShot(true);
    m_endOfTurn.setInterval(0);
    connect(&m_endOfTurn, &QTimer::timeout, this, &Outbox::writeSoonOnes);
}

void Outbox::open(Mailbox *mailbox, QTcpSocket *socket, TlsSession *tls)
{
    mailbox->socket = socket;
    mailbox->tls = tls;
    mailbox->framed = tls && tls->framed();
    mailbox->listWait = new QTimer(socket);
    mailbox->listWait->setSingleShot(true);
    m_open.insert(mailbox);
    connect(socket, &QIODevice::bytesWritten, this, [this, mailbox] { onWritten(mailbox); });
    connect(mailbox->listWait, &QTimer::timeout, this, [this, mailbox] { pump(mailbox); });
}

void Outbox::close(Mailbox *mailbox)
{
    if (!m_open.remove(mailbox))
        return;
    m_pacer.forget(mailbox);
    if (std::exchange(mailbox->soon, false))
        std::erase(m_soon, mailbox);
    mailbox->listWait->stop();
    mailbox->listWait->disconnect(this);
    mailbox->socket->disconnect(this);
}

void Outbox::post(Mailbox *mailbox, const QByteArray &message)
{
    mailbox->queue.push_back(message);
    mailbox->queuedBytes += message.size();
    if (mailbox->queuedBytes > m_settings.maxQueuedBytes) {
        m_hooks.drop(mailbox, "reads nothing");
        return;
    }
    if (mailbox->framed)
        soon(mailbox);
    else
        pump(mailbox);
}

void Outbox::wantList(Mailbox *mailbox)
{
    mailbox->listWanted = true;
    if (mailbox->framed)
        soon(mailbox);
    else
        pump(mailbox);
}

void Outbox::soon(Mailbox *mailbox)
{
    if (!std::exchange(mailbox->soon, true))
        m_soon.push_back(mailbox);
    if (!m_endOfTurn.isActive())
        m_endOfTurn.start();
}

void Outbox::writeSoonOnes()
{
    // Every mailbox here is open: close() takes it out.
    const std::vector<Mailbox *> due = std::exchange(m_soon, {});
    for (Mailbox *mailbox : due) {
        mailbox->soon = false;
        pumpFramed(mailbox);
    }
}

void Outbox::pumpFramed(Mailbox *mailbox)
{
    if (mailbox->qtHolds)
        return;
    // As much as fits in a few records, in one write, each message behind
    // its header and none copied on the way: sealed where they lie.
    constexpr qsizetype batchBytes = 16 * 1024;
    m_pieces.clear();
    qsizetype bytes = 0;
    const auto add = [&](const QByteArrayView message) {
        char *header = m_headers[m_pieces.size() / 2].data();
        wire::writeFrameHeader(header, message.size());
        m_pieces.push_back(QByteArrayView(header, wire::frameHeaderBytes));
        m_pieces.push_back(message);
        bytes += wire::frameHeaderBytes + message.size();
    };
    if (mailbox->listWanted) {
        const qint64 since = mailbox->lastList.isValid() ? mailbox->lastList.elapsed() : m_settings.listIntervalMs;
        if (since >= m_settings.listIntervalMs) {
            add(m_hooks.userList());
            mailbox->listWanted = false;
            mailbox->lastList.start();
        } else if (!mailbox->listWait->isActive()) {
            mailbox->listWait->start(int(m_settings.listIntervalMs - since));
        }
    }
    std::size_t taken = 0;
    for (auto it = mailbox->queue.cbegin();
         it != mailbox->queue.cend() && bytes < batchBytes && m_pieces.size() < 2 * m_headers.size(); ++it, ++taken)
        add(*it);
    if (m_pieces.empty()) {
        if (mailbox->closeWhenDrained && mailbox->queue.empty())
            endConnection(mailbox);
        return;
    }
    const Written written = write(mailbox, m_pieces);
    if (written == Written::Gone)
        return;
    // Sent, or copied into Qt's buffer: the messages themselves can go.
    for (; taken > 0; --taken) {
        mailbox->queuedBytes -= mailbox->queue.front().size();
        mailbox->queue.pop_front();
    }
    if (written != Written::Out)
        return;
    if (!mailbox->queue.empty())
        soon(mailbox);
    else if (mailbox->closeWhenDrained && !mailbox->listWanted)
        endConnection(mailbox);
}

void Outbox::closeWhenDrained(Mailbox *mailbox)
{
    mailbox->closeWhenDrained = true;
    mailbox->listWanted = false;
    pump(mailbox);
}

bool Outbox::hasWaiting(const Mailbox *mailbox) const
{
    return mailbox->listWanted || !mailbox->queue.empty();
}

void Outbox::pump(Mailbox *mailbox)
{
    if (mailbox->framed) {
        pumpFramed(mailbox);
        return;
    }
    if (mailbox->qtHolds || mailbox->waitsForGap)
        return;
    if (!hasWaiting(mailbox)) {
        if (mailbox->closeWhenDrained)
            endConnection(mailbox);
        return;
    }
    const qint64 now = m_pacer.now();
    if (now < mailbox->gapEndsNs) {
        mailbox->waitsForGap = true;
        m_pacer.wakeAt(mailbox, mailbox->gapEndsNs);
        return;
    }
    QByteArray message;
    if (mailbox->listWanted) {
        const qint64 since = mailbox->lastList.isValid() ? mailbox->lastList.elapsed() : m_settings.listIntervalMs;
        if (since >= m_settings.listIntervalMs) {
            message = m_hooks.userList();
            mailbox->listWanted = false;
            mailbox->lastList.start();
        } else if (!mailbox->listWait->isActive()) {
            mailbox->listWait->start(int(m_settings.listIntervalMs - since));
        }
    }
    if (message.isNull()) {
        if (mailbox->queue.empty())
            return; // only a list, and not yet its time
        message = std::move(mailbox->queue.front());
        mailbox->queue.pop_front();
        mailbox->queuedBytes -= message.size();
    }
    // Straight to the system: the gap is over, and a write left to the next
    // turn of the loop costs one more wake-up per delivery.
    mailbox->gapEndsNs = now + m_pacer.gapNs();
    const QByteArrayView whole(message);
    if (write(mailbox, {&whole, 1}) != Written::Out)
        return;
    if (hasWaiting(mailbox)) {
        mailbox->waitsForGap = true;
        m_pacer.wakeAt(mailbox, mailbox->gapEndsNs);
    } else if (mailbox->closeWhenDrained) {
        // The last message is with the system, which sends it before the
        // end; nothing else would come back here to close.
        endConnection(mailbox);
    }
}

Outbox::Written Outbox::write(Mailbox *mailbox, std::span<const QByteArrayView> pieces)
{
    const bool held = writeNow(mailbox->socket, mailbox->tls, pieces);
    if (!m_open.contains(mailbox))
        return Written::Gone; // the write failed and the client is gone
    if (held && mailbox->socket->bytesToWrite() > 0) {
        mailbox->qtHolds = true;
        if (!mailbox->stalledSince.isValid())
            mailbox->stalledSince.start();
        return Written::Held; // bytesWritten goes on
    }
    return Written::Out;
}

void Outbox::endConnection(Mailbox *mailbox)
{
    // Over TLS the session is ended too, so that the client knows that
    // nothing was cut off; Qt sends it after what it still holds.
    if (mailbox->tls)
        mailbox->socket->write(mailbox->tls->closeNotify());
    mailbox->socket->disconnectFromHost();
}

void Outbox::onWritten(Mailbox *mailbox)
{
    // Some of it left: the client reads, however slowly.
    const bool held = mailbox->qtHolds;
    mailbox->qtHolds = mailbox->socket->bytesToWrite() > 0;
    if (mailbox->qtHolds) {
        mailbox->stalledSince.start();
        return;
    }
    mailbox->stalledSince.invalidate();
    // The gap runs from when the message has left whole.
    if (held)
        mailbox->gapEndsNs = m_pacer.now() + m_pacer.gapNs();
    pump(mailbox);
}

void Outbox::dropStalled()
{
    const QList<const Mailbox *> open(m_open.cbegin(), m_open.cend());
    for (const Mailbox *mailbox : open) {
        if (m_open.contains(mailbox) && mailbox->stalledSince.isValid()
            && mailbox->stalledSince.elapsed() > m_settings.stallMs)
            m_hooks.drop(const_cast<Mailbox *>(mailbox), "takes nothing off the wire");
    }
}

void Outbox::gapEnded(const void *key)
{
    // The pointer is only compared until it is known to be open.
    auto *mailbox = static_cast<Mailbox *>(const_cast<void *>(key));
    if (!m_open.contains(mailbox))
        return;
    mailbox->waitsForGap = false;
    pump(mailbox);
}

} // namespace server
