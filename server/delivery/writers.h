#pragma once

// The threads that write to the clients.
//
// One thread delivering a line to every reader carried 90,000 to 130,000
// deliveries a second, so a room of a few thousand at its full budget fell
// behind. Each writer thread owns its clients' outgoing side whole: their
// queues, pacing and sealers, and a handle of each connection of its own
// (a duplicate, so that the number stays the connection's however the
// reading side closes). Reading, admission, the relay and the cluster stay
// on the thread that made the writers; it hands each message to the
// client's writer, in order, and nothing else touches what a writer owns.
// All a client's messages pass one writer's queue, so their order is kept.
// What one turn of the owner's loop hands over wakes each writer once, at
// the end of that turn: the lines read in one turn reach a framed client
// in one write, as they would from a loop that wrote them itself.

#include "server/delivery/outbox.h"
#include "server/tls/recordsealer.h"

#include <QByteArray>
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace server {

class WriterThread;
struct WriterCommand;

class Writers : public QObject
{
public:
    // A client's place with its writer; 0 is no place.
    using Link = quint64;

    struct Hooks
    {
        // On the thread that made the writers, for a link that was open:
        // the writer gave the client up (it read nothing, its connection
        // failed), or wrote its end after what was queued.
        std::function<void(Link, const char *why)> dropped;
        std::function<void(Link)> ended;
    };

    // As many threads as the machine has cores, at most `limit`.
    static int threadsFor(int limit);

    // `share`: clients a writer takes before the next one is used (writing
    // a line to 250 takes a writer about 2 ms). Measured at 500 clients:
    // 500-580 a writer cost 3-12 % less a delivery than 250 with readers
    // that fall behind, and 10-35 % more with readers that read at once,
    // as on a LAN.
    Writers(int threads, const Outbox::Settings &settings, Hooks hooks, QObject *parent = nullptr, int share = 250);
    ~Writers() override;
    int threads() const { return int(m_threads.size()); }

    // The first writer short of its share, or else the one with the
    // fewest clients, writes to this connection from now on, through a handle of its own; 0 if the system gave none.
    Link open(qintptr descriptor, std::unique_ptr<RecordSealer> sealer, bool framed);
    // Its queue is given up and the writer's handle closed.
    void close(Link link);
    void post(Link link, const QByteArray &message);
    void postToMany(std::span<const Link> links, const QByteArray &message);
    // The list each of them gets when its turn comes is the last one set.
    void setUserList(const QByteArray &list);
    void wantList(std::span<const Link> links);
    void closeWhenDrained(Link link);
    // Over TLS, the client asked for the server's key to be updated.
    void updateKey(Link link);
    // Over TLS, the alert the client is due (a fatal one, or close_notify
    // in answer to its own), then the end; what was queued is given up.
    void closeWithAlert(Link link, bool fatal, std::uint8_t alert);
    // Every message posted has left for the system, or was given up.
    bool drained() const;

private:
    static std::size_t threadIndex(Link link);
    // To the thread, which is woken for it at the end of this turn.
    void give(std::size_t thread, WriterCommand &&command, int messages);
    // One command of `kind` to each writer, with its own clients of
    // `links`; `counted`: a message waits for each of them.
    void toEach(std::span<const Link> links, int kind, const QByteArray &message, bool counted);

    Hooks m_hooks; // outlives the threads that call it
    int m_share;
    std::vector<int> m_clients; // per thread
    std::vector<std::unique_ptr<WriterThread>> m_threads;
    Link m_next = 0;
    // Per thread, the links of one postToMany or wantList.
    std::vector<std::vector<Link>> m_split;
    // Per thread: handed something this turn, and not yet woken for it.
    std::vector<char> m_toWake;
    bool m_wakeDue = false;
    // The thread was handed something it is not yet woken for.
    void handed(std::size_t thread);
    void wakeHanded();
};

} // namespace server
