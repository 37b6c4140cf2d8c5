// Streams of one program's channel that follow each other with records missing between them.
#include "Succession.h"

namespace Succession
{

std::vector<sNote> Link(const std::vector<sSpan>& spans)
{
    std::vector<sNote> notes(spans.size());
    auto known = [](const sSpan& span) { return span.first != 0 && span.first <= span.last; };
    for (size_t i = 0; i < spans.size(); ++i) {
        if (!known(spans[i])) {
            continue;
        }
        // The predecessor: the stream that ends last before this one starts.
        bool found = false;
        uint64_t before = 0;
        for (size_t j = 0; j < spans.size(); ++j) {
            if (j != i && known(spans[j]) && spans[j].last < spans[i].first && (!found || spans[j].last > before)) {
                found = true;
                before = spans[j].last;
            }
        }
        if (!found || before + 1 >= spans[i].first) {
            continue;
        }
        const uint64_t gapFirst = before + 1;
        const uint64_t gapLast = spans[i].first - 1;
        bool held = false;
        for (size_t k = 0; k < spans.size() && !held; ++k) {
            held = k != i && known(spans[k]) && spans[k].first <= gapLast && spans[k].last >= gapFirst;
        }
        if (held) {
            continue;
        }
        notes[i].gapFirst = gapFirst;
        notes[i].gapLast = gapLast;
        // Every stream that ends there (an original and its copies alike) tells where its program went on.
        for (size_t j = 0; j < spans.size(); ++j) {
            if (j != i && known(spans[j]) && spans[j].last == before) {
                notes[j].wentOnAt = spans[i].first;
            }
        }
    }
    return notes;
}

QString Text(const sNote& note)
{
    QString text;
    if (note.wentOnAt) {
        text += QString("; its program went on in the stream that starts at record #%1").arg(note.wentOnAt);
    }
    if (note.gapFirst && note.gapFirst == note.gapLast) {
        text += QString("; record #%1 is in neither stream").arg(note.gapFirst);
    } else if (note.gapFirst) {
        text += QString("; records #%1 to #%2 are in neither stream")
                    .arg(QString::number(note.gapFirst), QString::number(note.gapLast));
    }
    return text;
}

} // namespace Succession
