// The window's time presentation and navigation: time and duration texts, typed times, the position slider, page
// buttons, real-time follow and the processor's position reports; and the graph controls: scales, drags, clicks,
// grid, section information, frame rate, inspection and the file-size label.
#include "dravik.h"

#include "Shared/Clock.h"
#include "Shared/Text.h"
#include "StoredStream.h"

#include <QInputDialog>
#include <QMessageBox>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace
{
// Times are counted in 100 ns ticks: 10 000 000 per second, with the minute, hour and day as
// multiples of that.
constexpr uint64_t TICKS_PER_DAY = 864000000000ull;
constexpr uint64_t TICKS_PER_HOUR = 36000000000ull;
constexpr uint64_t TICKS_PER_MINUTE = 600000000ull;
constexpr uint64_t TICKS_PER_SECOND = 10000000ull;
// All bits set marks a time that could not be read; callers compare against it.
constexpr uint64_t NONE = ~0ull;
} // namespace

// ------------------------------------------------------------------------------------------------------------
// Texts and conversions

void CDravik::Get_Duration(uint64_t t, char* buffer, size_t size)
{
    // Buffers of 32 bytes or less are left untouched. The text gives hours, minutes and seconds,
    // then milliseconds, microseconds after the apostrophe, and the last 100 ns digit after the
    // quote. For example, 37 815 004 567 ticks give 01:03:01.500'456"7; a day or more adds a
    // leading "1 day" or "N days".
    if (!buffer || size <= 32)
    {
        return;
    }
    const uint64_t days = t / TICKS_PER_DAY;
    const int      hours = static_cast<int>((t % TICKS_PER_DAY) / TICKS_PER_HOUR);
    const int      minutes = static_cast<int>((t % TICKS_PER_HOUR) / TICKS_PER_MINUTE);
    const int      seconds = static_cast<int>((t % TICKS_PER_MINUTE) / TICKS_PER_SECOND);
    const int      ms = static_cast<int>((t % TICKS_PER_SECOND) / 10000);
    const int      us = static_cast<int>((t % 10000) / 10);
    const int      digit = static_cast<int>(t % 10);
    if (days > 0)
    {
        PSPrint(buffer, size, "%d day%s %02d:%02d:%02d.%03d'%03d\"%d", static_cast<int>(days), days == 1 ? "" : "s",
                hours, minutes, seconds, ms, us, digit);
    }
    else
    {
        PSPrint(buffer, size, "%02d:%02d:%02d.%03d'%03d\"%d", hours, minutes, seconds, ms, us, digit);
    }
}

// Turns local calendar parts into ticks after streamStart. mktime normalises out-of-range fields
// (month 13 rolls into the next year) and decides daylight saving itself, because tm_isdst is -1.
// The sub-second parts are added as ticks counted from 1601, and NONE comes back for a refused or
// unrepresentable time.
uint64_t CDravik::Parts_To_Time(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                unsigned second, unsigned millisecond, unsigned microsecond, unsigned digit,
                                uint64_t streamStart)
{
    struct tm local {};
    local.tm_year = static_cast<int>(year) - 1900;
    local.tm_mon = static_cast<int>(month) - 1;
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = static_cast<int>(hour);
    local.tm_min = static_cast<int>(minute);
    local.tm_sec = static_cast<int>(second);
    local.tm_isdst = -1;
    // mktime answers -1 both for a refused time and for the last second of 1969, so a refusal is told by the
    // week day it leaves unset. Times before 1970 are fine: they lie before any stream and read as its start.
    local.tm_wday = -1;
    const time_t seconds = mktime(&local);
    if (local.tm_wday < 0)
    {
        return NONE;
    }
    // Computed in 128 bits: absurd millisecond or microsecond fields must not wrap into a plausible time.
    const __int128 absolute = static_cast<__int128>(seconds) * TICKS_PER_SECOND +
                              static_cast<__int128>(Tz::TICKS_1601_TO_1970) +
                              static_cast<__int128>(millisecond) * 10000 + static_cast<__int128>(microsecond) * 10 +
                              digit;
    if (absolute >= static_cast<__int128>(NONE))
    {
        return NONE;
    }
    // A time at or before the stream start gives 0, the start of the stream.
    return absolute > static_cast<__int128>(streamStart) ? static_cast<uint64_t>(absolute) - streamStart : 0;
}

