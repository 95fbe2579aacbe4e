/*
 * Works out which folder holds the server's state, and prepares and holds that folder for a
 * serving process. The facts are gathered from the environment and the disk in one function, and
 * the two that choose a folder look at nothing but those facts. The hold is an flock on a file in
 * the folder, which the kernel drops when the process ends, so a crash leaves no stale lock. The
 * credential lookups stand apart and give paths only for files that exist.
 */
#include "server/stores/statefolder.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

StateFolderFacts stateFolderFacts(const QString &given)
{
    StateFolderFacts facts;
    facts.given = given;
    // systemd's StateDirectory= may list several folders.
    facts.systemdGiven = qEnvironmentVariable("STATE_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    facts.root = ::geteuid() == 0;
    // Any one of the three is enough; the unit file's place depends on how the distribution lays
    // out its library folders.
    facts.serviceInstalled = QFileInfo::exists(QLatin1String(serviceStateFolder))
                             || QFileInfo::exists(QStringLiteral("/lib/systemd/system/vortenix-server.service"))
                             || QFileInfo::exists(QStringLiteral("/usr/lib/systemd/system/vortenix-server.service"));
    // An empty variable counts as unset. With a home of /home/user the folder is then
    // /home/user/.local/state/vortenix-server.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QLatin1String("/.local/state");
    facts.userFolder = base + QLatin1String("/vortenix-server");
    return facts;
}

QString servingStateFolder(const StateFolderFacts &facts)
{
    if (!facts.given.isEmpty())
        return facts.given;
    if (!facts.systemdGiven.isEmpty())
        return facts.systemdGiven;
    return facts.userFolder;
}

QString commandStateFolder(const StateFolderFacts &facts)
{
    // Both explicit sources must be empty first, so root naming a folder with --state-dir still
    // gets that folder.
    if (facts.given.isEmpty() && facts.systemdGiven.isEmpty() && facts.root && facts.serviceInstalled)
        return QString::fromLatin1(serviceStateFolder);
    return servingStateFolder(facts);
}

void handToFolderOwner(const QString &folder)
{
    // Only root can give files to another user, and files made by the folder's own user need no
    // change.
    if (::geteuid() != 0)
        return;
    struct stat owner = {};
    // In a folder owned by root, files left by root already have the right owner.
    if (::stat(QFile::encodeName(folder).constData(), &owner) != 0 || owner.st_uid == 0)
        return;
    // Only the folder's direct entries are listed; subfolders are not entered.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        struct stat file = {};
        const QByteArray path = QFile::encodeName(entry.filePath());
        // lstat() looks at the entry itself, so a symbolic link is not a regular file and is
        // passed over; lchown() does not follow one either.
        if (::lstat(path.constData(), &file) == 0 && S_ISREG(file.st_mode)
            && (file.st_uid != owner.st_uid || file.st_gid != owner.st_gid))
            [[maybe_unused]] const int changed = ::lchown(path.constData(), owner.st_uid, owner.st_gid);
    }
}

StateFolderLock::~StateFolderLock()
{
    // Closing the descriptor is what releases the lock.
    if (m_fd >= 0)
        ::close(m_fd);
}

bool StateFolderLock::take(const QString &folder, QString *problem)
{
    const QByteArray path = QFile::encodeName(folder);
    if (::access(path.constData(), W_OK) != 0) {
        *problem = QStringLiteral("the state folder %1 cannot be written: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Whatever made them, with whatever mask: for the server alone.
    ::chmod(path.constData(), 0700);
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries)
        ::chmod(QFile::encodeName(entry.filePath()).constData(), 0600);
    const QByteArray lockPath = QFile::encodeName(QDir(folder).filePath(QStringLiteral("lock")));
    // Opened without O_TRUNC, because the file may hold the running server's process number, which
    // the refusal below quotes. O_CLOEXEC keeps a program started later from inheriting the
    // descriptor, and with it the lock.
    m_fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        *problem = QStringLiteral("cannot open %1: %2").arg(QFile::decodeName(lockPath), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting for the other server to exit. The
    // file's mere presence means nothing: one left by a dead process is not locked.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        char holder[32] = {};
        // One byte less than the zeroed buffer is read, so the text stays terminated; if the read
        // fails, the message just has no number.
        [[maybe_unused]] const ssize_t read = ::pread(m_fd, holder, sizeof holder - 1, 0);
        *problem = QStringLiteral("the state folder %1 is in use by another vortenix-server (process %2); each server "
                                  "needs a folder of its own (--state-dir)")
                       .arg(folder, QString::fromLatin1(holder).trimmed());
        ::close(m_fd);
        // Reset so that the destructor does not close the same descriptor again.
        m_fd = -1;
        return false;
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    // Emptied first, since a shorter number would leave old digits behind: 432 written over 98765
    // would read as 432, then a line with 5. A failure is let pass because the number only serves
    // the message; the lock holds without it.
    if (::ftruncate(m_fd, 0) == 0)
        [[maybe_unused]] const ssize_t written = ::pwrite(m_fd, pid.constData(), size_t(pid.size()), 0);
    return true;
}

std::optional<std::pair<QString, QString>> credentialTlsFiles()
{
    const QString folder = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (folder.isEmpty())
        return std::nullopt;
    const QDir credentials(folder);
    const QString certificate = credentials.filePath(QStringLiteral("tls-cert"));
    const QString key = credentials.filePath(QStringLiteral("tls-key"));
    // Both or nothing: with just one of the files there, the caller is told there are none.
    if (!QFileInfo::exists(certificate) || !QFileInfo::exists(key))
        return std::nullopt;
    return std::pair{certificate, key};
}

QString credentialChatKey()
{
    const QString folder = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    // With the variable unset the path stays empty; a QDir on an empty name would look in the
    // working directory.
    const QString key = folder.isEmpty() ? QString() : QDir(folder).filePath(QStringLiteral("chat-key"));
    return !key.isEmpty() && QFileInfo::exists(key) ? key : QString();
}

} // namespace server
