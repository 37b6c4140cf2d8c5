// The window's side of the predicate search: the slots that check the selected counter and the typed predicate,
// keep the predicate history, run the search worker on the search thread behind the progress dialog, centre a hit
// in the graph, and the completer menu that inserts variable names and operators into the predicate.
#include "dravik.h"

#include "PredicateDlg.h"
#include "VHelp.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QMenu>
#include <QMessageBox>

namespace
{
// Entries of the completer's operator menus. A menu shows a doubled ampersand as one, so "&&" stands for "&" and
// "&&&&" for "&&" (see CDravik::Completion_Text).
struct sOperatorMenu
{
    const char* title;
    const char* entries[10];
};

const sOperatorMenu OPERATOR_MENUS[] = {
    {"Unary", {"+", "-"}},
    {"Math", {"+", "-", "*", "/", "%"}},
    {"Bits", {"~", "<<", ">>", "&&", "^", "|"}},
    {"Logical", {"!", ">", "<", ">=", "<=", "==", "!=", "&&&&", "||"}},
};

const char* const VARIABLES[] = {"Value1", "Value2", "Value3", "Time1", "Time2", "Time3"};
} // namespace

void CDravik::Assemble_Search()
{
    m_pPredicates = new CPredicateDlg(this, Qt::Window);
    connect(m_pPredicates, &CPredicateDlg::OnClose, this, &CDravik::SLT_Predicates_History_Close);
}

bool CDravik::Search_Counter(uint16_t& id)
{
    const QModelIndex current = m_cUi.m_pCountersView->currentIndex();
    auto* item = current.isValid() ? static_cast<CCounterItemBase*>(current.internalPointer()) : nullptr;
    if (!item || item->GetType() != CCounterItemBase::eCounter)
    {
        return false;
    }
    auto* counter = static_cast<CCounterItem*>(item);
    id = counter->GetId();
    return counter->GetVisible() && id != 0xFFFF;
}

void CDravik::Search_Message(bool critical, const QString& title, const QString& text)
{
    // The box runs inside the window's guard: a release meanwhile deletes the window only after the box is gone.
    Run_Nested_Loop([&]() {
        QMessageBox box(critical ? QMessageBox::Critical : QMessageBox::Information, title, text, QMessageBox::Ok,
                        this);
        box.exec();
    });
}

void CDravik::Stop_Search_Thread()
{
    m_cSearchThread.quit();
    m_cSearchThread.wait();
    // A walk queued to a thread that stopped before running it would otherwise run at the next start, beside the
    // next search's own walk.
    QCoreApplication::removePostedEvents(&m_cFind, QEvent::MetaCall);
}

void CDravik::SLT_Find()
{
    // One search at a time; its window-modal progress dialog normally keeps the user from starting another.
    if (m_bSearching)
    {
        return;
    }
    uint16_t counter = 0xFFFF;
    if (!Search_Counter(counter))
    {
        Search_Message(true, QStringLiteral("Error"),
                       QStringLiteral("Counter isn't selected!\nUse bottom control to select target counter."));
        return;
    }

    if (!m_cPredicate.m_iIn_Use)
    {
        const QByteArray text = m_cUi.m_pLed_Search_Predicate->text().toUtf8();
        if (!m_cPredicate.Validate(text.constData()))
        {
            Search_Message(true, QStringLiteral("Error"),
                           QStringLiteral("Predicate is wrong: ") + QString::fromUtf8(m_cPredicate.Get_Error()));
            return;
        }
        Update_Predicates_History(m_pNode, m_cPredicate.Get_Text());
    }

    auto* button = qobject_cast<QPushButton*>(sender());
    if (!button)
    {
        return;
    }
    const unsigned int forward = button == m_cUi.m_pBtn_Search_Prev ? 0 : 1;
    if (!forward && m_qwWindowStart == 0)
    {
        return;
    }

    Create_Progress_Dialog(tr("Navigate to ..."), eProgressSearch);
    Uncheck_Auto();

    // While the window stays where the last hit put it, the search goes on from that hit.
    const uint64_t start = m_qwWindowStart == m_qwHitWindow ? m_qwHitIndex : m_qwWindowIndex;
    if (!m_cFind.Initialize(m_pTelemetryReader, &m_cPredicate, start, counter, forward))
    {
        Delete_Progress_Dialog();
        DRAVIK_TRACE("SLT_Find", EK3TRACE_LEVEL_ERROR, "[%p] m_cFind.Find failed", static_cast<void*>(this));
        return;
    }
    m_cPredicate.m_iIn_Use = 1;
    m_bSearching = true;
    m_cSearchThread.start();
    if (m_pProgress)
    {
        m_pProgress->show();
    }
    emit SIG_Find_Start();
}