// Expects day.month.year hours:minutes:seconds.milliseconds'microseconds"digit. All nine fields
// must be read, and the widths only limit how many characters each field takes. Null text, a
// shorter match or a negative field gives NONE.
uint64_t CDravik::Text_To_Time(const char* text, uint64_t streamStart)
{
    if (!text)
    {
        return NONE;
    }
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, ms = 0, us = 0, digit = 0;
    if (sscanf(text, "%02d.%02d.%04d %02d:%02d:%02d.%03d'%03d\"%d", &day, &month, &year, &hour, &minute, &second,
               &ms, &us, &digit) != 9)
    {
        return NONE;
    }
    if (day < 0 || month < 0 || year < 0 || hour < 0 || minute < 0 || second < 0 || ms < 0 || us < 0 || digit < 0)
    {
        return NONE;
    }
    return Parts_To_Time(static_cast<unsigned>(year), static_cast<unsigned>(month), static_cast<unsigned>(day),
                         static_cast<unsigned>(hour), static_cast<unsigned>(minute), static_cast<unsigned>(second),
                         static_cast<unsigned>(ms), static_cast<unsigned>(us), static_cast<unsigned>(digit),
                         streamStart);
}

uint64_t CDravik::UserTime_To_TelemetryTime(unsigned year, unsigned month, unsigned day, unsigned hour,
                                            unsigned minute, unsigned second, unsigned millisecond,
                                            unsigned microsecond, unsigned digit)
{
    // NONE becomes 0 here, so a time that can't be converted lands at the stream start instead of
    // being reported.
    const uint64_t time =
        Parts_To_Time(year, month, day, hour, minute, second, millisecond, microsecond, digit, m_qwStreamStart);
    return time == NONE ? 0 : time;
}

// Maps the slider range linearly onto the window starts from 0 to duration - span. For example,
// duration 1000, span 200, maximum 100 and position 50 give 400. A window as long as the stream, a
// zero maximum or position 0 give 0. The product is taken in 128 bits so long streams can't
// overflow.
uint64_t CDravik::Slider_To_Time(int position, uint64_t span, uint64_t duration, int maximum)
{
    if (span >= duration || maximum <= 0 || position <= 0)
    {
        return 0;
    }
    const unsigned __int128 time = static_cast<unsigned __int128>(duration - span) * static_cast<uint64_t>(position) /
                                   static_cast<uint64_t>(maximum);
    return static_cast<uint64_t>(time);
}

// This is the inverse of Slider_To_Time: with the same numbers, start 400 gives 50. A start past
// the last window is held at maximum.
int CDravik::Time_To_Slider(uint64_t start, uint64_t span, uint64_t duration, int maximum)
{
    if (span >= duration || maximum <= 0)
    {
        return 0;
    }
    const unsigned __int128 position =
        static_cast<unsigned __int128>(start) * static_cast<uint64_t>(maximum) / (duration - span);
    return position > static_cast<unsigned>(maximum) ? maximum : static_cast<int>(position);
}

// Whole-hour offsets read "N hours", or "1 hour" for plus or minus one. Other offsets print
// absolute values, with the sign taken from seconds because hours is 0 for offsets under an hour:
// -1800 gives -0:30 hours and -19800 gives -5:30 hours.
QString CDravik::UTC_Offset_Text(int32_t seconds)
{
    const int hours = seconds / 3600;
    const int minutes = (seconds % 3600) / 60;
    char      text[64];
    if (minutes == 0)
    {
        PSPrint(text, sizeof(text), "%d hour%s", hours, hours == 1 || hours == -1 ? "" : "s");
    }
    else
    {
        PSPrint(text, sizeof(text), "%s%d:%02d hours", seconds < 0 ? "-" : "", hours < 0 ? -hours : hours,
                minutes < 0 ? -minutes : minutes);
    }
    return QString::fromLatin1(text);
}

