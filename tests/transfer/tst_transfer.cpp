/*
 * Exercises the file transfer window, TForm10, as sender and as receiver over real loopback
 * sockets. Some tests join two windows; the others put one window against a plain socket or a
 * ScriptedSender, so that exact bytes can be sent or checked. On the wire a file is
 * "file#name#size#" followed by its content, and the receiver answers "end" once it has it. Both
 * ends live in one thread, so a test has to wait by running the event loop, never by blocking.
 * init() gives each test a fresh Sandbox, whose folder takes the received files and whose boxes
 * record the error messages.
 */
#include "transfer/sendfilewindow.h"
#include "transfer/transferrules.h"

#include "wire/codec.h"
#include "platform/dialogs.h"
#include "platform/failure.h"

#include "sandbox.h"

#include <QDir>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

using platform::BoxKind;

namespace {

// A port of the test's own: bound, so no other run on the machine takes
// it, and not listening yet, so a connect to it is refused.
class ReservedPort
{
public:
    ReservedPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0 here, so the kernel picks a free one in bind. getsockname then reads
        // the choice back in network byte order, which is why it goes through ntohs.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &size);
        m_port = ntohs(address.sin_port);
    }
    ~ReservedPort()
    {
        // After listen() the descriptor belongs to someone else and m_fd is -1, so only a port
        // that was never handed over is closed here.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    quint16 port() const { return m_port; }
    // Listening from now on, for whoever takes the descriptor.
    int listen()
    {
        ::listen(m_fd, 5);
        // Ownership leaves with the return value. If m_fd kept its value, the destructor would
        // close the socket under its new owner. m_port is untouched, so port() still answers
        // afterwards.
        return std::exchange(m_fd, -1);
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// A sender played by the test on a port of its choosing: takes every
// receiver that connects, writes exact bytes to the newest one and records
// what comes back.
class ScriptedSender : public QObject
{
public:
    // The temporary ReservedPort dies as soon as the delegated constructor returns, but listen()
    // has already taken the descriptor out of it, so the socket lives on in m_server.
    ScriptedSender() : ScriptedSender(ReservedPort().listen()) {}
    // On a port reserved before.
    explicit ScriptedSender(int listening)
    {
        // The server adopts a socket that is already listening instead of calling its own
        // listen(), so the port is never free in between.
        m_server.setSocketDescriptor(listening);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // The socket stays owned by m_server. A later connection replaces m_client, while the
            // earlier socket keeps its own readyRead handler and still adds to received.
            QTcpSocket *socket = m_server.nextPendingConnection();
            m_client = socket;
            connect(socket, &QIODevice::readyRead, this, [this, socket] { received += socket->readAll(); });
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    // Returns at once while a receiver from an earlier connection is held; drop() clears it.
    // send() and drop() use m_client unchecked, so this has to succeed before either is called.
    bool waitForReceiver() { return QTest::qWaitFor([this] { return m_client != nullptr; }); }
    void send(const QByteArray &bytes)
    {
        m_client->write(bytes);
        // Pushes the bytes out now instead of at the next turn of the event loop, so two sends
        // with a pause between them can reach the receiver as two reads.
        m_client->flush();
    }
    void drop()
    {
        // abort() closes at once and discards unsent bytes, which plays a sender that vanishes in
        // the middle of a file.
        m_client->abort();
        m_client = nullptr;
    }
    // Gathers the answers of all connections in order and is never cleared, so comparing it with
    // "end" also proves that no earlier connection was acknowledged.
    QByteArray received;

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
};

} // namespace

// Qt Test runs the private slots as tests. A slot with a _data partner runs once per row, and
// init() and cleanup() surround every single row.
class tst_Transfer : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void wholeFileBetweenTwoWindows_data();
    void wholeFileBetweenTwoWindows();
    void headers_data();
    void headers();
    void hostileNames_data();
    void hostileNames();
    void overshootAndDisconnectKeepOldFile();
    void sendFailures();
    void bindFailure();
    void openDialogFillsPath();
    void reopenIsPacedAndReportedOnce();
    void onlyTheReceiverSaysEnd();
    void severalReceiversAreNotGuessedAmong();
    void fileOverTwoGigabytesIsRefused();
    void stalledTransferGivesUp();

private:
    // Two windows on one port, the receiver connected to the sender.
    static bool connectWindows(TForm10 &sender, TForm10 &receiver)
    {
        sender.listen();
        receiver.Button1Click();
        // The two ends learn of the connection in separate turns of the event loop, so both status
        // lines are awaited before a test goes on.
        return QTest::qWaitFor([&] {
            return receiver.StatusBar1->currentMessage() == QStringLiteral("Готов к приему")
                   && sender.StatusBar2->currentMessage() == QStringLiteral("Соединение установлено");
        });
    }
    // A receiver connected to the scripted sender.
    bool connectReceiver(TForm10 &receiver, ScriptedSender &sender)
    {
        receiver.Button1Click();
        // Accepting the connection sets the client that send() writes to; the status line shows
        // that the window has noticed the connection too. A test needs both before it sends.
        return sender.waitForReceiver()
               && QTest::qWaitFor([&] { return receiver.StatusBar1->currentMessage() == QStringLiteral("Готов к приему"); });
    }
    // Optional because the test object lives for the whole run while the sandbox must be rebuilt
    // for each test.
    std::optional<Sandbox> m_sandbox;
};

void tst_Transfer::onlyTheReceiverSaysEnd()
{
    // Port 0 leaves the choice to the system, so port() is asked only after listen().
    TForm10 sender(0);
    sender.listen();
    const quint16 port = sender.port();
    // The receiver is held: it takes nothing until told, so the file cannot
    // be done, however fast the machine, before the bystander has spoken.
    QTcpSocket receiver;
    // With a full one-byte buffer Qt stops reading from the system, so the kernel's buffers fill
    // up and the sender's writes back up behind them.
    receiver.setReadBufferSize(1);
    receiver.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(QTest::qWaitFor([&] { return sender.StatusBar2->currentMessage() == QStringLiteral("Соединение установлено"); }));
    // A spy keeps every message, including one that is replaced at once. Looking at
    // currentMessage() alone could miss a wrong "accepted" that a progress message had
    // overwritten.
    QSignalSpy said(sender.StatusBar2, &QStatusBar::messageChanged);
    // A small file could vanish into the kernel's socket buffers and count as sent though nobody
    // reads it; 8 MiB is there to prevent that.
    m_sandbox->dir.write(QStringLiteral("big.bin"), QByteArray(8 * 1024 * 1024, 'x'));
    sender.Edit1->setText(m_sandbox->dir.file(QStringLiteral("big.bin")));
    sender.BitBtn1->click();

    // A bystander connects after the send began and claims the file came.
    QTcpSocket bystander;
    bystander.connectToHost(QHostAddress::LocalHost, port);
    QTcpSocket *heard = nullptr;
    QVERIFY(QTest::qWaitFor([&] {
        // The window does not hand out its accepted sockets, so they are looked up among its
        // children. The bystander's is the one whose peer port equals the bystander's local port,
        // which means something only once it is connected.
        const auto accepted = sender.findChildren<QTcpSocket *>();
        for (QTcpSocket *socket : accepted)
            if (bystander.state() == QAbstractSocket::ConnectedState && socket->peerPort() == bystander.localPort())
                heard = socket;
        return heard != nullptr;
    }));
    // Connected after the window's own handler: it has run when this one has.
    QSignalSpy read(heard, &QIODevice::readyRead);
    bystander.write(transfer::acknowledgement);
    bystander.flush();
    QVERIFY(read.wait());
    QVERIFY(!said.contains(QVariantList{QStringLiteral("Клиент принял файл")}));

    // The receiver takes the file and says so: that counts.
    receiver.setReadBufferSize(0);
    // A read buffer size of 0 means unlimited, so from here each readAll() makes room for more of
    // the file and the held sender can go on.
    qint64 taken = 0;
    QVERIFY(QTest::qWaitFor([&] {
        taken += receiver.readAll().size();
        return taken >= 8 * 1024 * 1024;
    }, 20000));
    receiver.write(transfer::acknowledgement);
    receiver.flush();
    QTRY_COMPARE(sender.StatusBar2->currentMessage(), QStringLiteral("Клиент принял файл"));
}

void tst_Transfer::severalReceiversAreNotGuessedAmong()
{
    TForm10 sender(0);
    sender.listen();
    const quint16 port = sender.port();
    QTcpSocket first, second;
    // Different loopback source addresses let the error message name the two receivers apart. Both
    // still connect to the same listening port.
    first.bind(QHostAddress(QStringLiteral("127.0.0.2")));
    second.bind(QHostAddress(QStringLiteral("127.0.0.3")));
    first.connectToHost(QHostAddress::LocalHost, port);
    second.connectToHost(QHostAddress::LocalHost, port);
    // Both sockets feed one buffer, so a byte sent to either of them spoils the check for
    // emptiness.
    QByteArray seen;
    connect(&first, &QIODevice::readyRead, this, [&] { seen += first.readAll(); });
    connect(&second, &QIODevice::readyRead, this, [&] { seen += second.readAll(); });
    QTRY_COMPARE(sender.StatusBar2->currentMessage(), QStringLiteral("Соединение установлено"));
    // The status text is the same for the first and the second connection, so the wait above may
    // end after one. The pause gives the other time to be accepted.
    QTest::qWait(50);
    m_sandbox->dir.write(QStringLiteral("f.bin"), "secret");
    sender.Edit1->setText(m_sandbox->dir.file(QStringLiteral("f.bin")));
    sender.BitBtn1->click();
    QTRY_COMPARE(m_sandbox->boxes.texts(platform::BoxKind::Error),
                 QStringList{"Подключено несколько получателей (127.0.0.2, 127.0.0.3): файл не отправлен, "
                             "должен остаться один."});
    // That nothing arrives cannot be polled for, so stray bytes get a fixed time to show up.
    QTest::qWait(50);
    QVERIFY(seen.isEmpty());

    // With one receiver left it gets the file, under its name only: the
    // sender's folders stay its own.
    second.disconnectFromHost();
    // The window must have noticed the disconnect before the next click, or it would still count
    // two receivers and refuse again.
    QTRY_COMPARE(sender.StatusBar2->currentMessage(), QStringLiteral("Соединение Разорванно"));
    sender.BitBtn1->click();
    QTRY_COMPARE(seen, QByteArray("file#f.bin#6#secret"));
}

void tst_Transfer::fileOverTwoGigabytesIsRefused()
{
    TForm10 sender(0);
    sender.listen();
    const quint16 port = sender.port();
    QTcpSocket receiver;
    receiver.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(sender.StatusBar2->currentMessage(), QStringLiteral("Соединение установлено"));
    QFile big(m_sandbox->dir.file(QStringLiteral("huge.bin")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    // 2 GiB is 2147483648 bytes, one more than the 2147483647 allowed, so this is the smallest
    // size refused. The qint64 factor comes first because the product overflows a 32-bit int.
    QVERIFY(big.resize(qint64(2) * 1024 * 1024 * 1024)); // sparse: no disk used
    big.close();
    sender.Edit1->setText(big.fileName());
    sender.BitBtn1->click();
    QTRY_COMPARE(m_sandbox->boxes.texts(platform::BoxKind::Error),
                 QStringList{"Файл huge.bin больше 2 ГБ (2147483647 байт) и не может быть отправлен."});
    // -1 means that no file is being sent. With the empty receiver below it shows that the refusal
    // came before even the header went out.
    QCOMPARE(sender.bytesSent(), -1);
    QTest::qWait(50);
    QCOMPARE(receiver.bytesAvailable(), 0);
}

void tst_Transfer::stalledTransferGivesUp()
{
    ScriptedSender sender;
    TForm10 receiver(sender.port());
    // Short enough to run out within the default wait of QTRY_COMPARE. The message expected below
    // still speaks of a minute, as its wording does not follow the limit.
    receiver.setStallLimit(300);
    QVERIFY(connectReceiver(receiver, sender));
    // Announces 100 bytes, delivers 40 and then stays silent with the connection open, so only the
    // stall limit can end the transfer.
    sender.send("file#half.bin#100#" + QByteArray(40, 'h'));
    QTRY_COMPARE(receiver.StatusBar1->currentMessage(), QStringLiteral("Принято 40 из 100"));
    QTRY_COMPARE(m_sandbox->boxes.texts(platform::BoxKind::Error),
                 QStringList{"Файл half.bin не принят: за минуту не пришло ни байта (принято 40 из 100)"});
    QCOMPARE(receiver.StatusBar1->currentMessage(), QStringLiteral("К приему не готов"));
    QVERIFY(!receiver.holdsIncoming());
    QVERIFY(!QFile::exists(m_sandbox->dir.file(QStringLiteral("half.bin"))));
}

void tst_Transfer::init()
{
    m_sandbox.emplace();
}

void tst_Transfer::cleanup()
{
    // Runs after a failed test as well. The windows are locals of the test functions and are gone
    // by now, so the sandbox outlives them.
    m_sandbox.reset();
}

void tst_Transfer::wholeFileBetweenTwoWindows_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("empty file") << qint64(0);
    QTest::newRow("a few bytes") << qint64(10);
    // 3145745 bytes: the odd 17 keeps the size from being a multiple of a power-of-two block, so a
    // short last piece is covered too.
    QTest::newRow("many socket writes") << qint64(3 * 1024 * 1024 + 17);
}

void tst_Transfer::wholeFileBetweenTwoWindows()
{
    QFETCH(qint64, size);
    QByteArray content(size, Qt::Uninitialized);
    // i * 131 alone repeats every 256 bytes in its low byte. Mixing in i >> 8 makes neighbouring
    // blocks differ, for example 0 at i = 0 but 1 at i = 256, so a lost or swapped block shows in
    // the comparison.
    for (qint64 i = 0; i < size; ++i)
        content[i] = char((i * 131) ^ (i >> 8));
    // The source sits in a subfolder because the receiver stores under the bare name in the
    // sandbox folder itself; side by side, the two would be the same file.
    QDir(m_sandbox->dir.path()).mkdir(QStringLiteral("out"));
    m_sandbox->dir.write(QStringLiteral("out/report.bin"), content);

    TForm10 sender(0);
    sender.listen();
    const quint16 port = sender.port();
    TForm10 receiver(port);
    QVERIFY(connectWindows(sender, receiver));

    sender.Edit1->setText(m_sandbox->dir.file(QStringLiteral("out/report.bin")));
    sender.BitBtn1->click();
    // The acknowledgement is the last step of a transfer. Once the sender shows it, the receiver
    // is finished and the checks below need no waiting.
    QTRY_COMPARE_WITH_TIMEOUT(sender.StatusBar2->currentMessage(), QStringLiteral("Клиент принял файл"), 20000);
    QCOMPARE(receiver.StatusBar1->currentMessage(), QStringLiteral("Файл принят"));
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("report.bin")), content);
    QCOMPARE(receiver.Label1->text(), QStringLiteral("Размер файла: %1 байт").arg(size));
    // The name only: the sender's folders stay its own.
    QCOMPARE(receiver.Label2->text(), QStringLiteral("Имя файла: report.bin"));
    QCOMPARE(receiver.ProgressBar1->value(), 100);
    QCOMPARE(sender.ProgressBar1->value(), 100);
    QCOMPARE(sender.bytesSent(), -1); // released on "end"
    QVERIFY(!receiver.Receiving);
    QVERIFY(m_sandbox->boxes.shown.isEmpty());
}

void tst_Transfer::headers_data()
{
    // Each element is written on its own with a pause after it, so a row decides where the
    // receiver's reads are cut.
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QString>("stored"); // empty: nothing written
    QTest::addColumn<QString>("report");
    QTest::newRow("header and file in one read") << QList<QByteArray>{"file#a.txt#5#hello"} << "a.txt" << "";
    QTest::newRow("full Windows path") << QList<QByteArray>{"file#C:\\docs\\a.txt#2#hi"} << "a.txt" << "";
    QTest::newRow("data after the header") << QList<QByteArray>{"file#a.txt#5#", "hel", "lo"} << "a.txt" << "";
    QTest::newRow("size zero") << QList<QByteArray>{"file#zero.txt#0#"} << "zero.txt" << "";
    // Fields end at the next hash, so the name becomes "a" and "b.txt" lands where the size is
    // expected.
    QTest::newRow("hash in the name") << QList<QByteArray>{"file#a#b.txt#5#hello"} << ""
                                      << "'b.txt' is not a valid integer value.";
    // The size counts only when a hash closes it, hence the report quotes an empty text and not
    // "5".
    QTest::newRow("no closing hash") << QList<QByteArray>{"file#a.txt#5"} << "" << "'' is not a valid integer value.";
    QTest::newRow("negative size") << QList<QByteArray>{"file#a.txt#-5#"} << "" << "'-5' is not a valid integer value.";
    // The first read is judged alone and has no size field. The rest is not taken for a new
    // header, so there is one error and not two.
    QTest::newRow("header split over two reads") << QList<QByteArray>{"file#a.t", "xt#5#hello"} << ""
                                                 << "'' is not a valid integer value.";
    QTest::newRow("end while awaiting a header") << QList<QByteArray>{"end"} << "" << "";
}

void tst_Transfer::headers()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QString, stored);
    QFETCH(QString, report);
    ScriptedSender sender;
    TForm10 receiver(sender.port());
    QVERIFY(connectReceiver(receiver, sender));
    for (const QByteArray &read : reads) {
        sender.send(read);
        QTest::qWait(60); // each write its own read
    }
    if (stored.isEmpty()) {
        // Nothing is expected to happen, so there is no state to poll for; the pause gives a wrong
        // file or answer time to appear.
        QTest::qWait(100);
        QCOMPARE(QDir(m_sandbox->dir.path()).entryList(QDir::Files), QStringList());
        QCOMPARE(sender.received, QByteArray());
    } else {
        // "end" goes out after the file is in place, so waiting for it is enough and the file can
        // be checked directly.
        QTRY_COMPARE(sender.received, QByteArray("end"));
        QVERIFY(QFile::exists(m_sandbox->dir.file(stored)));
        QCOMPARE(receiver.ProgressBar1->value(), 100);
    }
    QCOMPARE(m_sandbox->boxes.texts(BoxKind::Error), report.isEmpty() ? QStringList() : QStringList{report});
    QVERIFY(!receiver.Receiving);
}

