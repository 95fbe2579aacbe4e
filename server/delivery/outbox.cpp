#include "server/delivery/outbox.h"

#include "server/tls/recordsealer.h"

#include "wire/framing.h"

#include <QSocketNotifier>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace server {

Mailbox::Mailbox() = default;

Mailbox::~Mailbox()
{
    delete writable;
    delete listWait;
    if (descriptor >= 0)
        ::close(descriptor);
}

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

void Outbox::open(Mailbox *mailbox, int descriptor, std::unique_ptr<RecordSealer> sealer, bool framed)
{
    mailbox->descriptor = descriptor;
    mailbox->sealer = std::move(sealer);
    // Framing is agreed in the TLS handshake: never in the clear.
    mailbox->framed = framed && mailbox->sealer;
    mailbox->listWait = new QTimer;
    mailbox->listWait->setSingleShot(true);
    mailbox->writable = new QSocketNotifier(qintptr(descriptor), QSocketNotifier::Write);
    mailbox->writable->setEnabled(false);
    m_open.insert(mailbox);
    connect(mailbox->writable, &QSocketNotifier::activated, this, [this, mailbox] { onWritable(mailbox); });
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
    mailbox->writable->setEnabled(false);
    mailbox->writable->disconnect(this);
    // Given up: they count as gone, so that nobody waits for them.
    m_hooks.left(int(mailbox->queue.size()) + mailbox->unsentMessages);
    mailbox->queue.clear();
    mailbox->queuedBytes = 0;
    mailbox->unsent.clear();
    mailbox->unsentMessages = 0;
}

void Outbox::post(Mailbox *mailbox, const QByteArray &message)
{
    postToMany({&mailbox, 1}, message);
}

void Outbox::postToMany(std::span<Mailbox *const> mailboxes, const QByteArray &message)
{
    std::vector<Mailbox *> now;
    now.reserve(mailboxes.size());
    for (Mailbox *mailbox : mailboxes) {
        // Nothing after the end was asked for: the client has its last line.
        if (!m_open.contains(mailbox) || mailbox->closeWhenDrained) {
            m_hooks.left(1);
            continue;
        }
        mailbox->queue.push_back(message);
        mailbox->queuedBytes += message.size();
        if (mailbox->queuedBytes > m_settings.maxQueuedBytes) {
            fail(mailbox, "reads nothing");
            continue;
        }
        // A framed client's messages of one turn leave together at its end;
        // the others' straight to the system if their gap is over, since a
        // write left to the next turn costs one more wake-up per delivery.
        if (mailbox->framed)
            soon(mailbox);
        else
            now.push_back(mailbox);
    }
    writeOut(now);
}

void Outbox::wantList(Mailbox *mailbox)
{
    if (!m_open.contains(mailbox) || mailbox->closeWhenDrained)
        return;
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
    for (Mailbox *mailbox : due)
        mailbox->soon = false;
    writeOut(due);
}

void Outbox::pump(Mailbox *mailbox)
{
    writeOut({&mailbox, 1});
}

void Outbox::writeOut(std::span<Mailbox *const> mailboxes)
{
    // Asked for by a hook while a batch is on its way: written after it.
    if (m_inBatch) {
        for (Mailbox *mailbox : mailboxes)
            soon(mailbox);
        return;
    }
    // What is due for each is made ready, sealed if need be, before any is
    // sent, so that the sends leave close together: a reader woken by the
    // first finds the next ones there, and what is done for each runs with
    // its code and data in the cache rather than between two sends.
    m_inBatch = true;
    m_batch.resize(0);
    m_ready.clear();
    for (Mailbox *mailbox : mailboxes) {
        if (!m_open.contains(mailbox))
            continue;
        if (mailbox->framed)
            readyFramed(mailbox);
        else
            readyOne(mailbox);
    }
    sendReady();
    m_ready.clear();
    m_inBatch = false;
    // Told once for the batch: whoever counts them may be on another thread.
    if (const int left = std::exchange(m_left, 0))
        m_hooks.left(left);
}

