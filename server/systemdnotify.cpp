/*
 * Sends one state string as a datagram to the Unix socket named in the environment, and returns
 * silently when there is none or a step fails.
 */
#include "server/systemdnotify.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstring>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace server {

void notifySystemd(const char *state)
{
#ifdef Q_OS_LINUX
    const QByteArray path = qgetenv("NOTIFY_SOCKET");
    sockaddr_un address{};
    // A name that fills the whole field is refused too, so a path keeps a terminating zero from
    // the zeroed address.
    if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path)
        return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // "@name" is a name in the abstract namespace, which starts with a 0.
    if (address.sun_path[0] == '@')
        address.sun_path[0] = 0;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Only the name's own bytes are counted. In the abstract namespace trailing zeros belong to
    // the name, so passing the full structure size would address a different socket.
    const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()));
    [[maybe_unused]] const ssize_t sent =
        ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address), size);
    ::close(fd);
#else
    Q_UNUSED(state);
#endif
}

} // namespace server