void tst_Transfer::hostileNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("stored"); // empty: refused
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("dot") << QByteArray(".") << "";
    QTest::newRow("dot dot") << QByteArray("..") << "";
    // Folders are cut off with either kind of slash and the last part is kept, so the file lands
    // in the sandbox as "x". A name that ends in a slash leaves nothing and is refused.
    QTest::newRow("up and over") << QByteArray("../x") << "x";
    QTest::newRow("up and over, Windows style") << QByteArray("..\\x") << "x";
    QTest::newRow("absolute path") << QByteArray("/etc/x") << "x";
    QTest::newRow("folder only") << QByteArray("C:\\x\\") << "";
    // The explicit length is needed because a plain literal would end at the NUL and arrive as
    // "a".
    QTest::newRow("NUL inside") << QByteArray("a\0b", 3) << "";
    QTest::newRow("hidden start-up file") << QByteArray(".bashrc") << "";
    // Longer than the 255 bytes that common file systems allow for one name.
    QTest::newRow("300 bytes") << QByteArray(300, 'n') << "";
    QTest::newRow("carriage return") << QByteArray("a\rb") << "";
    QTest::newRow("line feed") << QByteArray("a\nb") << "";
}

void tst_Transfer::hostileNames()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, stored);
    ScriptedSender sender;
    TForm10 receiver(sender.port());
    QVERIFY(connectReceiver(receiver, sender));
    sender.send("file#" + name + "#4#data");
    if (stored.isEmpty()) {
        QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error), QStringList{"Invalid filename."});
        // Hidden files are listed too, or a stored ".bashrc" would go unnoticed.
        QCOMPARE(QDir(m_sandbox->dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
        QVERIFY(!receiver.Receiving);
        QCOMPARE(sender.received, QByteArray());
    } else {
        QTRY_COMPARE(sender.received, QByteArray("end"));
        QCOMPARE(m_sandbox->dir.read(stored), QByteArray("data"));
        QVERIFY(m_sandbox->boxes.shown.isEmpty());
    }
}