void Outbox::readyFramed(Mailbox *mailbox)
{
    if (!mailbox->unsent.isEmpty() || mailbox->ended || mailbox->waitsForGap)
        return;
    const qint64 now = m_settings.framedWaitMs > 0 ? m_pacer.now() : 0;
    if (now < mailbox->gapEndsNs) {
        mailbox->waitsForGap = true;
        m_pacer.wakeAt(mailbox, mailbox->gapEndsNs);
        return;
    }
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
            m_list = m_hooks.userList(); // kept while the batch is sealed
            add(m_list);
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
    const qsizetype begin = m_batch.size();
    if (!sealInto(mailbox, m_pieces, &m_batch))
        return;
    if (m_settings.framedWaitMs > 0)
        mailbox->gapEndsNs = now + qint64(m_settings.framedWaitMs) * 1000000;
    // Sealed: the messages are in the batch now, and can go.
    for (std::size_t i = 0; i < taken; ++i) {
        mailbox->queuedBytes -= mailbox->queue.front().size();
        mailbox->queue.pop_front();
    }
    m_ready.push_back({mailbox, {}, begin, m_batch.size() - begin, int(taken)});
}

void Outbox::readyOne(Mailbox *mailbox)
{
    if (!mailbox->unsent.isEmpty() || mailbox->waitsForGap || mailbox->ended)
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
    int messages = 0; // a list is not counted among the messages posted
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
        messages = 1;
    }
    mailbox->gapEndsNs = now + m_pacer.gapNs();
    if (!mailbox->sealer) {
        m_ready.push_back({mailbox, std::move(message), -1, 0, messages});
        return;
    }
    const qsizetype begin = m_batch.size();
    const QByteArrayView whole(message);
    if (sealInto(mailbox, {&whole, 1}, &m_batch))
        m_ready.push_back({mailbox, {}, begin, m_batch.size() - begin, messages});
    else
        m_left += messages; // out of the queue, and given up with the client
}

void Outbox::sendReady()
{
    for (const Ready &one : m_ready) {
        Mailbox *mailbox = one.mailbox;
        if (!m_open.contains(mailbox)) {
            // Closed by a hook on the way: what it had queued counted as
            // gone then, but these were already out of its queue.
            m_left += one.messages;
            continue;
        }
        const QByteArrayView bytes = one.begin < 0 ? QByteArrayView(one.clear)
                                                   : QByteArrayView(m_batch).sliced(one.begin, one.size);
        if (sendOut(mailbox, bytes, one.messages) != Written::Out)
            continue;
        if (mailbox->framed) {
            if (!mailbox->queue.empty())
                soon(mailbox);
            else if (mailbox->closeWhenDrained && !mailbox->listWanted)
                endConnection(mailbox);
        } else if (hasWaiting(mailbox)) {
            mailbox->waitsForGap = true;
            m_pacer.wakeAt(mailbox, mailbox->gapEndsNs);
        } else if (mailbox->closeWhenDrained) {
            // The last message is with the system, which sends it before
            // the end; nothing else would come back here to close.
            endConnection(mailbox);
        }
    }
}

void Outbox::closeWhenDrained(Mailbox *mailbox)
{
    if (!m_open.contains(mailbox))
        return;
    mailbox->closeWhenDrained = true;
    mailbox->listWanted = false;
    pump(mailbox);
}

void Outbox::updateKey(Mailbox *mailbox)
{
    if (m_open.contains(mailbox) && mailbox->sealer)
        mailbox->keyUpdateDue = true;
}

