// The trace viewer's paged table: the window over the records, re-read on every move; time presentations, the
// cursor and its description, keys, wheel and slider, resizing, the 250 ms timer of a live stream, the Info page
// and the status label, and the progress dialog of long operations.
#include "Sorlen.h"

#include <QHeaderView>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ColorsDlg.h"
#include "K3Trace.h"
#include "StoredStream.h"

namespace
{

const char* const g_pLevels[] = {"Trace", "Debug", "Info", "Warning", "Error", "CriTical"};

// Columns in the order a row is filled: the time right after the ID, the text last.
const int FILL_ORDER[] = {0, 1, 9, 2, 3, 4, 5, 6, 7, 8, 10};

// Times are counted in ticks of 100 ns, ten million per second, so Get_Duration takes ticks / 10
// as microseconds and ticks % 10 as the last digit.
constexpr uint64_t TICKS_PER_SECOND = 10000000ull;
// This is 86400 seconds times TICKS_PER_SECOND; Update_Duration splits whole days off with it.
constexpr uint64_t TICKS_PER_DAY = 864000000000ull;

// These are the keys for Set_Status, which replaces the label's style sheet only when the key
// changes, so each shown state needs its own value.
enum eStatusKey
{
    eStatusFiltered = 0,
    eStatusOnline,
    eStatusOffline,
    eStatusFinished,
    eStatusUnknown,
};

// Record fields may be null; a null pointer gives an empty QString, so callers can pass those
// fields unchecked.
QString Text_Of(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

} // namespace

// Both a missing current set and a failing count read are reported as zero, so every caller treats
// them like an empty stream.
uint64_t CSorlen::Get_Count() const
{
    uint64_t count = 0;
    if (!m_iTraces_Current || m_iTraces_Current->Get_Count(&count) != Tz::eOk)
    {
        return 0;
    }
    return count;
}

// A zeroed record whose message, when asked for, goes into the GUI thread's buffer.
Tz::stTrace CSorlen::Empty_Record(bool withText)
{
    Tz::stTrace record;
    // Every field starts at zero, so pointers the reader does not fill stay null and the null
    // checks in Fill_Row and Update_Cell_Description see them as absent.
    memset(&record, 0, sizeof(record));
    if (withText)
    {
        // The reader gets m_cText as its text destination and its size as the capacity. Every
        // record made this way shares that one buffer, so a message stays valid only until the
        // next read with text.
        record.pText = m_cText.data();
        record.qwTextSize = m_cText.size();
    }
    return record;
}

// Maps a window start to a slider position, where the last valid start (count - rows) maps to the
// maximum. With 1100 records, 100 rows and a maximum of 1000, start 500 gives 500 * 1000 / 1000 =
// 500, and any start past 1000 is clamped to the maximum.
int CSorlen::Slider_Value(uint64_t windowStart) const
{
    const uint64_t count = Get_Count();
    const uint64_t rows = static_cast<uint64_t>(qMax(0, m_cUi.m_pTraces->rowCount()));
    // When every record fits in the table there is nothing to scroll, and this return also keeps
    // the division below from dividing by zero.
    if (count <= rows)
    {
        return 0;
    }
    const uint64_t maximum = static_cast<uint64_t>(qMax(0, m_cUi.m_pTraces_Slider->maximum()));
    return static_cast<int>(qMin(maximum, windowStart * maximum / (count - rows)));
}

// Re-reads each visible row from the current set. A nonzero force redraws even when the window has
// not moved, as a change of highlight, time format or cursor requires.
void CSorlen::Update_Traces(unsigned force)
{
    if (!m_iTraces_Current)
    {
        Log(EK3TRACE_LEVEL_WARNING, "[0x%08llx] m_iTraces_Current is NULL",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
        return;
    }
    QTableWidgetEx* table = m_cUi.m_pTraces;
    const uint64_t count = Get_Count();
    const uint64_t rows = static_cast<uint64_t>(qMax(0, table->rowCount()));
    uint64_t shown = rows;
    // Pulls the window back so it ends at the last record. With count 250, rows 100 and start 200,
    // the start becomes 150 and 100 rows are shown; with count 40 the start becomes 0 and 40 rows
    // are shown.
    if (m_qwWindowStart + rows > count)
    {
        m_qwWindowStart = rows > count ? 0 : count - rows;
        shown = count - m_qwWindowStart;
    }
    // The last start and shown count are cached, so a timer tick with no new records and no
    // movement reads nothing.
    if (m_qwWindowStart == m_qwLastStart && shown == m_qwLastRows && !force)
    {
        return;
    }
    m_qwLastStart = m_qwWindowStart;
    m_qwLastRows = shown;
    // UINT64_MAX means no cursor. A cursor beyond a set that has shrunk moves to the last record.
    if (m_qwCursorIndex != UINT64_MAX && count && m_qwCursorIndex >= count)
    {
        m_qwCursorIndex = count - 1;
    }

    // The description is filled here from the record with its texts; the table's own signal would read it again.
    const QSignalBlocker blocker(table);
    bool current = false;
    bool described = false;
    bool hasPrevious = false;
    uint64_t previousTime = 0;
    // Each table row is walked, not only the shown ones. Rows past the count are cleared blank,
    // and rows whose read fails are marked "---".
    for (int r = 0; r < static_cast<int>(rows); ++r)
    {
        const uint64_t index = m_qwWindowStart + static_cast<uint64_t>(r);
        Tz::stTrace record = Empty_Record(true);
        if (index >= count || m_iTraces_Current->Get_Trace(index, &record, 1) != Tz::eOk)
        {
            Clear_Row(r, index < count);
            continue;
        }
        // Diff: the first row shows no difference; others count from the nearest row above that showed a record.
        const uint64_t diffBase = r == 0 ? record.qwTime : (hasPrevious ? previousTime : 0);
        // If no row above this one showed a record, the base is 0, so the Diff column shows the
        // record's whole time value.
        Fill_Row(r, record, diffBase);
        hasPrevious = true;
        previousTime = record.qwTime;
        // The cursor is kept as a record index, not a row, so it follows its record while the
        // window scrolls and loses the table's focus once that record leaves the window.
        if (index == m_qwCursorIndex)
        {
            table->setCurrentCell(r, m_iCursorColumn);
            current = true;
        }
        // currentRow already reflects a setCurrentCell made just above, so the description follows
        // the cursor's row.
        if (r == table->currentRow())
        {
            Update_Cell_Description(&record);
            described = true;
        }
    }
    // When the cursor record is not in view, the current cell is cleared so the table does not
    // mark whichever record now sits on that row.
    if (!current)
    {
        table->setCurrentCell(-1, -1);
    }
    // Resets the file and function labels when no shown row is current.
    if (!described)
    {
        Update_Cell_Description(nullptr);
    }
}

// A disabled cell marks the row as blank. Fill_Row checks column 0's flag to re-enable the whole
// row before writing it.
void CSorlen::Clear_Row(int row, bool failed)
{
    QTableWidgetEx* table = m_cUi.m_pTraces;
    for (int column = 0; column < COLUMNS; ++column)
    {
        QTableWidgetItem* cell = table->item(row, column);
        if (!cell)
        {
            continue;
        }
        cell->setFlags(cell->flags() & ~Qt::ItemIsEnabled);
        // failed is true for an index inside the count whose read failed; rows past the end get
        // empty text.
        cell->setText(failed ? QString::fromLatin1("---") : QString());
        cell->setBackground(failed ? m_cBrushFailed : m_cBrushEmpty);
    }
}

void CSorlen::Set_Cell(int row, int column, const QString& text, const QBrush& background, const QBrush& foreground)
{
    // Rows not yet given items by resizeEvent are skipped silently.
    QTableWidgetItem* cell = m_cUi.m_pTraces->item(row, column);
    if (!cell)
    {
        return;
    }
    cell->setText(text);
    cell->setBackground(background);
    cell->setForeground(foreground);
}

void CSorlen::Fill_Row(int row, const Tz::stTrace& record, uint64_t diffBase)
{
    QTableWidgetEx* table = m_cUi.m_pTraces;
    QTableWidgetItem* first = table->item(row, 0);
    // Only column 0 is tested, because Clear_Row disables every column of a row together.
    if (first && !(first->flags() & Qt::ItemIsEnabled))
    {
        for (int column = 0; column < COLUMNS; ++column)
        {
            if (QTableWidgetItem* cell = table->item(row, column))
            {
                cell->setFlags(cell->flags() | Qt::ItemIsEnabled);
            }
        }
    }

    // The colour scheme in force; the table's own brushes for what it leaves open.
    QBrush* colorT = nullptr;
    QBrush* colorB = nullptr;
    // Get_Color may leave either brush null, and the table's text and back brushes take its place.
    if (m_pColors)
    {
        m_pColors->Get_Color(&record, &colorT, &colorB);
    }
    const QBrush& foreground = colorT ? *colorT : m_cBrushText;
    const QBrush& background = colorB ? *colorB : m_cBrushBack;
    QFont font = m_cFont;
    // Underline marks records that match the highlight rule, and italic marks bookmarked
    // sequences. binary_search needs m_cBookmarks kept sorted in ascending order.
    font.setUnderline(IsHighLighted(record) != 0);
    const uint32_t sequence = record.dwSequence;    // a packed field binds to no reference
    font.setItalic(std::binary_search(m_cBookmarks.cbegin(), m_cBookmarks.cend(), quint64(sequence)));
    for (int column = 0; column < COLUMNS; ++column)
    {
        if (QTableWidgetItem* cell = table->item(row, column))
        {
            cell->setFont(font);
        }
    }

    char time[256];
    // Columns of width 0 are not formatted at all, so their cells keep whatever text they held
    // before.
    for (const int column : FILL_ORDER)
    {
        if (table->columnWidth(column) == 0)
        {
            continue;
        }
        QString text;
        switch (column)
        {
        case 0:
            text = QString::number(record.dwSequence);
            break;
        case 1:
            text = QString::number(record.wID);
            break;
        case 2:
            text = record.dwLevel < sizeof(g_pLevels) / sizeof(g_pLevels[0]) ? QString(g_pLevels[record.dwLevel])
                                                                             : QString::number(record.dwLevel);
            break;
        case 3:
            // Names are formatted in one arg() call, so that markers like "%1" inside them stay text.
            text = record.pModuleName
                       ? QString::fromLatin1("%1 (%2)").arg(Text_Of(record.pModuleName),
                                                            QString::number(record.dwModuleID))
                       : QString::number(record.dwModuleID);
            break;
        case 4:
            text = QString::number(record.bCPU);
            break;
        case 5:
        {
            // The thread ID is printed in hex padded to four digits. ID 0x1a becomes "001a", shown
            // as "Name (0x001a)" or as "0x001a" when the name is absent.
            const QString id = QString::fromLatin1("%1").arg(record.dwThreadID, 4, 16, QLatin1Char('0'));
            text = record.pThreadName ? QString::fromLatin1("%1 (0x%2)").arg(Text_Of(record.pThreadName), id)
                                      : QString::fromLatin1("0x%1").arg(id);
            break;
        }
        case 6:
            text = Text_Of(record.pFileName);
            break;
        case 7:
            text = QString::number(record.wLine);
            break;
        case 8:
            text = Text_Of(record.pFunction);
            break;
        case 9:
            if (m_iTimeFormat == eTimeDiff)
            {
                // Ticks are unsigned, so the sign is passed separately. A time earlier than the
                // base prints with a leading "-".
                const bool negative = record.qwTime < diffBase;
                Get_Duration(negative ? diffBase - record.qwTime : record.qwTime - diffBase, negative, time,
                             sizeof(time));
            }
            else
            {
                Get_Time(record.qwTime, time, sizeof(time));
            }
            text = QString::fromUtf8(time);
            break;
        default:
            // The reader copied the message into our buffer: it ends at its terminator or at the capacity.
            text = record.pText ? QString::fromUtf8(record.pText, static_cast<int>(strnlen(
                                                                      record.pText, static_cast<size_t>(
                                                                                        record.qwTextSize))))
                                : QString();
            break;
        }
        Set_Cell(row, column, text, background, foreground);
    }
}

// Formats ticks as sign, hours, minutes, seconds, milliseconds, microseconds and the last tick
// digit. For example, 37,012,345,678 ticks is 3701 s, which gives +01:01:41.234'567"8. Hours are
// not wrapped at 24, so they can grow past two digits.
void CSorlen::Get_Duration(uint64_t ticks, bool negative, char* text, unsigned size) const
{
    const unsigned long long hours = ticks / (3600 * TICKS_PER_SECOND);
    const unsigned minutes = static_cast<unsigned>(ticks / (60 * TICKS_PER_SECOND) % 60);
    const unsigned seconds = static_cast<unsigned>(ticks / TICKS_PER_SECOND % 60);
    const unsigned milliseconds = static_cast<unsigned>(ticks / 10000 % 1000);
    const unsigned microseconds = static_cast<unsigned>(ticks / 10 % 1000);
    const unsigned hundreds = static_cast<unsigned>(ticks % 10);
    snprintf(text, size, "%c%02llu:%02u:%02u.%03u'%03u\"%u", negative ? '-' : '+', hours, minutes, seconds,
             milliseconds, microseconds, hundreds);
}

// Offset and Diff print the tick value as an unsigned duration. The clock formats add
// m_qwStreamTime to get an absolute count of ticks, which is then turned into Unix seconds by
// subtracting TICKS_1601_TO_1970.
void CSorlen::Get_Time(uint64_t time, char* text, unsigned size) const
{
    if (!text || size == 0)
    {
        return;
    }
    text[0] = 0;
    if (m_iTimeFormat == eTimeOffset || m_iTimeFormat == eTimeDiff)
    {
        Get_Duration(time, false, text, size);
        return;
    }
    // The check relies on eTimeFull through eTimeShort being a contiguous range; the default case
    // of the switch below therefore stands for eTimeShort.
    if (m_iTimeFormat < eTimeFull || m_iTimeFormat > eTimeShort)
    {
        return;     // an unknown format prints nothing, never the row above's time
    }
    const uint64_t absolute = time + m_qwStreamTime;
    // The sub-second parts come from the absolute value, so they are exact even when the date part
    // falls back.
    const unsigned milliseconds = static_cast<unsigned>(absolute % TICKS_PER_SECOND / 10000);
    const unsigned microseconds = static_cast<unsigned>(absolute % 10000 / 10);
    const unsigned hundreds = static_cast<unsigned>(absolute % 10);
    struct tm local = {};
    // Times before 1970, and times localtime_r rejects, print as 00.00.0000 00:00:00 because of
    // the values set below. Their sub-second digits are still shown.
    const bool before1970 = absolute < Tz::TICKS_1601_TO_1970;
    const time_t seconds = before1970 ? 0 : static_cast<time_t>((absolute - Tz::TICKS_1601_TO_1970) /
                                                                 TICKS_PER_SECOND);
    if (before1970 || !localtime_r(&seconds, &local))
    {
        memset(&local, 0, sizeof(local));
        local.tm_mon = -1;
        local.tm_year = -1900;
    }
    switch (m_iTimeFormat)
    {
    case eTimeFull:
        snprintf(text, size, "%02d.%02d.%04d %02d:%02d:%02d.%03u'%03u\"%u", local.tm_mday, local.tm_mon + 1,
                 local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, milliseconds, microseconds,
                 hundreds);
        break;
    case eTimeMedium:
        snprintf(text, size, "%02d:%02d:%02d.%03u'%03u\"%u", local.tm_hour, local.tm_min, local.tm_sec,
                 milliseconds, microseconds, hundreds);
        break;
    default:
        snprintf(text, size, "%02d:%02d.%03u'%03u\"%u", local.tm_min, local.tm_sec, milliseconds, microseconds,
                 hundreds);
        break;
    }
}

int CSorlen::IsHighLighted(const Tz::stTrace& record) const
{
    // m_iHighlightKind is the highlight combo's index, and 0 means no highlight. Each kind
    // compares one field with m_sCursor, the record under the cursor.
    switch (m_iHighlightKind)
    {
    case 1:
        return record.wID == m_sCursor.wID;
    case 2:
        return record.dwModuleID == m_sCursor.dwModuleID;
    case 3:
        return record.bCPU == m_sCursor.bCPU;
    case 4:
        return record.dwThreadID == m_sCursor.dwThreadID;
    case 5:
        // Kinds 5 and 6 need both strings present, so two null names never match.
        return record.pFileName && m_sCursor.sFileName.Get() &&
               strcmp(record.pFileName, m_sCursor.sFileName.Get()) == 0;
    case 6:
        return record.pFunction && m_sCursor.sFunction.Get() &&
               strcmp(record.pFunction, m_sCursor.sFunction.Get()) == 0;
    case 7:
        // Check returning 0 counts as a match. An expression that is not compiled highlights
        // nothing.
        return m_pPr_Highlight->Is_Compiled() && m_pPr_Highlight->Check(&record) == 0;
    default:
        return 0;
    }
}

void CSorlen::Update_Cursor(int row, int column)
{
    QTableWidgetEx* table = m_cUi.m_pTraces;
    // Negative arguments mean the table's current cell, as the keyboard scroll path passes them.
    // With no current cell the cursor is cleared entirely.
    if (row < 0)
    {
        row = table->currentRow();
    }
    if (column < 0)
    {
        column = table->currentColumn();
    }
    if (row < 0 || column < 0)
    {
        table->setCurrentCell(-1, -1);
        m_iCursorColumn = -1;
        m_qwCursorIndex = UINT64_MAX;
        return;
    }
    m_iCursorColumn = column;
    // The cursor is stored as an absolute record index, so it survives scrolling.
    m_qwCursorIndex = m_qwWindowStart + static_cast<uint64_t>(row);
    Tz::stTrace record = Empty_Record(true);
    if (m_iTraces_Current && m_iTraces_Current->Get_Trace(m_qwCursorIndex, &record, 1) == Tz::eOk)
    {
        // m_sCursor is what IsHighLighted compares against. A failed read clears it, so nothing
        // matches that record.
        m_sCursor.Copy(record);
    }
    else
    {
        m_sCursor.Clear();
    }
    // Moving the cursor changes which rows match, so every row is redrawn, but only while some
    // highlight kind is chosen.
    if (m_cUi.m_pCbx_Highlight->currentIndex() > 0)
    {
        Update_Traces(1);
    }
}

void CSorlen::SLT_Traces_Cell_Clicked(int row, int column)
{
    // A click moves the user off the stream's tail. Auto-scroll stops so the timer does not move
    // the window away from the clicked record.
    m_cUi.m_pCbx_AutoScroll->setChecked(false);
    Update_Cursor(row, column);
}

void CSorlen::SLT_Traces_Cell_Selected(int row, int column, int, int)
{
    // The record is read without text (no buffer, last argument 0), only to fill the file and
    // function labels. A failed read leaves a zeroed record, which shows "Item is not selected".
    Tz::stTrace record = Empty_Record(false);
    if (row >= 0 && column >= 0 && m_iTraces_Current &&
        m_iTraces_Current->Get_Trace(m_qwWindowStart + static_cast<uint64_t>(row), &record, 0) != Tz::eOk)
    {
        record = Empty_Record(false);
    }
    Update_Cell_Description(&record);
}

void CSorlen::Update_Cell_Description(const Tz::stTrace* record)
{
    // Both the path and the function must be present; otherwise the labels fall back to the
    // unselected text.
    if (record && record->pFilePath && record->pFunction)
    {
        m_cUi.m_pFile_Name->setText(QString::fromUtf8(record->pFilePath));
        m_cUi.m_pFunction_Name->setText(QString::fromLatin1("%1, line %2")
                                            .arg(QString::fromUtf8(record->pFunction), QString::number(record->wLine)));
        return;
    }
    m_cUi.m_pFile_Name->setText(QString::fromLatin1("Item is not selected"));
    m_cUi.m_pFunction_Name->clear();
}

void CSorlen::SLT_Traces_Setup_HighLight()
{
    m_iHighlightKind = m_cUi.m_pCbx_Highlight->currentIndex();
    // Kind 0 needs no reading: underline is simply removed from every existing cell.
    if (m_iHighlightKind != 0)
    {
        Update_Traces(1);
    }
    else
    {
        QTableWidgetEx* table = m_cUi.m_pTraces;
        for (int row = 0; row < table->rowCount(); ++row)
        {
            for (int column = 0; column < COLUMNS; ++column)
            {
                if (QTableWidgetItem* cell = table->item(row, column))
                {
                    QFont font = cell->font();
                    font.setUnderline(false);
                    cell->setFont(font);
                }
            }
        }
    }
    // The expression controls serve only the "Match expression" kind.
    const bool expression = m_iHighlightKind == 7;
    m_cUi.m_pBtn_Highlight_History->setEnabled(expression);
    m_cUi.m_pLed_Highlight_Predicate->setEnabled(expression);
    m_cUi.m_pBtn_Highlight->setEnabled(expression);
}

void CSorlen::SLT_Traces_Setup_Time()
{
    // The combo index is used as the format value, so the combo's order must match the time format
    // enum.
    m_iTimeFormat = m_cUi.m_pCbx_Time_Format->currentIndex();
    Update_Traces(1);
}

// ---------------------------------------------------------------------------------------------------------------
// Moving the window

void CSorlen::SLT_Traces_Scroll(int delta, bool keyboard)
{
    // delta is a row count from the wheel or keys, or one of the SCROLL_HOME and SCROLL_END
    // values. Every move turns auto-scroll off, and SCROLL_END turns it back on.
    const uint64_t count = Get_Count();
    const uint64_t rows = static_cast<uint64_t>(qMax(0, m_cUi.m_pTraces->rowCount()));
    m_cUi.m_pCbx_AutoScroll->setChecked(false);
    if (delta == 0)
    {
        // A zero delta from the keyboard means the cursor moved inside the window, so only the
        // cursor record is refreshed.
        if (keyboard)
        {
            Update_Cursor(-1, -1);
        }
        return;
    }
    if (delta == QTableWidgetEx::SCROLL_HOME)
    {
        m_qwWindowStart = 0;
    }
    else if (delta < 0)
    {
        // The value is negated through int64_t. A step back past the start clamps to 0, and from
        // the keyboard the cursor then goes to the top row, since the window could not move as far
        // as asked.
        const uint64_t back = static_cast<uint64_t>(-static_cast<int64_t>(delta));
        if (back > m_qwWindowStart)
        {
            m_qwWindowStart = 0;
            if (keyboard)
            {
                m_cUi.m_pTraces->setCurrentCell(0, m_iCursorColumn);
            }
        }
        else
        {
            m_qwWindowStart -= back;
        }
    }
    else
    {
        if (delta == QTableWidgetEx::SCROLL_END)
        {
            // Setting the start to the count lets the clamp below pull it back to the last full
            // page. With count 500 and 40 rows, the start becomes 460.
            m_qwWindowStart = count;
            m_cUi.m_pCbx_AutoScroll->setChecked(true);
        }
        else
        {
            m_qwWindowStart += static_cast<uint64_t>(delta);
        }
        if (m_qwWindowStart + rows > count)
        {
            m_qwWindowStart = rows > count ? 0 : count - rows;
            if (keyboard)
            {
                // At the end, a keyboard step puts the cursor on the bottom row instead of moving
                // the window further.
                m_cUi.m_pTraces->setCurrentCell(static_cast<int>(rows) - 1, m_iCursorColumn);
            }
        }
    }
    if (keyboard)
    {
        // Update_Cursor runs after the move, so the current row is mapped to the record that is
        // now there.
        Update_Cursor(-1, -1);
    }
    // The slider is set from the window start here; the slider's own move handlers do the
    // opposite.
    m_cUi.m_pTraces_Slider->setValue(Slider_Value(m_qwWindowStart));
    Update_Traces(0);
}

void CSorlen::SLT_Slider_Pressed()
{
    // While the slider is held, SLT_Timer leaves its value alone.
    m_bSliderPressed = true;
}

void CSorlen::SLT_Slider_Moved(int position)
{
    const uint64_t maximum = static_cast<uint64_t>(qMax(1, m_cUi.m_pTraces_Slider->maximum()));
    m_cUi.m_pCbx_AutoScroll->setChecked(false);
    m_bSliderMoved = true;
    // This is the inverse of Slider_Value, but taken over the whole count, and Update_Traces pulls
    // starts near the end back to the last page. With count 1000, maximum 100 and position 50, the
    // start is 500.
    m_qwWindowStart = static_cast<uint64_t>(qMax(0, position)) * Get_Count() / maximum;
    Update_Traces(0);
}

void CSorlen::SLT_Slider_Release()
{
    // A click without a drag jumps to the clicked place; at the very end it follows the stream again.
    if (!m_bSliderMoved)
    {
        QSlider* slider = m_cUi.m_pTraces_Slider;
        const int position = slider->sliderPosition();
        const uint64_t maximum = static_cast<uint64_t>(qMax(1, slider->maximum()));
        m_qwWindowStart = static_cast<uint64_t>(qMax(0, position)) * Get_Count() / maximum;
        m_cUi.m_pCbx_AutoScroll->setChecked(position == slider->maximum());
        Update_Traces(1);
    }
    m_bSliderPressed = false;
    m_bSliderMoved = false;
}

void CSorlen::SLT_Traces_Resize(QResizeEvent* event)
{
    resizeEvent(event);
}

void CSorlen::resizeEvent(QResizeEvent* event)
{
    if (event)
    {
        QWidget::resizeEvent(event);
    }
    m_cTabs.Fit(width() <= NARROW_WIDTH, m_cUi.m_pWgt_Menu);

    QTableWidgetEx* table = m_cUi.m_pTraces;
    // Rounding down leaves out a partly visible row: a 437 px viewport with 20 px rows gives 21
    // rows. m_iRowHeight must not be zero.
    const int rows = table->viewport()->height() / m_iRowHeight;
    if (rows != table->rowCount())
    {
        table->setRowCount(qMax(0, rows));
    }
    for (int r = 0; r < table->rowCount(); ++r)
    {
        table->setRowHeight(r, m_iRowHeight);
        for (int column = 0; column < COLUMNS; ++column)
        {
            // New cells start without ItemIsEnabled and with the empty brush, like a cleared row,
            // until Fill_Row enables them.
            if (!table->item(r, column))
            {
                auto* cell = new QTableWidgetItem(QString());
                cell->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEditable);
                cell->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
                cell->setBackground(m_cBrushEmpty);
                table->setItem(r, column, cell);
            }
        }
    }
    // Without force, the cache in Update_Traces redraws only when the start or the shown row count
    // has changed.
    Update_Traces(0);
}

// ---------------------------------------------------------------------------------------------------------------
// Following a live stream

void CSorlen::Timer_Start()
{
    // The first call creates the timer and jumps to the tail with auto-scroll on. Later calls only
    // restart the timer.
    if (!m_pTimer)
    {
        m_pTimer = new QTimer(this);
        m_cUi.m_pCbx_AutoScroll->setChecked(true);
        m_qwWindowStart = Get_Count();
        m_cUi.m_pTraces_Slider->setValue(m_cUi.m_pTraces_Slider->maximum());
        connect(m_pTimer, &QTimer::timeout, this, &CSorlen::SLT_Timer);
    }
    m_pTimer->start(TIMER_PERIOD_MS);
}

void CSorlen::SLT_Timer()
{
    Update_Counters();
    Update_Status();

    QSlider* slider = m_cUi.m_pTraces_Slider;
    int value = 0;
    if (m_cUi.m_pCbx_AutoScroll->isChecked())
    {
        // The count is used as the start, and Update_Traces clamps it to the last page.
        m_qwWindowStart = Get_Count();
        value = slider->maximum();
    }
    else
    {
        value = Slider_Value(m_qwWindowStart);
    }
    Update_Traces(0);
    // The slider is not set while the user holds it, but the window still moves.
    if (!m_bSliderPressed)
    {
        slider->setValue(value);
    }

    uint32_t active = 0;    // kept by an object that writes nothing
    if (m_iStream)
    {
        m_iStream->Is_Active(&active);
    }
    // When the stream is inactive and no filtered set exists, the timer stops and the live
    // controls are disabled.
    if (!m_iTraces_Filtered && !active)
    {
        m_cUi.m_pCbx_AutoScroll->setEnabled(false);
        m_cUi.m_pBtn_Verbosity->setEnabled(false);
        if (m_pTimer)
        {
            m_pTimer->stop();
        }
        m_cUi.m_pCbx_AutoScroll->setChecked(false);
        m_cUi.m_pCbx_Save_Verbosity->setEnabled(false);
    }
    // Size and duration are refreshed once every 1000 / TIMER_PERIOD_MS ticks, so every fourth
    // tick at 250 ms, and only while the stream is active.
    if (m_dwTicks % (1000 / TIMER_PERIOD_MS) == 0 && active)
    {
        Update_Size();
        Update_Duration();
    }
    ++m_dwTicks;
}

// ---------------------------------------------------------------------------------------------------------------
// Info page and status

void CSorlen::Update_Counters()
{
    const uint64_t* counters = nullptr;
    if (!m_iTraces_Current)
    {
        return;
    }
    // The array must hold at least six values. The last two are summed as the error count.
    m_iTraces_Current->Get_Counters(&counters);
    if (!counters)
    {
        return;     // a reader must supply the array; one that does not changes nothing here
    }
    QLabel* labels[] = {m_cUi.m_pLbl_Counter_0, m_cUi.m_pLbl_Counter_1, m_cUi.m_pLbl_Counter_2,
                        m_cUi.m_pLbl_Counter_3, m_cUi.m_pLbl_Counter_4, m_cUi.m_pLbl_Counter_5};
    for (int i = 0; i < 6; ++i)
    {
        labels[i]->setText(QString::number(counters[i]));
    }
    const uint64_t errors = counters[4] + counters[5];
    // The error label is shown once and never hidden here; a zero sum leaves it as it was.
    if (errors != 0)
    {
        if (m_cUi.m_pLbl_Errors->isHidden())
        {
            m_cUi.m_pLbl_Errors->show();
        }
        m_cUi.m_pLbl_Errors->setText(QString::number(errors) + tr(" errors"));
    }
}

void CSorlen::Set_Status(const QString& text, int key, const char* style)
{
    // The text changes on every call, but the style sheet is replaced only when the state key
    // changes, so a timer tick with the same state does not restyle the label.
    m_cUi.m_pLbl_Status->setText(text);
    if (key != m_iStatusKey)
    {
        m_cUi.m_pLbl_Status->setStyleSheet(QString::fromLatin1(style));
        m_iStatusKey = key;
    }
}

void CSorlen::Update_Status()
{
    uint32_t percent = 0;
    // The checks run in a fixed order. A filter that reports progress comes first, then an
    // inactive stream shows Finished, and only then is the connection state read.
    if (m_iTraces_Base && m_iTraces_Base->Get_Filter_Status(&percent) == Tz::eOk)
    {
        Set_Status(QString::asprintf("Filtered (%d %%)", static_cast<int>(percent)), eStatusFiltered,
                   "color: rgb(31, 11, 255);");
        return;
    }
    uint32_t active = 0;
    if (m_iStream)
    {
        m_iStream->Is_Active(&active);
    }
    if (!active)
    {
        Set_Status(QString::fromLatin1("Finished"), eStatusFinished, "color: rgb(0, 0, 0);");
        return;
    }
    // The state starts as Finished, and that is what shows if Get_Connection_State fills nothing.
    Tz::stStreamState state = {Tz::eStreamFinished, 0};
    m_iStream->Get_Connection_State(&state);
    switch (state.dwState)
    {
    case Tz::eStreamOnline:
        Set_Status(QString::fromLatin1("OnLine"), eStatusOnline, "color: rgb(0, 170, 0);");
        break;
    case Tz::eStreamOffline:
        Set_Status(QString::fromLatin1("OffLine"), eStatusOffline, "color: rgb(230, 0, 3);");
        break;
    case Tz::eStreamFinished:
        Set_Status(QString::fromLatin1("Finished"), eStatusFinished, "color: rgb(0, 0, 0);");
        break;
    default:
        Set_Status(QString::fromLatin1("Unknown"), eStatusUnknown, "color: rgb(230, 0, 3);");
        break;
    }
}

void CSorlen::Update_Size()
{
    uint64_t size = 0;
    if (!m_iReader || m_iReader->Get_Size(&size) != Tz::eOk)
    {
        size = 0;
    }
    QString text;
    // The thresholds are one below 2^40, 2^30 and 2^20. For example, 5,000,000 bytes is above
    // 0xFFFFF and shows "4.8 Mb", while 512 bytes shows "0.5 Kb" and a failed read shows "0.0 Kb".
    if (size > 0xFFFFFFFFFFull)
    {
        text = tr("%1 Tb").arg(static_cast<double>(size) / double(1ull << 40), 0, 'f', 1);
    }
    else if (size > 0x3FFFFFFFull)
    {
        text = tr("%1 Gb").arg(static_cast<double>(size) / double(1ull << 30), 0, 'f', 1);
    }
    else if (size > 0xFFFFFull)
    {
        text = tr("%1 Mb").arg(static_cast<double>(size) / double(1ull << 20), 0, 'f', 1);
    }
    else
    {
        text = tr("%1 Kb").arg(static_cast<double>(size) / double(1ull << 10), 0, 'f', 1);
    }
    m_cUi.m_pLbl_File_Size->setText(text);
    Update_Description();
}

void CSorlen::Update_Description()
{
    // What the stream holds and lacks, as its row in the main window tells it.
    if (!m_pLblDescription)
    {
        m_pLblDescription = StoredStream::Add_Description(m_cUi.m_pPag_Info);
    }
    StoredStream::Show_Description(m_iReader, m_pLblDescription);
}

void CSorlen::Update_Duration()
{
    uint64_t count = 0;
    // The last record's qwTime in the base set is split into days and H:M:S. For example,
    // 900,000,000,000 ticks gives "1 day 01:00:00". Fewer than two records show zeros, and a
    // failed read shows dashes.
    if (!m_iTraces_Base || m_iTraces_Base->Get_Count(&count) != Tz::eOk || count <= 1)
    {
        m_cUi.m_pLbl_File_Duration->setText(QString::fromLatin1("00:00:00"));
        return;
    }
    Tz::stTrace record = Empty_Record(false);
    if (m_iTraces_Base->Get_Trace(count - 1, &record, 0) != Tz::eOk)
    {
        m_cUi.m_pLbl_File_Duration->setText(QString::fromLatin1("--:--:--"));
        return;
    }
    const uint64_t days = record.qwTime / TICKS_PER_DAY;
    const uint64_t rest = record.qwTime % TICKS_PER_DAY;
    const int hours = static_cast<int>(rest / (3600 * TICKS_PER_SECOND));
    const int minutes = static_cast<int>(rest / (60 * TICKS_PER_SECOND) % 60);
    const int seconds = static_cast<int>(rest / TICKS_PER_SECOND % 60);
    char text[64];
    if (days > 0)
    {
        snprintf(text, sizeof(text), "%d day%s %02d:%02d:%02d", static_cast<int>(days), days == 1 ? "" : "s",
                 hours, minutes, seconds);
    }
    else
    {
        snprintf(text, sizeof(text), "%02d:%02d:%02d", hours, minutes, seconds);
    }
    m_cUi.m_pLbl_File_Duration->setText(QString::fromUtf8(text));
}

// ---------------------------------------------------------------------------------------------------------------
// Progress of long operations

void CSorlen::Create_Progress_Dialog(const QString& title, eProgress kind)
{
    // Only one dialog exists at a time; any previous one is torn down first.
    Delete_Progress_Dialog();
    auto* dialog = new QProgressDialog(this);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(title);
    dialog->setLabelText(QString::fromLatin1("File position"));
    dialog->setRange(0, 100);
    dialog->setValue(0);
    dialog->setFixedSize(220, 100);
    // Cancel goes to the export or the find handler, according to the kind.
    if (kind == eProgressExport)
    {
        connect(dialog, &QProgressDialog::canceled, this, &CSorlen::SLT_Export_Cancel);
    }
    else
    {
        connect(dialog, &QProgressDialog::canceled, this, &CSorlen::SLT_Find_Cancel);
    }
    m_pProgress = dialog;
}

void CSorlen::Delete_Progress_Dialog()
{
    if (!m_pProgress)
    {
        return;
    }
    QProgressDialog* dialog = m_pProgress;
    // The pointer is cleared and the signals are disconnected before the dialog closes, so nothing
    // it emits while closing reaches this object, and any check of m_pProgress already sees null.
    m_pProgress = nullptr;
    dialog->disconnect(this);
    dialog->hide();
    dialog->close();
    // Cancel arrives from inside the dialog's own button handling: the dialog goes once that has returned.
    dialog->deleteLater();
}

void CSorlen::SLT_Progress(quint8 value)
{
    // Calls after the dialog is deleted do nothing. The dialog appears only with the first value,
    // which lies in its 0 to 100 range.
    if (!m_pProgress)
    {
        return;
    }
    if (m_pProgress->isHidden())
    {
        m_pProgress->show();
    }
    m_pProgress->setValue(value);
}

// The export worker stops here once it exists; the dialog goes either way.
void CSorlen::SLT_Export_Cancel()
{
    // The worker is stopped before the dialog is deleted.
    Stop_Export();
    Delete_Progress_Dialog();
}
