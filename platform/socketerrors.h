#pragma once

#include <QAbstractSocket>

// The error numbers that users of LAN chat clients know from Windows
// Sockets; the text beside a number is Qt's errorString().
namespace platform {

enum SocketErrorCode : int {
    NoAddressSpecified = 1110,
    AccessDenied = 10013,
    WouldBlock = 10035,
    MessageTooLong = 10040,
    OperationNotSupported = 10045,
    AddressInUse = 10048,
    AddressNotAvailable = 10049,
    NetworkUnreachable = 10051,
    ConnectionReset = 10054,
    NoBufferSpace = 10055,
    TimedOut = 10060,
    ConnectionRefused = 10061,
    HostUnreachable = 10065,
    HostNotFound = 11001,
    GeneralFailure = 10022,
};

int socketErrorCode(QAbstractSocket::SocketError error, const QString &errorString = {});

} // namespace platform
