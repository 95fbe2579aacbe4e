/*
 * Carries the owner's calls to the writer threads and their reports back. A call becomes one or
 * more WriterCommands, each put in one thread's locked inbox; the link itself holds the thread's
 * index, so no lookup is needed. The first command since a thread last emptied its inbox leads to
 * a posted wakeHanded(), and the woken thread swaps the inbox out and works through it in order on
 * its Outbox. Reports return as queued calls on the Writers object. Both sides write only the
 * inbox, its woken flag and the count of waiting messages.
 */
#include "server/delivery/writers.h"

#include "server/loop/epolldispatcher.h"

#include <QMutex>
#include <QThread>

#include <algorithm>
#include <fcntl.h>
#include <unordered_map>

namespace server {
namespace {

// Enough for any machine this runs on; the thread is the link's low bits.
constexpr int threadBits = 6;
constexpr int mostThreads = 1 << threadBits;

// Lets a report name its client: the outbox hands back a plain Mailbox, and the downcast holds
// because carryOut() opens nothing but LinkedMailbox objects.
struct LinkedMailbox : Mailbox
{
    Writers::Link link = 0;
};

} // namespace

// What the owner hands a writer, in order.
struct WriterCommand
{
    // The kind decides which fields below count: descriptor, sealer and framed for Open, message
    // for Post, PostToMany and SetList, links for PostToMany and WantList.
    enum class Kind { Open, Post, PostToMany, SetList, WantList, CloseWhenDrained, UpdateKey, CloseWithAlert, Close };
    WriterCommand(Kind kind, Writers::Link link = 0) : kind(kind), link(link) {}
    Kind kind;
    Writers::Link link;
    QByteArray message;
    std::vector<Writers::Link> links;
    int descriptor = -1;
    std::unique_ptr<RecordSealer> sealer;
    bool framed = false;
    // CloseWithAlert's: fatal, and which.
    bool fatal = false;
    std::uint8_t alert = 0;
};

class WriterThread : public QThread
{
public:
    using Command = WriterCommand;

    WriterThread(const Outbox::Settings &settings, Writers *owner, const Writers::Hooks *hooks)
        : m_settings(settings)
        , m_owner(owner)
        , m_hooks(hooks)
        , m_dispatcher(new EpollDispatcher)
    {
        setEventDispatcher(m_dispatcher);
    }

    ~WriterThread() override
    {
        quit();
        // From here the thread no longer runs, so the inbox can be read without its lock.
        wait();
        // Commands never taken: what they hold is closed here.
        for (Command &command : m_inbox) {
            if (command.kind == Command::Kind::Open)
                ::close(command.descriptor);
        }
    }

    // From the owner's thread; `messages` of them count as waiting. True
    // when the thread is to be woken for it (wakeUp), false when it is
    // already.
    bool give(Command &&command, int messages)
    {
        // Counted before the command can be taken, so the thread never subtracts a message not yet
        // added, and drained() sees those still in the inbox.
        m_waiting.fetch_add(messages, std::memory_order_relaxed);
        QMutexLocker locked(&m_lock);
        m_inbox.push_back(std::move(command));
        // True for the first command since takeInbox() cleared the flag; later ones join the batch
        // that wake-up is for.
        return !std::exchange(m_woken, true);
    }

    void wakeUp() { m_dispatcher->wakeUp(); }

