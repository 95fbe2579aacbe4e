// A browser's request head, read strictly: what it asks for, or the status
// that refuses it.

#include "server/web/pageresponse.h"
#include "server/web/requesthead.h"

#include <QTest>

using server::web::ReadHead;

class tst_RequestHead : public QObject
{
    Q_OBJECT
private slots:
    void headsAreReadOrRefused_data();
    void headsAreReadOrRefused();
    void aHeadComesInPieces();
    void fieldsAreListsInAnyCase();
    void webSocketAcceptIsRfc6455s();
    void thePagesFilesAreAnswered_data();
    void thePagesFilesAreAnswered();
    void refusalsCloseAndSayWhy();
};

void tst_RequestHead::headsAreReadOrRefused_data()
{
    // The bytes, and the status: 0 for read whole, -1 for more needed.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    const QByteArray host = "Host: chat.office:5001\r\n";
    QTest::newRow("the page") << "GET / HTTP/1.1\r\n" + host + "\r\n" << 0;
    QTest::newRow("head of a file") << "HEAD /chat.js?v=3 HTTP/1.1\r\n" + host + "Accept: */*\r\n\r\n" << 0;
    QTest::newRow("HTTP/1.0 without a host") << QByteArray("GET / HTTP/1.0\r\n\r\n") << 0;
    QTest::newRow("a blank line before it") << "\r\nGET / HTTP/1.1\r\n" + host + "\r\n" << 0;
    QTest::newRow("not yet whole") << "GET / HTTP/1.1\r\n" + host << -1;
    QTest::newRow("nothing yet") << QByteArray() << -1;
    QTest::newRow("POST") << "POST /chat HTTP/1.1\r\n" + host + "\r\n" << 405;
    QTest::newRow("a method that is no token") << "G(T / HTTP/1.1\r\n" + host + "\r\n" << 400;
    QTest::newRow("no host") << QByteArray("GET / HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("two hosts") << "GET / HTTP/1.1\r\n" + host + host + "\r\n" << 400;
    QTest::newRow("an absolute target") << "GET http://x/ HTTP/1.1\r\n" + host + "\r\n" << 400;
    QTest::newRow("a space in the target") << "GET /a b HTTP/1.1\r\n" + host + "\r\n" << 400;
    QTest::newRow("HTTP/2") << "GET / HTTP/2.0\r\n" + host + "\r\n" << 505;
    QTest::newRow("no version") << "GET /\r\n" + host + "\r\n" << 400;
    QTest::newRow("bare LF ends") << QByteArray("GET / HTTP/1.1\nHost: x\n\n") << 400;
    QTest::newRow("a lone CR") << "GET / HTTP/1.1\r\nX: a\rb\r\n" + host + "\r\n" << 400;
    QTest::newRow("a folded field") << "GET / HTTP/1.1\r\n" + host + " more\r\n\r\n" << 400;
    QTest::newRow("a space before the colon") << QByteArray("GET / HTTP/1.1\r\nHost : x\r\n\r\n") << 400;
    QTest::newRow("a control in a value") << "GET / HTTP/1.1\r\n" + host + "X: a\x01" "b\r\n\r\n" << 400;
    QTest::newRow("a body announced") << "GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello" << 413;
    QTest::newRow("no body announced") << "GET / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n" << 0;
    QTest::newRow("a length that is no number") << "GET / HTTP/1.1\r\n" + host + "Content-Length: +5\r\n\r\n" << 400;
    QTest::newRow("chunked") << "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" << 400;
    QTest::newRow("over 8 KiB") << "GET / HTTP/1.1\r\n" + host + "X: " + QByteArray(8200, 'a') + "\r\n\r\n" << 431;
    QTest::newRow("8 KiB and no end yet") << "GET / HTTP/1.1\r\n" + host + "X: " + QByteArray(8200, 'a') << 431;
}

void tst_RequestHead::headsAreReadOrRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    const ReadHead read = server::web::readRequestHead(bytes);
    switch (status) {
    case 0:
        QCOMPARE(read.status, ReadHead::Status::Complete);
        break;
    case -1:
        QCOMPARE(read.status, ReadHead::Status::Incomplete);
        break;
    default:
        QCOMPARE(read.status, ReadHead::Status::Refused);
        QCOMPARE(read.httpStatus, status);
    }
}

void tst_RequestHead::aHeadComesInPieces()
{
    // Read again as each piece comes: the same head at its end, and what
    // follows it is left for what comes next.
    const QByteArray whole = "GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n";
    for (qsizetype cut = 0; cut < whole.size(); ++cut)
        QCOMPARE(server::web::readRequestHead(whole.first(cut)).status, ReadHead::Status::Incomplete);
    const ReadHead read = server::web::readRequestHead(whole + "\x81\x85");
    QCOMPARE(read.status, ReadHead::Status::Complete);
    QCOMPARE(read.consumed, whole.size());
    QCOMPARE(read.head.method, QByteArray("GET"));
    QCOMPARE(read.head.target, QByteArray("/chat"));
}

