#include "readonlyedit.h"

#include <QLineEdit>

namespace platform {
namespace {

class ReadOnlyKeeper : public QObject
{
public:
    explicit ReadOnlyKeeper(QLineEdit *edit)
        : QObject(edit)
        , m_edit(edit)
        , m_kept(edit->text())
    {
        connect(edit, &QLineEdit::textChanged, this, &ReadOnlyKeeper::changed);
    }

private:
    void changed(const QString &text)
    {
        if (m_restoring)
            return;
        if (!m_edit->isReadOnly()) {
            m_kept = text;
            return;
        }
        m_restoring = true;
        m_edit->setText(m_kept);
        m_restoring = false;
    }

    QLineEdit *m_edit;
    QString m_kept;
    bool m_restoring = false;
};

} // namespace

void keepReadOnlyText(QLineEdit *edit)
{
    new ReadOnlyKeeper(edit);
}

} // namespace platform
