/*
 * Maps Qt's socket errors to the numbers in SocketErrorCode by a plain switch, looking at the
 * error text only where Qt's code is too coarse.
 */
#include "socketerrors.h"

#include <QCoreApplication>

namespace platform {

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
    // The English words may stand anywhere in the text, in either case, while a translation must
    // match the whole text. Text that matches neither counts as NetworkUnreachable.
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
    // Errors without a number of their own, such as those of proxies and TLS, end up here.
    default: return GeneralFailure;
    }
}

} // namespace platform
