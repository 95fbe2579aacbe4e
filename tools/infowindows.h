#pragma once

#include <QDate>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

// The news window: news\today.txt on request.
class TForm16 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm16(QWidget *parent = nullptr);
    QPlainTextEdit *Memo1;
    QPushButton *BitBtn1;
    void BitBtn1Click();
};

// A month grid whose empty cells and day names cannot be chosen: a click
// on them leaves the chosen day as it is.
class MonthGrid : public QTableWidget
{
    Q_OBJECT
public:
    using QTableWidget::QTableWidget;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index,
                                                         const QEvent *event = nullptr) const override;
};

// The calendar: the month the program started in, that day selected, weeks
// from Sunday. Nothing else: no caption, no other month.
class TForm5 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm5(const QDate &today = QDate::currentDate(), QWidget *parent = nullptr);
    // Made when the window is first shown: a table's first metrics load a
    // font, which start-up need not wait for.
    MonthGrid *MonthCalendar1 = nullptr;
    // The selected day of the month, 0 when none.
    int selectedDay() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void fill();
    QDate m_today;
};

// The About window.
class TForm6 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm6(QWidget *parent = nullptr);
    QLabel *Label1;
    QLabel *Label2;
    QLabel *Image1;
    QListWidget *ListBox1;

protected:
    // The picture is drawn when the window is first shown, not at start.
    void showEvent(QShowEvent *event) override;
};
