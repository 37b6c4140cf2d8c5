// Whether a wrapped label shows all of its text: as tall as its lines need at the width it has, and cut by none of
// the widgets that hold it. For the viewers' Info pages, whose control panel once cut a long description after a
// few lines.
#pragma once

#include <QLabel>
#include <QWidget>

#include <gtest/gtest.h>

inline testing::AssertionResult Shows_Whole_Text(const QLabel* label)
{
    if (!label)
    {
        return testing::AssertionFailure() << "no label";
    }
    if (!label->wordWrap())
    {
        return testing::AssertionFailure() << "the label does not wrap";
    }
    const int needed = label->heightForWidth(label->width());
    if (label->height() < needed)
    {
        return testing::AssertionFailure() << "the label is " << label->height() << " px high, its text needs "
                                           << needed << " at " << label->width() << " px";
    }
    // Every widget up to the window may cut it: the panel, and whatever holds the panel.
    for (const QWidget* holder = label->parentWidget(); holder; holder = holder->parentWidget())
    {
        const QRect shown = QRect(label->mapTo(holder, QPoint(0, 0)), label->size());
        if (!holder->rect().contains(shown))
        {
            return testing::AssertionFailure()
                   << holder->objectName().toStdString() << " (" << holder->width() << " x " << holder->height()
                   << " px) cuts the label (" << label->width() << " px wide, its text " << needed
                   << " px high) at y " << shown.y() << " to " << shown.bottom();
        }
        if (holder->isWindow())
        {
            break;
        }
    }
    return testing::AssertionSuccess();
}
