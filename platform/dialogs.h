#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QFileDialog;
class QPrinter;
class QWidget;

// The save and print dialogs go through here, so tests can answer them
// without a person. Production shows QFileDialog and QPrintDialog.
namespace platform {

class Dialogs
{
public:
    virtual ~Dialogs() = default;
    // The chosen file, or nothing on Cancel. Asks before replacing a file.
    virtual std::optional<QString> saveFileName(QWidget *parent, const QString &filter) = 0;
    // The chosen existing file with its full path, or nothing on Cancel.
    virtual std::optional<QString> openFileName(QWidget *parent, const QString &filter) = 0;
    // Lets the user set up the printer; false on Cancel.
    virtual bool setUpPrinter(QPrinter &printer, QWidget *parent) = 0;
};

// Sets up the save dialog the program shows: the classic kind, a name
// filter and no places bar.
void prepareSaveDialog(QFileDialog &dialog, const QString &filter);

// Replaces the real dialogs (owned by the caller) until called again with
// nullptr; returns the previous one.
Dialogs *installDialogs(Dialogs *dialogs);
Dialogs &dialogs();

// Answers as told: the save and open dialogs with a file name (or Cancel), the print
// dialog by printing to a PDF file (or Cancel). Records what was asked.
class ScriptedDialogs : public Dialogs
{
public:
    ScriptedDialogs();
    ~ScriptedDialogs() override;
    std::optional<QString> saveFileName(QWidget *parent, const QString &filter) override;
    std::optional<QString> openFileName(QWidget *parent, const QString &filter) override;
    bool setUpPrinter(QPrinter &printer, QWidget *parent) override;

    std::optional<QString> saveAnswer;
    std::optional<QString> openAnswer;
    std::optional<QString> printToPdf;
    QStringList asked;

private:
    Dialogs *m_previous;
};

} // namespace platform