void tst_Transfer::overshootAndDisconnectKeepOldFile()
{
    m_sandbox->dir.write(QStringLiteral("o.txt"), "old");
    ScriptedSender sender;
    TForm10 receiver(sender.port());
    QVERIFY(connectReceiver(receiver, sender));

    // More than announced: never kept, never acknowledged.
    sender.send("file#o.txt#3#abcdef");
    // The surplus is counted, not cut off: six bytes came for three announced. The file is then
    // neither stored nor acknowledged, even when more bytes follow.
    QTRY_COMPARE(receiver.StatusBar1->currentMessage(), QStringLiteral("Принято 6 из 3"));
    sender.send("more");
    QTest::qWait(100);
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("o.txt")), QByteArray("old"));
    QCOMPARE(sender.received, QByteArray());

    // Cut off in the middle: nothing half-written, the old file whole.
    QVERIFY(connectReceiver(receiver, sender));
    sender.send("file#o.txt#10#abc");
    QTRY_COMPARE(receiver.StatusBar1->currentMessage(), QStringLiteral("Принято 3 из 10"));
    sender.drop();
    QTRY_COMPARE(receiver.StatusBar1->currentMessage(), QStringLiteral("К приему не готов"));
    QVERIFY(!receiver.holdsIncoming());
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("o.txt")), QByteArray("old"));
    // The listing includes hidden files, so a temporary file left beside o.txt by the broken
    // transfer would show here.
    QCOMPARE(QDir(m_sandbox->dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"o.txt"});

    // A new "Запомнить Ip" starts over with a header.
    QVERIFY(connectReceiver(receiver, sender));
    sender.send("file#o.txt#3#new");
    QTRY_COMPARE(sender.received, QByteArray("end"));
    QCOMPARE(m_sandbox->dir.read(QStringLiteral("o.txt")), QByteArray("new"));
    // Neither the surplus nor the broken connection opens an error box; the status line alone
    // tells of them.
    QVERIFY(m_sandbox->boxes.shown.isEmpty());
}