void tst_RequestHead::fieldsAreListsInAnyCase()
{
    const ReadHead read = server::web::readRequestHead(
        "GET /chat HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUPGRADE:  WebSocket \r\n"
        "Sec-WebSocket-Protocol: a\r\nsec-websocket-protocol: b\r\n\r\n");
    QCOMPARE(read.status, ReadHead::Status::Complete);
    QVERIFY(read.head.listHas("connection", "upgrade"));
    QVERIFY(read.head.listHas("upgrade", "websocket"));
    QVERIFY(!read.head.listHas("connection", "close"));
    QCOMPARE(read.head.field("sec-websocket-protocol"), QByteArray("a, b"));
    QCOMPARE(read.head.field("origin"), std::nullopt);
}

void tst_RequestHead::webSocketAcceptIsRfc6455s()
{
    // The example of RFC 6455, 1.3.
    QCOMPARE(server::web::webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
}

void tst_RequestHead::thePagesFilesAreAnswered_data()
{
    // The request's line and fields; the status, whether compressed, and
    // whether the body follows.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("gzip");
    QTest::addColumn<bool>("body");
    QTest::newRow("the page") << QByteArray("GET / HTTP/1.1") << 200 << false << true;
    QTest::newRow("with a query") << QByteArray("GET /?nick=ann HTTP/1.1") << 200 << false << true;
    QTest::newRow("compressed") << QByteArray("GET / HTTP/1.1\r\nAccept-Encoding: br, GZIP") << 200 << true << true;
    QTest::newRow("HEAD: no body") << QByteArray("HEAD / HTTP/1.1") << 200 << false << false;
    QTest::newRow("the browser has it") << QByteArray("GET / HTTP/1.1\r\nIf-None-Match: TAG") << 304 << false << false;
    QTest::newRow("another version") << QByteArray("GET / HTTP/1.1\r\nIf-None-Match: \"old\"") << 200 << false << true;
    QTest::newRow("it among others") << QByteArray("GET / HTTP/1.1\r\nIf-None-Match: \"old\", TAG") << 304 << false << false;
    QTest::newRow("not a file of it") << QByteArray("GET /etc/passwd HTTP/1.1") << 404 << false << true;
    QTest::newRow("up and out") << QByteArray("GET /../index.html HTTP/1.1") << 404 << false << true;
}

void tst_RequestHead::thePagesFilesAreAnswered()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(bool, gzip);
    QFETCH(bool, body);
    server::web::PageFiles files;
    files.add("/", {"text/html; charset=utf-8", "<!doctype html><title>Чат</title>", "GZ"});
    // Its tag, from a first answer.
    const ReadHead first = server::web::readRequestHead("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const QByteArray plain = files.answer(first.head);
    const qsizetype at = plain.indexOf("ETag: ") + 6;
    const QByteArray tag = plain.mid(at, plain.indexOf("\r\n", at) - at);
    request.replace("TAG", tag);
    const ReadHead read = server::web::readRequestHead(request + "\r\nHost: x\r\n\r\n");
    QCOMPARE(read.status, ReadHead::Status::Complete);
    const QByteArray answer = files.answer(read.head);
    QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), answer.left(40).constData());
    for (const QByteArray field : {"Content-Security-Policy: default-src 'self'; frame-ancestors 'none'",
                                   "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer"})
        QVERIFY2(answer.contains(field), answer.constData());
    QCOMPARE(answer.contains("Content-Encoding: gzip"), gzip);
    const QByteArray after = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    QCOMPARE(!after.isEmpty(), body);
    if (status == 200 && body)
        QCOMPARE(after, gzip ? QByteArray("GZ") : QByteArray("<!doctype html><title>Чат</title>"));
}

void tst_RequestHead::refusalsCloseAndSayWhy()
{
    for (const int status : {400, 405, 413, 431, 505}) {
        const QByteArray answer = server::web::refusal(status);
        QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), answer.constData());
        QVERIFY(answer.contains("\r\nConnection: close\r\n"));
        QCOMPARE(answer.contains("\r\nAllow: GET, HEAD\r\n"), status == 405);
        const qsizetype length = answer.mid(answer.indexOf("Content-Length: ") + 16).split('\r').first().toLongLong();
        QCOMPARE(answer.size() - (answer.indexOf("\r\n\r\n") + 4), length);
    }
}

QTEST_GUILESS_MAIN(tst_RequestHead)
#include "tst_requesthead.moc"