void Outbox::closeWithAlert(Mailbox *mailbox, bool fatal, std::uint8_t description)
{
    if (!m_open.contains(mailbox))
        return;
    if (mailbox->sealer) {
        QByteArray record;
        if (fatal ? mailbox->sealer->fatalAlert(description, &record) : mailbox->sealer->closeNotify(&record))
            mailbox->unsent.append(record);
        // Once, without waiting: a client that takes nothing gets no alert,
        // and costs no more for it.
        if (!mailbox->unsent.isEmpty())
            ::send(mailbox->descriptor, mailbox->unsent.constData(), size_t(mailbox->unsent.size()),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::shutdown(mailbox->descriptor, SHUT_WR);
    close(mailbox);
}

bool Outbox::hasWaiting(const Mailbox *mailbox) const
{
    return mailbox->listWanted || !mailbox->queue.empty();
}

bool Outbox::sealInto(Mailbox *mailbox, std::span<const QByteArrayView> pieces, QByteArray *out)
{
    if (std::exchange(mailbox->keyUpdateDue, false) && !mailbox->sealer->updateKey(out)) {
        fail(mailbox, "its key could not be updated");
        return false;
    }
    if (!mailbox->sealer->seal(pieces, out, 4096)) {
        fail(mailbox, "a record could not be sealed");
        return false;
    }
    return true;
}

Outbox::Written Outbox::sendOut(Mailbox *mailbox, QByteArrayView bytes, int messages)
{
    ssize_t sent = ::send(mailbox->descriptor, bytes.data(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // Out of its queue already: they count as gone with it.
            m_left += messages;
            fail(mailbox, "its connection failed");
            return Written::Gone;
        }
        sent = 0;
    }
    if (sent == bytes.size()) {
        m_left += messages;
        return Written::Out;
    }
    // The system's buffer for the client is full: the rest waits here, and
    // leaves as the client reads.
    mailbox->unsent = bytes.sliced(sent).toByteArray();
    mailbox->unsentMessages = messages;
    mailbox->writable->setEnabled(true);
    if (!mailbox->stalledSince.isValid())
        mailbox->stalledSince.start();
    return Written::Held;
}

Outbox::Written Outbox::sendUnsent(Mailbox *mailbox)
{
    const ssize_t sent = ::send(mailbox->descriptor, mailbox->unsent.constData(), size_t(mailbox->unsent.size()),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return Written::Held;
        fail(mailbox, "its connection failed");
        return Written::Gone;
    }
    // Some of it left: the client reads, however slowly.
    mailbox->stalledSince.start();
    if (sent < mailbox->unsent.size()) {
        mailbox->unsent.remove(0, sent);
        return Written::Held;
    }
    mailbox->unsent.clear();
    m_hooks.left(std::exchange(mailbox->unsentMessages, 0));
    mailbox->writable->setEnabled(false);
    mailbox->stalledSince.invalidate();
    return Written::Out;
}

void Outbox::endConnection(Mailbox *mailbox)
{
    // Over TLS the session is ended too, so that the client knows that
    // nothing was cut off; it goes after what is still unsent.
    mailbox->ended = true;
    if (mailbox->sealer) {
        QByteArray alert;
        if (mailbox->sealer->closeNotify(&alert))
            mailbox->unsent.append(alert);
    }
    if (!mailbox->unsent.isEmpty()) {
        const Written written = sendUnsent(mailbox);
        if (written == Written::Gone)
            return;
        if (written == Written::Held) {
            mailbox->writable->setEnabled(true);
            if (!mailbox->stalledSince.isValid())
                mailbox->stalledSince.start();
            return; // ended once the rest has left
        }
    }
    ::shutdown(mailbox->descriptor, SHUT_WR);
    close(mailbox);
    m_hooks.ended(mailbox);
}

void Outbox::fail(Mailbox *mailbox, const char *why)
{
    close(mailbox);
    m_hooks.drop(mailbox, why);
}

void Outbox::onWritable(Mailbox *mailbox)
{
    if (sendUnsent(mailbox) != Written::Out)
        return;
    if (mailbox->ended) {
        ::shutdown(mailbox->descriptor, SHUT_WR);
        close(mailbox);
        m_hooks.ended(mailbox);
        return;
    }
    // The gap runs from when the message has left whole.
    if (!mailbox->framed)
        mailbox->gapEndsNs = m_pacer.now() + m_pacer.gapNs();
    pump(mailbox);
}

void Outbox::dropStalled()
{
    const QList<const Mailbox *> open(m_open.cbegin(), m_open.cend());
    for (const Mailbox *mailbox : open) {
        if (m_open.contains(mailbox) && mailbox->stalledSince.isValid()
            && mailbox->stalledSince.elapsed() > m_settings.stallMs)
            fail(const_cast<Mailbox *>(mailbox), "takes nothing off the wire");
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
