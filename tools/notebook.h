#pragma once

#include "shell/gauge.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

// The notebook: a text kept in Data\book.dat, loaded one second after the
// window opens, saved on demand and printable.
class TForm11 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm11(QWidget *parent = nullptr);

    QPlainTextEdit *Memo1;
    QLabel *Label1;
    PercentGauge *bar2; // load
    QLabel *Label2;
    QProgressBar *bar1; // change: shows activity, nothing more
    QPushButton *BitBtn1; // save and close
    QPushButton *BitBtn2; // print
    QTimer *Timer1;       // load
    QTextDocument *print; // the hidden document the print copy is loaded into

    // "Зап.книжка": show the window and load the file a second later.
    void open();
    void Timer1Timer();
    void Memo1Change();
    void BitBtn1Click();
    void BitBtn2Click();
};