// Binary units with one decimal; for example, 1 572 864 bytes gives 1.5 Mb. Anything under 1 MiB,
// 0 included, is shown in Kb.
QString CDravik::Size_Text(uint64_t size)
{
    const uint64_t tb = 1ull << 40;
    const uint64_t gb = 1ull << 30;
    const uint64_t mb = 1ull << 20;
    if (size > tb - 1)
    {
        return tr("%1 Tb").arg(static_cast<double>(size) / static_cast<double>(tb), 0, 'f', 1);
    }
    if (size > gb - 1)
    {
        return tr("%1 Gb").arg(static_cast<double>(size) / static_cast<double>(gb), 0, 'f', 1);
    }
    if (size > mb - 1)
    {
        return tr("%1 Mb").arg(static_cast<double>(size) / static_cast<double>(mb), 0, 'f', 1);
    }
    return tr("%1 Kb").arg(static_cast<double>(size) / 1024.0, 0, 'f', 1);
}

// ------------------------------------------------------------------------------------------------------------
// Window state

uint64_t CDravik::Span()
{
    // The length of the visible window in ticks: ticks per point times the graph's points.
    return Ticks_Per_Point() * m_cUi.m_pGraph->Get_Points_Number();
}

uint64_t CDravik::Duration()
{
    Tz::stTelemetryInfo info;
    memset(&info, 0, sizeof(info));
    if (m_pTelemetryReader)
    {
        m_pTelemetryReader->Get_Info(&info);
    }
    // Without a reader the duration is 0.
    return info.qwDuration;
}

bool CDravik::Is_Stream_Active()
{
    uint32_t active = 0;
    if (m_pStream)
    {
        m_pStream->Is_Active(&active);
    }
    return active != 0;
}

uint64_t CDravik::Convert_Slider_to_Telemetry_Time(int position)
{
    return Slider_To_Time(position, Span(), Duration(), m_cUi.m_pScroll->maximum());
}

int CDravik::Convert_Telemetry_to_Slider_Position(uint64_t start)
{
    return Time_To_Slider(start, Span(), Duration(), m_cUi.m_pScroll->maximum());
}

void CDravik::Set_Slider(int position)
{
    m_cUi.m_pScroll->setSliderPosition(position);
}

void CDravik::Uncheck_Auto()
{
    if (m_cUi.m_pCbx_AutoScroll->isChecked())
    {
        m_cUi.m_pCbx_AutoScroll->setChecked(false);
    }
}

void CDravik::Update_Scale()
{
    // The combo box's signals are blocked so that setting its index doesn't call SLT_Scale back
    // into Change_Scale.
    QSignalBlocker blocker(m_cUi.m_pCbx_Scale);
    m_cUi.m_pCbx_Scale->setCurrentIndex(static_cast<int>(m_uScale));
}

// Fills the three labels: the window start, its length, and its end at start + span.
void CDravik::Update_Time(uint64_t start)
{
    char text[64];
    Format_Time(start, text, sizeof(text));
    m_cUi.m_pTimeA->setText(QString::fromUtf8(text));
    const uint64_t span = Span();
    Get_Duration(span, text, sizeof(text));
    m_cUi.m_pTimeX->setText(QString::fromUtf8(text));
    Format_Time(start + span, text, sizeof(text));
    m_cUi.m_pTimeZ->setText(QString::fromUtf8(text));
}

// Keeps the window inside the stream. A start whose window runs past the end moves back to the
// last window start, and the processor is told. The slider then follows m_qwWindowStart.
void CDravik::Update_Window_Position()
{
    const uint64_t span = Span();
    const uint64_t duration = Duration();
    if (m_qwWindowStart + span > duration)
    {
        m_qwWindowStart = Last_Window_Start(duration, span, Ticks_Per_Point());
        m_cProcessor.Set_Position(m_qwWindowStart, ePosSourceWindow);
    }
    Set_Slider(Convert_Telemetry_to_Slider_Position(m_qwWindowStart));
}

