#include "textfilter.h"

#include "codec.h"

#include <QLineEdit>

namespace platform {

QValidator::State Windows1251Validator::validate(QString &input, int &pos) const
{
    int removedBeforeCursor = 0;
    QString kept;
    kept.reserve(input.size());
    for (int i = 0; i < input.size(); ++i) {
        if (isWindows1251(input.at(i)))
            kept.append(input.at(i));
        else if (i < pos)
            ++removedBeforeCursor;
    }
    if (kept.size() != input.size()) {
        input = kept;
        pos -= removedBeforeCursor;
    }
    return Acceptable;
}

void restrictToWindows1251(QLineEdit *edit)
{
    edit->setValidator(new Windows1251Validator(edit));
}

} // namespace platform
