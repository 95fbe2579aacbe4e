/*
 * Turns the command line into one of two runs: a short administrative command that prints or
 * changes something and exits, or the chat server itself. The options are parsed and the state
 * folder settled first; then the nick bindings and kept lines are opened, over NATS when --nats is
 * given and otherwise in one SQLite file. Administrative commands are answered from those stores
 * and return before the TLS key is loaded for serving and a ChatServer is made. Signals reach the
 * event loop through a socket pair, so that a reload or a stop runs as ordinary code. After the
 * loop ends, the clients are told and their queues get a short time to empty.
 */
#include "server/chatserver.h"
#include "server/loop/epolldispatcher.h"
#include "server/cluster/natstransport.h"
#include "server/log/log.h"
#include "server/stores/jetstreambindings.h"
#include "server/stores/jetstreammailboxes.h"
#include "server/stores/historystore.h"
#include "server/stores/mailboxes.h"
#include "server/stores/nickbindings.h"
#include "server/rules/nickrules.h"
#include "server/stores/serverkeys.h"
#include "server/stores/statefolder.h"

#include "wire/codec.h"
#include "server/systemdnotify.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTextStream>

#include <climits>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The signal handler is a plain function with no captures, so the descriptors it uses have to be
// at file scope. The handler writes to end 0 and the notifier reads end 1; both are -1 until
// handleSignals makes the pair.
int signalPipe[2] = {-1, -1};

// systemctl stop and Ctrl+C end the server through its event loop rather
// than on the spot, so that the other servers of the chat hear at once that
// its users have left; systemctl reload (SIGHUP) reads the keys again.
void handleSignals(QCoreApplication &app, std::function<void()> reload)
{
    // The pair comes before the handlers, since a handler must have somewhere to write. If it
    // cannot be made, no handler is installed and the three signals keep the action they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    // Parented to the application, so the application has to exist first, and it deletes the
    // notifier when it goes.
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [reload = std::move(reload)] {
        char which = 0;
        // One byte stands for one signal. A read that fails or brings nothing is ignored rather
        // than taken for a stop.
        if (::read(signalPipe[1], &which, 1) != 1)
            return;
        // Only SIGHUP reloads; SIGTERM and SIGINT both quit, which makes app.exec() in main return
        // 0 and lets the farewell after it run.
        if (which == SIGHUP)
            reload();
        else
            QCoreApplication::quit();
    });
    struct sigaction action = {};
    // This runs in signal context, where only async-signal-safe calls such as write() are allowed:
    // no Qt, no logging, no allocation. The signal's number fits in one char (SIGHUP is 1, SIGINT
    // 2, SIGTERM 15), so the byte itself tells the loop what to do.
    action.sa_handler = [](int number) {
        const char which = char(number);
        // The result is named only to satisfy compilers that warn about an ignored write(); a
        // handler could do nothing about a failure here.
        [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &which, 1);
    };
    ::sigemptyset(&action.sa_mask);
    // Interrupted calls such as a blocking read() resume instead of failing with EINTR.
    // epoll_wait() is not among them: Linux ends it with EINTR whatever this flag says.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