// With an active stream and the slider at its maximum, the window starts following live data. The
// scale is narrowed to what RealTime_Scale allows and auto-scroll is checked, without sending the
// processor a position. Otherwise auto-scroll ends and the processor jumps to the rounded time.
void CDravik::GoTo_Time(uint64_t time, ePosSource source)
{
    m_qwWindowStart = Round_Time(time, Ticks_Per_Point());
    if (Is_Stream_Active() && m_cUi.m_pScroll->sliderPosition() == m_cUi.m_pScroll->maximum())
    {
        const uint32_t scale = RealTime_Scale(m_uScale);
        if (scale != m_uScale)
        {
            m_uScale = scale;
            m_cProcessor.Set_Scale(Ticks_Per_Point());
            m_cUi.m_pGraph->Set_Scale(Ticks_Per_Point());
            Update_Scale();
        }
        m_cUi.m_pCbx_AutoScroll->setChecked(true);
        Update_Time(m_qwWindowStart);
        return;
    }
    Uncheck_Auto();
    m_cProcessor.Set_Position(m_qwWindowStart, source);
    Update_Time(m_qwWindowStart);
}

// ------------------------------------------------------------------------------------------------------------
// Navigation slots

void CDravik::SLT_PageLeft()
{
    const uint64_t span = Span();
    // The target is one window back, floored at 0. At the start the target equals the current
    // start and nothing happens.
    const uint64_t target = Round_Time(m_qwWindowStart >= span ? m_qwWindowStart - span : 0, Ticks_Per_Point());
    if (target == m_qwWindowStart)
    {
        return;
    }
    // The slider moves first because GoTo_Time looks at its position to decide on real-time
    // follow.
    Set_Slider(Convert_Telemetry_to_Slider_Position(target));
    GoTo_Time(target, ePosSourceUser);
}

void CDravik::SLT_PageRight()
{
    const uint64_t span = Span();
    const uint64_t duration = Duration();
    const uint64_t end = m_qwWindowStart + span;
    // Beyond the end, the last window: the one that reaches the stream's end.
    const uint64_t target = end <= duration ? Round_Time(end, Ticks_Per_Point())
                                            : Last_Window_Start(duration, span, Ticks_Per_Point());
    // For example, with duration 1000, span 200 and start 900, the end 1100 lies past the stream,
    // so the target is the last window start.
    if (target == m_qwWindowStart)
    {
        return;
    }
    Set_Slider(Convert_Telemetry_to_Slider_Position(target));
    GoTo_Time(target, ePosSourceUser);
}

void CDravik::SLT_Scroll_Pressed()
{
    // While the slider is held, SLT_Timer_RealTime leaves it alone so it does not jump under the
    // user's hand.
    m_uSliderPressed = 1;
}

void CDravik::SLT_Scroll_Moved(int)
{
    Uncheck_Auto();
    // Marks that a drag has moved the window, so the release and action handlers don't move it
    // again.
    m_uSliderMoved = 1;
    // The handle's position, not the value: the value follows only on release while tracking is off.
    GoTo_Time(Convert_Slider_to_Telemetry_Time(m_cUi.m_pScroll->sliderPosition()), ePosSourceUser);
}

void CDravik::SLT_Scroll_Release()
{
    // After a drag its last move has decided: a drag that ended at the end of an active stream keeps following.
    if (!m_uSliderMoved)
    {
        Uncheck_Auto();
        GoTo_Time(Convert_Slider_to_Telemetry_Time(m_cUi.m_pScroll->sliderPosition()), ePosSourceUser);
    }
    m_uSliderPressed = 0;
    m_uSliderMoved = 0;
}

void CDravik::SLT_Scroll_Action(int action)
{
    // The range leaves out SliderNoAction and SliderMove; drags reach SLT_Scroll_Moved instead.
    if (action < QAbstractSlider::SliderSingleStepAdd || action > QAbstractSlider::SliderToMaximum)
    {
        return;
    }
    Uncheck_Auto();
    if (!m_uSliderMoved)
    {
        GoTo_Time(Convert_Slider_to_Telemetry_Time(m_cUi.m_pScroll->sliderPosition()), ePosSourceUser);
    }
    m_uSliderPressed = 0;
    m_uSliderMoved = 0;
}

