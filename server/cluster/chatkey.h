#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

namespace server::cluster {

// The secret the servers of one chat share, as servers of IRC share a link
// password: what they put on NATS is sealed with it, so that a NATS user
// without it reads nothing and can say nothing a server believes.
//
// Its file is text: lines "vortenix-chat-key 1 <32 bytes in base64>", and
// comments after "#". The first key seals, and every key in the file opens:
// a new key is rolled out by adding it after the old one on every server,
// then moving it first, then taking the old one out.
class ChatKey
{
public:
    static constexpr qsizetype secretBytes = 32;

    // Writes a new file with one new key, readable by its owner alone; an
    // existing file is never overwritten.
    static bool make(const QString &path, QString *problem);
    static std::optional<ChatKey> read(const QString &path, QString *problem);
    // From the secrets themselves, the sealing one first.
    static ChatKey fromSecrets(const QList<QByteArray> &secrets);

    // Authenticated encryption (AES-256-GCM): what it says, and that the
    // key's holder said it of `context` (a subject, a bucket key), so it
    // opens nowhere else.
    QByteArray seal(QByteArrayView context, QByteArrayView plain) const;
    std::optional<QByteArray> open(QByteArrayView context, QByteArrayView sealed) const;
    // A name for the text that is the same on every server with the key and
    // tells nothing of the text to anyone without it (an HMAC, as hex):
    // one under each key, the sealing one's first.
    QList<QByteArray> names(QByteArrayView text) const;
    // Which key seals, for the log, without a bit of it.
    QString fingerprint() const;

private:
    struct Keys
    {
        QByteArray sealing; // for AES-256-GCM
        QByteArray naming;  // for the HMAC of names
    };
    QList<Keys> m_keys;
};

} // namespace server::cluster
