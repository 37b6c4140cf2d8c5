// Answers the modal message boxes a dialog under test opens, from a timer, and records what they asked. Other modal
// dialogs (a colour dialog, a library) go to a handler the test gives, which answers them as it sees fit.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>
#include <utility>

class CModalAnswerer : public QObject
{
public:
    // Each answer is used for one message box, in order; when none are left the box gets No (or its escape).
    explicit CModalAnswerer(std::deque<QMessageBox::StandardButton> answers)
        : m_cAnswers(std::move(answers))
    {
        connect(&m_cTimer, &QTimer::timeout, this, [this]() { Poll(); });
        m_cTimer.start(5);
    }

    using tDialogHandler = std::function<void(QDialog*)>;

    // handler is called once each time a modal dialog other than a message box comes up (the same dialog again
    // after it was closed counts anew); the titles of those dialogs are recorded.
    CModalAnswerer(std::deque<QMessageBox::StandardButton> answers, tDialogHandler handler)
        : CModalAnswerer(std::move(answers))
    {
        m_fnDialogs = std::move(handler);
    }

    const QStringList& Texts() const { return m_cTexts; }
    const QStringList& Dialogs() const { return m_cDialogs; }

private:
    void Poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        auto*    box = qobject_cast<QMessageBox*>(modal);
        if (!box)
        {
            Poll_Dialog(qobject_cast<QDialog*>(modal));
            return;
        }
        if (box == m_pLast)
        {
            return;
        }
        m_pLast = box;
        m_cTexts.append(box->text());
        QMessageBox::StandardButton answer = QMessageBox::No;
        if (!m_cAnswers.empty())
        {
            answer = m_cAnswers.front();
            m_cAnswers.pop_front();
        }
        QAbstractButton* button = box->button(answer);
        if (button)
        {
            button->click();
        }
        else
        {
            box->reject();
        }
    }

    void Poll_Dialog(QDialog* dialog)
    {
        if (!m_fnDialogs || !dialog || dialog == m_pLastDialog)
        {
            return;
        }
        m_pLastDialog = dialog;
        m_cDialogs.append(dialog->windowTitle());
        m_fnDialogs(dialog);
        // A dialog the handler closed may be run again later.
        if (m_pLastDialog && !m_pLastDialog->isVisible())
        {
            m_pLastDialog = nullptr;
        }
    }

    std::deque<QMessageBox::StandardButton> m_cAnswers;
    QStringList                             m_cTexts;
    QStringList                             m_cDialogs;
    tDialogHandler                          m_fnDialogs;
    QPointer<QDialog>                       m_pLastDialog;
    QPointer<QMessageBox>                   m_pLast;
    QTimer                                  m_cTimer;
};