void CDravik::SLT_GoTo_Time()
{
    // The text comes from an input dialog when the start label sends, and from the line edit when
    // that sends. With any other sender it stays empty and fails to parse.
    QString text;
    if (sender() == m_cUi.m_pTimeA)
    {
        bool          accepted = false;
        const QString initial = m_cUi.m_pTimeA->text();
        if (!Run_Nested_Loop([&]() {
                text = QInputDialog::getText(this, QStringLiteral("Seek for time dialog"), QStringLiteral("Time:"),
                                             QLineEdit::Normal, initial, &accepted);
            }))
        {
            return;
        }
        if (!accepted || m_uClosed)
        {
            return;
        }
    }
    else if (sender() == m_cUi.m_pLed_Goto_Time)
    {
        text = m_cUi.m_pLed_Goto_Time->text();
    }
    uint64_t time = Text_To_TelemetryTime(text.toUtf8().constData());
    if (time == NONE)
    {
        Run_Nested_Loop([this]() {
            QMessageBox box(QMessageBox::Critical, QStringLiteral("Oops !"), QStringLiteral("Wrong format !"),
                            QMessageBox::Ok, this);
            box.exec();
        });
        return;
    }
    const uint64_t span = Span();
    const uint64_t duration = Duration();
    // A time whose window would run past the end snaps to the last window. For example, duration
    // 1000, span 200 and time 900 give the last start instead of 900.
    m_qwWindowStart = time + span > duration ? Last_Window_Start(duration, span, Ticks_Per_Point())
                                             : Round_Time(time, Ticks_Per_Point());
    Uncheck_Auto();
    Set_Slider(Convert_Telemetry_to_Slider_Position(m_qwWindowStart));
    m_cProcessor.Set_Position(m_qwWindowStart, ePosSourceUser);
    Update_Time(m_qwWindowStart);
}

// Turning auto-scroll off stops the processor's real-time mode. Turning it on starts that mode and
// parks the slider at its maximum.
void CDravik::SLT_AutoScroll(bool on)
{
    if (!on)
    {
        m_cProcessor.Set_Real_Time(0);
        return;
    }
    DRAVIK_TRACE("SLT_AutoScroll", EK3TRACE_LEVEL_TRACE, "[%p] Set auot-scroll", static_cast<void*>(this));
    m_cProcessor.Set_Real_Time(1);
    Set_Slider(m_cUi.m_pScroll->maximum());
}

// Runs on a timer. While the stream is active, the slider tracks the window unless auto-scroll is
// on or the slider is held. Once the stream stops, column 1 is hidden, this timer stops, and the
// auto-scroll and save checkboxes are disabled. The status and size labels refresh on every tick.
void CDravik::SLT_Timer_RealTime()
{
    if (Is_Stream_Active())
    {
        if (!m_cUi.m_pCbx_AutoScroll->isChecked() && !m_uSliderPressed)
        {
            Set_Slider(Convert_Telemetry_to_Slider_Position(m_qwWindowStart));
        }
    }
    else
    {
        m_cUi.m_pCountersView->hideColumn(1);
        if (m_pTimerRealTime)
        {
            m_pTimerRealTime->stop();
        }
        m_cUi.m_pCbx_AutoScroll->setChecked(false);
        m_cUi.m_pCbx_AutoScroll->setEnabled(false);
        m_cUi.m_pCbx_Save_Enable->setEnabled(false);
    }
    Update_Status();
    Update_Size();
}

// Takes the position reported back by the processor. For a search result, the hit's point in the
// window is (hit - position) / ticks. With 10 ticks per point, 100 points, position 1000 and hit
// 1255, point 25 is marked; hit 2100 would be point 110, outside the window, so nothing is marked.
void CDravik::SLT_Position_Update(qulonglong position, qulonglong index, int source)
{
    m_qwWindowStart = position;
    m_qwWindowIndex = index;
    const uint64_t ticks = Ticks_Per_Point();
    if (source == ePosSourceSearch && m_qwHitTime != NONE && m_qwHitTime >= position &&
        (m_qwHitTime - position) / ticks < static_cast<uint64_t>(m_cUi.m_pGraph->Get_Points_Number()))
    {
        m_qwHitWindow = position;
        m_cUi.m_pGraph->Select_Active_Point(static_cast<int>((m_qwHitTime - position) / ticks));
    }
    else
    {
        // A hit outside the window marks nothing rather than a wrapped index.
        m_qwHitWindow = source == ePosSourceSearch ? position : NONE;
        m_cUi.m_pGraph->Select_Active_Point(-1);
    }
    Update_Time(m_qwWindowStart);
    // Running scripts follow the window shown while "Window " analysis is chosen.
    if (m_cUi.m_Rbx_Lua_Window->isChecked())
    {
        SLT_Lua_Window(true);
    }
}

