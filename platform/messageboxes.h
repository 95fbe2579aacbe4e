#pragma once

#include <QList>
#include <QString>

#include <memory>

// Every message box of the program passes through here, so that tests can
// record what would have been shown instead of blocking on a dialog.
class QMessageBox;
class QWidget;

namespace platform {

enum class BoxKind {
    Confirm, // "Confirm", question icon, one OK button
    Plain,   // application name, no icon
    Error,   // the global error report: application name, error icon
    Stop,    // start-up cannot go on: application name, stop icon
    Question, // application name, question icon, Yes and No; No is the default
};

struct Box
{
    BoxKind kind;
    QString title;
    QString text;
    // A box that does not wait opens on top of whatever is open and lets
    // the handler that asked for it go on.
    bool waits = true;
    bool operator==(const Box &) const = default;
};

// The box production shows for a request, not yet shown: a window owned by
// the boxes' owner when there is one, so the desktop keeps it above the
// program's main window and with its taskbar entry.
std::unique_ptr<QMessageBox> makeMessageBox(const Box &box);
// The main window, once it is made; nullptr when it goes.
void setMessageBoxOwner(QWidget *owner);

class MessageBoxes
{
public:
    virtual ~MessageBoxes() = default;
    // Application-modal; returns when the user has closed the box, or at
    // once for a box that does not wait. For a question, whether the user
    // answered Yes; for every other box, true.
    virtual bool show(const Box &box) = 0;
};

// Replaces the real boxes (owned by the caller) until called again with
// nullptr; returns the previous one.
MessageBoxes *installMessageBoxes(MessageBoxes *boxes);

// Records the boxes instead of showing them.
class RecordingMessageBoxes : public MessageBoxes
{
public:
    RecordingMessageBoxes();
    ~RecordingMessageBoxes() override;
    bool show(const Box &box) override
    {
        shown.append(box);
        return box.kind != BoxKind::Question || answer;
    }
    QStringList texts(BoxKind kind) const;
    QList<Box> shown;
    // What the user answers every question.
    bool answer = false;

private:
    MessageBoxes *m_previous;
};

// The file name of the running executable without folder and everything
// from its first ".", the first character kept and the rest lower case.
QString applicationName();

void showConfirm(const QString &text);
// Yes or No, No unless the user chooses Yes.
bool askYesNo(const QString &text);
void showPlain(const QString &text);
// A plain box that does not wait for the user.
void announcePlain(const QString &text);

// Start-up cannot go on: the text goes to the standard error stream and into
// a stop box. Where nobody could ever answer the box (the offscreen and
// minimal platforms), only to the stream, so the program still ends.
void showStartupFailure(const QString &text);

} // namespace platform
