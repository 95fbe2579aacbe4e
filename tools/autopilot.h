#pragma once

#include "platform/mediaplayer.h"

#include <QAbstractSpinBox>
#include <QStringList>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QWidget>

// The reminder's minutes: a number field with step buttons and the Up and
// Down keys, without limits. It takes digits, signs and the decimal
// separator; a text that is not a whole number counts as 0.
class MinutesField : public QAbstractSpinBox
{
    Q_OBJECT
public:
    explicit MinutesField(QWidget *parent = nullptr);
    void setText(const QString &text) { lineEdit()->setText(text); }
    void stepBy(int steps) override;
    QValidator::State validate(QString &input, int &pos) const override;

protected:
    StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }
};

// The autopilot: the transcript cleared at a fixed period, a repeating
// reminder, and whether a new line brings the hidden chat window back. Each
// switch acts when clicked on; switching off acts at its watcher's next tick.
class TForm13 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm13(QWidget *parent = nullptr);

    // Auto-clear.
    QPlainTextEdit *clearNote;
    QCheckBox *clear;
    QRadioButton *r1;
    QRadioButton *r2;
    QRadioButton *r3;
    QLabel *Label2;
    QTimer *Timer1; // clear
    QTimer *Timer2; // clear watcher

    // Reminder.
    QPlainTextEdit *reminderNote;
    QLineEdit *Edit2;
    MinutesField *t;
    QCheckBox *clock;
    QRadioButton *m2;
    QRadioButton *m3;
    QRadioButton *m4;
    QLabel *Label5;
    QTimer *Timer3; // reminder
    QTimer *Timer4; // reminder watcher
    // The reminder's three sounds, as the program names their files.
    static QStringList mediaFiles();
    platform::MediaPlayer *mp2;
    platform::MediaPlayer *mp3;
    platform::MediaPlayer *mp4;

    // Show on message.
    QPlainTextEdit *messageNote;
    QRadioButton *mess1;
    QRadioButton *mess2;

    QPushButton *BitBtn1;

    void clearClick();
    void Timer1Timer();
    void Timer2Timer();
    void clockClick();
    void Timer3Timer();
    void Timer4Timer();

signals:
    // The chat transcript is to be emptied, as the Clear command does.
    void clearTranscript();
};
