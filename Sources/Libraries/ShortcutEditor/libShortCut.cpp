// Key capture of the shortcut editor and the function callers use to run it.
#include "libShortCut.h"

#include "ShortCut.h"

#include <QKeyEvent>
#include <QKeySequence>

bool QShortCut_Exec(QList<QAction*>& actions, QWidget* parent)
{
    CShortCut dialog(actions, parent, Qt::WindowFlags());
    dialog.exec();
    return dialog.IsModified();
}

QShortCutWidget::QShortCutWidget(QWidget* parent)
    : QLineEdit(parent)
{
}

QShortCutWidget::~QShortCutWidget() = default;

void QShortCutWidget::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Escape && event->modifiers() == Qt::NoModifier)
    {
        // A bare Escape can never be a combination (only F2 to F12 stand alone), and the field holds the focus
        // whenever a row is selected: it goes on to the dialog, which closes as Cancel does.
        event->ignore();
        return;
    }
    if (key == Qt::Key_Return)
    {
        emit SIG_Assign();
        return;
    }

    clear();
    if (key == Qt::Key_unknown || key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Meta ||
        key == Qt::Key_Alt)
    {
        return;
    }

    const Qt::KeyboardModifiers modifiers = event->modifiers();
    int combination = key;
    if (modifiers != Qt::NoModifier)
    {
        // Any modifier, even only the keypad flag, lets an ordinary key through; only Shift and Control are
        // taken here, Alt and Meta below, and the keypad and group-switch flags never become part of it.
        if (modifiers & Qt::ShiftModifier)
        {
            combination |= Qt::SHIFT;
        }
        if (modifiers & Qt::ControlModifier)
        {
            combination |= Qt::CTRL;
        }
    }
    else if (key < Qt::Key_F2 || key > Qt::Key_F12)
    {
        // A bare key would steal ordinary typing from the whole window; only F2 to F12 may stand alone.
        return;
    }
    if (modifiers & Qt::AltModifier)
    {
        combination |= Qt::ALT;
    }
    if (modifiers & Qt::MetaModifier)
    {
        combination |= Qt::META;
    }
    setText(QKeySequence(combination).toString(QKeySequence::PortableText));
}