    qint64 waiting() const { return m_waiting.load(std::memory_order_acquire); }

protected:
    void run() override
    {
        Outbox outbox(m_settings,
                      {
                          [this] { return m_list; },
                          [this](Mailbox *mailbox, const char *why) {
                              // The link is copied out because the mailbox may be erased before
                              // the queued call runs. `why` travels as a bare pointer, so its text
                              // must last until then. The owner may have closed the link
                              // meanwhile; as link numbers are not reused, a late report cannot
                              // name another client.
                              const Writers::Link link = static_cast<LinkedMailbox *>(mailbox)->link;
                              const Writers::Hooks *hooks = m_hooks;
                              QMetaObject::invokeMethod(m_owner, [hooks, link, why] { hooks->dropped(link, why); },
                                                        Qt::QueuedConnection);
                          },
                          [this](Mailbox *mailbox) {
                              const Writers::Link link = static_cast<LinkedMailbox *>(mailbox)->link;
                              const Writers::Hooks *hooks = m_hooks;
                              QMetaObject::invokeMethod(m_owner, [hooks, link] { hooks->ended(link); },
                                                        Qt::QueuedConnection);
                          },
                          [this](int messages) { m_waiting.fetch_sub(messages, std::memory_order_release); },
                      });
        m_outbox = &outbox;
        // Each turn of this thread's loop begins with what was handed over.
        connect(m_dispatcher, &EpollDispatcher::awake, &outbox, [this] { takeInbox(); }, Qt::DirectConnection);
        // Commands may have been given before the thread got this far; they need not wait for the
        // loop's first turn.
        takeInbox();
        exec();
        // Needs both the outbox and the mailboxes alive, so it comes before the clear and before
        // the outbox leaves scope.
        for (auto &[link, mailbox] : m_mailboxes)
            outbox.close(mailbox.get());
        m_mailboxes.clear();
        m_outbox = nullptr;
    }

private:
    void takeInbox()
    {
        {
            // Swap and flag change under one lock. Were the flag cleared after unlocking, a
            // command given in between would miss this batch and yet be told that the thread is
            // already woken. The commands themselves run unlocked, so the owner is not held up by
            // writing.
            QMutexLocker locked(&m_lock);
            m_taken.swap(m_inbox);
            m_woken = false;
        }
        for (Command &command : m_taken)
            carryOut(command);
        m_taken.clear();
    }

    LinkedMailbox *find(Writers::Link link) const
    {
        const auto found = m_mailboxes.find(link);
        return found == m_mailboxes.end() ? nullptr : found->second.get();
    }

    // Those of `links` still open; a message for one closed on the way
    // counts as gone.
    std::span<Mailbox *const> openOf(std::span<const Writers::Link> links)
    {
        // The returned span views this vector, so it holds only until the next call. Of three
        // links with one closed, two are returned and one message is subtracted here; the outbox
        // reports the other two.
        m_targets.clear();
        for (const Writers::Link link : links) {
            if (LinkedMailbox *mailbox = find(link))
                m_targets.push_back(mailbox);
            else
                m_waiting.fetch_sub(1, std::memory_order_release);
        }
        return m_targets;
    }

    void carryOut(Command &command)
    {
        using Kind = Command::Kind;
        switch (command.kind) {
        case Kind::Open: {
            auto mailbox = std::make_unique<LinkedMailbox>();
            // Set before the outbox gets the mailbox, since its callbacks read the link. The
            // mailbox is on the heap, so its address stays the same when the pointer moves into
            // the map.
            mailbox->link = command.link;
            m_outbox->open(mailbox.get(), command.descriptor, std::move(command.sealer), command.framed);
            m_mailboxes.emplace(command.link, std::move(mailbox));
            break;
        }
        case Kind::Post:
            m_outbox->postToMany(openOf({&command.link, 1}), command.message);
            break;
        case Kind::PostToMany:
            m_outbox->postToMany(openOf(command.links), command.message);
            break;
        case Kind::SetList:
            m_list = std::move(command.message);
            break;
        case Kind::WantList:
            for (const Writers::Link link : command.links) {
                if (LinkedMailbox *mailbox = find(link))
                    m_outbox->wantList(mailbox);
            }
            break;
        // The mailbox stays in the map afterwards, as it does after a dropped report, until the
        // owner's own close command erases it.
        case Kind::CloseWhenDrained:
            if (LinkedMailbox *mailbox = find(command.link))
                m_outbox->closeWhenDrained(mailbox);
            break;
        case Kind::UpdateKey:
            if (LinkedMailbox *mailbox = find(command.link))
                m_outbox->updateKey(mailbox);
            break;
        case Kind::CloseWithAlert:
            if (LinkedMailbox *mailbox = find(command.link)) {
                m_outbox->closeWithAlert(mailbox, command.fatal, command.alert);
                // Erased at once, so a Close that follows for the same link finds nothing and does
                // nothing.
                m_mailboxes.erase(command.link);
            }
            break;
        case Kind::Close:
            if (LinkedMailbox *mailbox = find(command.link)) {
                m_outbox->close(mailbox);
                m_mailboxes.erase(command.link); // and its handle with it
            }
            break;
        }
    }

