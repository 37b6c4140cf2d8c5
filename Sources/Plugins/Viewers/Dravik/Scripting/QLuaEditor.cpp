// The script editor's text widget; see QLuaEditor.h.
#include "QLuaEditor.h"

#include <QKeyEvent>

QLuaEditor::QLuaEditor(QWidget* parent)
    : QTextEdit(parent)
{
}

void QLuaEditor::keyPressEvent(QKeyEvent* event)
{
    // Only an unmodified Tab is taken: it sends m_iIndent space presses through the base handler,
    // four with the default, so no tab character is inserted.
    if (event->key() == Qt::Key_Tab && event->modifiers() == Qt::NoModifier)
    {
        for (int32_t i = 0; i < m_iIndent; i++)
        {
            QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            QTextEdit::keyPressEvent(&space);
        }
        return;
    }
    // Shift+Tab arrives as Key_Backtab with Shift held; each synthetic Backspace deletes whatever
    // character precedes the cursor, spaces or not.
    if (event->key() == Qt::Key_Backtab && event->modifiers() == Qt::ShiftModifier)
    {
        for (int32_t i = 0; i < m_iIndent; i++)
        {
            QKeyEvent back(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier, QStringLiteral("\b"));
            QTextEdit::keyPressEvent(&back);
        }
        return;
    }
    QTextEdit::keyPressEvent(event);
}
