#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QVariant>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// How both ends of a chat connection set up their socket.
namespace wire {

// The protocol has no framing: with Nagle's algorithm a small write waits
// for the previous one's acknowledgement and the next message joins it in
// one segment, so the low-delay option is on. Keep-alive with short timings
// notices a peer that vanished without closing (power off, cable pulled)
// within about a minute: 30 s of silence, then 6 probes 5 s apart.
inline void tuneChatSocket(QAbstractSocket &socket)
{
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const int fd = int(socket.socketDescriptor());
    if (fd < 0)
        return;
    const int idle = 30, interval = 5, count = 6;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// What the socket has read, taken whole. readAll() copies it out and
// leaves the socket its 16 KB block for good, one per connection; a read of
// exactly what is buffered hands the block itself over instead, and it is
// freed with what it carried.
inline QByteArray takeReceived(QAbstractSocket &socket)
{
    return socket.read(socket.bytesAvailable());
}

} // namespace wire
