// The search bar's line edit.
#include "QLineEditEx.h"

#include <QKeyEvent>

QLineEditEx::QLineEditEx(QWidget* parent)
    : QLineEdit(parent)
{
}

void QLineEditEx::keyPressEvent(QKeyEvent* event)
{
    if (event) {
        // Escape only signals and leaves the edited mark as it was; every other key sets it, even
        // one that changes no text.
        if (event->key() == Qt::Key_Escape) {
            emit SIG_Escape();
        } else {
            m_bEdited = true;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void QLineEditEx::mouseReleaseEvent(QMouseEvent*)
{
}