// The options, as --help lists them: name, one-letter name, what it does,
// and for those that take a value its name and default.
struct ServerOption
{
    // The long name, and the key by which the rest of main asks for the option.
    const char *name;
    // Null when the option has a long name only.
    const char *letter;
    // Shown as it stands. A default quoted in the text is not derived from byDefault, so the two
    // have to be changed together.
    const char *help;
    // Null marks a plain switch that takes no value; byDefault is then not looked at.
    const char *valueName;
    // Null when there is no default; asking for the value of such an option when it was not given
    // yields an empty string.
    const char *byDefault;
};
// The names are looked up as strings by has, valueOf and numberOption, so renaming an entry means
// changing those calls too; the compiler will not notice. A numeric default goes through the same
// range check as a typed value and must lie inside it.
constexpr ServerOption optionTable[] = {
    {"port", "p", "TCP port to listen on (default 5000).", "port", "5000"},
    {"listen", "l", "Address to listen on (default: all addresses, IPv6 and IPv4).", "address", nullptr},
    {"gap", nullptr, "Milliseconds between two messages to one client (default 5).", "ms", "5"},
    {"per-address", nullptr, "Connections allowed from one address (default 16).", "count", "16"},
    {"framed-wait-ms", nullptr, "Milliseconds a TLS client of this project waits after one write for the next, so "
     "that a busy room's lines leave together (default 0: at once).", "ms", "0"},
    {"writer-threads", nullptr, "Threads that write to the clients: one for each core, at most this many (default 8).",
     "count", "8"},
    {"deliveries-per-second", nullptr, "What the server can deliver in a second, lines times readers; the room is "
     "held below it (default: a measured figure for each writer thread).", "count", "0"},
    {"nats", nullptr, "Join the other servers of the chat through these NATS servers (nats://host:port, several "
                      "separated by commas).", "urls", nullptr},
    {"chat", nullptr, "The chat's name on NATS, the same on all its servers (default vortenix).", "name", "vortenix"},
    {"chat-key", nullptr, "The chat key every server of the chat shares (made with --make-chat-key): what they put on "
                          "NATS is sealed with it. Needed with --nats.", "file", nullptr},
    {"make-chat-key", nullptr, "Write a new chat key to a new file, readable by its owner alone, and exit.", "file",
     nullptr},
    {"nats-ca", nullptr,
     "Speak TLS to NATS, trusting the certificates in this PEM file (also with tls:// URLs).", "file", nullptr},
    {"nats-cert", nullptr, "This server's certificate for NATS (PEM), when NATS asks for one.", "file", nullptr},
    {"nats-key", nullptr, "The key of --nats-cert (PEM).", "file", nullptr},
    {"nats-creds", nullptr, "A NATS credentials file (user JWT and seed) for the link.", "file", nullptr},
    {"nats-insecure", nullptr, "Join NATS even without credentials or TLS, which lets anyone who reaches it read the "
                               "chat and speak as a server.", nullptr, nullptr},
    {"tls-port", nullptr, "TCP port for TLS connections (default 5001).", "port", "5001"},
    {"tls-cert", nullptr, "The server's certificate (PEM), instead of the one it makes itself; with --tls-key.", "file",
     nullptr},
    {"tls-key", nullptr, "The key of --tls-cert (PEM).", "file", nullptr},
    {"state-dir", nullptr, "Where the server keeps its key and what it must remember (default: $STATE_DIRECTORY, or "
                           "~/.local/state/vortenix-server).", "folder", nullptr},
    {"fingerprint", nullptr, "Print the SHA-256 fingerprint of the server's key and exit.", nullptr, nullptr},
    {"require-tls", nullptr, "Refuse plain connections, each with a line that says how to switch encryption on.",
     nullptr, nullptr},
    {"list-nicks", nullptr,
     "Print the nicks bound to client keys (nick, key fingerprint, first and last seen) and exit.", nullptr, nullptr},
    {"release-nick", nullptr, "Let a nick go from its key (a user who lost it) and exit.", "nick", nullptr},
    {"nick-expiry", nullptr, "Days after which an unused binding lapses (default 365).", "days", "365"},
    {"mailbox-lines", nullptr, "Private lines kept for each nick bound to a key while its owner is away (default "
     "200).", "count", "200"},
    {"mailbox-days", nullptr, "Days a kept private line waits for its owner (default 30).", "days", "30"},
    {"mailbox-owner-kb", nullptr, "Kilobytes of private lines kept for one owner (default 1024).", "kb", "1024"},
    {"mailbox-sender-kb", nullptr, "Kilobytes of private lines kept from one sender, its key or its address, for "
     "every owner together (default 2048).", "kb", "2048"},
    {"mailbox-total-mb", nullptr, "Megabytes of private lines kept in all (default 256).", "mb", "256"},
    {"list-mailboxes", nullptr, "Print the lines kept for owners who are away (nick, lines, oldest) and exit.", nullptr,
     nullptr},
    {"clear-mailbox", nullptr, "Throw away the lines kept for a nick and exit.", "nick", nullptr},
    {"history-lines", nullptr, "Public lines of the room kept for users who come back (default 1000; 0 keeps and "
     "sends none).", "count", "1000"},
    {"history-days", nullptr, "Days a public line is kept for users who come back (default 7).", "days", "7"},
    {"history-replay", nullptr, "Lines a user who comes back gets at most, the newest (default 200).", "count", "200"},
    {"list-history", nullptr, "Print how many of the room's lines are kept, the oldest and the newest, and exit.",
     nullptr, nullptr},
    {"clear-history", nullptr, "Throw away the room's kept lines and exit.", nullptr, nullptr},
};

// An option's number within [least, most]; nothing, with a line on
// standard error, for anything else.
std::optional<int> numberOption(const QCommandLineParser &parser, const char *name, int least, int most,
                                const char *what)
{
    bool ok = false;
    // Falls back to the table's default when the option was not given, so given and default values
    // take the same path.
    const QString given = parser.value(QLatin1String(name));
    // Parsed as 64 bits so that a number too big for int still reaches the range check instead of
    // wrapping. For --port 70000 the parse succeeds, 70000 is above 65535, and the user reads "not
    // a port: 70000"; "50x" already fails the parse and leaves ok false.
    const qlonglong value = given.toLongLong(&ok);
    if (ok && value >= least && value <= most)
        return int(value);
    QTextStream(stderr) << "vortenix-server: not " << what << ": " << given << Qt::endl;
    // The complaint is already printed, so callers only have to return status 2.
    return std::nullopt;
}

} // namespace

