#pragma once

#include <QObject>
#include <QThread>

#include <functional>
#include <memory>

namespace server {

// A thread that alone uses a slow store (JetStream waits for NATS, SQLite
// for the disk's flush), so that the loop waits for neither. Work runs
// there in the order it was asked for; its result comes back to the
// asker's thread through its loop, and only while the StoreThread lives.
// Without a thread (a store in memory, in tests) the work runs at once.
class StoreThread : public QObject
{
public:
    explicit StoreThread(const QString &name, QObject *parent = nullptr);
    // What was asked runs to its end first; answers still queued find
    // nobody.
    ~StoreThread() override;

    template<typename Result>
    void ask(std::function<Result()> work, std::function<void(Result)> then)
    {
        QMetaObject::invokeMethod(m_worker, [this, work = std::move(work), then = std::move(then)] {
            Result result = work();
            QMetaObject::invokeMethod(this, [result = std::move(result), then] { then(result); }, Qt::QueuedConnection);
        }, Qt::QueuedConnection);
    }

private:
    std::unique_ptr<QThread> m_thread;
    QObject *m_worker = nullptr; // lives on m_thread
};

// Asks on the thread if there is one, else at once.
template<typename Result>
void askStore(StoreThread *thread, std::function<Result()> work, std::function<void(Result)> then)
{
    if (thread)
        thread->ask<Result>(std::move(work), std::move(then));
    else
        then(work());
}

} // namespace server
