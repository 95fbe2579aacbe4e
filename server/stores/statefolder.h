#pragma once

#include <QString>

#include <optional>
#include <utility>

// Where the server keeps what it must remember (its own TLS key, the nick
// bindings), for the service and for the administrator's commands.
namespace server {

// The packaged service's folder: its unit's StateDirectory=.
inline constexpr auto serviceStateFolder = "/var/lib/vortenix-server";

struct StateFolderFacts
{
    QString given;         // --state-dir
    QString systemdGiven;  // $STATE_DIRECTORY, first of its folders
    bool root = false;
    bool serviceInstalled = false;
    QString userFolder;    // under $XDG_STATE_HOME or ~/.local/state
};
StateFolderFacts stateFolderFacts(const QString &given);

// The server that serves: --state-dir, else systemd's, else the user's own.
QString servingStateFolder(const StateFolderFacts &facts);
// A command that reads or administers what a server keeps: as the serving
// server would find it, except that root on a machine with the packaged
// service means the service's, since root's own folder holds nothing the
// service uses.
QString commandStateFolder(const StateFolderFacts &facts);

// Run by root in the service's folder, a command may leave behind what
// SQLite made (its write-ahead log and index) as root's: handed to the
// folder's owner, so that the service can open them afterwards.
void handToFolderOwner(const QString &folder);

// What the serving server does with its folder before anything else: the
// folder readable by the server alone (0700) and every file in it (0600),
// however they were made; one that cannot be written is said as such; and
// the folder is held, for as long as the lock lives, so that a second
// server started on it refuses to run on the same database.
class StateFolderLock
{
public:
    StateFolderLock() = default;
    ~StateFolderLock();
    StateFolderLock(const StateFolderLock &) = delete;
    StateFolderLock &operator=(const StateFolderLock &) = delete;
    bool take(const QString &folder, QString *problem);

private:
    int m_fd = -1;
};

// A certificate and key that systemd passed with LoadCredential= as
// "tls-cert" and "tls-key": a key only root may read reaches a service
// with a user of its own this way.
std::optional<std::pair<QString, QString>> credentialTlsFiles();
// The chat key systemd hands the service the same way ("chat-key"); empty
// when it hands none.
QString credentialChatKey();

} // namespace server