    const Outbox::Settings m_settings;
    Writers *const m_owner;
    const Writers::Hooks *const m_hooks;
    EpollDispatcher *const m_dispatcher; // the thread's own, once started
    std::atomic<qint64> m_waiting{0};

    QMutex m_lock;
    std::vector<Command> m_inbox;
    bool m_woken = false;

    // The thread's alone.
    std::vector<Command> m_taken;
    std::vector<Mailbox *> m_targets; // of one post, see openOf
    Outbox *m_outbox = nullptr;
    std::unordered_map<Writers::Link, std::unique_ptr<LinkedMailbox>> m_mailboxes;
    QByteArray m_list;
};

int Writers::threadsFor(int limit)
{
    // The limit is first brought within 1 to 64: 8 cores with a limit of 4 give 4 threads, and a
    // limit of 0 gives 1.
    return std::clamp(QThread::idealThreadCount(), 1, std::clamp(limit, 1, mostThreads));
}

// m_split and m_toWake take their size from m_clients, so it must stay declared before them. The
// threads keep the address of the member m_hooks, not of the parameter.
Writers::Writers(int threads, const Outbox::Settings &settings, Hooks hooks, QObject *parent, int share)
    : QObject(parent)
    , m_hooks(std::move(hooks))
    , m_share(std::max(1, share))
    , m_clients(std::size_t(std::clamp(threads, 1, mostThreads)), 0)
    , m_split(m_clients.size())
    , m_toWake(m_clients.size(), 0)
{
    for (std::size_t i = 0; i < m_clients.size(); ++i) {
        m_threads.push_back(std::make_unique<WriterThread>(settings, this, &m_hooks));
        m_threads.back()->setObjectName(QStringLiteral("writer %1").arg(i + 1));
        m_threads.back()->start();
    }
}

// Blocks until each thread has left its loop. Reports still queued for this object are discarded
// with it, and their hooks are not called.
Writers::~Writers()
{
    // Stopped before anything they would report to is gone.
    m_threads.clear();
}

std::size_t Writers::threadIndex(Link link)
{
    return std::size_t(link & (mostThreads - 1));
}

void Writers::give(std::size_t thread, WriterCommand &&command, int messages)
{
    if (m_threads[thread]->give(std::move(command), messages))
        handed(thread);
}

Writers::Link Writers::open(qintptr descriptor, std::unique_ptr<RecordSealer> sealer, bool framed)
{
    const int own = ::fcntl(int(descriptor), F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return 0;
    // A thread takes a share of clients before the next is woken for every
    // line: each wake-up and turn of a writer costs the same for ten
    // clients as for a thousand. Past that, the one with the fewest.
    const auto roomy = std::find_if(m_clients.cbegin(), m_clients.cend(), [this](int n) { return n < m_share; });
    // With a share of 250, counts of 250, 180 and 0 choose the second thread and leave the third
    // idle; 260, 251 and 255 choose the second as the smallest.
    const std::size_t thread = std::size_t(
        (roomy != m_clients.cend() ? roomy : std::min_element(m_clients.cbegin(), m_clients.cend())) - m_clients.cbegin());
    ++m_clients[thread];
    // The number is raised first, so a link is never 0. Number 3 on thread 2 gives 3 * 64 + 2 =
    // 194, and 194 & 63 is 2 again.
    const Link link = (++m_next << threadBits) | Link(thread);
    WriterCommand command{WriterCommand::Kind::Open, link};
    command.descriptor = own;
    command.sealer = std::move(sealer);
    command.framed = framed;
    give(thread, std::move(command), 0);
    return link;
}

void Writers::close(Link link)
{
    if (!link)
        return;
    // The client count is lowered nowhere else, so a link needs this call once, even after
    // closeWithAlert() or a report; a second call would lower it twice.
    --m_clients[threadIndex(link)];
    give(threadIndex(link), {WriterCommand::Kind::Close, link}, 0);
}

void Writers::post(Link link, const QByteArray &message)
{
    if (!link)
        return;
    WriterCommand command{WriterCommand::Kind::Post, link};
    command.message = message;
    give(threadIndex(link), std::move(command), 1);
}

// `kind` is an int because the header only forward-declares WriterCommand and cannot name its
// enum.
void Writers::toEach(std::span<const Link> links, int kind, const QByteArray &message, bool counted)
{
    // Links 65, 194 and 129 split into 65 and 129 for thread 1, counted as two messages, and 194
    // for thread 2, counted as one.
    for (const Link link : links) {
        if (link)
            m_split[threadIndex(link)].push_back(link);
    }
    for (std::size_t thread = 0; thread < m_split.size(); ++thread) {
        if (m_split[thread].empty())
            continue;
        WriterCommand command{WriterCommand::Kind(kind)};
        // A copy of its own for each writer: every client's queue takes a
        // reference, and a count shared by writers on other cores cost a
        // trip between caches for each of their deliveries.
        command.message = QByteArray(message.constData(), message.size());
        const int count = counted ? int(m_split[thread].size()) : 0;
        command.links = std::exchange(m_split[thread], {});
        give(thread, std::move(command), count);
    }
}

void Writers::postToMany(std::span<const Link> links, const QByteArray &message)
{
    toEach(links, int(WriterCommand::Kind::PostToMany), message, true);
}

void Writers::setUserList(const QByteArray &list)
{
    // Goes to writers without clients too, so a client opened there later finds the current list.
    for (std::size_t thread = 0; thread < m_threads.size(); ++thread) {
        WriterCommand command{WriterCommand::Kind::SetList};
        command.message = QByteArray(list.constData(), list.size()); // its own, as a line's
        give(thread, std::move(command), 0);
    }
}

void Writers::wantList(std::span<const Link> links)
{
    toEach(links, int(WriterCommand::Kind::WantList), {}, false);
}

void Writers::closeWhenDrained(Link link)
{
    if (link)
        give(threadIndex(link), {WriterCommand::Kind::CloseWhenDrained, link}, 0);
}

void Writers::updateKey(Link link)
{
    if (link)
        give(threadIndex(link), {WriterCommand::Kind::UpdateKey, link}, 0);
}

void Writers::closeWithAlert(Link link, bool fatal, std::uint8_t alert)
{
    if (!link)
        return;
    WriterCommand command{WriterCommand::Kind::CloseWithAlert, link};
    command.fatal = fatal;
    command.alert = alert;
    give(threadIndex(link), std::move(command), 0);
}

void Writers::handed(std::size_t thread)
{
    m_toWake[thread] = 1;
    if (std::exchange(m_wakeDue, true))
        return;
    // Posted: delivered when this turn's sockets and timers are done, as
    // the next turn begins.
    QMetaObject::invokeMethod(this, &Writers::wakeHanded, Qt::QueuedConnection);
}

void Writers::wakeHanded()
{
    // Cleared first, so that anything handed over from now on posts a new call. A writer that
    // turned by itself may have emptied its inbox already; its wake-up then finds nothing to do.
    m_wakeDue = false;
    for (std::size_t thread = 0; thread < m_threads.size(); ++thread) {
        if (std::exchange(m_toWake[thread], 0))
            m_threads[thread]->wakeUp();
    }
}

bool Writers::drained() const
{
    // Since wake-ups are posted, a caller that polls this without returning to its event loop may
    // wait for writers not yet woken.
    return std::all_of(m_threads.cbegin(), m_threads.cend(), [](const auto &thread) { return thread->waiting() <= 0; });
}

} // namespace server
