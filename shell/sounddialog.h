#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

// The sound dialog. Its choices act at once and are read by the main window
// on every new line and typed character; "OK" only closes it.
class TForm7 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm7(QWidget *parent = nullptr);

    QRadioButton *r1;
    QRadioButton *r2;
    QRadioButton *r3;
    QRadioButton *r4;
    QRadioButton *r5;
    QRadioButton *r6;
    QCheckBox *vvod;
    // Lines for the user shown by the desktop while the window is away;
    // kept in data\notify.dat.
    QCheckBox *notify;
    QPushButton *Button1;

    // Which of the five message sounds is chosen: 0 to 4, or -1 for "Без
    // звука" and for no choice at all.
    int messageSound() const;

private:
    QButtonGroup *m_group;
};
