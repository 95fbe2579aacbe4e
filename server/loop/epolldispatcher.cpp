#include "server/loop/epolldispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace server {
namespace {

qint64 nowNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

EpollDispatcher::EpollDispatcher(QObject *parent)
    : QAbstractEventDispatcher(parent)
    , m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    , m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_epoll < 0 || m_wake < 0)
        qFatal("the event loop cannot start: %s", strerror(errno));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wake;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
}

EpollDispatcher::~EpollDispatcher()
{
    ::close(m_wake);
    ::close(m_epoll);
}

void EpollDispatcher::watch(int fd, const Watch &w, bool known)
{
    epoll_event event{};
    event.data.fd = fd;
    if (w.read)
        event.events |= EPOLLIN;
    if (w.write)
        event.events |= EPOLLOUT;
    if (w.exception)
        event.events |= EPOLLPRI;
    if (event.events == 0) {
        // No notifier left. If the socket was closed first, the system has
        // forgotten it already, and this does nothing.
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        m_watches.erase(fd);
        return;
    }
    // A number closed without a word and opened again is new to the
    // system, and one it forgot is added again.
    if (::epoll_ctl(m_epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0)
        ::epoll_ctl(m_epoll, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const auto found = m_watches.find(fd);
    const bool known = found != m_watches.end();
    Watch &w = m_watches[fd];
    switch (notifier->type()) {
    case QSocketNotifier::Read:
        w.read = notifier;
        break;
    case QSocketNotifier::Write:
        w.write = notifier;
        break;
    case QSocketNotifier::Exception:
        w.exception = notifier;
        break;
    }
    watch(fd, w, known);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const auto found = m_watches.find(fd);
    if (found == m_watches.end())
        return;
    Watch &w = found->second;
    for (QSocketNotifier **slot : {&w.read, &w.write, &w.exception})
        if (*slot == notifier)
            *slot = nullptr;
    watch(fd, w, true);
}

bool EpollDispatcher::activateSockets(const epoll_event *events, int count)
{
    bool any = false;
    for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        const uint32_t ready = events[i].events;
        // Drained at the start of the next turn (see processEvents).
        if (fd == m_wake)
            continue;
        // Each looked up again: a handler may end any notifier, this one's
        // partner or another socket's.
        const auto notify = [&](QSocketNotifier *Watch::*which, uint32_t when) {
            const auto found = m_watches.find(fd);
            if (found == m_watches.end() || !(ready & when))
                return;
            if (QSocketNotifier *notifier = found->second.*which; notifier && notifier->isEnabled()) {
                QEvent activated(QEvent::SockAct);
                QCoreApplication::sendEvent(notifier, &activated);
                any = true;
            }
        };
        notify(&Watch::exception, EPOLLPRI);
        notify(&Watch::read, EPOLLIN | EPOLLHUP | EPOLLERR);
        notify(&Watch::write, EPOLLOUT | EPOLLHUP | EPOLLERR);
    }
    return any;
}

void EpollDispatcher::schedule(int timerId, Timer &timer, qint64 dueNs)
{
    timer.dueNs = dueNs;
    timer.queued = m_due.emplace(dueNs, timerId);
}

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object)
{
    Timer &timer = m_timers[timerId];
    timer.intervalMs = interval;
    timer.type = timerType;
    timer.object = object;
    schedule(timerId, timer, nowNs() + interval * 1000000);
}

bool EpollDispatcher::unregisterTimer(int timerId)
{
    const auto found = m_timers.find(timerId);
    if (found == m_timers.end())
        return false;
    m_due.erase(found->second.queued);
    m_timers.erase(found);
    return true;
}

bool EpollDispatcher::unregisterTimers(QObject *object)
{
    bool any = false;
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->second.object == object) {
            m_due.erase(it->second.queued);
            it = m_timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> timers;
    for (const auto &[id, timer] : m_timers)
        if (timer.object == object)
            timers.append(TimerInfo(id, int(timer.intervalMs), timer.type));
    return timers;
}

int EpollDispatcher::remainingTime(int timerId)
{
    const auto found = m_timers.find(timerId);
    if (found == m_timers.end())
        return -1;
    return int(std::max<qint64>(0, (found->second.dueNs - nowNs()) / 1000000));
}

bool EpollDispatcher::activateTimers()
{
    const qint64 now = nowNs();
    // Those due now, each once: a timer that falls due again meanwhile
    // waits for the next turn, as a zero timer does.
    std::vector<int> due;
    for (auto it = m_due.begin(); it != m_due.end() && it->first <= now; ++it)
        due.push_back(it->second);
    bool any = false;
    for (const int id : due) {
        auto found = m_timers.find(id);
        if (found == m_timers.end() || found->second.delivering)
            continue;
        Timer &timer = found->second;
        m_due.erase(timer.queued);
        const qint64 intervalNs = timer.intervalMs * 1000000;
        // A precise timer keeps its beat unless it fell a whole beat behind.
        qint64 next = timer.type == Qt::PreciseTimer ? timer.dueNs + intervalNs : now + intervalNs;
        if (next <= now)
            next = now + intervalNs;
        schedule(id, timer, next);
        timer.delivering = true;
        QObject *object = timer.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        any = true;
        // The handler may have killed it, or killed it and been given its
        // number again.
        found = m_timers.find(id);
        if (found != m_timers.end())
            found->second.delivering = false;
    }
    return any;
}

int EpollDispatcher::waitMs(QEventLoop::ProcessEventsFlags flags) const
{
    if (!(flags & QEventLoop::WaitForMoreEvents) || m_interrupted.load())
        return 0;
    for (const auto &[when, id] : m_due) {
        if (m_timers.at(id).delivering)
            continue;
        const qint64 left = when - nowNs();
        return left <= 0 ? 0 : int(std::min<qint64>((left + 999999) / 1000000, INT_MAX));
    }
    return -1;
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted = false;
    emit awake();
    // Something was posted since the last turn: what it was goes out now,
    // and this turn does not then wait, as a caller waiting for more events
    // has had them. A post from here on wakes the wait itself.
    eventfd_t posts = 0;
    const bool posted = ::eventfd_read(m_wake, &posts) == 0 && posts > 0;
    // What was posted, and the deletions due at this depth of the loop.
    QCoreApplication::sendPostedEvents();
    if (m_interrupted.exchange(false))
        return false;
    const int timeout = posted ? 0 : waitMs(flags);
    if (timeout != 0)
        emit aboutToBlock();
    epoll_event events[256];
    int count = ::epoll_wait(m_epoll, events, 256, timeout);
    if (count < 0)
        count = 0; // a signal: the caller turns again
    if (timeout != 0)
        emit awake();
    bool any = false;
    if (!(flags & QEventLoop::ExcludeSocketNotifiers))
        any = activateSockets(events, count);
    if (!m_interrupted.load())
        any = activateTimers() || any;
    return any;
}

void EpollDispatcher::wakeUp()
{
    ::eventfd_write(m_wake, 1);
}

void EpollDispatcher::interrupt()
{
    m_interrupted = true;
    wakeUp();
}

} // namespace server
