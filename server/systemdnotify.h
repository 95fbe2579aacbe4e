#pragma once

namespace server {

// Tells systemd how the service stands ("READY=1", "STOPPING=1"), when it
// runs the server as a notify service; elsewhere it does nothing. The
// protocol is one datagram to the socket named in $NOTIFY_SOCKET, so no
// library is needed for it.
void notifySystemd(const char *state);

} // namespace server
