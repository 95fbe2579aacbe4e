/*
 * Runs a named thread with a bare QObject on it to receive queued work, and on destruction stops
 * the thread and waits for it.
 */
#include "server/stores/storethread.h"

namespace server {

StoreThread::StoreThread(const QString &name, QObject *parent)
    : QObject(parent)
    , m_thread(std::make_unique<QThread>())
{
    m_thread->setObjectName(name);
    // Without a parent, since Qt does not move an object that has one to another thread.
    m_worker = new QObject;
    m_worker->moveToThread(m_thread.get());
    connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

StoreThread::~StoreThread()
{
    m_thread->quit();
    m_thread->wait();
}

} // namespace server
