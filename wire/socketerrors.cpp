/*
 * Turns Qt's socket errors into fixed numbers and finds out whether a stream ended by a reset. On
 * Linux a StreamProbe duplicates the socket's descriptor, so it must be built while the socket
 * still has one; wasReset() can be asked after the socket has closed its own. On other systems the
 * probe holds nothing and wasReset() is false.
 */
#include "socketerrors.h"

#include <QCoreApplication>

#include <cerrno>
#include <utility>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace wire {

int socketErrorCode(QAbstractSocket::SocketError error, const QString &errorString)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return ConnectionRefused;
    case QAbstractSocket::RemoteHostClosedError: return ConnectionReset;
    case QAbstractSocket::HostNotFoundError: return HostNotFound;
    case QAbstractSocket::SocketAccessError: return AccessDenied;
    case QAbstractSocket::SocketResourceError: return NoBufferSpace;
    case QAbstractSocket::SocketTimeoutError: return TimedOut;
    case QAbstractSocket::DatagramTooLargeError: return MessageTooLong;
    case QAbstractSocket::NetworkError:
        // Qt folds both unreachable cases into one error; only its text,
        // which may be translated, tells them apart.
        return errorString.contains(QLatin1String("Host unreachable"), Qt::CaseInsensitive)
                       || errorString == QCoreApplication::translate("QNativeSocketEngine", "Host unreachable")
                   ? HostUnreachable
                   : NetworkUnreachable;
    case QAbstractSocket::AddressInUseError: return AddressInUse;
    case QAbstractSocket::SocketAddressNotAvailableError: return AddressNotAvailable;
    case QAbstractSocket::UnsupportedSocketOperationError: return OperationNotSupported;
    case QAbstractSocket::TemporaryError: return WouldBlock;
    // Errors without a case of their own, such as the proxy and TLS ones, share this number.
    default: return GeneralFailure;
    }
}

StreamProbe::StreamProbe(const QAbstractSocket &socket)
{
#ifdef Q_OS_LINUX
    // The duplicate has a lifetime of its own, so it stays usable when Qt closes the original.
    // CLOEXEC keeps it out of programs this process starts, where it would hold the stream open.
    // If fcntl() fails, the -1 it returns means a probe that holds nothing.
    if (socket.socketDescriptor() >= 0)
        m_descriptor = ::fcntl(int(socket.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
#else
    Q_UNUSED(socket);
#endif
}

StreamProbe::~StreamProbe()
{
#ifdef Q_OS_LINUX
    if (m_descriptor >= 0)
        ::close(m_descriptor);
#endif
}

// The source is left with -1, so that one probe alone closes the descriptor.
StreamProbe::StreamProbe(StreamProbe &&other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1))
{
}

StreamProbe &StreamProbe::operator=(StreamProbe &&other) noexcept
{
    // The descriptor held so far moves into gone, which closes it on return; overwriting it
    // directly would leak it.
    StreamProbe gone(std::move(*this));
    m_descriptor = std::exchange(other.m_descriptor, -1);
    return *this;
}

bool StreamProbe::wasReset() const
{
#ifdef Q_OS_LINUX
    tcp_info info{};
    socklen_t size = sizeof info;
    // A probe without a descriptor, or a state that can't be read, counts as no reset.
    if (m_descriptor < 0 || ::getsockopt(m_descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return false;
    return info.tcpi_state == TCP_CLOSE;
#else
    return false;
#endif
}

QString connectionResetText()
{
    return qt_error_string(ECONNRESET);
}

} // namespace wire