// Locals are destroyed in reverse order of declaration, and later ones hold pointers or references
// to earlier ones: the chat to the stores and the cluster, the SQLite mailboxes and history to the
// bindings. Keep that order when moving declarations.
int main(int argc, char *argv[])
{
    // Neither GLib's loop nor Qt's own: both look at every socket on every
    // turn (see epolldispatcher.h).
    QCoreApplication::setEventDispatcher(new server::EpollDispatcher);
    // Has to come after the dispatcher is set: Qt accepts one only while none is installed, and
    // the application's constructor would install its own.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vortenix-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VORTENIX_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A chat server for Vortenix clients on a local network."));
    parser.addHelpOption();
    parser.addVersionOption();
    for (const ServerOption &entry : optionTable) {
        QStringList names{QLatin1String(entry.name)};
        // The letter goes in front of the long name, so port is registered as {"p", "port"}. Both
        // lead to the same option: isSet("port") is true for -p as well.
        if (entry.letter)
            names.prepend(QLatin1String(entry.letter));
        QCommandLineOption option(names, QString::fromUtf8(entry.help));
        // Without a value name the parser treats the option as a switch and leaves the next
        // argument alone.
        if (entry.valueName) {
            option.setValueName(QLatin1String(entry.valueName));
            if (entry.byDefault)
                option.setDefaultValue(QLatin1String(entry.byDefault));
        }
        parser.addOption(option);
    }
    // A bad option ends the start with status 2, as every other bad option
    // does; Qt's own handling would end it with 1.
    if (!parser.parse(app.arguments())) {
        QTextStream(stderr) << "vortenix-server: " << parser.errorText() << Qt::endl;
        return 2;
    }
    // True only for an option that was really typed; a default does not count. Without --chat,
    // has("chat") is false while valueOf("chat") still gives "vortenix".
    const auto has = [&](const char *name) { return parser.isSet(QLatin1String(name)); };
    const auto valueOf = [&](const char *name) { return parser.value(QLatin1String(name)); };
    // parse(), unlike process(), does not act on --help and --version, so both are handled here.
    // showHelp and showVersion end the process and do not return.
    if (has("help"))
        parser.showHelp(0);
    if (has("version"))
        parser.showVersion();
    // The server takes no bare arguments. A stray word, such as a port typed without --port, stops
    // the start instead of being passed over while the default is used.
    if (!parser.positionalArguments().isEmpty()) {
        QTextStream(stderr) << "vortenix-server: unexpected argument: " << parser.positionalArguments().first() << Qt::endl;
        return 2;
    }

    QTextStream err(stderr);
    // Handled before the state folder, the lock and the NATS link, so it needs none of them, and
    // the other options on the line are not checked.
    if (has("make-chat-key")) {
        QString problem;
        ::umask(077);
        // The mask set just above clears all group and other bits, so a file asked for with mode
        // 0666 would come out as 0600.
        if (!server::cluster::ChatKey::make(valueOf("make-chat-key"), &problem)) {
            err << "vortenix-server: " << problem << Qt::endl;
            return 1;
        }
        QString ignored;
        // Read back from the file, so that the fingerprint printed is that of the key as stored. A
        // server joining NATS logs the fingerprint of its own chat key, and the two can be
        // compared.
        const std::optional<server::cluster::ChatKey> made = server::cluster::ChatKey::read(valueOf("make-chat-key"), &ignored);
        QTextStream(stdout) << "vortenix-server: a new chat key " << (made ? made->fingerprint() : QString()) << " is in "
                            << valueOf("make-chat-key") << ": give every server of the chat this file with --chat-key"
                            << Qt::endl;
        return 0;
    }
    // 0 is let through: by socket convention it asks the system for a free port. The line logged
    // at start therefore reports chat.port() and not this number.
    const std::optional<int> port = numberOption(parser, "port", 0, 65535, "a port");
    if (!port)
        return 2;
    // No address: every address of both kinds, on one dual-stack socket.
    const QHostAddress address = has("listen") ? QHostAddress(valueOf("listen"))
                                                            : QHostAddress(QHostAddress::Any);
    // QHostAddress parses numeric addresses and resolves no names, so --listen with a host name
    // ends here too. The Any address used without --listen is not null.
    if (address.isNull()) {
        err << "vortenix-server: not an address: " << valueOf("listen") << Qt::endl;
        return 2;
    }
    const std::optional<int> tlsPort = numberOption(parser, "tls-port", 0, 65535, "a port");
    if (!tlsPort)
        return 2;
    // Two flags differ exactly when one was given without the other.
    if (has("tls-cert") != has("tls-key")) {
        err << "vortenix-server: --tls-cert and --tls-key go together" << Qt::endl;
        return 2;
    }
    // Checked here and not with the chat's other numbers further down, because the binding stores
    // are also built for administrative commands and take it.
    const std::optional<int> expiryDays = numberOption(parser, "nick-expiry", 1, INT_MAX, "a number of days");
    if (!expiryDays)
        return 2;
    // A command that only reads or administers makes nothing: a key or a
    // database it made would not be the service's.
    const bool administering =
        has("list-nicks") || has("release-nick") || has("fingerprint") || has("list-mailboxes") || has("clear-mailbox")
        || has("list-history") || has("clear-history");
    // The facts are gathered once, and two different rules choose from them: one for a command,
    // one for a server about to serve.
    const server::StateFolderFacts facts = server::stateFolderFacts(valueOf("state-dir"));
    const QString stateDir = administering ? server::commandStateFolder(facts) : server::servingStateFolder(facts);
    // What the server makes is its own alone, whoever started it and with
    // whatever mask.
    ::umask(077);
    // Declared in main's own scope, not inside the if, so that it lives until main returns. An
    // administrative command leaves it untaken and can run beside a server that holds the same
    // folder.
    server::StateFolderLock stateLock;
    if (!administering) {
        QString problem;
        // mkpath also succeeds when the folder is already there; one made here is open to its
        // owner alone because of the mask set above.
        if (!QDir().mkpath(stateDir)) {
            err << "vortenix-server: cannot make the state folder " << stateDir << Qt::endl;
            return 1;
        }
        // Taken before any key or database in the folder is opened, so a second server on the same
        // folder stops before touching them.
        if (!stateLock.take(stateDir, &problem)) {
            err << "vortenix-server: " << problem << Qt::endl;
            return 1;
        }
    }
    // Runs on every return below, early failures included. The stores are declared after it and so
    // are destroyed before it: the folder is handed back once the command has finished with its
    // files. For a serving run it does nothing.
    const auto handBack = qScopeGuard([&] {
        if (administering)
            server::handToFolderOwner(stateDir);
    });
    // The fingerprint needs the key alone.
    server::ServerKeys::Settings keyFiles{valueOf("tls-cert"), valueOf("tls-key"), stateDir};
    // Files named on the command line win over the ones handed in as credentials. Certificate and
    // key are replaced together, so a pair never mixes the two sources.
    if (const auto credentials = server::credentialTlsFiles(); credentials && keyFiles.certificateFile.isEmpty()) {
        keyFiles.certificateFile = credentials->first;
        keyFiles.keyFile = credentials->second;
    }
    server::ServerKeys keys(keyFiles);
    if (has("fingerprint")) {
        // The key the service serves, wherever it comes from, unless other
        // files are named here.
        const QString served = server::ServerKeys::served(stateDir);
        // The note is written by noteServed once a server has both its ports open, and again at
        // each reload. It can name a key this command could not find by itself, such as one that
        // only the service's environment points to.
        if (!has("tls-cert") && qEnvironmentVariableIsEmpty("CREDENTIALS_DIRECTORY") && !served.isEmpty()) {
            QTextStream(stdout) << served << Qt::endl;
            return 0;
        }
        QString problem;
        // A command calls read where the serving path further down calls load, in keeping with the
        // rule above that a command makes no key.
        if (!keys.read(&problem)) {
            err << "vortenix-server: " << problem << Qt::endl;
            return 1;
        }
        QTextStream(stdout) << wire::fingerprintText(keys.digest()) << Qt::endl;
        return 0;
    }
    // One of several servers: the link comes first, since the chat's nick
    // bindings live in its JetStream.
    std::unique_ptr<server::NatsTransport> cluster;
    server::NatsTransport::Settings link;
    if (has("nats")) {
        // Empty parts are dropped, so a doubled or trailing comma does no harm: "a,,b," gives the
        // two entries a and b.
        link.urls = valueOf("nats").split(QLatin1Char(','), Qt::SkipEmptyParts);
        link.chat = valueOf("chat").toUtf8();
        link.caFile = valueOf("nats-ca");
        link.certFile = valueOf("nats-cert");
        link.keyFile = valueOf("nats-key");
        link.credentialsFile = valueOf("nats-creds");
        // The text is both test and message. Empty means nothing to object to; otherwise it is
        // quoted in the refusal or, with --nats-insecure, in the log, so that an open link shows
        // at each start.
        if (const QString open = server::NatsTransport::openness(link); !open.isEmpty()) {
            if (!has("nats-insecure")) {
                err << "vortenix-server: refusing --nats: " << open
                    << ". Give NATS a user for the chat's servers and TLS (see vortenix-server(8)), or --nats-insecure "
                       "to run so all the same"
                    << Qt::endl;
                return 2;
            }
            server::logLine(QStringLiteral("vortenix-server: --nats-insecure: %1").arg(open));
        }
        // A file named with --chat-key comes before one handed in as a credential.
        const QString chatKeyFile = has("chat-key") ? valueOf("chat-key") : server::credentialChatKey();
        if (chatKeyFile.isEmpty()) {
            err << "vortenix-server: refusing --nats without --chat-key: the chat's servers seal what they put on NATS "
                   "with a key they share (vortenix-server --make-chat-key FILE makes one)"
                << Qt::endl;
            return 2;
        }
        QString keyProblem;
        // The last piece of link to be filled in. It must be in place before the transport and the
        // stores' connection are built from link below.
        link.chatKey = server::cluster::ChatKey::read(chatKeyFile, &keyProblem);
        if (!link.chatKey) {
            err << "vortenix-server: " << keyProblem << Qt::endl;
            return 2;
        }
        cluster = std::make_unique<server::NatsTransport>(link);
        QString problem;
        // A start that succeeds does not mean NATS has answered: isConnected is asked separately
        // below. A start that fails ends the run at once.
        if (!cluster->start(&problem)) {
            err << "vortenix-server: " << problem << Qt::endl;
            return 2;
        }
        if (!administering)
            server::logLine(QStringLiteral("vortenix-server: what it puts on NATS is sealed with the chat key %1")
                                .arg(link.chatKey->fingerprint()));
    }
    // Base-class pointers, so the code below need not know which kind of store it has. history
    // stays null in a chat of several servers, and whoever uses it must allow for that.
    std::unique_ptr<server::NickBindings> bindings;
    std::unique_ptr<server::Mailboxes> mailboxes;
    std::unique_ptr<server::HistoryStore> history;
    if (cluster) {
        // One connection of the stores' own, for the bindings and the kept
        // lines alike.
        auto storesLink = std::make_shared<server::JetStreamLink>(link);
        auto shared = std::make_unique<server::JetStreamNickBindings>(link, *expiryDays, storesLink);
        // A NATS that answers at start must have JetStream; one that does
        // not answer yet is waited for, and bound nicks are refused meanwhile.
        QElapsedTimer waited;
        waited.start();
        // app.exec() has not begun, so events are processed by hand here. The loop ends as soon as
        // NATS is connected, or after about three seconds without it.
        while (!cluster->isConnected() && waited.elapsed() < 3000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        QString problem;
        bool noJetStream = false;
        // prepare is asked only once connected. If it fails because JetStream is absent, waiting
        // would not help and the run ends with status 2; any other failure is logged and the start
        // goes on.
        if (cluster->isConnected() && !shared->prepare(&problem, &noJetStream)) {
            if (noJetStream) {
                err << "vortenix-server: the chat's nick bindings cannot be kept in NATS: " << problem << Qt::endl;
                return 2;
            }
            server::logLine(QStringLiteral("vortenix-server: the chat's nick bindings are not reachable yet: %1").arg(problem));
        }
        // A command has nothing to show without NATS and gives up with status 1; a server goes on
        // and leaves the connecting to the link.
        if (!cluster->isConnected()) {
            if (administering) {
                err << "vortenix-server: NATS cannot be reached, and the chat's nick bindings are there" << Qt::endl;
                return 1;
            }
            server::logLine(QStringLiteral("vortenix-server: NATS does not answer yet: nicks are not bound to keys "
                                           "until it does"));
        }
        bindings = std::move(shared);
        // The lines kept for owners away, beside the bindings in JetStream;
        // a stream not made yet is made at its first use.
        // Its limit is JetStream's to keep, set on the stream now.
        bool totalGiven = false;
        // Read leniently because the stream's limit is needed already: anything but a positive
        // number counts as 256 here, and a serving run still meets the strict check further down.
        // The arithmetic is 64-bit: 4096 MB is 4294967296 bytes, more than an int holds.
        const qint64 totalMb = parser.value(QStringLiteral("mailbox-total-mb")).toLongLong(&totalGiven);
        auto kept = std::make_unique<server::JetStreamMailboxes>(
            link, (totalGiven && totalMb > 0 ? totalMb : 256) * 1024 * 1024, storesLink);
        if (cluster->isConnected()) {
            if (QString why; !kept->prepare(&why))
                server::logLine(QStringLiteral("vortenix-server: the chat's kept lines are not reachable yet: %1").arg(why));
        }
        mailboxes = std::move(kept);
    } else {
        // One database file serves all three stores: the mailboxes and the history are built on
        // this object, so it has to be open before they are prepared.
        auto local = std::make_unique<server::SqliteNickBindings>(*expiryDays);
        QString problem;
        const QString file = QDir(stateDir).filePath(QStringLiteral("nicks.sqlite"));
        if (administering) {
            // Refuse makes a missing file an error, so a command pointed at the wrong folder says
            // so instead of leaving an empty database there.
            if (!local->open(file, &problem, server::SqliteNickBindings::Missing::Refuse)) {
                err << "vortenix-server: " << problem << Qt::endl;
                return 1;
            }
        } else if (!local->open(file, &problem)) {
            err << "vortenix-server: the nick bindings cannot be used, so the server does not start: " << problem
                << Qt::endl;
            return 1;
        }
        auto kept = std::make_unique<server::SqliteMailboxes>(*local);
        // Unlike the NATS branch, a failure here is final: the file is local and there is no link
        // to wait for.
        if (!kept->prepare(&problem)) {
            err << "vortenix-server: " << file << ": " << problem << Qt::endl;
            return 1;
        }
        mailboxes = std::move(kept);
        auto said = std::make_unique<server::SqliteHistoryStore>(*local);
        if (!said->prepare(&problem)) {
            err << "vortenix-server: " << file << ": " << problem << Qt::endl;
            return 1;
        }
        history = std::move(said);
        // Moved last, once both other stores are built on it. Moving the unique_ptr leaves the
        // object where it is, so their references stay good.
        bindings = std::move(local);
    }
    if (has("list-nicks")) {
        QTextStream out(stdout);
        // Nicks are kept in Windows-1251 and turned into Unicode for the terminal. The fields are
        // separated by tabs, and the times are local, without milliseconds.
        for (const server::NickBindings::Binding &b : bindings->all())
            out << wire::fromWindows1251(b.nick) << '\t' << wire::fingerprintText(b.key) << '\t'
                << QDateTime::fromMSecsSinceEpoch(b.firstSeenMs).toString(Qt::ISODate) << '\t'
                << QDateTime::fromMSecsSinceEpoch(b.lastSeenMs).toString(Qt::ISODate) << Qt::endl;
        return 0;
    }
    if (has("release-nick")) {
        const QString nick = valueOf("release-nick");
        // The nick is folded the way the stores key it, after conversion to the chat's own
        // encoding; the same folded form then finds both the binding and the mailbox.
        const QString folded = server::nickKey(wire::toWindows1251(nick));
        // The binding goes first: when no key holds the nick, the command stops with status 1 and
        // the kept lines are left alone.
        if (!bindings->release(folded)) {
            err << "vortenix-server: no key holds the nick " << nick << Qt::endl;
            return 1;
        }
        // What waited for the old owner is not the next one's to read.
        const int cleared = mailboxes ? mailboxes->clear(folded) : 0;
        QTextStream out(stdout);
        out << "vortenix-server: " << nick << " is free";
        if (cleared > 0)
            out << ", and the " << cleared << " lines kept for it are thrown away";
        out << Qt::endl;
        return 0;
    }
    if (has("list-mailboxes")) {
        QTextStream out(stdout);
        for (const server::Mailboxes::Box &box : mailboxes->all())
            out << wire::fromWindows1251(box.ownerNick) << '\t' << box.lines << '\t'
                << QDateTime::fromMSecsSinceEpoch(box.oldestMs).toString(Qt::ISODate) << Qt::endl;
        return 0;
    }
    if (has("clear-mailbox")) {
        const QString nick = valueOf("clear-mailbox");
        // Clearing a mailbox that holds nothing is still a success: it prints 0 and exits with
        // status 0, unlike releasing a nick that no key holds.
        const int cleared = mailboxes->clear(server::nickKey(wire::toWindows1251(nick)));
        QTextStream(stdout) << "vortenix-server: " << cleared << " lines kept for " << nick << " thrown away" << Qt::endl;
        return 0;
    }
    if (has("list-history") || has("clear-history")) {
        // Null means the chat runs over NATS, the one branch that sets up no history store.
        if (!history) {
            err << "vortenix-server: a chat of several servers keeps no history of the room yet" << Qt::endl;
            return 1;
        }
        if (has("clear-history")) {
            // Counted before clearing, since afterwards there is nothing left to count. A history
            // that cannot be summed up is not cleared either.
            const std::optional<server::HistoryStore::Summary> before = history->summary();
            if (!before || !history->clear()) {
                err << "vortenix-server: the room's history cannot be cleared" << Qt::endl;
                return 1;
            }
            QTextStream(stdout) << "vortenix-server: " << before->lines << " lines of the room thrown away" << Qt::endl;
            return 0;
        }
        const std::optional<server::HistoryStore::Summary> summary = history->summary();
        if (!summary) {
            err << "vortenix-server: the room's history cannot be read" << Qt::endl;
            return 1;
        }
        QTextStream out(stdout);
        out << summary->lines;
        // An empty history has no oldest or newest line, so the output is a bare "0"; with lines
        // it is the count and two times, separated by tabs.
        if (summary->lines > 0)
            out << '\t' << QDateTime::fromMSecsSinceEpoch(summary->oldestMs).toString(Qt::ISODate) << '\t'
                << QDateTime::fromMSecsSinceEpoch(summary->newestMs).toString(Qt::ISODate);
        out << Qt::endl;
        return 0;
    }
    QString keyProblem;
    // Only a serving run gets this far: each administrative command has returned above.
    if (!keys.load(&keyProblem)) {
        err << "vortenix-server: no TLS key: " << keyProblem << Qt::endl;
        const QFileInfo keyFile(keyFiles.keyFile);
        // Adds a hint when a named key file is there but this user may not read it. The path is
        // empty when the server uses a key of its own, and the hint would mislead.
        if (!keyFiles.keyFile.isEmpty() && keyFile.exists() && !keyFile.isReadable())
            err << "vortenix-server: a key only root may read reaches the service through systemd's LoadCredential= "
                   "(see vortenix-server(8))"
                << Qt::endl;
        return 2;
    }

    server::ChatServer::Options options;
    options.requireTls = has("require-tls");
    // The numbers from here to the history options are all read before the first test, so one run
    // can report several bad values instead of one at a time.
    const std::optional<int> gapMs = numberOption(parser, "gap", 0, INT_MAX, "a gap in milliseconds");
    const std::optional<int> perAddress = numberOption(parser, "per-address", 1, INT_MAX, "a number of connections");
    const std::optional<int> framedWait = numberOption(parser, "framed-wait-ms", 0, 1000, "a wait in milliseconds");
    const std::optional<int> writerThreads = numberOption(parser, "writer-threads", 1, 64, "a number of threads");
    const std::optional<int> deliveries =
        numberOption(parser, "deliveries-per-second", 0, INT_MAX, "a number of deliveries");
    const std::optional<int> mailboxLines = numberOption(parser, "mailbox-lines", 0, 1000000, "a number of lines");
    const std::optional<int> mailboxDays = numberOption(parser, "mailbox-days", 1, 36500, "a number of days");
    // 0 is a valid count of lines and turns the history off; the days and the replay start at 1,
    // so neither can serve as that switch.
    const std::optional<int> historyLines = numberOption(parser, "history-lines", 0, 1000000, "a number of lines");
    const std::optional<int> historyDays = numberOption(parser, "history-days", 1, 36500, "a number of days");
    const std::optional<int> historyReplay = numberOption(parser, "history-replay", 1, 100000, "a number of lines");
    if (!historyLines || !historyDays || !historyReplay)
        return 2;
    const std::optional<int> ownerKb = numberOption(parser, "mailbox-owner-kb", 1, INT_MAX, "a number of kilobytes");
    const std::optional<int> senderKb = numberOption(parser, "mailbox-sender-kb", 1, INT_MAX, "a number of kilobytes");
    const std::optional<int> totalMb = numberOption(parser, "mailbox-total-mb", 1, INT_MAX, "a number of megabytes");
    if (!gapMs || !perAddress || !writerThreads || !deliveries || !mailboxLines || !mailboxDays || !framedWait
        || !ownerKb || !senderKb || !totalMb)
        return 2;
    // Widened before multiplying. The default of 1024 KB gives 1048576 bytes, but the largest
    // value accepted, 2147483647 KB, gives 2199023254528, which would overflow an int.
    options.mailboxOwnerBytes = qint64(*ownerKb) * 1024;
    options.mailboxSenderBytes = qint64(*senderKb) * 1024;
    options.mailboxTotalBytes = qint64(*totalMb) * 1024 * 1024;
    options.outbox.framedWaitMs = *framedWait;
    options.mailboxLines = *mailboxLines;
    options.mailboxDays = *mailboxDays;
    // Filled by position: lines, days, replay. All three are ints, so a changed order would still
    // compile.
    options.history = {*historyLines, *historyDays, *historyReplay};
    options.outbox.gapMs = *gapMs;
    options.writerThreads = *writerThreads;
    // 0, the default, is not a limit of nothing: as the help says, it asks for the measured
    // figure.
    options.deliveriesPerSecond = *deliveries;
    options.admission.connectionsPerAddress = *perAddress;

    // Declared after the stores and the cluster, whose raw pointers it is given below, so it is
    // destroyed before them.
    server::ChatServer chat(options);
    // Asked on a thread of its own: JetStream waits for NATS, and SQLite
    // for the disk to flush each new binding (3000 newcomers at once held
    // the loop for two seconds).
    chat.setNickBindings(bindings.get(), true, mailboxes.get(), history.get());
    if (cluster && *historyLines > 0)
        server::logLine(QStringLiteral("vortenix-server: a chat of several servers keeps no history of the room yet: "
                                       "users who come back get only the lines kept for them"));
    if (cluster)
        chat.joinCluster(cluster.get());
    // The cluster is joined before either port opens, so no client can arrive ahead of it. The
    // cast loses nothing, since numberOption held the port to 0..65535.
    if (!chat.listen(address, quint16(*port))) {
        server::logLine(QStringLiteral("vortenix-server: cannot listen on %1: %2")
                            .arg(server::listenPlace(address, quint16(*port)), chat.errorString()));
        return 1;
    }
    // Set before the TLS port opens, so that the first client to connect there already finds a key
    // and certificate.
    if (QString problem; !chat.setTlsIdentity(keys.identity().key, keys.identity().certificate, &problem)) {
        server::logLine(QStringLiteral("vortenix-server: cannot use the TLS key: %1").arg(problem));
        return 1;
    }
    if (!chat.listenTls(address, quint16(*tlsPort))) {
        server::logLine(QStringLiteral("vortenix-server: cannot listen for TLS on %1: %2")
                            .arg(server::listenPlace(address, quint16(*tlsPort)), chat.errorString()));
        return 1;
    }
    // Noted only once both ports are open: a start that fails on a taken port leaves the
    // fingerprint that --fingerprint prints as it was.
    server::ServerKeys::noteServed(stateDir, keys.digest());
    // Without --listen the socket takes both kinds of address.
    const QString kinds = has("listen") ? QString() : QStringLiteral(", IPv6 and IPv4");
    server::logLine(QStringLiteral("vortenix-server: listening on %1%2").arg(server::listenPlace(address, chat.port()), kinds));
    server::logLine(QStringLiteral("vortenix-server: TLS on %1%2, key %3%4")
                        .arg(server::listenPlace(address, chat.tlsPort()), kinds, wire::fingerprintText(keys.digest()),
                             options.requireTls ? QStringLiteral(", plain connections refused") : QString()));
    // keys and chat are captured by reference and stay alive throughout app.exec(). Installed this
    // late, the handlers never meet a half-built server; until now a signal has its earlier
    // effect.
    handleSignals(app, [&keys, &chat, stateDir] {
        // Read into a copy: a key OpenSSL refuses leaves the one in use, and
        // its fingerprint, as they were.
        server::ServerKeys again = keys;
        QString problem;
        // The order counts: the files are loaded first, and only a loaded key is offered to the
        // chat. Whichever step fails leaves its reason in problem.
        if (!again.load(&problem) || !chat.setTlsIdentity(again.identity().key, again.identity().certificate, &problem)) {
            server::logLine(QStringLiteral("vortenix-server: keeping the TLS key in use: %1").arg(problem));
            return;
        }
        // Replaced only after the chat has taken the new key, so the note and the log line below
        // name the key really in use.
        keys = again;
        server::ServerKeys::noteServed(stateDir, keys.digest());
        server::logLine(QStringLiteral("vortenix-server: TLS key read again, key %1").arg(wire::fingerprintText(keys.digest())));
    });
    // Sent once the ports are open and SIGHUP is handled, so a reload ordered straight after it is
    // not met by the signal's default action, which ends the process.
    server::notifySystemd("READY=1");
    // Blocks until the signal notifier calls quit(); everything below is the orderly stop.
    const int status = app.exec();
    server::notifySystemd("STOPPING=1");
    server::logLine(QStringLiteral("vortenix-server: stopping"));
    // Most stops are restarts (an upgrade, a new setting): the clients are
    // told, and what is queued for them has a moment to leave.
    chat.sayToEveryone(QStringLiteral("Сервер чата перезапускается"));
    // Comes after the farewell has been given to the chat and before the wait for its queues.
    chat.leaveCluster();
    QElapsedTimer draining;
    draining.start();
    // app.exec() has returned, so events are processed by hand again while the queues empty. The
    // loop ends as soon as all is sent, or after about a second, so a client that does not read
    // cannot hold up a restart.
    while (!chat.drained() && draining.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return status;
}
