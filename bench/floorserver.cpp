// The floor a server of one segment per message stands on: it names its
// clients as the chat's server does, sends them one list once all are
// there, and writes each line it reads to every client in one send(), with
// nothing else done. bench_load puts it beside vortenix-server with the same
// clients.
//
//   floorserver PORT CLIENTS
//   floorserver --port PORT [the chat server's other options, ignored]
//
// The second form stands in for vortenix-server under a script that starts
// the chat server with its own options (../shared/bench/fanout_compare.py);
// it sends no list, as that script's clients need none.

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

int main(int argc, char *argv[])
{
    int port = 0;
    int clients = 0;
    if (argc == 3 && argv[1][0] != '-') {
        port = std::atoi(argv[1]);
        clients = std::atoi(argv[2]);
    } else {
        for (int i = 1; i + 1 < argc; ++i)
            if (std::strcmp(argv[i], "--port") == 0)
                port = std::atoi(argv[i + 1]);
    }
    if (port <= 0) {
        std::fprintf(stderr, "usage: floorserver PORT CLIENTS | floorserver --port PORT ...\n");
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0) {
        std::perror("floorserver");
        return 1;
    }
    const int poller = ::epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    std::vector<int> connected;
    int named = 0;
    char buffer[65536];
    epoll_event ready[256];
    for (;;) {
        const int n = ::epoll_wait(poller, ready, 256, -1);
        for (int e = 0; e < n; ++e) {
            const int fd = ready[e].data.fd;
            if (fd == listener) {
                for (int s; (s = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    connected.push_back(s);
                    event.data.fd = s;
                    ::epoll_ctl(poller, EPOLL_CTL_ADD, s, &event);
                    ::send(s, "#N", 2, MSG_NOSIGNAL);
                }
                continue;
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                std::erase(connected, fd);
                continue;
            }
            if (got >= 2 && std::memcmp(buffer, "#N", 2) == 0 && ++named == clients) {
                std::string list = "#U";
                for (int i = 0; i < clients; ++i)
                    list += "x;";
                for (int s : connected)
                    ::send(s, list.data(), list.size(), MSG_NOSIGNAL);
            } else if (got >= 2 && std::memcmp(buffer, "#M", 2) == 0) {
                for (int s : connected)
                    ::send(s, buffer, size_t(got), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
    }
}
