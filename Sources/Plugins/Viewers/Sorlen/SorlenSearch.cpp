// Moving the trace viewer's window to records the user did not scroll to: searches on the search thread, the level
// buttons, going to a time or a sequence number, bookmarks, and positions sent to and received from other viewers.
#include "Sorlen.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "K3Trace.h"

namespace
{

unsigned long long Address(const void* object)
{
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Searches

void CSorlen::Start_Search(const QString& title, CPr_Trace* expression, unsigned forward, uint64_t start)
{
    // The dialog is created before the running-search check because SLT_Find_Cancel deletes it, so
    // it is created again when an earlier search had to be cancelled.
    Create_Progress_Dialog(title, eProgressFind);
    // Auto-scroll is turned off so the window stays where the search puts it instead of following
    // new records.
    m_cUi.m_pCbx_AutoScroll->setChecked(false);
    if (m_bSearching)
    {
        SLT_Find_Cancel();
        Create_Progress_Dialog(title, eProgressFind);
    }
    // The search gets the expression, the current record source, the direction (1 forward, 0
    // backward) and the index to start from; a refused start leaves m_bSearching false and no
    // thread running.
    if (!m_cFind.Initialize(expression, m_iTraces_Current, forward, start, m_iTraces_Own))
    {
        Delete_Progress_Dialog();
        Log(EK3TRACE_LEVEL_ERROR, "[0x%08llx] m_cFind.Initialize failed", Address(this));
        return;
    }
    // The flag is set before the thread starts, so SLT_Find_Success and SLT_Find_Fail accept the
    // result this search reports.
    m_bSearching = true;
    m_cFindThread.start(QThread::InheritPriority);
    if (m_pProgress)
    {
        m_pProgress->show();
    }
    emit SIG_Find_Start();
}

void CSorlen::End_Search_Thread()
{
    // quit() only asks the thread's event loop to end, and wait() blocks until it has.
    // m_bSearching is cleared after that, so any result arriving later is dropped by the slots.
    m_cFindThread.quit();
    m_cFindThread.wait();
    m_bSearching = false;
}

bool CSorlen::Set_Predicate_Or_Report(CPr_Trace* expression, const QByteArray& text)
{
    // Set_Predicate returns true when the text compiles; otherwise Get_Error holds the message
    // shown to the user.
    if (expression->Set_Predicate(text.constData()))
    {
        return true;
    }
    QMessageBox::critical(this, QString::fromLatin1("Error"),
                          QString::fromLatin1("Predicate is wrong: ") + QString::fromUtf8(expression->Get_Error()),
                          QMessageBox::Ok);
    return false;
}

// Compiles a Search page text; a refused one is reported and leaves an empty expression.
int CSorlen::Compile_Search(CPr_Trace* expression, const QString& text)
{
    if (!Set_Predicate_Or_Report(expression, text.toUtf8()))
    {
        expression->Clear();
        return 0;
    }
    return 1;
}

void CSorlen::SLT_Traces_Find()
{
    // The Search page text is compiled only once, until something clears the compiled flag. Only
    // that first successful compile is added to the predicates history.
    if (!m_pPr_Search->Is_Compiled())
    {
        const QString text = m_cUi.m_pLed_Search_Predicate->text();
        if (!Compile_Search(m_pPr_Search, text))
        {
            return;
        }
        m_pPr_Search->Set_Compiled(1);
        Update_Predicates_History(text.toUtf8().constData());
    }
    // The direction comes from which button was pressed, so a call with any other sender does
    // nothing.
    auto* button = qobject_cast<QPushButton*>(sender());
    if (!button)
    {
        return;
    }
    const bool backward = button == m_cUi.m_pBtn_Search_Prev;
    const int row = m_cUi.m_pTraces->currentRow();
    // No record lies before the first one. This check also keeps at - 1 from wrapping around to
    // UINT64_MAX.
    if (backward && m_qwWindowStart == 0 && row <= 0)
    {
        return;
    }
    // A table without a current cell reports row -1, which is treated as row 0. For example,
    // window start 500 and row 3 give at = 503, so a forward search starts at 504 and a backward
    // one at 502.
    const uint64_t at = m_qwWindowStart + static_cast<uint64_t>(qMax(0, row));
    Start_Search(QString::fromLatin1("Navigate to ..."), m_pPr_Search, backward ? 0 : 1, backward ? at - 1 : at + 1);
}

void CSorlen::SLT_Navigate()
{
    auto* button = qobject_cast<QPushButton*>(sender());
    if (!button)
    {
        return;
    }
    const char* level = nullptr;
    if (button == m_cUi.m_pBtn_Warning_Prev || button == m_cUi.m_pBtn_Warning_Next)
    {
        level = "WARNING";
    }
    else if (button == m_cUi.m_pBtn_Error_Prev || button == m_cUi.m_pBtn_Error_Next)
    {
        level = "ERROR";
    }
    else if (button == m_cUi.m_pBtn_Critical_Prev || button == m_cUi.m_pBtn_Critical_Next)
    {
        level = "CRITICAL";
    }
    else
    {
        return;
    }
    // The direction is read from the button's object name rather than compared against each
    // "_Next" button.
    const bool forward = button->objectName().endsWith(QString::fromLatin1("_Next"));
    const int row = m_cUi.m_pTraces->currentRow();
    if (!forward && m_qwWindowStart == 0 && row <= 0)
    {
        return;
    }
    // The navigation predicate is, for example, $Level$ >= "ERROR", which matches records of that
    // level or higher.
    const std::string text = std::string("$Level$ >= \"") + level + "\"";
    // An expression that fails to compile here ends the navigation without any message.
    if (!m_pPr_Navigation->Set_Predicate(text.c_str()))
    {
        return;
    }
    const uint64_t at = m_qwWindowStart + static_cast<uint64_t>(qMax(0, row));
    Start_Search(QString::fromLatin1("Navigate to ..."), m_pPr_Navigation, forward ? 1 : 0,
                 forward ? at + 1 : at - 1);
}

// Searches the whole stream forward from index 0 for the first match. Returns 1 when the search
// started, 0 when the predicate, the progress dialog or the search start failed.
int CSorlen::Find(const char* expression)
{
    if (!m_pPr_Navigation->Set_Predicate(expression))
    {
        Log(EK3TRACE_LEVEL_ERROR, "[0x%08llx] predicate {%s} is wrong", Address(this), expression);
        return 0;
    }
    if (m_bSearching)
    {
        SLT_Find_Cancel();
    }
    Create_Progress_Dialog(QString::fromLatin1("Find"), eProgressFind);
    if (!m_pProgress)
    {
        Log(EK3TRACE_LEVEL_ERROR, "[0x%08llx] m_pProgress is NULL", Address(this));
        return 0;
    }
    m_cUi.m_pCbx_AutoScroll->setChecked(false);
    // The window is moved back to the top and the cursor is cleared before the search, so the
    // result moves the window from a known state.
    m_qwWindowStart = 0;
    Update_Traces(1);
    m_cUi.m_pTraces->setCurrentCell(-1, -1);
    m_iCursorColumn = -1;
    // UINT64_MAX means "no cursor"; the bookmark and sync code test for this value.
    m_qwCursorIndex = UINT64_MAX;
    m_cUi.m_pTraces_Slider->setValue(0);
    m_pProgress->setValue(0);
    m_pProgress->show();
    if (!m_cFind.Initialize(m_pPr_Navigation, m_iTraces_Current, 1, 0, m_iTraces_Own))
    {
        Delete_Progress_Dialog();
        Log(EK3TRACE_LEVEL_ERROR, "[0x%08llx] m_cFind.Initialize failed", Address(this));
        return 0;
    }
    m_bSearching = true;
    m_cFindThread.start(QThread::InheritPriority);
    emit SIG_Find_Start();
    return 1;
}

void CSorlen::SLT_Traces_Find_Time()
{
    QLineEdit* edit = m_cUi.m_pLed_Goto_Time;
    QString text = edit->text();
    // 23 is the length of the full "31.12.2014 23:59:59.999" form. Shorter text is refused and
    // longer text is cut down to that length.
    if (text.size() < 23)
    {
        QMessageBox::critical(this, QString::fromLatin1("Go to time"),
                              QString::fromLatin1("Time format is wrong, full time is required!\n"
                                                  "Example: 31.12.2014 23:59:59.999"),
                              QMessageBox::Ok);
        return;
    }
    if (text.size() > 23)
    {
        text = text.left(23);
        edit->setText(text);
    }
    // The text goes into a constant: a quote in it would end the constant early.
    text.replace(QLatin1Char('"'), QLatin1Char(' '));
    const QByteArray expression = (QString::fromLatin1("$Time$ >= \"") + text + QLatin1Char('"')).toUtf8();
    Find(expression.constData());
}

// Centres the window on `index` when it is outside, and puts the cursor on it.
void CSorlen::Show_Index(uint64_t index, int column)
{
    const uint64_t rows = static_cast<uint64_t>(qMax(0, m_cUi.m_pTraces->rowCount()));
    // The unsigned subtraction wraps for an index before the window start, so this one test
    // catches both sides. For example, with 40 rows and window start 100, index 90 gives a huge
    // value and the new start becomes 90 - 20 = 70. Index 10 is below 20, so the start becomes 0.
    if (index - m_qwWindowStart >= rows)
    {
        m_qwWindowStart = index < rows / 2 ? 0 : index - rows / 2;
        Update_Traces(1);
    }
    else
    {
        Update_Traces(0);   // the rows may not show the record yet when the stream grew since the last refresh
    }
    m_cUi.m_pTraces_Slider->setValue(Slider_Value(m_qwWindowStart));
    // After the check above, index - m_qwWindowStart is a row inside the window.
    m_cUi.m_pTraces->setCurrentCell(static_cast<int>(index - m_qwWindowStart), column);
    Update_Cursor(-1, -1);
}

void CSorlen::SLT_Find_Success(quint64 index)
{
    // After a cancel, m_bSearching is already false, so a result that comes in late changes
    // nothing.
    if (!m_bSearching)
    {
        return;     // a result of a search already given up
    }
    End_Search_Thread();
    Delete_Progress_Dialog();
    // The cursor is put on the last column.
    Show_Index(index, m_cUi.m_pTraces->columnCount() - 1);
}

// A position found for another viewer moves only the window and the cursor: a user's search keeps running.
void CSorlen::SLT_Find_Time_Success(quint64 index)
{
    Show_Index(index, m_cUi.m_pTraces->columnCount() - 1);
}

void CSorlen::SLT_Find_Fail(bool cancelled)
{
    if (!m_bSearching)
    {
        return;
    }
    End_Search_Thread();
    Delete_Progress_Dialog();
    // A cancelled search closes quietly; only a search that ran to the end without a match reports
    // "Not found".
    if (!cancelled)
    {
        QMessageBox::information(this, QString::fromLatin1("Find"), QString::fromLatin1("Not found"),
                                 QMessageBox::Ok);
    }
}

void CSorlen::SLT_Find_Cancel()
{
    if (m_bSearching)
    {
        // Even when the search reports that it did not stop, the thread is still ended and the
        // flag cleared, so the viewer can start a new search.
        if (!m_cFind.Cancel())
        {
            Log(EK3TRACE_LEVEL_ERROR, "[0x%08llx] search did not stop", Address(this));
        }
        End_Search_Thread();
    }
    // The dialog is deleted even when no search was running, for instance when the dialog itself
    // is dismissed.
    Delete_Progress_Dialog();
}

// ---------------------------------------------------------------------------------------------------------------
// Going to a sequence number

void CSorlen::SLT_Traces_Goto()
{
    QString text;
    // Called from the line edit, its text is used. Any other sender opens a dialog prefilled with
    // 0, and cancelling that dialog does nothing.
    if (auto* edit = qobject_cast<QLineEdit*>(sender()))
    {
        text = edit->text();
    }
    else
    {
        bool ok = false;
        text = QInputDialog::getText(this, QString::fromLatin1("Specify trace index"), QString::fromLatin1("Index:"),
                                     QLineEdit::Normal, QString::fromLatin1("0"), &ok);
        if (!ok)
        {
            return;
        }
    }
    bool ok = false;
    // Only a plain decimal number fits; a sign, letters or an empty text fail and show the format
    // error.
    const uint number = text.trimmed().toUInt(&ok, 10);
    if (!ok)
    {
        QMessageBox::critical(this, QString::fromLatin1("Oops !"), QString::fromLatin1("Wrong format !"),
                              QMessageBox::Ok);
        return;
    }
    Set_Cursor_Position(number, 0);
}

void CSorlen::Set_Cursor_Position(unsigned int sequence, int column)
{
    const uint64_t count = Get_Count();
    bool found = false;
    uint64_t index = 0;
    if (count > 0)
    {
        Tz::stTrace record = Empty_Record(false);
        // The first record's sequence number is read once and cached; a failed read leaves it
        // unknown, so the next call tries again.
        if (!m_bFirstSequenceKnown && m_iTraces_Current->Get_Trace(0, &record, 0) == Tz::eOk)
        {
            m_dwFirstSequence = record.dwSequence;
            m_bFirstSequenceKnown = true;
        }
        // A number below the first record's sequence cannot be in the stream, so no read is made.
        if (m_bFirstSequenceKnown && sequence >= m_dwFirstSequence)
        {
            // The first probe is where the record would be without gaps, but never past the last one; then the
            // range halves each time, so the search ends after about log2(count) + 2 reads.
            uint64_t low = 0;
            uint64_t high = count - 1;
            // For example, with first sequence 1000, count 500 and sequence 1250, the first probe
            // is 250. If that record holds 1262, high becomes 249 and the next probe is 124.
            uint64_t probe = qMin<uint64_t>(sequence - m_dwFirstSequence, high);
            for (;;)
            {
                record = Empty_Record(false);
                if (m_iTraces_Current->Get_Trace(probe, &record, 0) != Tz::eOk)
                {
                    break;
                }
                const uint32_t at = record.dwSequence;
                if (at == sequence)
                {
                    found = true;
                    index = probe;
                    break;
                }
                if (at < sequence)
                {
                    low = probe + 1;
                }
                else
                {
                    // At probe 0 the range cannot shrink below zero without high wrapping, so the
                    // search stops.
                    if (probe == 0)
                    {
                        break;
                    }
                    high = probe - 1;
                }
                // Once the range is empty, the sequence number is not in the stream.
                if (low > high)
                {
                    break;
                }
                probe = low + (high - low) / 2;
            }
        }
    }
    if (found)
    {
        Show_Index(index, column);
        return;
    }
    // A miss for sequence 0 stays silent; any other number reports an error.
    if (sequence != 0)
    {
        QMessageBox::critical(this, tr("Error!"),
                              QString::fromLatin1("Item with sequence number [%1] not found").arg(sequence),
                              QMessageBox::Ok);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Bookmarks

void CSorlen::SLT_Traces_ToggleBookMark()
{
    // Without a cursor there is no record to mark.
    if (m_qwCursorIndex == UINT64_MAX)
    {
        return;
    }
    // Bookmarks hold sequence numbers, not indexes, and the list is kept in ascending order.
    const quint64 sequence = m_sCursor.dwSequence;
    const int position = m_cBookmarks.indexOf(sequence);
    if (position >= 0)
    {
        m_cBookmarks.removeAt(position);
        // The bookmark after the removed one slides into this slot. Stepping back makes the next
        // ++ in SLT_Traces_NextBookMark land on it.
        if (m_iNextBookmark == position)
        {
            --m_iNextBookmark;
        }
    }
    else
    {
        m_cBookmarks.append(sequence);
        std::sort(m_cBookmarks.begin(), m_cBookmarks.end());
    }
    // The table is redrawn so the bookmark mark appears or disappears at once.
    Update_Traces(1);
}

void CSorlen::SLT_Traces_NextBookMark()
{
    if (m_cBookmarks.isEmpty())
    {
        return;
    }
    if (m_cUi.m_pCbx_AutoScroll->isChecked())
    {
        m_cUi.m_pCbx_AutoScroll->setChecked(false);
    }
    // The bookmark under the cursor is skipped, so pressing again always moves. Past the last
    // bookmark it wraps to the first.
    ++m_iNextBookmark;
    if (m_qwCursorIndex != UINT64_MAX && m_iNextBookmark == m_cBookmarks.indexOf(quint64(m_sCursor.dwSequence)))
    {
        ++m_iNextBookmark;
    }
    if (m_iNextBookmark >= m_cBookmarks.size())
    {
        m_iNextBookmark = 0;
    }
    // Column 10 is the Text column in COLUMN_KEYS order.
    Set_Cursor_Position(static_cast<unsigned int>(m_cBookmarks[m_iNextBookmark]), 10);
}

// ---------------------------------------------------------------------------------------------------------------
// Synchronisation

void CSorlen::SLT_Sync_Participate()
{
    if (m_cUi.m_pCbx_Sync_Participate->isChecked())
    {
        // A worker already exists, so checking the box again starts nothing new.
        if (m_pFindTime)
        {
            return;
        }
        m_pFindTime = new CFindTime();
        m_pFindTimeThread = new QThread();
        // Connected before moveToThread; once the worker lives on its own thread, the start signal
        // reaches its slot on that thread.
        connect(this, &CSorlen::SIG_Quick_Time_Find_Start, m_pFindTime, &CFindTime::SLT_Quick_Find_Time);
        connect(m_pFindTime, &CFindTime::SIG_Finded, this, &CSorlen::SLT_Find_Time_Success);
        m_pFindTime->moveToThread(m_pFindTimeThread);
        m_pFindTimeThread->start(QThread::InheritPriority);
        emit SIG_Quick_Time_Find_Start();
    }
    else if (m_pFindTime)
    {
        Close_Time_Search();
    }
}

void CSorlen::Close_Time_Search()
{
    if (!m_pFindTime)
    {
        return;
    }
    // Stop is called before the thread is asked to quit. The thread and worker are deleted only
    // after wait() returns.
    m_pFindTime->Stop();
    disconnect(this, &CSorlen::SIG_Quick_Time_Find_Start, m_pFindTime, &CFindTime::SLT_Quick_Find_Time);
    disconnect(m_pFindTime, &CFindTime::SIG_Finded, this, &CSorlen::SLT_Find_Time_Success);
    m_pFindTimeThread->quit();
    m_pFindTimeThread->wait();
    delete m_pFindTimeThread;
    m_pFindTimeThread = nullptr;
    delete m_pFindTime;
    m_pFindTime = nullptr;
}

void CSorlen::SLT_Sync_Manual()
{
    const uint64_t rows = static_cast<uint64_t>(qMax(0, m_cUi.m_pTraces->rowCount()));
    uint64_t time = 0;
    // The cursor's time is used only while the cursor lies inside the window; otherwise the time
    // of the window's first record is used.
    if (m_qwCursorIndex != UINT64_MAX && m_qwCursorIndex >= m_qwWindowStart &&
        m_qwCursorIndex <= m_qwWindowStart + rows)
    {
        time = m_sCursor.qwTime;
    }
    else
    {
        Tz::stTrace record = Empty_Record(false);
        if (!m_iTraces_Current || m_iTraces_Current->Get_Trace(m_qwWindowStart, &record, 0) != Tz::eOk)
        {
            return;
        }
        time = record.qwTime;
    }
    // Record times are relative to the stream; adding m_qwStreamTime gives 100-ns ticks counted
    // from 1601. For example, an absolute value ending in 1234567 gives hundreds 7, microseconds
    // 456 and milliseconds 123.
    const uint64_t absolute = time + m_qwStreamTime;
    const unsigned hundreds = static_cast<unsigned>(absolute % 10);
    const unsigned microseconds = static_cast<unsigned>(absolute % 10000 / 10);
    const unsigned milliseconds = static_cast<unsigned>(absolute % 10000000ull / 10000);
    struct tm local = {};
    // For times before 1970 the date and time fields stay 0; only the sub-second parts are sent.
    const bool before1970 = absolute < Tz::TICKS_1601_TO_1970;
    const time_t seconds = before1970 ? 0 : static_cast<time_t>((absolute - Tz::TICKS_1601_TO_1970) / 10000000ull);
    unsigned fields[6] = {};
    if (!before1970 && localtime_r(&seconds, &local))
    {
        fields[0] = static_cast<unsigned>(local.tm_year + 1900);
        fields[1] = static_cast<unsigned>(local.tm_mon + 1);
        fields[2] = static_cast<unsigned>(local.tm_mday);
        fields[3] = static_cast<unsigned>(local.tm_hour);
        fields[4] = static_cast<unsigned>(local.tm_min);
        fields[5] = static_cast<unsigned>(local.tm_sec);
    }
    if (!m_pViewers)
    {
        return;
    }
    // Newest first; every viewer obtained is released again, this one included.
    for (unsigned int i = m_pViewers->GetViewersCount(); i-- > 0;)
    {
        Tz::IViewer* viewer = m_pViewers->GetViewer(i);
        if (!viewer)
        {
            continue;
        }
        // This viewer is skipped but still released, like every viewer obtained.
        if (viewer != static_cast<Tz::IViewer*>(this))
        {
            viewer->Set_Position(this, fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], milliseconds,
                                 microseconds, hundreds);
        }
        viewer->Release();
    }
}

int32_t CSorlen::Set_Position(Tz::IViewer* sender, unsigned int year, unsigned int month, unsigned int day,
                              unsigned int hour, unsigned int minute, unsigned int second, unsigned int millisecond,
                              unsigned int microsecond, unsigned int hundred_ns)
{
    if (m_cUi.m_pCbx_AutoScroll->isChecked())
    {
        m_cUi.m_pCbx_AutoScroll->setChecked(false);
    }
    // Auto-scroll is turned off even when the position is refused because it came from this viewer
    // or sync is off.
    if (sender == static_cast<Tz::IViewer*>(this) || !m_cUi.m_pCbx_Sync_Participate->isChecked())
    {
        return Tz::eNotDone;
    }
    struct tm local = {};
    local.tm_year = static_cast<int>(year) - 1900;
    local.tm_mon = static_cast<int>(month) - 1;
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = static_cast<int>(hour);
    local.tm_min = static_cast<int>(minute);
    local.tm_sec = static_cast<int>(second);
    // A value of -1 lets mktime decide whether daylight saving time applies to that local date.
    local.tm_isdst = -1;
    const time_t seconds = mktime(&local);
    uint64_t target = 0;
    // If mktime fails or gives a time before 1970, the target is 0, the stream's first record.
    if (seconds != static_cast<time_t>(-1) && seconds >= 0)
    {
        // The modulo keeps each sub-second part in its range. For example, 3 ms, 45 us and 6
        // hundreds add 30000 + 450 + 6 ticks.
        const uint64_t absolute = static_cast<uint64_t>(seconds) * 10000000ull + Tz::TICKS_1601_TO_1970 +
                                  uint64_t(millisecond % 1000) * 10000ull + uint64_t(microsecond % 1000) * 10ull +
                                  hundred_ns % 10;
        // A time before the stream began is clamped to its start.
        target = absolute > m_qwStreamTime ? absolute - m_qwStreamTime : 0;
    }
    // Only a viewer that joined sync has a time worker, so the others just accept the position.
    if (m_pFindTime)
    {
        m_pFindTime->Start(m_iTraces_Current, target);
    }
    return Tz::eOk;
}
