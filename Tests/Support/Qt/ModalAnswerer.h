// Answers what the code under test opens modally while the answerer lives, from a timer: message boxes with the
// answers given, other dialogs and pop-up menus through handlers the test gives. A window that stays open after its
// answer (a file dialog whose folder was still loading, a choice it did not take) is answered again until it closes;
// one still open at the deadline fails the test and is closed, so that a test never waits in a modal loop for ever.
// Progress dialogs are left to the work they show.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QStringList>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <utility>

class CModalAnswerer : public QObject
{
public:
    // A dialog's answer, given each time the dialog is answered: it must do no harm when given again.
    using tDialogHandler = std::function<void(QDialog*)>;
    // A dialog's answer told whether it is answered again (its earlier answer did not close it): what the test
    // records of the dialog it records on the first answer.
    using tDialogAnswer = std::function<void(QDialog*, bool again)>;
    using tMenuAnswer = std::function<void(QMenu*, bool again)>;
    using tWindowAnswer = std::function<void(QWidget*, bool again)>;

    // How often the modal windows are looked for; a window still open this long after its answer is answered again.
    static constexpr int POLL_MS = 5;
    static constexpr int AGAIN_MS = 200;
    // Generous for a loaded machine: a window that needs longer than this to close on its answer will not close.
    static constexpr int DEADLINE_MS = 60000;

    // Each answer is used for one message box, in order; when none are left the box gets No (or its escape). A box
    // that stays open gets the same answer again.
    explicit CModalAnswerer(std::deque<QMessageBox::StandardButton> answers)
        : m_cAnswers(std::move(answers))
    {
        connect(&m_cTimer, &QTimer::timeout, this, [this]() { Poll(); });
        m_cTimer.start(POLL_MS);
    }

    // Modal dialogs other than message boxes (a colour dialog, a file dialog, a library) go to the handler, which
    // answers them as it sees fit; their titles are recorded, once for each time a dialog is shown.
    CModalAnswerer(std::deque<QMessageBox::StandardButton> answers, tDialogHandler handler)
        : CModalAnswerer(std::move(answers))
    {
        m_fnDialogs = [handler = std::move(handler)](QDialog* dialog, bool) { handler(dialog); };
    }

    CModalAnswerer(std::deque<QMessageBox::StandardButton> answers, tDialogAnswer handler)
        : CModalAnswerer(std::move(answers))
    {
        m_fnDialogs = std::move(handler);
    }

    CModalAnswerer(const CModalAnswerer&) = delete;
    CModalAnswerer& operator=(const CModalAnswerer&) = delete;

    ~CModalAnswerer() override
    {
        for (auto& watched : m_cWindows)
        {
            if (watched.second.widget)
            {
                watched.second.widget->removeEventFilter(this);
            }
        }
    }

    // Pop-up menus (a context menu's exec) go to this handler; without one they are left alone.
    void Answer_Menus(tMenuAnswer handler) { m_fnMenus = std::move(handler); }
    // Every modal window, message boxes too, goes to this handler instead (for a test that does the same with any
    // window the code under test opens).
    void Answer_Windows(tWindowAnswer handler) { m_fnWindows = std::move(handler); }
    // The deadline of each window, from the time it showed, for a test that checks the deadline itself.
    void Set_Deadline(int milliseconds) { m_iDeadlineMs = milliseconds; }

    const QStringList& Texts() const { return m_cTexts; }
    // Window titles of the message boxes, in the order of Texts().
    const QStringList& Titles() const { return m_cTitles; }
    const QStringList& Dialogs() const { return m_cDialogs; }
    // The windows that were still open at their deadline (each failed the test and was closed).
    int Overdue() const { return m_iOverdue; }

    // A handler for a dialog the test drives once (fills it in, presses its buttons) and that should then have
    // closed: later answers close it.
    static tDialogAnswer Drive_Once(std::function<void(QDialog*)> drive)
    {
        return [drive = std::move(drive)](QDialog* dialog, bool again) {
            if (again)
            {
                dialog->reject();
            }
            else
            {
                drive(dialog);
            }
        };
    }

    // Answers a file dialog as a user does: types the path into its name field and accepts it; an empty path cancels
    // it. (Its selectFile leaves the name field as it is once the field has the focus, which it gets soon after the
    // dialog shows: a file selected so may not be chosen.) Given again, the answer is the same.
    static void Choose_File(QFileDialog* dialog, const QString& path)
    {
        if (path.isEmpty())
        {
            dialog->reject();
            return;
        }
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        EXPECT_NE(nullptr, name) << "a file dialog without its name field";
        if (name)
        {
            name->setText(path);
        }
        static_cast<QDialog*>(dialog)->accept();    // public in the base, virtual
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Hide)
        {
            auto found = m_cWindows.find(static_cast<QWidget*>(watched));
            if (found != m_cWindows.end())
            {
                found->second.closed = true;
            }
        }
        return false;
    }

