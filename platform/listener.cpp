#include "listener.h"

#include <sys/socket.h>

namespace platform {

void setListenBacklog(qintptr descriptor, int backlog)
{
    // Listening again on a listening socket only changes its queue.
    ::listen(int(descriptor), backlog);
}

} // namespace platform
