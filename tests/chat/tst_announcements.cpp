/*
 * Turns chat traffic into the short texts the client says aloud, checked by two tables. The first
 * sends a wire message through interpret and then spokenLine, with the nick "Боб" as the listener.
 * The second plays a script against one Announcements object: lines and user lists go in, and take
 * hands out whatever is ready at the given moment. Time is a plain number in each step, so nothing
 * here waits, and a script's steps have to be written in the order they happen.
 */
#include "chat/announcements.h"
#include "chat/protocol.h"
#include "wire/codec.h"

#include <QTest>

using namespace chat;

class tst_Announcements : public QObject
{
    Q_OBJECT
private slots:
    void spokenLine_data();
    void spokenLine();
    void pacing_data();
    void pacing();
};

void tst_Announcements::spokenLine_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("spoken"); // empty: nothing said

    QTest::newRow("public") << "#MАлиса 12:05>;привет; всем" << "Алиса: привет; всем";
    QTest::newRow("private to me") << "#PБоб;Алиса 12:05>;тайна" << "Алиса лично вам: тайна";
    QTest::newRow("before the sender's first clock tick") << "#MАлиса >;x" << "Алиса: x";
    // No closing mark, so no time is looked for and the whole label is the name.
    QTest::newRow("a label without a time") << "#MСервер;Сервер перезапускается" << "Сервер: Сервер перезапускается";
    QTest::newRow("a label ending in the mark") << "#Muser>;hi" << "user: hi";
    // An empty text is still a message: the name is said, which the has_value check tells apart
    // from silence.
    QTest::newRow("no text") << "#MАлиса 12:05>;" << "Алиса: ";
    QTest::newRow("my own public line") << "#MБоб 12:05>;моё" << "";
    // interpret still gives a ShowLine here, because the sender field equals the nick; it is
    // spokenLine that keeps quiet.
    QTest::newRow("my own private line") << "#PАлиса;Боб;моё" << "";
}

void tst_Announcements::spokenLine()
{
    QFETCH(QString, message);
    QFETCH(QString, spoken);
    const Incoming incoming = interpret(wire::toWindows1251(message), u"Боб");
    const auto *line = std::get_if<ShowLine>(&incoming);
    QVERIFY(line);
    const std::optional<QString> said = chat::spokenLine(*line, u"Боб");
    QCOMPARE(said.value_or(QString()), spoken);
    // value_or makes "nothing said" and "an empty text said" look alike, so this second check is
    // what separates them.
    QCOMPARE(said.has_value(), !spoken.isEmpty());
}