// ------------------------------------------------------------------------------------------------------------
// Graph controls

void CDravik::Change_Scale(int target, double points)
{
    // The index is held in 0 to SCALES_COUNT - 1, and an unchanged index does nothing.
    target = target < 0 ? 0 : target > static_cast<int>(SCALES_COUNT) - 1 ? static_cast<int>(SCALES_COUNT) - 1 : target;
    if (static_cast<uint32_t>(target) == m_uScale)
    {
        return;
    }
    // During auto-scroll the scale may only become one that RealTime_Scale allows, and the window
    // start is not moved.
    if (m_cUi.m_pCbx_AutoScroll->isChecked())
    {
        const uint32_t allowed = RealTime_Scale(static_cast<uint32_t>(target));
        if (allowed != m_uScale)
        {
            m_uScale = allowed;
            m_cProcessor.Set_Scale(Ticks_Per_Point());
            m_cUi.m_pGraph->Set_Scale(Ticks_Per_Point());
        }
    }
    else
    {
        // points is the cursor's offset in points; the start moves by points times the change in
        // ticks per point. For example, start 1000 going from 10 to 5 ticks with points 40 gives
        // 1200, and the cursor time 1400 stays, as 1200 + 40 * 5.
        const uint64_t oldTicks = Ticks_Per_Point();
        const uint64_t newTicks = g_pScales[target].ticks;
        if (points > 0)
        {
            // The time under the cursor stays in place.
            double position = static_cast<double>(m_qwWindowStart) +
                              points * (static_cast<double>(oldTicks) - static_cast<double>(newTicks));
            position = position < 0 ? 0 : position;
            m_qwWindowStart = Round_Time(static_cast<uint64_t>(position), newTicks);
        }
        // The scale is set before Update_Window_Position so that Span uses the new scale when
        // clamping.
        m_uScale = static_cast<uint32_t>(target);
        Update_Window_Position();
        m_cProcessor.Set_Scale(Ticks_Per_Point());
        m_cUi.m_pGraph->Set_Scale(Ticks_Per_Point());
    }
    // A window at 0 is not sent to the processor here.
    if (m_qwWindowStart != 0)
    {
        m_cProcessor.Set_Position(m_qwWindowStart, ePosSourceUser);
    }
    Update_Time(m_qwWindowStart);
    Update_Scale();
}

void CDravik::SLT_Scale(int index)
{
    // Picked from the combo box, so there is no cursor anchor.
    Change_Scale(index, 0);
}

void CDravik::SLT_Scale(int step, double points)
{
    // Steps from the current scale, keeping the time under the cursor given in points.
    Change_Scale(static_cast<int>(m_uScale) + step, points);
}

void CDravik::SLT_ScaleUp()
{
    Change_Scale(static_cast<int>(m_uScale) + 1, 0);
}

void CDravik::SLT_ScaleDown()
{
    Change_Scale(static_cast<int>(m_uScale) - 1, 0);
}

