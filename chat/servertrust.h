#pragma once

// Whom the client trusts to be its chat server over TLS. A certificate that
// the system's CAs vouch for, for the address, is trusted. Otherwise trust
// is pinned on first use, as ssh does: the fingerprint of the server's key,
// kept by address and port, in the user's data/servers.dat or given by the
// office in advance in /etc/vortenix/servers.dat; a key that differs from
// its pin is refused.

#include "connection.h"

#include "wire/tlsidentity.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace chat {

// "address:port fingerprint" a line, in the order they were pinned.
class PinnedServers
{
public:
    struct Pin
    {
        QString where; // address:port, the address as the user typed it
        QString fingerprint;
    };

    // Nothing, and why, for a file that is not whole: a line without both
    // fields, or a fingerprint not of the form the client writes. Changing
    // such a file silently could drop another server's pin.
    static std::optional<PinnedServers> parse(const QByteArray &text, QString *problem);
    QByteArray serialized() const;

    std::optional<QString> fingerprintFor(const QString &where) const;
    void pin(const QString &where, const QString &fingerprint);
    const QList<Pin> &pins() const { return m_pins; }

private:
    QList<Pin> m_pins;
};

QString serverPlace(const QString &host, quint16 port);

enum class ServerTrust {
    Trusted,
    FirstMeeting, // the user is asked
    KeyChanged,   // refused, nothing sent
};

ServerTrust judgeServerKey(bool vouchedByCas, const QString &where, const QString &fingerprint,
                           const PinnedServers &office, const PinnedServers &user);

// The files behind it. The client's own key and certificate are made at its
// first TLS connection, readable by the user alone; a file that is there but
// not whole is never replaced: nothing, and why.
std::optional<wire::TlsIdentity> loadOrMakeIdentity(const QString &path, QString *problem);
// A missing file holds no pins.
std::optional<PinnedServers> readPins(const QString &path, QString *problem);
bool writePins(const QString &path, const PinnedServers &pins, QString *problem);

// The office's pins: /etc/vortenix/servers.dat, the folder moved by
// $VORTENIX_OFFICE.
QString officePinsPath();

// The whole decision for one server key at `where`, from the pins as the
// files hold them now: trusted or pinned (after `ask` said yes, the pin
// written), or not, with `problem` set when the user must be told why (a
// changed key, a damaged or unwritable file); a No needs no telling.
bool trustServerKey(const QString &where, const QString &fingerprint, bool vouchedByCas, const QString &userPins,
                    const QString &officePins, const std::function<bool(const QString &question)> &ask,
                    QString *problem);

// What TLS to the server at `where` takes: the client's own key, made at
// its first TLS connection, and the trust decision for the server's key
// from the pins as the files hold them then, asking the user through `ask`
// and telling through `tell` what the user must know. The files are read
// now as well, so that a damaged one is said before anything connects:
// nothing, and why.
std::optional<Connection::Encryption> serverEncryption(const QString &where, const QString &identityPath,
                                                       const QString &userPins, const QString &officePins,
                                                       std::function<bool(const QString &question)> ask,
                                                       std::function<void(const QString &text)> tell,
                                                       QString *problem);

// What the user is asked and told.
QString firstMeetingQuestion(const QString &where, const QString &fingerprint);
QString keyChangedText(const QString &where, const QString &pinned, const QString &seen, const QString &pinsFile);
QString untrustedLine();

} // namespace chat
