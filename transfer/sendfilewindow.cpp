#include "sendfilewindow.h"

#include "transferrules.h"

#include "chat/connection.h"
#include "chat/porttext.h"
#include "platform/accessibility.h"
#include "platform/colors.h"
#include "platform/dialogs.h"
#include "platform/failure.h"
#include "platform/listener.h"
#include "wire/socketerrors.h"

#include <QFileInfo>

namespace {

// How much of the file waits in the socket's buffer at a time: enough to
// keep the connection busy, little enough to keep memory flat.
constexpr qint64 queuedLimit = 1 << 20;
constexpr qint64 chunkSize = 256 << 10;
constexpr qint64 receiveBufferSize = 4 << 20;

} // namespace

TForm10::TForm10(quint16 port, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , Edit2(new QLineEdit(QStringLiteral("127.0.0.1"), this))
    , Button1(new QPushButton(QStringLiteral("Запомнить Ip"), this))
    , Edit1(new QLineEdit(QStringLiteral("Имя файла"), this))
    , Button2(new QPushButton(QStringLiteral("....."), this))
    , BitBtn1(new QPushButton(QStringLiteral("Отправить"), this))
    , Label1(new QLabel(QStringLiteral("Размер принятного файла"), this))
    , Label2(new QLabel(QStringLiteral("Имя принятого файла"), this))
    , ProgressBar1(new QProgressBar(this))
    , StatusBar2(new QStatusBar(this))
    , StatusBar1(new QStatusBar(this))
    , ServerSocket1(new QTcpServer(this))
    , ClientSocket1(new QTcpSocket(this))
    , m_port(port)
{
    platform::reportAs(this, platform::AccessibleKind::Window);
    setWindowTitle(QStringLiteral("Послать файл"));
    platform::paintBackground(this, platform::systemColor(platform::SystemColor::Background), Qt::white);

    Edit2->setGeometry(8, 10, 150, 21);
    Button1->setGeometry(166, 8, 110, 25);
    Edit1->setGeometry(8, 48, 230, 21);
    Button2->setGeometry(244, 46, 32, 25);
    BitBtn1->setGeometry(8, 80, 110, 30);
    Label1->setGeometry(8, 124, 268, 16);
    Label2->setGeometry(8, 146, 268, 16);
    ProgressBar1->setOrientation(Qt::Vertical);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setGeometry(290, 8, 24, 196);
    for (QStatusBar *bar : {StatusBar2, StatusBar1}) {
        bar->setSizeGripEnabled(false);
        platform::paintBackground(bar, platform::systemColor(platform::SystemColor::BtnFace), Qt::black);
    }
    StatusBar2->setGeometry(0, 212, 326, 23);
    StatusBar1->setGeometry(0, 235, 326, 23);
    setFixedSize(326, 258);
    move(250, 250);

    ClientSocket1->setReadBufferSize(receiveBufferSize);
    m_retry.setSingleShot(true);
    m_retry.setInterval(1000);
    // A sender that stops sending mid-file would leave the receiver
    // waiting for ever: a minute without data ends it, as a drop does.
    m_stall.setSingleShot(true);
    m_stall.setInterval(60000);

    connect(Button1, &QPushButton::clicked, this, platform::guarded(this, &TForm10::Button1Click));
    connect(Button2, &QPushButton::clicked, this, platform::guarded(this, &TForm10::Button2Click));
    connect(BitBtn1, &QPushButton::clicked, this, platform::guarded(this, &TForm10::BitBtn1Click));
    connect(ServerSocket1, &QTcpServer::newConnection, this, platform::guarded(this, &TForm10::ServerSocket1Accept));
    connect(ClientSocket1, &QAbstractSocket::connected, this, platform::guarded(this, &TForm10::ClientSocket1Connect));
    connect(ClientSocket1, &QAbstractSocket::disconnected, this,
            platform::guarded(this, &TForm10::ClientSocket1Disconnect));
    connect(ClientSocket1, &QAbstractSocket::errorOccurred, this, platform::guarded(this, &TForm10::ClientSocket1Error));
    connect(ClientSocket1, &QIODevice::readyRead, this, platform::guarded(this, &TForm10::ClientSocket1Read));
    connect(&m_retry, &QTimer::timeout, this, &TForm10::reopenReceiver);
    connect(&m_stall, &QTimer::timeout, this, platform::guarded(this, &TForm10::receiverStalled));
}

TForm10::~TForm10()
{
    // Nothing may report into a window that is going away.
    ClientSocket1->disconnect(this);
    ClientSocket1->abort();
    for (const QPointer<QTcpSocket> &socket : m_accepted) {
        if (socket) {
            socket->disconnect(this);
            socket->abort();
        }
    }
    ServerSocket1->close();
}

void TForm10::open()
{
    show();
    raise();
    activateWindow();
    listen();
}

void TForm10::listen()
{
    if (ServerSocket1->isListening())
        return;
    if (!ServerSocket1->listen(QHostAddress::Any, m_port)) {
        const QString text = ServerSocket1->errorString();
        throw platform::Failure(chat::windowsSocketErrorText(
            text, wire::socketErrorCode(ServerSocket1->serverError(), text), QStringLiteral("bind")));
    }
    platform::setListenBacklog(ServerSocket1->socketDescriptor(), 5);
    m_port = ServerSocket1->serverPort();
}

// Sender -------------------------------------------------------------------

void TForm10::Button2Click()
{
    if (const std::optional<QString> file = platform::dialogs().openFileName(this, QStringLiteral("*.*")))
        Edit1->setText(*file);
}

void TForm10::BitBtn1Click()
{
    const QString path = Edit1->text();
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        throw platform::Failure(QStringLiteral("Cannot open file %1").arg(path));
    // The size goes on the wire as a 32-bit signed number: a larger file
    // would be announced wrong and refused by the receiver.
    if (file->size() > transfer::largestFile)
        throw platform::Failure(QStringLiteral("Файл %1 больше 2 ГБ (2147483647 байт) и не может быть отправлен")
                                    .arg(QFileInfo(path).fileName()));
    m_accepted.removeAll(nullptr);
    // The file goes to the one receiver connected; with several, any
    // guess could hand it to a bystander.
    if (m_accepted.size() > 1) {
        QStringList addresses;
        for (const QPointer<QTcpSocket> &socket : std::as_const(m_accepted)) {
            // The listener takes IPv4 on an IPv6 socket: show 1.2.3.4, not
            // ::ffff:1.2.3.4.
            bool isV4 = false;
            const QHostAddress v4(socket->peerAddress().toIPv4Address(&isV4));
            addresses.append(isV4 ? v4.toString() : socket->peerAddress().toString());
        }
        throw platform::Failure(QStringLiteral("Подключено несколько получателей (%1): файл не отправлен, "
                                               "должен остаться один")
                                    .arg(addresses.join(QStringLiteral(", "))));
    }
    releaseOutgoing();
    m_outgoing = std::move(file);
    if (m_accepted.isEmpty())
        throw platform::Failure(QStringLiteral("List index out of bounds (0)"));

    m_sendingTo = m_accepted.first();
    m_outgoingSize = m_outgoing->size();
    m_sent = 0;
    m_sentShown = -1;
    // The name only: the receiver keeps the last part anyway, and the
    // sender's folders are nobody else's business.
    const QByteArray head = transfer::header(QFileInfo(path).fileName(), m_outgoingSize);
    m_headerLeft = head.size();
    if (m_sendingTo->write(head) < 0)
        failSend(m_sendingTo);
    // The rest follows as the socket drains; the status follows the bytes
    // that have actually left.
    pumpOutgoing();
    showSent();
}

void TForm10::pumpOutgoing()
{
    while (m_outgoing && m_sendingTo && m_sendingTo->bytesToWrite() < queuedLimit && !m_outgoing->atEnd()) {
        const QByteArray chunk = m_outgoing->read(chunkSize);
        if (chunk.isEmpty())
            break;
        if (m_sendingTo->write(chunk) < 0)
            failSend(m_sendingTo);
    }
}

void TForm10::showSent()
{
    // Shown at every whole percent and at the end: a large file drains in
    // thousands of writes, and redrawing the status for each of them would
    // cost more than moving the bytes.
    const int percent = transfer::progressPercent(m_sent, m_outgoingSize);
    if (percent == m_sentShown && m_sent < m_outgoingSize)
        return;
    m_sentShown = percent;
    ProgressBar1->setValue(percent);
    StatusBar2->showMessage(QStringLiteral("Отправлено %1 из %2 байт").arg(m_sent).arg(m_outgoingSize));
}

void TForm10::failSend(QTcpSocket *socket)
{
    const QString text = socket->errorString();
    const int code = wire::socketErrorCode(socket->error(), text);
    restartListener();
    throw platform::Failure(chat::windowsSocketErrorText(text, code, QStringLiteral("send")));
}

void TForm10::ServerSocket1Accept()
{
    while (QTcpSocket *socket = ServerSocket1->nextPendingConnection()) {
        m_accepted.append(socket);
        connect(socket, &QIODevice::readyRead, this, [this, socket] { platform::runGuarded([&] { senderRead(socket); }); });
        connect(socket, &QAbstractSocket::disconnected, this,
                [this, socket] { platform::runGuarded([&] { senderDisconnected(socket); }); });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
            platform::runGuarded([&] { senderError(socket, error); });
        });
        connect(socket, &QAbstractSocket::bytesWritten, this,
                [this, socket](qint64 bytes) { platform::runGuarded([&] { senderWritten(socket, bytes); }); });
        StatusBar2->showMessage(QStringLiteral("Соединение установлено"));
    }
}

