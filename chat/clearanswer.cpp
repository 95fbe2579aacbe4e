#include "clearanswer.h"

#include <QAbstractSocket>
#include <QEvent>
#include <QSocketNotifier>

#include <sys/socket.h>

namespace chat {

bool opensTlsRecord(char firstByte)
{
    const auto type = static_cast<unsigned char>(firstByte);
    return type >= 20 && type <= 23;
}

ClearAnswerWatch::ClearAnswerWatch(QAbstractSocket &socket)
    : QObject(&socket)
    , m_descriptor(socket.socketDescriptor())
{
    // The read notifier of the socket's own descriptor: its activation
    // comes before Qt reads, so the bytes are still in the system's buffer.
    const auto notifiers = socket.findChildren<QSocketNotifier *>();
    for (QSocketNotifier *notifier : notifiers) {
        if (notifier->type() == QSocketNotifier::Read && notifier->socket() == m_descriptor) {
            m_notifier = notifier;
            notifier->installEventFilter(this);
            break;
        }
    }
}

bool ClearAnswerWatch::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_notifier && event->type() == QEvent::SockAct) {
        char first = 0;
        const ssize_t got = ::recv(int(m_descriptor), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        // Nothing yet, or the end of the stream: the handshake tells.
        if (got == 1) {
            stop();
            if (!opensTlsRecord(first))
                QMetaObject::invokeMethod(this, &ClearAnswerWatch::answeredInClear, Qt::QueuedConnection);
        } else if (got == 0) {
            stop();
        }
    }
    return false;
}

void ClearAnswerWatch::stop()
{
    if (m_notifier)
        m_notifier->removeEventFilter(this);
    m_notifier = nullptr;
}

} // namespace chat
