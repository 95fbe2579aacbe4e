#pragma once

#include <QAbstractSocket>

// The error numbers that users of LAN chat clients know from Windows
// Sockets; the text beside a number is Qt's errorString().
namespace wire {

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

// Qt reports a peer's orderly close and its reset as one error, and closes
// its descriptor before it says so. A probe keeps a second descriptor of
// the same stream, so the stream's own state can still be read then: after
// the peer's FIN it waits in CLOSE_WAIT, after a reset it is CLOSE. The
// stream is only closed for good when the probe goes too, so drop it with
// the socket.
class StreamProbe
{
public:
    StreamProbe() = default;
    explicit StreamProbe(const QAbstractSocket &socket);
    ~StreamProbe();
    StreamProbe(const StreamProbe &) = delete;
    StreamProbe &operator=(const StreamProbe &) = delete;
    StreamProbe(StreamProbe &&other) noexcept;
    StreamProbe &operator=(StreamProbe &&other) noexcept;

    bool wasReset() const;

private:
    int m_descriptor = -1;
};

// The system's text for a reset connection.
QString connectionResetText();

} // namespace wire
