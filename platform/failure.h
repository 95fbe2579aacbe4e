#pragma once

#include <QObject>
#include <QString>

#include <exception>
#include <utility>

namespace platform {

// A failing operation throws this; its text is what the user reads.
class Failure : public std::exception
{
public:
    explicit Failure(QString text) : m_text(std::move(text)), m_utf8(m_text.toUtf8()) {}
    const QString &text() const noexcept { return m_text; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_text;
    QByteArray m_utf8;
};

// The global error report: shown once the current handler has unwound,
// titled with the application name, with an error icon and one OK button.
// A "." is added when the text ends in a letter or digit.
void reportError(const QString &text);
QString errorReportText(const QString &text);

// Used by the message-box layer only.
void showErrorBox(const QString &text);

// Runs a handler and hands a Failure to the global error report, so no
// exception ever crosses a Qt frame. What the handler did before the
// failure stays done.
template<typename F>
void runGuarded(F &&handler)
{
    try {
        std::forward<F>(handler)();
    } catch (const Failure &failure) {
        reportError(failure.text());
    }
}

// Wraps a member handler for connect(): guarded(this, &TForm1::BitBtn1Click).
template<typename Obj, typename Ret, typename Cls, typename... Args>
auto guarded(Obj *object, Ret (Cls::*handler)(Args...))
{
    return [object, handler](Args... args) {
        runGuarded([&] { (object->*handler)(std::forward<Args>(args)...); });
    };
}

} // namespace platform
