#pragma once

#include "transcriptview.h"

#include "platform/plaintextaccessible.h"

namespace shell {

// What a screen reader sees of the transcript: a read-only multi-line text
// with its selection and caret, as a native read-only edit control offers.
// Everything is asked of the view when asked, so the interface keeps no copy
// of the text.
class TranscriptAccessible : public platform::TextAccessible
{
public:
    explicit TranscriptAccessible(TranscriptView *view);

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;

private:
    TranscriptView *view() const { return static_cast<TranscriptView *>(widget()); }
};

} // namespace shell
