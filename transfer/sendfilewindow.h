#pragma once

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWidget>

#include <memory>

// The send-file window: one file at a time between two copies of the
// program, directly over TCP. The sender listens and streams the file to the
// first receiver that connected; the receiver connects to the sender's
// address, writes what arrives beside its target and keeps it only when the
// announced size is reached exactly, then answers "end".
class TForm10 : public QWidget
{
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = 1001;
    // Port 0: any free port, which listen() then keeps (tests).
    explicit TForm10(quint16 port = defaultPort, QWidget *parent = nullptr);
    quint16 port() const { return m_port; }
    ~TForm10() override;

    QLineEdit *Edit2;
    QPushButton *Button1;
    QLineEdit *Edit1;
    QPushButton *Button2;
    QPushButton *BitBtn1;
    QLabel *Label1;
    QLabel *Label2;
    QProgressBar *ProgressBar1;
    QStatusBar *StatusBar2; // sender
    QStatusBar *StatusBar1; // receiver
    QTcpServer *ServerSocket1;
    QTcpSocket *ClientSocket1;

    bool Receiving = false;
    QString FileName;
    qint64 FileSize = 0;

    // The menu entry: show the window and listen; listening already: nothing.
    void open();
    void listen();

    void Button1Click();
    void Button2Click();
    void BitBtn1Click();

    // How long a receiver waits before it tries again after an error.
    void setRetryDelay(int ms) { m_retry.setInterval(ms); }
    // How long a receiver waits for more of a file before it gives up.
    void setStallLimit(int ms) { m_stall.setInterval(ms); }
    // Bytes of the file being sent that have left; -1 when nothing is sent.
    qint64 bytesSent() const { return m_outgoing ? m_sent : -1; }
    // A received file is on its way (between its header and its end).
    bool holdsIncoming() const { return m_transferring; }

private:
    // Sender.
    void ServerSocket1Accept();
    void senderRead(QTcpSocket *socket);
    void senderDisconnected(QTcpSocket *socket);
    void senderError(QTcpSocket *socket, QAbstractSocket::SocketError error);
    void senderWritten(QTcpSocket *socket, qint64 bytes);
    void pumpOutgoing();
    void restartListener();
    void releaseOutgoing();
    void showSent();
    [[noreturn]] void failSend(QTcpSocket *socket);

    // Receiver.
    void ClientSocket1Connect();
    void ClientSocket1Disconnect();
    void receiverStalled();
    void ClientSocket1Error(QAbstractSocket::SocketError error);
    void ClientSocket1Read();
    void takeHeader(const QByteArray &read);
    void ReceiveChunk(const QByteArray &piece);
    void releaseIncoming();
    void reopenReceiver();
    void reportOnce(int code, const QString &text);

    quint16 m_port;
    QList<QPointer<QTcpSocket>> m_accepted;

    // The file being sent is read as the socket drains, never held whole.
    std::unique_ptr<QFile> m_outgoing;
    QPointer<QTcpSocket> m_sendingTo;
    qint64 m_headerLeft = 0;   // header bytes not yet gone
    qint64 m_sent = 0;         // file bytes gone
    qint64 m_outgoingSize = 0;
    int m_sentShown = -1; // the percent the status shows

    // The file being received goes to a temporary file beside its target,
    // which replaces the target only when exactly the announced size came.
    std::unique_ptr<QSaveFile> m_incoming;
    bool m_transferring = false;
    QString m_storedName;
    qint64 m_held = 0;
    int m_heldShown = -1;

    QString m_host;
    QTimer m_retry;
    QTimer m_stall;
    int m_lastReported = 0; // the error last reported while retrying
};
