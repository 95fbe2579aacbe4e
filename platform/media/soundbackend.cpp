#include "soundbackend.h"

#include "platform/wavefile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QTimer>

#include <canberra.h>

#include <cstdio>

namespace platform::media {
namespace {

// The one connection to the sound server, and the plays it has not ended
// yet. The server reports an end on a thread of its own; the report is
// handed to the player's thread, and dropped when the player has gone.
class SoundServer
{
public:
    static SoundServer &instance()
    {
        static SoundServer server;
        return server;
    }

    ca_context *context() const { return m_context; }

    quint32 listen(QObject *owner, std::function<void(int error)> ended)
    {
        QMutexLocker lock(&m_mutex);
        const quint32 id = ++m_lastId;
        m_listeners.insert(id, Listener{owner, std::move(ended)});
        return id;
    }

    // Stops every play of this owner's, without a report.
    void forget(QObject *owner)
    {
        QList<quint32> ids;
        {
            QMutexLocker lock(&m_mutex);
            for (auto it = m_listeners.begin(); it != m_listeners.end();) {
                if (it->owner == owner) {
                    ids.append(it.key());
                    it = m_listeners.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (quint32 id : std::as_const(ids)) {
            if (m_context)
                ca_context_cancel(m_context, id);
        }
    }

    void report(quint32 id, int error)
    {
        QMutexLocker lock(&m_mutex);
        const Listener listener = m_listeners.take(id);
        if (!listener.owner)
            return;
        // Posted under the lock: the owner cannot be destroyed before the
        // event is queued, and a queued event dies with its receiver.
        QMetaObject::invokeMethod(
            listener.owner, [ended = listener.ended, error] { ended(error); }, Qt::QueuedConnection);
    }

private:
    struct Listener
    {
        QObject *owner = nullptr;
        std::function<void(int error)> ended;
    };

    SoundServer()
    {
        int result = ca_context_create(&m_context);
        if (result == CA_SUCCESS) {
            ca_context_change_props(m_context, CA_PROP_APPLICATION_NAME, "Vortenix", CA_PROP_APPLICATION_ID,
                                    "vortenix", CA_PROP_MEDIA_ROLE, "event", nullptr);
            result = ca_context_open(m_context);
        }
        if (result != CA_SUCCESS) {
            // Said once: every play on a machine without sound is silent,
            // which is what it should be there.
            std::fprintf(stderr, "vortenix: no sound server (%s); sounds stay silent\n", ca_strerror(result));
            if (m_context)
                ca_context_destroy(m_context);
            m_context = nullptr;
            return;
        }
        qAddPostRoutine([] { instance().close(); });
    }

    void close()
    {
        if (m_context)
            ca_context_destroy(m_context);
        m_context = nullptr;
    }

    ca_context *m_context = nullptr;
    QMutex m_mutex;
    QHash<quint32, Listener> m_listeners;
    quint32 m_lastId = 0;
};

void soundEnded(ca_context *, uint32_t id, int error, void *)
{
    SoundServer::instance().report(id, error);
}

class SoundBackend : public MediaBackend
{
public:
    SoundBackend(QObject *owner, const QString &path, MediaEvents events)
        : m_owner(owner)
        , m_path(QFile::encodeName(path))
        , m_events(std::move(events))
    {
        // The server keeps samples for as long as it runs, across runs of
        // the program: the name changes with the file, so a changed sound
        // is never played from a stale copy. Event names take letters,
        // digits and dashes only.
        const QFileInfo info(path);
        const QByteArray version = m_path + '\0' + QByteArray::number(info.size()) + '\0'
                                   + QByteArray::number(info.lastModified().toMSecsSinceEpoch());
        m_name = QByteArrayLiteral("vortenix-")
                 + QCryptographicHash::hash(version, QCryptographicHash::Sha1).toHex().left(24);
        // A play counts as playing for the sound's length. The server tells
        // of an end only when its sink has taken the last sample, which on
        // a sink with a long buffer is seconds after the sound was heard.
        m_length.setSingleShot(true);
        m_length.setTimerType(Qt::PreciseTimer);
        QFile file(path);
        m_length.setInterval(file.open(QIODevice::ReadOnly) ? waveMilliseconds(file.read(1 << 20)) : 0);
        QObject::connect(&m_length, &QTimer::timeout, owner, [this] { m_events.reachedEnd(); });
        if (ca_context *context = SoundServer::instance().context()) {
            // A file the server cannot take is streamed from disk at each play.
            ca_context_cache(context, CA_PROP_EVENT_ID, m_name.constData(), CA_PROP_MEDIA_FILENAME,
                             m_path.constData(), CA_PROP_CANBERRA_CACHE_CONTROL, "permanent", nullptr);
        }
    }

    ~SoundBackend() override { SoundServer::instance().forget(m_owner); }

    // A sample always starts at its beginning: a play while it plays is
    // ignored by the player, so no play ever resumes half-way.
    void start(bool) override
    {
        ca_context *context = SoundServer::instance().context();
        ca_proplist *props = nullptr;
        int result = context ? ca_proplist_create(&props) : CA_ERROR_STATE;
        if (result == CA_SUCCESS) {
            const quint64 play = ++m_play;
            const quint32 id = SoundServer::instance().listen(m_owner, [this, play](int error) {
                // The server could not play it after all.
                if (error != CA_SUCCESS && error != CA_ERROR_CANCELED && play == m_play && m_length.isActive()) {
                    m_length.stop();
                    m_events.refused();
                }
            });
            ca_proplist_sets(props, CA_PROP_EVENT_ID, m_name.constData());
            ca_proplist_sets(props, CA_PROP_MEDIA_FILENAME, m_path.constData());
            ca_proplist_sets(props, CA_PROP_CANBERRA_CACHE_CONTROL, "permanent");
            m_length.start();
            result = ca_context_play_full(context, id, props, soundEnded, nullptr);
            ca_proplist_destroy(props);
        }
        if (result != CA_SUCCESS) {
            m_length.stop();
            m_events.refused();
        }
    }

private:
    QObject *m_owner;
    QByteArray m_path;
    QByteArray m_name;
    MediaEvents m_events;
    QTimer m_length;
    quint64 m_play = 0;
};

} // namespace

MediaBackend *createSoundBackend(QObject *owner, const QString &path, MediaEvents events)
{
    return new SoundBackend(owner, path, std::move(events));
}

} // namespace platform::media