// A script of steps at moments in milliseconds: "T line TEXT", "T users A,B",
// "T forget", "T take" (what is said then is kept) and "T due D" (checks
// dueAt; "-" for nothing waiting).
void tst_Announcements::pacing_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("said"); // one entry a take, its texts joined by " | "

    QTest::newRow("a line is told once it has settled")
        << QStringList{"0 due -", "0 line Алиса: привет", "0 due 80", "40 take", "80 take", "80 due -"}
        << QStringList{"", "Алиса: привет"};
    // The 80 ms run from the first line: c has waited for 60 ms when it is told with the others.
    QTest::newRow("a burst is told together, line by line")
        << QStringList{"0 line a", "10 line b", "20 line c", "80 take"} << QStringList{"a | b | c"};
    QTest::newRow("a flood is told as its count and newest line")
        << QStringList{"0 line a", "1 line b", "2 line c", "3 line d", "4 line e", "80 take"}
        << QStringList{"Новых сообщений: 5. Последнее: e"};
    // Four takes spend the budget by 380. Line e could settle at 480 but has to wait until 1580,
    // which is 1500 ms after the first take at 80.
    QTest::newRow("once the budget is spent, the next waits for it")
        << QStringList{"0 line a",    "80 take",  "100 line b", "180 take", "200 line c", "280 take",
                       "300 line d",  "380 take", "400 line e", "400 due 1580",  "480 take",
                       "1580 take"}
        << QStringList{"a", "b", "c", "d", "", "e"};
    QTest::newRow("one line waiting past the budget is itself, not a count")
        << QStringList{"0 line a", "1 line b", "2 line c", "3 line d", "80 take", "100 line e", "1580 take"}
        << QStringList{"a | b | c | d", "e"};
    QTest::newRow("the budget comes back with time")
        << QStringList{"0 line a", "1 line b", "2 line c", "3 line d", "80 take", "10000 line e",
                       "10001 line f", "10002 line g", "10003 line h", "10080 take"}
        << QStringList{"a | b | c | d", "e | f | g | h"};
    QTest::newRow("the first list is told as a count")
        << QStringList{"0 users Алиса,Боб", "80 take"} << QStringList{"Сейчас в чате: 2"};
    QTest::newRow("who came and who left")
        << QStringList{"0 users a,b", "80 take", "3000 users a,b,c", "3080 take", "6000 users b,c", "6080 take",
                       "9000 users c,d", "9080 take"}
        << QStringList{"Сейчас в чате: 2", "Вход в чат: c", "Выход из чата: a", "Вход в чат: d. Выход из чата: b"};
    // The comparison is between the list last told, a, and the newest, a and c. The brief visit of
    // b falls between them and is not mentioned.
    QTest::newRow("lists within a burst are told as one change")
        << QStringList{"0 users a", "80 take", "3000 users a,b", "3010 users a,b,c", "3020 users a,c", "3080 take"}
        << QStringList{"Сейчас в чате: 1", "Вход в чат: c"};
    QTest::newRow("a list that changed nothing says nothing")
        << QStringList{"0 users a,b", "80 take", "3000 users a,b", "3080 take", "3080 due -"}
        << QStringList{"Сейчас в чате: 2", ""};
    // Four arrivals in one go are not named; the 5 is the size of the new list, with a included.
    QTest::newRow("many changes are told as the count")
        << QStringList{"0 users a", "80 take", "3000 users a,b,c,d,e", "3080 take"}
        << QStringList{"Сейчас в чате: 1", "Сейчас в чате: 5"};
    QTest::newRow("an emptied list starts again from a count")
        << QStringList{"0 users a", "80 take", "3000 forget", "3000 users a,b", "3080 take"}
        << QStringList{"Сейчас в чате: 1", "Сейчас в чате: 2"};
    QTest::newRow("told in the order it came")
        << QStringList{"0 users a", "80 take", "3000 users a,b", "3001 line b: привет", "3080 take", "6000 line a: пока",
                       "6001 users a", "6080 take"}
        << QStringList{"Сейчас в чате: 1", "Вход в чат: b | b: привет", "a: пока | Выход из чата: b"};
    // The first 4 is the number of lines, the second is the text of the last one. The list change
    // keeps its own text after them.
    QTest::newRow("a flood and a list change")
        << QStringList{"0 users a", "80 take", "1000 line 1", "1001 line 2", "1002 line 3", "1003 line 4",
                       "1004 users a,b", "1080 take"}
        << QStringList{"Сейчас в чате: 1", "Новых сообщений: 4. Последнее: 4 | Вход в чат: b"};
    QTest::newRow("a long line is cut")
        << QStringList{"0 line " + QString(400, QLatin1Char('x')), "80 take"}
        << QStringList{QString(300, QLatin1Char('x')) + QChar(0x2026)};
}

void tst_Announcements::pacing()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, said);

    Announcements announcements;
    QStringList taken;
    for (const QString &step : std::as_const(steps)) {
        // The split serves for the moment and the kind only. The text is cut out by section, so
        // its own blanks survive: "3001 line b: привет" gives "b: привет".
        const QStringList parts = step.split(QLatin1Char(' '));
        const qint64 at = parts[0].toLongLong();
        const QString &kind = parts[1];
        const QString rest = step.section(QLatin1Char(' '), 2);
        if (kind == u"line") {
            announcements.lineArrived(rest, at);
        } else if (kind == u"users") {
            announcements.usersReplaced(rest.split(QLatin1Char(','), Qt::SkipEmptyParts), at);
        } else if (kind == u"forget") {
            announcements.forgetUsers();
        } else if (kind == u"take") {
            // An empty take adds an empty entry, so the expected list needs one entry for each
            // take, also where nothing is said.
            taken.append(announcements.take(at).join(QStringLiteral(" | ")));
        } else if (kind == u"due") {
            const std::optional<qint64> due = announcements.dueAt();
            QCOMPARE(due ? QString::number(*due) : QStringLiteral("-"), rest);
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step: ") + step));
        }
    }
    QCOMPARE(taken, said);
}

QTEST_APPLESS_MAIN(tst_Announcements)
#include "tst_announcements.moc"