void tst_Transfer::sendFailures()
{
    TForm10 sender(0);
    sender.listen();
    sender.Edit1->setText(m_sandbox->dir.file(QStringLiteral("missing.bin")));
    // No receiver is connected here either, yet the report is about the file: opening it comes
    // before looking for a receiver.
    sender.BitBtn1->click();
    m_sandbox->dir.write(QStringLiteral("here.bin"), "x");
    sender.Edit1->setText(m_sandbox->dir.file(QStringLiteral("here.bin")));
    sender.BitBtn1->click(); // nobody connected
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error),
                 (QStringList{QStringLiteral("Cannot open file %1.").arg(m_sandbox->dir.file("missing.bin")),
                              "List index out of bounds (0)"}));
}

void tst_Transfer::bindFailure()
{
    // Holds a port for the whole test, so the window's own attempt to bind it must fail.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::Any, 0));
    TForm10 sender(taken.serverPort());
    // runGuarded turns the failure of open() into a recorded box. The window is expected to stay
    // visible all the same, just without listening.
    platform::runGuarded([&] { sender.open(); });
    QVERIFY(sender.isVisible());
    QTRY_COMPARE(m_sandbox->boxes.shown.size(), 1);
    const QString report = m_sandbox->boxes.shown.first().text;
    // Only the fixed start and end are compared, as the text between them is the system's
    // description of the error and may vary.
    QVERIFY2(report.startsWith("Windows socket error: ") && report.endsWith("(10048), on API 'bind'"), qPrintable(report));
    QVERIFY(!sender.ServerSocket1->isListening());
}

