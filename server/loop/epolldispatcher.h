#pragma once

// The server's event loop, on epoll.
//
// Qt's own loop on Linux hands every socket to poll() on each turn: with a
// thousand clients, two turns a line cost about a tenth of the processor a
// delivery takes, and more with every client (5000 clients, 5000 sockets
// looked at to learn that one of them has a line). Here the system keeps the
// set, and a turn costs what is ready. It serves the thread it is made on,
// for everything Qt does there: sockets, timers, posted events, nested loops.

#include <QAbstractEventDispatcher>

#include <atomic>
#include <map>
#include <unordered_map>

struct epoll_event;

namespace server {

class EpollDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit EpollDispatcher(QObject *parent = nullptr);
    ~EpollDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    struct Watch
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
        QSocketNotifier *exception = nullptr;
    };
    struct Timer
    {
        qint64 intervalMs = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject *object = nullptr;
        qint64 dueNs = 0;
        std::multimap<qint64, int>::iterator queued;
        bool delivering = false;
    };

    void watch(int fd, const Watch &watch, bool known);
    bool activateSockets(const ::epoll_event *events, int count);
    bool activateTimers();
    void schedule(int timerId, Timer &timer, qint64 dueNs);
    int waitMs(QEventLoop::ProcessEventsFlags flags) const;

    int m_epoll = -1;
    int m_wake = -1; // an eventfd
    std::atomic<bool> m_interrupted{false};
    std::unordered_map<int, Watch> m_watches;
    std::unordered_map<int, Timer> m_timers;
    std::multimap<qint64, int> m_due; // when, which timer
};

} // namespace server
