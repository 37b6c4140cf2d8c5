// Answers the modal message boxes a dialog under test opens, from a timer, and records what they asked.
#pragma once

#include <QAbstractButton>
#include <QApplication>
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

private:
    void Poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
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
    QPointer<QMessageBox>                   m_pLast;
    QTimer                                  m_cTimer;
};