void tst_Transfer::openDialogFillsPath()
{
    platform::ScriptedDialogs dialogs;
    TForm10 window(0);
    // The path need not exist, because the test looks only at the text put into the edit field.
    dialogs.openAnswer = QStringLiteral("/home/user/photo.jpg");
    window.Button2->click();
    QCOMPARE(window.Edit1->text(), QStringLiteral("/home/user/photo.jpg"));
    // An empty optional plays a dialog that was cancelled. The two entries in asked prove that the
    // second click did open a dialog.
    dialogs.openAnswer.reset();
    window.Button2->click(); // Cancel changes nothing
    QCOMPARE(window.Edit1->text(), QStringLiteral("/home/user/photo.jpg"));
    QCOMPARE(dialogs.asked, (QStringList{"open *.*", "open *.*"}));
}

void tst_Transfer::reopenIsPacedAndReportedOnce()
{
    // The port is held from here until the scripted sender takes over the same descriptor, so the
    // receiver's retries reach a refusal first and then that sender.
    ReservedPort reserved;
    TForm10 receiver(reserved.port());
    receiver.setRetryDelay(50);
    receiver.Button1Click(); // nobody listens yet
    QTRY_COMPARE(m_sandbox->boxes.texts(BoxKind::Error), QStringList{"Asynchronous socket error 10061."});
    // At 50 ms between attempts this leaves room for up to about eight, and all of them together
    // may add no second box.
    QTest::qWait(400); // several attempts, one report
    QCOMPARE(m_sandbox->boxes.shown.size(), 1);

    // Once the sender listens, the next attempt gets through.
    ScriptedSender sender(reserved.listen());
    QTRY_COMPARE(receiver.StatusBar1->currentMessage(), QStringLiteral("Готов к приему"));
    QCOMPARE(m_sandbox->boxes.shown.size(), 1);

    // An empty address fails at once, without retrying.
    receiver.Edit2->clear();
    // Called directly and not through a click, so the guard is needed to turn the failure into a
    // box. The count goes from 1 to 2, past the earlier refusal.
    platform::runGuarded([&] { receiver.Button1Click(); });
    QTRY_COMPARE(m_sandbox->boxes.shown.size(), 2);
    QCOMPARE(m_sandbox->boxes.shown.last().text, QStringLiteral("No address specified."));
}

// Supplies main() with the application object that the windows need. The moc output is included
// below because a Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(tst_Transfer)
#include "tst_transfer.moc"