void CDravik::SLT_Find_Success(quint64 index, quint64 time)
{
    if (!m_bSearching)
    {
        return;
    }
    m_bSearching = false;
    const uint64_t half = Span() / 2;
    Stop_Search_Thread();
    Delete_Progress_Dialog();

    // The hit goes to the middle of the window where the stream allows it.
    m_qwHitIndex = index;
    m_qwHitTime = time;
    m_qwWindowStart = half > time ? 0 : time - half;
    Update_Window_Position();
    GoTo_Time(m_qwWindowStart, ePosSourceSearch);
}

void CDravik::SLT_Find_Fail(bool cancelled)
{
    if (!m_bSearching)
    {
        return;
    }
    m_bSearching = false;
    Stop_Search_Thread();
    Delete_Progress_Dialog();
    if (!cancelled)
    {
        m_cUi.m_pGraph->Select_Active_Point(-1);
        Search_Message(false, QStringLiteral("Find"), QStringLiteral("Not found"));
    }
}

void CDravik::SLT_Find_Cancel()
{
    if (!m_bSearching)
    {
        return;
    }
    // From here on whatever the walk still reports is ignored.
    m_bSearching = false;
    m_cFind.Cancel();
    Stop_Search_Thread();
    Delete_Progress_Dialog();
}

void CDravik::SLT_Predicate_Text_Changed(const QString&)
{
    if (sender() == m_cUi.m_pLed_Search_Predicate)
    {
        m_cPredicate.m_iIn_Use = 0;
    }
}

void CDravik::SLT_SC_Show_Predicates_History()
{
    if (m_cUi.m_pLed_Search_Predicate->hasFocus())
    {
        m_cUi.m_pBtn_Search_History->click();
    }
}

void CDravik::SLT_Predicates_History()
{
    if (!m_pPredicates)
    {
        return;
    }
    QObject* from = sender();
    QPoint   corner;
    int      width = 0;
    if (from == m_cUi.m_pBtn_Search_History)
    {
        // Under the predicate edit, as wide as it.
        QLineEdit* edit = m_cUi.m_pLed_Search_Predicate;
        corner = edit->mapToGlobal(QPoint(0, edit->height() + 3));
        width = edit->width();
    }
    m_pPredicates->Show(corner.x(), corner.y(), width, 250, from, m_pNode);
}

void CDravik::SLT_Predicates_History_Close(QObject* receiver, QString& text)
{
    if (receiver != m_cUi.m_pBtn_Search_History)
    {
        return;
    }
    m_cUi.m_pLed_Search_Predicate->setText(text);
    m_cUi.m_pLed_Search_Predicate->setFocus(Qt::OtherFocusReason);
}

QString CDravik::Completion_Text(const QString& entry)
{
    if (entry == QLatin1String("&&"))
    {
        return QStringLiteral("&");
    }
    if (entry == QLatin1String("&&&&"))
    {
        return QStringLiteral("&&");
    }
    return entry;
}

void CDravik::SLT_SC_Compleater()
{
    QLineEdit* edit = m_cUi.m_pLed_Search_Predicate;
    if (!edit->hasFocus())
    {
        return;
    }
    const QString before = edit->text().left(edit->cursorPosition());
    const QPoint  point = edit->mapToGlobal(QPoint(QFontMetrics(edit->font()).horizontalAdvance(before),
                                                   edit->height()));
    QString chosen;
    // The menu lives inside the guarded loop: it is gone before a release meanwhile deletes the window.
    if (!Run_Nested_Loop([&]() {
            QMenu menu(this);
            for (const char* variable : VARIABLES)
            {
                menu.addAction(QString::fromLatin1(variable));
            }
            QMenu* operators = menu.addMenu(QStringLiteral("Operators"));
            for (const sOperatorMenu& group : OPERATOR_MENUS)
            {
                QMenu* sub = operators->addMenu(QString::fromLatin1(group.title));
                for (const char* entry : group.entries)
                {
                    if (entry)
                    {
                        sub->addAction(QString::fromLatin1(entry));
                    }
                }
            }
            // The sub-menus are the menu's children: a choice in any of them reaches the menu's triggered().
            connect(&menu, &QMenu::triggered, &menu, [&chosen](QAction* action) { chosen = action->text(); });
            if (QAction* action = menu.exec(point))
            {
                chosen = action->text();
            }
        }))
    {
        return;
    }
    if (chosen.isEmpty() || m_uClosed)
    {
        return;
    }
    const QString insert = Completion_Text(chosen);
    const int     position = edit->cursorPosition();
    QString       text = edit->text();
    text.insert(position, insert);
    edit->setText(text);
    edit->setCursorPosition(position + insert.size());
}

void CDravik::SLT_Predicates_Help()
{
    m_pHelp = CHelpDlg::Replace(m_pHelp, QString::fromLatin1(CHelpDlg::SEARCH), this);
}