// Handles a graph drag. Six pixels make one point, the remainder dropped, and the move is held
// between 0 and the last window. *pixels is rewritten to the pixels actually used. Until release
// only the slider and labels move; on release the start is stored and sent to the processor. For
// example, with 10 ticks per point, start 20 and a drag of -20 pixels: -3 points is -30 ticks,
// held to -20, so the start becomes 0 and *pixels becomes -12.
void CDravik::SLT_Graph_Shift(int* pixels, bool release)
{
    if (!pixels)
    {
        return;
    }
    const uint64_t ticks = Ticks_Per_Point();
    const int64_t  dt = static_cast<int64_t>(static_cast<double>(*pixels / 6) * static_cast<double>(ticks));
    const uint64_t length = ticks * m_cUi.m_pGraph->Get_Points_Number();
    const uint64_t duration = Duration();
    uint64_t       position = m_qwWindowStart;
    int64_t        applied = 0;
    if (dt < 0)
    {
        const uint64_t back = static_cast<uint64_t>(-dt);
        if (back > position)
        {
            applied = -static_cast<int64_t>(position);
            position = 0;
        }
        else
        {
            applied = dt;
            position -= back;
        }
    }
    else if (position + static_cast<uint64_t>(dt) + length <= duration)
    {
        applied = dt;
        position += static_cast<uint64_t>(dt);
    }
    else if (position + length < duration)
    {
        // Near the end, the move stops at the last window. A window already at or past it does not
        // move forward.
        applied = static_cast<int64_t>(duration - length - position);
        position = duration - length;
    }
    *pixels = static_cast<int>(6.0 * static_cast<double>(applied / static_cast<int64_t>(ticks)));
    Uncheck_Auto();
    position = Round_Time(position, ticks);
    Set_Slider(Time_To_Slider(position, length, duration, m_cUi.m_pScroll->maximum()));
    if (release)
    {
        m_qwWindowStart = position;
        m_cProcessor.Set_Position(position, ePosSourceUser);
    }
    Update_Time(position);
}

// Selects every visible counter whose section matches the click; walking backwards makes found[0]
// the current index. The ancestors of each selected row are expanded so it can be seen.
void CDravik::SLT_Graph_Click(int section)
{
    QVector<CCounterItem*> found;
    const uint32_t         visible = m_pModel->GetVisibleItemsCount();
    for (uint32_t i = 0; i < visible; i++)
    {
        CCounterItem* item = m_pModel->GetVisibleItem(i);
        if (item && static_cast<int>(item->GetSection()) == section)
        {
            found.push_back(item);
        }
    }
    if (!found.isEmpty())
    {
        m_pSelection->clearSelection();
        for (int i = found.size() - 1; i >= 0; i--)
        {
            const QModelIndex index = m_pModel->CreateIndex(found[i], 0);
            m_pSelection->select(index, QItemSelectionModel::Select);
            if (i == 0)
            {
                m_pSelection->setCurrentIndex(index, QItemSelectionModel::Select | QItemSelectionModel::Current);
            }
            for (QModelIndex row = index; row.isValid(); row = row.parent())
            {
                m_cUi.m_pCountersView->expand(row);
            }
        }
    }
    // This is reached even when no counter matched; the selection left from before then decides
    // the inspected id.
    m_cUi.m_pGraph->Set_Inspect(m_cUi.m_pCbx_Inspect->isChecked(), Get_Selected_ID());
    m_cUi.m_pGraph->Select_Section(section);
}

void CDravik::SLT_Graph_Resize()
{
    // During auto-scroll, a resize keeps real-time mode and the slider at its end. Otherwise the
    // window is clamped to the stream again.
    if (m_cUi.m_pCbx_AutoScroll->isChecked())
    {
        DRAVIK_TRACE("SLT_Graph_Resize", EK3TRACE_LEVEL_TRACE, "[%p] Set auot-scroll", static_cast<void*>(this));
        m_cProcessor.Set_Real_Time(1);
        Set_Slider(m_cUi.m_pScroll->maximum());
        return;
    }
    Update_Window_Position();
    Update_Time(m_qwWindowStart);
}

void CDravik::SLT_Grid()
{
    m_cUi.m_pGraph->Set_Grid(m_cUi.m_pCbx_Grid->isChecked() ? 1 : 0);
}

void CDravik::SLT_Section_Info(int index)
{
    m_cUi.m_pGraph->Set_SectonInfo(static_cast<QRendererThread::eSectionInfo>(index));
}

void CDravik::SLT_Max_FPS(const QString& text)
{
    bool      ok = false;
    const int value = text.toInt(&ok, 10);
    if (!ok)
    {
        return;
    }
    // Text that isn't a number is ignored, and values are held in 1 to 255.
    m_bMaxFPS = static_cast<uint8_t>(value < 1 ? 1 : value > 255 ? 255 : value);
    m_cProcessor.Set_Max_FPS(m_bMaxFPS);
}

