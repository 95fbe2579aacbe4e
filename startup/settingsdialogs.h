#pragma once

#include <QColor>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

// The nick dialog, the IP and port dialog and the colours dialog. Their
// buttons only store; Connect reads whatever the fields hold.

class TForm3 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm3(QWidget *parent = nullptr);
    QLineEdit *Edit1;
    QPushButton *BitBtn1;
    void BitBtn1Click();
};

class TForm15 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm15(QWidget *parent = nullptr);
    QLabel *Label1;
    QLabel *Label2;
    QLineEdit *Edit1;
    QLineEdit *Edit2;
    QCheckBox *CheckBox1; // "Шифрование (TLS)"
    QPushButton *BitBtn1;
    void BitBtn1Click();
};

// A drop-down of the named colours, each shown by its name beside a swatch.
class ColorPicker : public QComboBox
{
    Q_OBJECT
public:
    explicit ColorPicker(QWidget *parent = nullptr);
    // By name: several named colours share one value.
    void setSelected(const QString &name);
    QColor selected();
    // Puts in the named colours with their swatches, once.
    void fill();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QString m_initial;
};

class TForm9 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm9(QWidget *parent = nullptr);
    QLabel *Label1;
    QLabel *Label2;
    ColorPicker *colorf;
    ColorPicker *colort;
    QPushButton *BitBtn1;
    void BitBtn1Click();

signals:
    // The transcript's new background and text colours.
    void colorsChosen(const QColor &background, const QColor &text);
};