void TForm10::senderWritten(QTcpSocket *socket, qint64 bytes)
{
    if (socket != m_sendingTo || !m_outgoing)
        return;
    const qint64 ofHeader = qMin(bytes, m_headerLeft);
    m_headerLeft -= ofHeader;
    m_sent = qMin(m_sent + bytes - ofHeader, m_outgoingSize);
    showSent();
    pumpOutgoing();
}

void TForm10::senderRead(QTcpSocket *socket)
{
    // Only the receiver being sent to can say it has the file.
    if (socket->readAll() != transfer::acknowledgement || socket != m_sendingTo)
        return;
    StatusBar2->showMessage(QStringLiteral("Клиент принял файл"));
    releaseOutgoing();
}

void TForm10::senderDisconnected(QTcpSocket *socket)
{
    m_accepted.removeAll(socket);
    socket->deleteLater();
    StatusBar2->showMessage(QStringLiteral("Соединение Разорванно"));
    releaseOutgoing();
}

void TForm10::senderError(QTcpSocket *socket, QAbstractSocket::SocketError error)
{
    // A receiver that closes or resets is a disconnect, reported as one.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    const QString text = socket->errorString();
    const int code = wire::socketErrorCode(error, text);
    const bool sending = socket == m_sendingTo && m_outgoing && (m_headerLeft > 0 || m_sent < m_outgoingSize);
    restartListener();
    if (sending)
        throw platform::Failure(chat::windowsSocketErrorText(text, code, QStringLiteral("send")));
    throw platform::Failure(chat::asynchronousErrorText(code));
}

