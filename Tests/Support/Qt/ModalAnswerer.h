// Answers the modal message boxes a dialog under test opens, from a timer, and records what they asked. On request
// it also closes other modal dialogs (rejecting them) and records their titles.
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

    const QStringList& Texts() const { return m_cTexts; }

    // Modal dialogs other than message boxes are rejected as they appear; Dialogs() lists their titles.
    void Close_Dialogs(bool close) { m_bCloseDialogs = close; }
    const QStringList& Dialogs() const { return m_cDialogs; }

private:
    void Poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        auto* box = qobject_cast<QMessageBox*>(modal);
        auto* dialog = qobject_cast<QDialog*>(modal);
        if (!box && dialog && m_bCloseDialogs && dialog != m_pLastDialog)
        {
            m_pLastDialog = dialog;
            m_cDialogs.append(dialog->windowTitle());
            dialog->reject();
            return;
        }
        if (!box || box == m_pLast)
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

    std::deque<QMessageBox::StandardButton> m_cAnswers;
    QStringList                             m_cTexts;
    QStringList                             m_cDialogs;
    bool                                    m_bCloseDialogs = false;
    QPointer<QMessageBox>                   m_pLast;
    QPointer<QDialog>                       m_pLastDialog;
    QTimer                                  m_cTimer;
};
