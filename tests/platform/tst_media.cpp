#include "platform/failure.h"
#include "platform/mediaplayer.h"
#include "platform/wavefile.h"

#include "soundserver.h"
#include "workdir.h"

#include <QSignalSpy>
#include <QTest>
#include <QWidget>

using platform::MediaPlayer;
using platform::RecordingMedia;
using Start = RecordingMedia::Start;

class tst_Media : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void playFollowsTheMediaSystem();
    void unopenableFileFails_data();
    void unopenableFileFails();
    void waveLength_data();
    void waveLength();
    void shippedMediaPlaysToItsEnd_data();
    void shippedMediaPlaysToItsEnd();

private:
    NullSinkSoundServer m_sound;
};

void tst_Media::initTestCase()
{
    QVERIFY2(m_sound.problem().isEmpty(), qPrintable(m_sound.problem()));
}

void tst_Media::playFollowsTheMediaSystem()
{
    WorkDir dir;
    RecordingMedia media;
    MediaPlayer player(QStringLiteral("Data\\Global.wav"));
    player.play();
    player.play(); // still playing: not restarted
    QCOMPARE(media.started, (QList<Start>{{"Data\\Global.wav", false}}));
    media.finish(QStringLiteral("Data\\Global.wav"));
    player.play(); // the previous play reached the end: from the beginning
    media.refuse(QStringLiteral("Data\\Global.wav"));
    player.play(); // a refused play leaves the position where it was
    QCOMPARE(media.started,
             (QList<Start>{{"Data\\Global.wav", false}, {"Data\\Global.wav", true}, {"Data\\Global.wav", false}}));
}

void tst_Media::unopenableFileFails_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content"); // empty: the file is missing
    QTest::addColumn<QString>("description");
    QTest::newRow("missing") << "Data\\Global.wav" << QByteArray() << "No such file or directory";
    QTest::newRow("not a sound") << "Data\\Global.wav" << QByteArray("hello, not a wave") << "not a WAVE audio file";
    QTest::newRow("sound as video") << "Data\\ICQworking.avi" << QByteArray("RIFF\x10\0\0\0WAVEfmt ", 16)
                                    << "not an AVI video file";
}

void tst_Media::unopenableFileFails()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, description);
    WorkDir dir;
    const QString relative = QString(file).replace(QLatin1String("Data\\"), QLatin1String("data/"));
    QFile::remove(dir.file(relative));
    if (!content.isEmpty())
        dir.write(relative, content);
    try {
        MediaPlayer player(file);
        QFAIL("the player opened a file it cannot play");
    } catch (const platform::Failure &failure) {
        QCOMPARE(failure.text(), QStringLiteral("Cannot open media file %1: %2").arg(file, description));
    }
}

void tst_Media::waveLength_data()
{
    // A sound counts as playing for its length, read from the file.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("ms");
    QFile online(QStringLiteral(VORTENIX_DATA_DIR "/Online.wav"));
    QVERIFY(online.open(QIODevice::ReadOnly));
    const QByteArray shipped = online.readAll();
    QTest::newRow("shipped Online.wav") << shipped << 320;
    QTest::newRow("cut inside the format chunk") << shipped.left(30) << 0;
    QByteArray noFormat = shipped;
    noFormat.replace(12, 4, "junk"); // the format chunk no longer says what it is
    QTest::newRow("data without a format") << noFormat << 0;
    QTest::newRow("not a wave at all") << QByteArray("hello") << 0;
}

void tst_Media::waveLength()
{
    QFETCH(QByteArray, file);
    QFETCH(int, ms);
    QCOMPARE(platform::waveMilliseconds(file), ms);
}

void tst_Media::shippedMediaPlaysToItsEnd_data()
{
    QTest::addColumn<QString>("file");
    for (const char *name : {"Global.wav", "Online.wav", "1.wav", "2.wav", "3.wav", "4.wav", "type.wav", "INTRO.WAV",
                             "intro1.wav", "intro2.wav", "ICQworking.avi"})
        QTest::newRow(name) << QStringLiteral("Data\\") + QLatin1String(name);
}

void tst_Media::shippedMediaPlaysToItsEnd()
{
    // The real media system, with a sound server of the test's own whose
    // one sink is silent: the shipped files decode and play through.
    QFETCH(QString, file);
    WorkDir dir;
    QWidget display;
    display.resize(29, 33);
    const bool video = file.endsWith(QLatin1String(".avi"));
    if (video)
        display.show();
    MediaPlayer player(file, video ? &display : nullptr);
    QSignalSpy finished(&player, &MediaPlayer::finished);
    player.play();
    QVERIFY(player.isPlaying());
    QVERIFY(finished.wait(10000));
    QVERIFY(!player.isPlaying());
    if (video) {
        // The frames are drawn into the display area itself: its last frame
        // stays, a picture, not the area's own colour.
        const QImage shown = display.grab().toImage();
        QSet<QRgb> colours;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                colours.insert(shown.pixel(x, y));
        QVERIFY2(colours.size() >= 8, qPrintable(QString::number(colours.size())));
    }
    player.play(); // and again, from the beginning
    QVERIFY(finished.wait(10000));
}

QTEST_MAIN(tst_Media)
#include "tst_media.moc"