void TForm10::restartListener()
{
    // Every accepted connection is dropped without a word; the file being
    // sent stays open until the next send replaces it.
    for (const QPointer<QTcpSocket> &socket : std::as_const(m_accepted)) {
        if (!socket)
            continue;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_accepted.clear();
    m_sendingTo = nullptr;
    ServerSocket1->close();
    listen();
}

void TForm10::releaseOutgoing()
{
    m_outgoing.reset();
    m_sendingTo = nullptr;
}

// Receiver -----------------------------------------------------------------

void TForm10::Button1Click()
{
    // Starts over: a new address, a new header, errors reported afresh.
    m_retry.stop();
    m_lastReported = 0;
    ClientSocket1->abort();
    m_host = Edit2->text();
    Receiving = false;
    if (m_host.isEmpty())
        throw platform::Failure(QStringLiteral("No address specified"));
    ClientSocket1->connectToHost(m_host, m_port);
}

void TForm10::reopenReceiver()
{
    if (!m_host.isEmpty() && ClientSocket1->state() == QAbstractSocket::UnconnectedState)
        ClientSocket1->connectToHost(m_host, m_port);
}

void TForm10::ClientSocket1Connect()
{
    m_lastReported = 0;
    StatusBar1->showMessage(QStringLiteral("Готов к приему"));
}

void TForm10::receiverStalled()
{
    if (!m_transferring)
        return;
    const qint64 held = m_held;
    // As a drop: the connection closes, the partial file is not kept.
    ClientSocket1->abort();
    ClientSocket1Disconnect();
    throw platform::Failure(QStringLiteral("Файл %1 не принят: за минуту не пришло ни байта (принято %2 из %3)")
                                .arg(FileName)
                                .arg(held)
                                .arg(FileSize));
}

void TForm10::ClientSocket1Disconnect()
{
    StatusBar1->showMessage(QStringLiteral("К приему не готов"));
    releaseIncoming();
}

void TForm10::ClientSocket1Error(QAbstractSocket::SocketError error)
{
    if (error == QAbstractSocket::RemoteHostClosedError)
        return; // the disconnected notification follows
    const QString text = ClientSocket1->errorString();
    const int code = wire::socketErrorCode(error, text);
    ClientSocket1->abort();
    if (error == QAbstractSocket::HostNotFoundError) {
        // The address itself is wrong: no retry until the user gives another.
        reportOnce(code, chat::windowsSocketErrorText(text, code, QStringLiteral("ASync Lookup")));
        return;
    }
    // Tried again a second later, and the same failure is told only once,
    // so an unreachable sender cannot flood the user with boxes.
    m_retry.start();
    reportOnce(code, chat::asynchronousErrorText(code));
}

void TForm10::reportOnce(int code, const QString &text)
{
    if (code == m_lastReported)
        return;
    m_lastReported = code;
    throw platform::Failure(text);
}

void TForm10::ClientSocket1Read()
{
    const QByteArray read = ClientSocket1->readAll();
    // After a dropped connection there is nothing to add to: the read can
    // only be a new header.
    if (Receiving && m_transferring)
        return ReceiveChunk(read);
    Receiving = false;
    takeHeader(read);
}

void TForm10::takeHeader(const QByteArray &read)
{
    const std::optional<transfer::Header> head = transfer::parseHeader(read);
    if (!head)
        return;
    releaseIncoming();
    FileName = head->name;
    const std::optional<qint64> size = transfer::announcedSize(head->sizeText);
    if (!size)
        throw platform::Failure(chat::notAnIntegerText(head->sizeText));
    FileSize = *size;
    Label1->setText(QStringLiteral("Размер файла: %1 байт").arg(FileSize));
    Label2->setText(QStringLiteral("Имя файла: %1").arg(FileName));
    // Only a plain name in the current folder is written.
    const std::optional<QString> stored = transfer::storedName(FileName);
    if (!stored)
        throw platform::Failure(QStringLiteral("Invalid filename"));
    m_storedName = *stored;
    m_incoming = std::make_unique<QSaveFile>(m_storedName);
    // A file that cannot be made is reported when the transfer ends, as a
    // failed write would be.
    if (!m_incoming->open(QIODevice::WriteOnly))
        m_incoming.reset();
    m_transferring = true;
    m_held = 0;
    m_heldShown = -1;
    Receiving = true;
    ReceiveChunk(head->data);
}

void TForm10::ReceiveChunk(const QByteArray &piece)
{
    m_stall.start();
    if (m_held < FileSize) {
        if (m_incoming)
            m_incoming->write(piece);
        m_held += piece.size();
        // More than announced: this file is never kept.
        if (m_held > FileSize && m_incoming) {
            m_incoming->cancelWriting();
            m_incoming.reset();
        }
    }
    // As on the sending side: at every whole percent and at the end.
    const int percent = transfer::progressPercent(m_held, FileSize);
    if (percent != m_heldShown || m_held >= FileSize) {
        m_heldShown = percent;
        ProgressBar1->setValue(percent);
        StatusBar1->showMessage(QStringLiteral("Принято %1 из %2").arg(m_held).arg(FileSize));
    }
    if (m_held != FileSize)
        return;

    Receiving = false;
    const bool kept = m_incoming && m_incoming->commit();
    releaseIncoming();
    if (!kept)
        throw platform::Failure(QStringLiteral("Cannot create file %1").arg(m_storedName));
    if (ClientSocket1->write(transfer::acknowledgement) < 0) {
        const QString text = ClientSocket1->errorString();
        const int code = wire::socketErrorCode(ClientSocket1->error(), text);
        ClientSocket1->abort();
        throw platform::Failure(chat::windowsSocketErrorText(text, code, QStringLiteral("send")));
    }
    ClientSocket1->flush();
    StatusBar1->showMessage(QStringLiteral("Файл принят"));
}

void TForm10::releaseIncoming()
{
    m_stall.stop();
    // A file not yet whole is dropped; the old file of its name stays.
    m_incoming.reset();
    m_transferring = false;
}
