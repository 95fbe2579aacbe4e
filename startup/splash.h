#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "shell/gauge.h"

// The splash shown one second after start while the settings load. Its
// labels and gauge only pace the wait; the picture lets the user in at any
// time.
class TForm12 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm12(QWidget *parent = nullptr);

    QPushButton *start;
    QLabel *Label1;
    PercentGauge *bar;
    QTimer *Timer1;
    QTimer *Timer2;
    QTimer *Timer3;
    QTimer *Timer4;
    QTimer *Timer5;

    void Timer1Timer();
    void Timer2Timer();
    void Timer3Timer();
    void Timer4Timer();
    void Timer5Timer();

    // Shows the splash with the picture holding the keyboard focus.
    void present();

signals:
    // The picture was clicked (or Enter or Space pressed on it).
    void entered();

private:
    void step(QTimer *timer, const QString &label, int progress, QTimer *next);
};
