#pragma once

// A benchmark's client connection on loopback: from an address of its own,
// as a machine of the LAN would come, to a port on 127.0.0.1.

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace bench {

// Address 127.a.b.c for a client number: 250 to each last byte, from 1.
inline quint32 loopbackClient(quint32 index, quint32 second = 0)
{
    return (127u << 24) | (second << 16) | ((1 + index / 250) << 8) | (1 + index % 250);
}

// The socket, low-delay, bound to `from` (host order; 0 for any) and
// connecting to `port`: connected on return when blocking, under way when
// not. `connected` is connect()'s own answer.
inline int connectFrom(quint32 from, quint16 port, bool blocking, bool *connected = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (from != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool done = ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    if (connected)
        *connected = done;
    return fd;
}

} // namespace bench