// The milliseconds since the last tick, at least 1, give the frame rate, and the busy time is
// averaged per frame. For example, 30 frames in 500 ms read 60, and 150 ms busy reads 5 ms.
void CDravik::SLT_Timer_FPS()
{
    unsigned frames = 0;
    unsigned busy = 0;
    m_cUi.m_pGraph->Get_Rendering_Info(&frames, &busy);
    const uint64_t elapsed = GetPerformanceCounter() - m_qwFPSTime;
    uint32_t       ms = static_cast<uint32_t>(elapsed * 100000 / PERFORMANCE_COUNTER_FREQUENCY) / 100;
    ms = ms ? ms : 1;
    const unsigned rate = static_cast<unsigned>(static_cast<uint64_t>(frames) * 1000 / ms);
    const unsigned average = busy / (frames ? frames : 1);
    char           text[64];
    PSPrint(text, sizeof(text), "%d (%d ms)", rate, average);
    m_cUi.m_pLbl_FPS->setText(QString::fromLatin1(text));
    m_qwFPSTime = GetPerformanceCounter();
}

void CDravik::SLT_Inspect()
{
    const bool on = m_cUi.m_pCbx_Inspect->isChecked();
    // The 200 ms polling timer is made on the first check. On uncheck it is deleted and the labels
    // are reset.
    if (on && !m_pTimerInspect)
    {
        m_pTimerInspect = Make_Timer(200, &CDravik::SLT_Timer_Inspect);
    }
    else if (!on)
    {
        delete m_pTimerInspect;
        m_pTimerInspect = nullptr;
        Reset_Inspect_Controls();
    }
    m_cUi.m_pGraph->Set_Inspect(on, Get_Selected_ID());
}

void CDravik::SLT_Timer_Inspect()
{
    QRendererThread::sPoint point{};
    m_cUi.m_pGraph->Get_Point_Under_Cursor(point);
    // Counter ids above 0xFFFE don't fit the model's 16-bit ids and count as nothing under the
    // cursor.
    CCounterItem* item = point.counterId <= 0xFFFE ? m_pModel->GetItemById(static_cast<uint16_t>(point.counterId))
                                                   : nullptr;
    if (!item)
    {
        Reset_Inspect_Controls();
        return;
    }
    m_cUi.m_pLabel_Counter_Name->setText(item->GetFullUserName());
    m_cUi.m_pLabel_Points_Count->setText(QString::number(point.count));
    m_cUi.m_pLabel_Point_Min->setText(QString::number(point.min, 'f', m_iDecimals));
    m_cUi.m_pLabel_Point_Max->setText(QString::number(point.max, 'f', m_iDecimals));
    m_cUi.m_pLabel_Point_Avg->setText(QString::number(point.avg, 'f', m_iDecimals));
    m_cUi.m_pLabel_Point_First->setText(QString::number(point.first, 'f', m_iDecimals));
    m_cUi.m_pLabel_Point_Last->setText(QString::number(point.last, 'f', m_iDecimals));
}

void CDravik::Reset_Inspect_Controls()
{
    m_cUi.m_pLabel_Counter_Name->setText(QStringLiteral("Empty"));
    for (QLabel* label : {m_cUi.m_pLabel_Points_Count, m_cUi.m_pLabel_Point_Min, m_cUi.m_pLabel_Point_Max,
                          m_cUi.m_pLabel_Point_Avg, m_cUi.m_pLabel_Point_First, m_cUi.m_pLabel_Point_Last})
    {
        label->setText(QStringLiteral("0"));
    }
}

void CDravik::Update_Size()
{
    uint64_t size = 0;
    if (m_iReader)
    {
        m_iReader->Get_Size(&size);
    }
    m_cUi.m_pLbl_File_Size->setText(Size_Text(size));
    Update_Description();
}

void CDravik::Update_Description()
{
    // What the stream holds and lacks, as its row in the main window tells it.
    if (!m_pLblDescription)
    {
        // The description label is made once, on first use, and refilled on each call after that.
        m_pLblDescription = StoredStream::Add_Description(m_cUi.m_pPag_Info);
    }
    StoredStream::Show_Description(m_iReader, m_pLblDescription);
}