private:
    using tClock = std::chrono::steady_clock;

    // One showing of a modal window.
    struct sWindow
    {
        QPointer<QWidget> widget;
        tClock::time_point shown;
        tClock::time_point answered;
        int answers = 0;
        QMessageBox::StandardButton button = QMessageBox::No;
        bool closed = false;        // hidden since: a later showing is a new one
        bool busy = false;          // its answer runs (and may run a modal loop of its own)
        bool overdue = false;
    };

    void Poll()
    {
        Forget_Closed();
        QWidget* window = m_fnMenus ? QApplication::activePopupWidget() : nullptr;
        if (!qobject_cast<QMenu*>(window))
        {
            window = QApplication::activeModalWidget();
        }
        // A progress dialog asks nothing: it ends with its work, which its test waits for.
        if (!window || qobject_cast<QProgressDialog*>(window))
        {
            return;
        }
        const tClock::time_point now = tClock::now();
        auto found = m_cWindows.find(window);
        if (found == m_cWindows.end())
        {
            found = m_cWindows.emplace(window, sWindow()).first;
            found->second.widget = window;
            found->second.shown = now;
            window->installEventFilter(this);
        }
        sWindow& watched = found->second;
        if (watched.busy)
        {
            return;
        }
        if (now - watched.shown > std::chrono::milliseconds(m_iDeadlineMs))
        {
            Close_Overdue(watched);
            return;
        }
        if (watched.answers > 0 && now - watched.answered < std::chrono::milliseconds(AGAIN_MS))
        {
            return;
        }
        // Answered from a queued call, not from the timer's own slot: an answer may run a modal loop of its own (a
        // button that brings up a message box), and a timer does not fire again in a loop its own slot runs. The
        // entry stays while busy; the polls meanwhile leave it alone.
        watched.busy = true;
        QMetaObject::invokeMethod(this, [this, window]() { Answer_Now(window); }, Qt::QueuedConnection);
    }

    void Answer_Now(QWidget* key)
    {
        auto found = m_cWindows.find(key);
        if (found == m_cWindows.end())
        {
            return;
        }
        sWindow& watched = found->second;
        QWidget* window = watched.widget;
        // Still the window that asks: not closed meanwhile, nor under another modal window.
        if (window && !watched.closed && (window == QApplication::activeModalWidget() ||
                                          window == QApplication::activePopupWidget()))
        {
            const bool again = watched.answers++ > 0;
            Answer(window, watched, again);
        }
        watched.busy = false;
        watched.answered = tClock::now();
        if (!watched.widget || !watched.widget->isVisible())
        {
            watched.closed = true;
        }
    }

    void Answer(QWidget* window, sWindow& watched, bool again)
    {
        if (m_fnWindows)
        {
            m_fnWindows(window, again);
        }
        else if (auto* box = qobject_cast<QMessageBox*>(window))
        {
            if (!again)
            {
                m_cTexts.append(box->text());
                m_cTitles.append(box->windowTitle());
                if (!m_cAnswers.empty())
                {
                    watched.button = m_cAnswers.front();
                    m_cAnswers.pop_front();
                }
            }
            QAbstractButton* button = box->button(watched.button);
            if (button)
            {
                button->click();
            }
            else
            {
                box->reject();
            }
        }
        else if (auto* menu = qobject_cast<QMenu*>(window))
        {
            if (m_fnMenus)
            {
                m_fnMenus(menu, again);
            }
        }
        else if (auto* dialog = qobject_cast<QDialog*>(window))
        {
            if (!again)
            {
                m_cDialogs.append(dialog->windowTitle());
            }
            if (m_fnDialogs)
            {
                m_fnDialogs(dialog, again);
            }
        }
    }

    void Close_Overdue(sWindow& watched)
    {
        QWidget* window = watched.widget;
        if (!watched.overdue)
        {
            watched.overdue = true;
            m_iOverdue++;
            ADD_FAILURE() << "The modal " << window->metaObject()->className() << " \""
                          << window->windowTitle().toStdString() << "\" was still open " << m_iDeadlineMs / 1000
                          << " s after it showed, answered " << watched.answers << " times: it is closed";
        }
        // Hidden in the end whatever it does with a close: a hidden dialog's or menu's modal loop ends.
        if (auto* dialog = qobject_cast<QDialog*>(window))
        {
            dialog->done(QDialog::Rejected);
        }
        else
        {
            window->close();
        }
        if (watched.widget && watched.widget->isVisible())
        {
            watched.widget->hide();
        }
    }

    void Forget_Closed()
    {
        for (auto it = m_cWindows.begin(); it != m_cWindows.end();)
        {
            const sWindow& watched = it->second;
            if (!watched.busy && (!watched.widget || watched.closed))
            {
                if (watched.widget)
                {
                    watched.widget->removeEventFilter(this);
                }
                it = m_cWindows.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }

    std::deque<QMessageBox::StandardButton> m_cAnswers;
    QStringList m_cTexts;
    QStringList m_cTitles;
    QStringList m_cDialogs;
    tDialogAnswer m_fnDialogs;
    tMenuAnswer m_fnMenus;
    tWindowAnswer m_fnWindows;
    int m_iDeadlineMs = DEADLINE_MS;
    int m_iOverdue = 0;
    std::map<QWidget*, sWindow> m_cWindows;
    QTimer m_cTimer;
};
