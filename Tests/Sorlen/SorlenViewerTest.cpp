// The trace viewer window over fake readers, offscreen, under a fixed time zone: what its table shows, how keys,
// wheel and slider move the window, the narrow layout, following a live stream, the Info page and status, the
// title and the row height.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTest>
#include <QWheelEvent>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <ctime>
#include <functional>
#include <string>

#include "K3Client.h"
#include "K3Trace.h"
#include "Property.h"
#include "SliderStyle.h"
#include "Sorlen.h"
#include "Support/TempFolder.h"
#include "SorlenFixture.h"
#include "TraceFakes.h"

namespace
{

using namespace TraceFakes;
using namespace SorlenTest;

TEST_F(SorlenViewer, CellsShowTheRecordsAndEmptyRowsBelow)
{
    sRecord plain;
    plain.sequence = 100;
    plain.id = 7;
    plain.level = 0;
    plain.module = 3;
    plain.cpu = 1;
    plain.thread = 0x1a;
    plain.line = 42;
    plain.text = "hello";
    sRecord named = plain;
    named.sequence = 101;
    named.level = 5;
    named.hasModuleName = true;
    named.moduleName = "net";
    named.module = 9;
    named.hasThreadName = true;
    named.threadName = "worker";
    sRecord odd = plain;
    odd.sequence = 102;
    odd.level = 7;
    odd.hasFileName = false;
    odd.hasFunction = false;
    odd.text = "\xff\xfe ok";
    sRecord unreadable = plain;
    // A copy of plain, still with sequence 100, which sits at index 3 where reading is made to
    // fail.
    sRecord huge = plain;
    huge.sequence = 104;
    huge.text = std::string(20000, 'x');
    for (const sRecord& record : {plain, named, odd, unreadable, huge})
    {
        m_pTraces->Add(record);
    }
    // Reading record 3 fails, so row 3 shows "---" and is drawn as an unreadable row.
    m_pTraces->Fail_At(3);
    // With unterminated texts, the 20000-character message tests that reading stops at the
    // buffer's end.
    m_pTraces->Set_Texts_Unterminated(true);
    Open(false);
    QTableWidgetEx* table = Table();
    // Twenty or more rows with only five records leave empty rows from row 5 down.
    ASSERT_GE(table->rowCount(), 20);

    // Each invalid UTF-8 byte, \xff and \xfe, becomes one replacement character.
    const QString replacement = QString(QChar(QChar::ReplacementCharacter));
    const struct
    {
        int     row;
        int     column;
        QString text;
    } cells[] = {
        {0, 0, "100"}, {0, 1, "7"}, {0, 2, "Trace"}, {0, 3, "3"}, {0, 4, "1"}, {0, 5, "0x001a"}, {0, 6, "main.cpp"},
        {0, 7, "42"}, {0, 8, "Run"}, {0, 10, "hello"},
        {1, 2, "CriTical"}, {1, 3, "net (9)"}, {1, 5, "worker (0x001a)"},
        {2, 2, "7"}, {2, 6, ""}, {2, 8, ""}, {2, 10, replacement + replacement + " ok"},
        {3, 0, "---"}, {3, 10, "---"},
        {5, 0, ""}, {19, 10, ""},
    };
    for (const auto& c : cells)
    {
        EXPECT_EQ(Cell(c.row, c.column), c.text) << c.row << "," << c.column;
    }
    // A message without a terminator within the buffer is cut at the buffer's capacity.
    EXPECT_EQ(Cell(4, 10), QString(static_cast<int>(CSorlen::TEXT_CAPACITY), QChar('x')));

    // Rows with a record are enabled on grey; the failed row is disabled on red; empty rows are
    // disabled with no brush.
    const struct
    {
        int    row;
        bool   enabled;
        QBrush background;
    } rows[] = {
        {0, true, QBrush(QColor(160, 160, 160))},
        {3, false, QBrush(QColor(255, 128, 128))},
        {4, true, QBrush(QColor(160, 160, 160))},
        {5, false, QBrush(Qt::NoBrush)},
        {19, false, QBrush(Qt::NoBrush)},
    };
    for (const auto& r : rows)
    {
        for (int column = 0; column < 11; ++column)
        {
            QTableWidgetItem* cell = table->item(r.row, column);
            EXPECT_EQ((cell->flags() & Qt::ItemIsEnabled) != 0, r.enabled) << r.row << "," << column;
            EXPECT_EQ(cell->background(), r.background) << r.row << "," << column;
        }
    }
    EXPECT_EQ(table->item(0, 10)->foreground(), QBrush(Qt::black));
}

TEST_F(SorlenViewer, TimeColumnInEveryFormat)
{
    // Ticks takes hours, minutes, seconds, milliseconds, microseconds and tenths of a microsecond
    // after the stream start, which is 30.08.2011 16:08:00.
    const uint64_t first = Ticks(1, 2, 3, 4, 5, 6);
    for (const uint64_t time : {first, Ticks(27, 0, 0), Ticks(26, 0, 0)})
    {
        sRecord record;
        record.time = time;
        m_pTraces->Add(record);
    }
    Open(false);
    QComboBox* format = Find<QComboBox>("m_pCbx_Time_Format");
    // The medium format is chosen when the viewer opens.
    EXPECT_EQ(format->currentIndex(), CSorlen::eTimeMedium);

    const struct
    {
        int         format;
        const char* rows[3];
    } cases[] = {
        {CSorlen::eTimeFull,
         {"30.08.2011 17:10:03.004'005\"6", "31.08.2011 19:08:00.000'000\"0", "31.08.2011 18:08:00.000'000\"0"}},
        {CSorlen::eTimeMedium, {"17:10:03.004'005\"6", "19:08:00.000'000\"0", "18:08:00.000'000\"0"}},
        {CSorlen::eTimeShort, {"10:03.004'005\"6", "08:00.000'000\"0", "08:00.000'000\"0"}},
        {CSorlen::eTimeOffset, {"+01:02:03.004'005\"6", "+27:00:00.000'000\"0", "+26:00:00.000'000\"0"}},
        // The first row shows no difference; a record earlier than the one above shows a negative one.
        {CSorlen::eTimeDiff, {"+00:00:00.000'000\"0", "+25:57:56.995'994\"4", "-01:00:00.000'000\"0"}},
    };
    for (const auto& c : cases)
    {
        format->setCurrentIndex(c.format);
        EXPECT_EQ(m_pViewer->Get_Time_Format(), c.format);
        for (int row = 0; row < 3; ++row)
        {
            EXPECT_EQ(Cell(row, 9).toStdString(), c.rows[row]) << "format " << c.format << " row " << row;
        }
    }
}

TEST_F(SorlenViewer, DiffCountsFromTheNearestRowThatShowedARecord)
{
    for (const uint64_t time : {Ticks(0, 0, 5), Ticks(0, 0, 6), Ticks(0, 0, 9)})
    {
        sRecord record;
        record.time = time;
        m_pTraces->Add(record);
    }
    // Record 1 is unreadable, so row 2's difference skips it and counts from row 0: 9 s − 5 s = 4
    // s.
    m_pTraces->Fail_At(1);
    Open(false);
    Find<QComboBox>("m_pCbx_Time_Format")->setCurrentIndex(CSorlen::eTimeDiff);
    EXPECT_EQ(Cell(0, 9), "+00:00:00.000'000\"0");
    EXPECT_EQ(Cell(1, 9), "---");
    EXPECT_EQ(Cell(2, 9), "+00:00:04.000'000\"0");
}

TEST_F(SorlenViewer, KeysWheelAndSliderMoveTheWindow)
{
    Set_Records(1000);
    Open(false);
    QTableWidgetEx* table = Table();
    const uint64_t rows = static_cast<uint64_t>(table->rowCount());
    ASSERT_GE(rows, 10u);
    // The last window start that still fills the table, e.g. 980 with 20 rows.
    const uint64_t last = 1000 - rows;
    QSlider* slider = Find<QSlider>("m_pTraces_Slider");
    // Puts the cursor on row 0, column 1, through both the viewer's slot and the table.
    m_pViewer->SLT_Traces_Cell_Clicked(0, 1);
    table->setCurrentCell(0, 1);

    const struct
    {
        const char*           step;
        std::function<void()> act;
        uint64_t              start;
        int                   currentRow;    // -2: not checked
        bool                  autoScroll;
    } steps[] = {
        {"End", [&] { Key(Qt::Key_End); }, last, static_cast<int>(rows) - 1, true},
        {"Home", [&] { Key(Qt::Key_Home); }, 0, 0, false},
        {"Page Down", [&] { Key(Qt::Key_PageDown); }, rows - 1, -2, false},
        {"Page Up", [&] { Key(Qt::Key_PageUp); }, 0, -2, false},
        {"wheel toward the user", [&] { Wheel(-120); }, 4, -2, false},
        {"wheel away", [&] { Wheel(120); }, 0, -2, false},
        {"wheel away at the start", [&] { Wheel(120); }, 0, -2, false},
        {"Down on the last row", [&] {
             // Down on the last row scrolls the window by one record instead of moving the cursor.
             table->setCurrentCell(static_cast<int>(rows) - 1, 1);
             Key(Qt::Key_Down);
         }, 1, -2, false},
        {"Down inside", [&] {
             // Down inside the page moves only the cursor, from row 2 to row 3, and the window
             // stays at 1.
             table->setCurrentCell(2, 1);
             Key(Qt::Key_Down);
         }, 1, 3, false},
        {"Up on row 0 repeated 3 times", [&] {
             SCOPED_TRACE("");
             // The window moves from 1 to 10; three Ups on row 0 then scroll it back to 7, and the
             // cursor stays on row 0.
             m_pViewer->SLT_Traces_Scroll(9, false);
             table->setCurrentCell(0, 1);
             Key(Qt::Key_Up, 3);
         }, 7, 0, false},
        {"Up on row 0 near the start", [&] {
             // From 7 back to 2; three Ups would reach −1, so the window stops at 0.
             m_pViewer->SLT_Traces_Scroll(-5, false);
             table->setCurrentCell(0, 1);
             Key(Qt::Key_Up, 3);
         }, 0, 0, false},
        {"slider clicked at its end", [&] {
             // A click that lands at the slider's maximum jumps to the last page and turns
             // auto-scroll on.
             slider->setSliderPosition(slider->maximum());
             slider->setSliderDown(true);
             slider->setSliderDown(false);
         }, last, -2, true},
        {"slider dragged to its end", [&] {
             m_pViewer->SLT_Traces_Scroll(QTableWidgetEx::SCROLL_HOME, false);
             // Dragging to the same end reaches the last page but leaves auto-scroll off.
             slider->setSliderDown(true);
             slider->setSliderPosition(slider->maximum());
             slider->setSliderDown(false);
         }, last, -2, false},
        {"slider clicked in the middle", [&] {
             // Half the slider's range maps to record 500 of 1000.
             slider->setSliderPosition(slider->maximum() / 2);
             slider->setSliderDown(true);
             slider->setSliderDown(false);
         }, 500, -2, false},
    };
    for (const auto& s : steps)
    {
        s.act();
        EXPECT_EQ(m_pViewer->Get_Window_Start(), s.start) << s.step;
        EXPECT_EQ(Auto_Scroll(), s.autoScroll) << s.step;
        if (s.currentRow != -2)
        {
            EXPECT_EQ(table->currentRow(), s.currentRow) << s.step;
        }
        // After every step, row 0's sequence must equal the window start, which shows the table
        // was refilled.
        EXPECT_EQ(Cell(0, 0), QString::number(m_pViewer->Get_Window_Start())) << s.step;
    }
}

TEST_F(SorlenViewer, NarrowWindowHidesTabsAndPages)
{
    Set_Records(3);
    Open(false);
    QPushButton* info = Find<QPushButton>("m_pTab_Info");
    QStackedWidget* pages = Find<QStackedWidget>("m_pStw_Controls");
    info->click();
    ASSERT_TRUE(info->isChecked());
    EXPECT_FALSE(pages->isHidden());
    // The Info tab opens the stacked controls at page 6.
    EXPECT_EQ(pages->currentIndex(), 6);

    const struct
    {
        int  width;
        bool tabs;
    } cases[] = {{619, false}, {620, true}, {500, false}, {1200, true}};
    for (const auto& c : cases)
    {
        m_pViewer->resize(c.width, 500);
        QApplication::processEvents();
        EXPECT_EQ(!info->isHidden(), c.tabs) << c.width;
        EXPECT_EQ(!pages->isHidden(), c.tabs) << c.width;
    }
    // Clicking the open tab closes the pages.
    info->click();
    EXPECT_TRUE(pages->isHidden());
}

TEST_F(SorlenViewer, LiveStreamIsFollowedUntilItEnds)
{
    Set_Records(5);
    // Opened as a live stream, so auto-scroll and the verbosity controls start out enabled.
    Open(true);
    const uint64_t rows = static_cast<uint64_t>(Table()->rowCount());
    EXPECT_TRUE(Auto_Scroll());
    EXPECT_TRUE(Find<QCheckBox>("m_pCbx_AutoScroll")->isEnabled());
    EXPECT_TRUE(Find<QPushButton>("m_pBtn_Verbosity")->isEnabled());

    m_pTraces->Set_Count(500);
    // As the stream grows to 500, auto-scroll keeps the last page in view and the slider sits at
    // 10000.
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_pViewer->Get_Window_Start() == 500 - rows; }, 30000));
    EXPECT_EQ(Cell(0, 0), QString::number(500 - rows));
    EXPECT_EQ(Find<QSlider>("m_pTraces_Slider")->value(), 10000);

    // When the stream stops being active, auto-scroll is turned off and disabled, and so are the
    // verbosity controls.
    m_pStream->Set_Active(0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Find<QCheckBox>("m_pCbx_AutoScroll")->isEnabled(); }, 30000));
    EXPECT_FALSE(Auto_Scroll());
    EXPECT_FALSE(Find<QPushButton>("m_pBtn_Verbosity")->isEnabled());
    EXPECT_FALSE(Find<QCheckBox>("m_pCbx_Save_Verbosity")->isEnabled());
    // The timer has stopped: growth is no longer followed.
    const uint64_t calls = m_pTraces->Calls();
    m_pTraces->Set_Count(900);
    QTest::qWait(700);
    EXPECT_EQ(m_pTraces->Calls(), calls);
}

TEST_F(SorlenViewer, StatusShowsFilterAndConnection)
{
    Set_Records(3);
    Open(true);
    QLabel* status = Find<QLabel>("m_pLbl_Status");
    const char* green = "color: rgb(0, 170, 0);";
    const char* red = "color: rgb(230, 0, 3);";
    const char* black = "color: rgb(0, 0, 0);";
    const struct
    {
        int32_t     filter;
        uint32_t    active;
        uint32_t    state;
        bool        silent;
        const char* text;
        const char* style;
    } cases[] = {
        {42, 1, 0, false, "Filtered (42 %)", "color: rgb(31, 11, 255);"},
        {-1, 1, Tz::eStreamOnline, false, "OnLine", green},
        {-1, 1, Tz::eStreamOffline, false, "OffLine", red},
        {-1, 1, Tz::eStreamFinished, false, "Finished", black},
        {-1, 1, 7, false, "Unknown", red},
        {-1, 0, Tz::eStreamOnline, false, "Finished", black},
        {-1, 1, Tz::eStreamOnline, true, "Finished", black},      // a stream that answers without writing
    };
    for (const auto& c : cases)
    {
        m_pTraces->Set_Filter_Percent(c.filter);
        m_pStream->Set_Active(c.active);
        m_pStream->Set_State(c.state);
        m_pStream->Set_Silent(c.silent);
        m_pViewer->Update_Status();
        EXPECT_EQ(status->text(), c.text);
        EXPECT_EQ(status->styleSheet(), c.style) << c.text;
    }
    // The colour is set only when the kind of status changes.
    status->setStyleSheet("color: rgb(1, 2, 3);");
    m_pViewer->Update_Status();
    EXPECT_EQ(status->styleSheet(), "color: rgb(1, 2, 3);");
}

TEST_F(SorlenViewer, SizeDurationAndCounters)
{
    Set_Records(3);
    const uint64_t counters[6] = {1, 2, 3, 4, 5, 6};
    m_pTraces->Set_Counters(counters);
    Open(false);
    for (int i = 0; i < 6; ++i)
    {
        const std::string name = "m_pLbl_Counter_" + std::to_string(i);
        EXPECT_EQ(Label(name.c_str()), QString::number(i + 1));
    }
    EXPECT_FALSE(Find<QLabel>("m_pLbl_Errors")->isHidden());
    // Six counters are set to 1 through 6; errors are the last two levels, Error and CriTical, so
    // 5 + 6 = 11.
    EXPECT_EQ(Label("m_pLbl_Errors"), "11 errors");

    const struct
    {
        uint64_t    size;
        const char* text;
    } sizes[] = {
        {0, "0.0 Kb"},          {1048575, "1024.0 Kb"},        {1048576, "1.0 Mb"},
        {0x3FFFFFFF, "1024.0 Mb"}, {0x40000000, "1.0 Gb"},    {0xFFFFFFFFFFull, "1024.0 Gb"},
        {1ull << 40, "1.0 Tb"},
    };
    for (const auto& s : sizes)
    {
        m_pReader->Set_Size(s.size);
        m_pViewer->Update_Size();
        EXPECT_EQ(Label("m_pLbl_File_Size"), s.text) << s.size;
    }

    const struct
    {
        uint64_t    count;
        uint64_t    lastTime;
        bool        readable;
        const char* text;
    } durations[] = {
        {1, Ticks(99, 0, 0), true, "00:00:00"},
        {2, Ticks(5, 6, 7), true, "05:06:07"},
        {2, Ticks(24, 0, 0), true, "1 day 00:00:00"},
        {9, Ticks(51, 0, 0), true, "2 days 03:00:00"},
        {9, Ticks(1, 0, 0), false, "--:--:--"},
    };
    for (const auto& d : durations)
    {
        const uint64_t lastTime = d.lastTime;
        const uint64_t count = d.count;
        m_pTraces->Set_Generator(count, [lastTime, count](uint64_t index, sRecord& record) {
            record.time = index + 1 == count ? lastTime : 0;
        });
        if (!d.readable)
        {
            // Makes the generated stream's last record unreadable.
            m_pTraces->Fail_At(d.count - 1);
        }
        m_pViewer->Update_Duration();
        EXPECT_EQ(Label("m_pLbl_File_Duration"), d.text) << d.count;
    }
}

TEST_F(SorlenViewer, UtcOffsetInWholeHours)
{
    Set_Records(1);
    const struct
    {
        int32_t     seconds;
        const char* text;
    } cases[] = {
        {19800, "5 hours"}, {3600, "1 hour"}, {-3600, "-1 hour"}, {0, "0 hours"}, {5399, "1 hour"}, {-7200, "-2 hours"},
    };
    for (const auto& c : cases)
    {
        // The offset is set before each Open, and the viewer is released after each case.
        m_pReader->Info().iTimeZone = c.seconds;
        Open(false);
        EXPECT_EQ(Label("m_pLbl_UTC_Offset"), c.text) << c.seconds;
        m_pViewer->Release();
        m_pViewer = nullptr;
    }
}

TEST_F(SorlenViewer, RowHeightFromTheFontOrItsProperty)
{
    Set_Records(2000);
    const struct
    {
        long long fontSize;
        long long rowHeight;
        int       expected;
    } cases[] = {
        {11, 0, 23}, {16, 0, 33}, {16, 40, 40}, {0, 0, 1}, {5, 0, 10},
    };
    for (const auto& c : cases)
    {
        m_pProp->Release();
        // A fresh property group per case, so no setting carries over from the previous case.
        CProperty::Create(nullptr, CProperty::eGroup, "Viewer: K3 Trace", m_pProp);
        Set_Int("Font size", c.fontSize);
        Set_Int("Row Height", c.rowHeight);
        Open(false, 986, 400);
        QTableWidgetEx* table = Table();
        EXPECT_EQ(m_pViewer->Get_Row_Height(), c.expected) << c.fontSize << "/" << c.rowHeight;
        EXPECT_EQ(table->verticalHeader()->minimumSectionSize(), c.expected);
        // The table shows as many rows as whole row heights fit in its viewport.
        EXPECT_EQ(table->rowCount(), table->viewport()->height() / c.expected);
        EXPECT_EQ(table->rowHeight(0), c.expected);
        EXPECT_TRUE(m_pViewer->Get_Table_Font().fixedPitch());
        m_pViewer->Release();
        m_pViewer = nullptr;
    }
}

TEST_F(SorlenViewer, TitleNamesTheStreamOrShowsTheSample)
{
    Set_Records(1);
    Tz::stStreamInfo& info = m_pReader->Info();
    Set_Info_Text(info.pNode, sizeof(info.pNode), "host1");
    Set_Info_Text(info.pProcessName, sizeof(info.pProcessName), "app");
    Set_Info_Text(info.pStreamName, sizeof(info.pStreamName), "Main");
    info.dwProcessId = 1234;
    // Ticks are 100 ns each, so 10,000,000 ticks before the stream start makes the process start
    // at 16:07:59.
    const uint64_t processStart = STREAM_START - 10000000ull;
    info.sProcessTime = {static_cast<uint32_t>(processStart), static_cast<uint32_t>(processStart >> 32)};

    Open(false);
    // The title is "\\node\process (pid) process start\stream stream start".
    EXPECT_EQ(m_pViewer->windowTitle().toStdString(), "\\\\host1\\app (1234) 30.08.2011 16:07:59\\Main 30.08.2011 16:08:00");
    m_pViewer->Release();
    m_pViewer = nullptr;

    // Names that fill their fields without a terminator are read no further than the fields.
    memset(info.pProcessName, 'p', sizeof(info.pProcessName));
    memset(info.pStreamName, 's', sizeof(info.pStreamName));
    Open(false);
    const std::string title = m_pViewer->windowTitle().toStdString();
    EXPECT_NE(title.find("\\" + std::string(128, 'p') + " (1234)"), std::string::npos) << title;
    EXPECT_NE(title.find("\\" + std::string(64, 's') + " 30.08.2011"), std::string::npos) << title;
    m_pViewer->Release();
    m_pViewer = nullptr;

    // With "Show Title" set to 0, the title is a fixed sample, not the stream's names.
    Set_Int("Show Title", 0);
    Open(false);
    EXPECT_EQ(m_pViewer->windowTitle().toStdString(),
              "\\\\ServerPc\\Test process (10205) 01.01.2017 16:45:20\\My trace stream 01.01.2017 16:45:21");
}

// Names from the stream are shown as they are, "%1" and "%2" included: none of them takes another value's place.
TEST_F(SorlenViewer, NamesWithArgumentMarkersShowAsGiven)
{
    struct Case
    {
        const char* module;
        uint32_t    id;
        const char* function;
        uint16_t    line;
        const char* moduleCell;
        const char* functionField;
    };
    const Case cases[] = {
        {"mod%1x%2", 1, "Run%1", 7, "mod%1x%2 (1)", "Run%1, line 7"},
        {"p%1q", 6853, "%2%1", 42, "p%1q (6853)", "%2%1, line 42"},
        {"%2", 9, "f%L1%%2", 0, "%2 (9)", "f%L1%%2, line 0"},
    };
    uint32_t sequence = 0;
    for (const Case& c : cases)
    {
        sRecord record;
        record.sequence = sequence++;
        record.hasModuleName = true;
        record.moduleName = c.module;
        record.module = c.id;
        record.function = c.function;
        record.line = c.line;
        m_pTraces->Add(record);
    }
    Open(false);
    QTableWidgetEx* table = Table();
    ASSERT_GE(table->rowCount(), 3);
    for (int row = 0; row < 3; ++row)
    {
        const Case& c = cases[row];
        EXPECT_EQ(Cell(row, 3), QString::fromUtf8(c.moduleCell)) << row;
        table->setCurrentCell(row, 3);
        EXPECT_EQ(Find<QLineEdit>("m_pFunction_Name")->text(), QString::fromUtf8(c.functionField)) << row;
    }
}

TEST_F(SorlenViewer, CursorDescriptionAndClamp)
{
    Set_Records(10);
    Open(false);
    QTableWidgetEx* table = Table();
    ASSERT_GE(table->rowCount(), 10);
    // Before any record is picked, the file field shows this placeholder.
    EXPECT_EQ(Find<QLineEdit>("m_pFile_Name")->text(), "Item is not selected");

    m_pViewer->SLT_Traces_Cell_Clicked(9, 2);
    table->setCurrentCell(9, 2);
    EXPECT_EQ(m_pViewer->Get_Cursor_Index(), 9u);
    EXPECT_EQ(Find<QLineEdit>("m_pFile_Name")->text(), "/src/app/main.cpp");
    EXPECT_EQ(Find<QLineEdit>("m_pFunction_Name")->text(), "Run, line 42");

    // The stream shrinks under the cursor: it moves to the last record that is left.
    m_pTraces->Set_Count(9);
    // After the stream shrinks to 9 records, the update puts a cursor at index 9 onto index 8, the
    // last record, in both the viewer and the table.
    m_pViewer->Update_Traces(1);
    EXPECT_EQ(m_pViewer->Get_Cursor_Index(), 8u);
    EXPECT_EQ(table->currentRow(), 8);
}

TEST_F(SorlenViewer, HighlightUnderlinesRowsLikeTheCursorRecord)
{
    const struct
    {
        uint16_t    id;
        uint32_t    thread;
        bool        hasFile;
        const char* function;
    } records[] = {
        {5, 1, true, "Run"}, {6, 1, true, "Stop"}, {5, 2, false, "Run"}, {7, 2, true, "Run"}, {5, 1, true, "Stop"},
    };
    for (const auto& r : records)
    {
        sRecord record;
        record.id = r.id;
        record.thread = r.thread;
        record.hasFileName = r.hasFile;
        record.function = r.function;
        m_pTraces->Add(record);
    }
    Open(false);
    QComboBox* kind = Find<QComboBox>("m_pCbx_Highlight");
    auto underlined = [&]() {
        std::string rows;
        for (int row = 0; row < 5; ++row)
        {
            rows += Table()->item(row, 10)->font().underline() ? '_' : '.';
        }
        return rows;
    };
    const struct
    {
        int         cursorRow;
        int         kind;
        const char* rows;
    } cases[] = {
        {0, 1, "_._._"},    // same ID as record 0
        {1, 1, "._..."},    // the underline follows the cursor
        {0, 4, "__.._"},    // same thread
        {0, 5, "__.__"},    // same file: a record without one never matches
        {1, 6, "._.._"},    // same function
        {0, 0, "....."},    // disabled: every underline goes
    };
    for (const auto& c : cases)
    {
        kind->setCurrentIndex(c.kind);
        m_pViewer->SLT_Traces_Cell_Clicked(c.cursorRow, 1);
        EXPECT_EQ(underlined(), c.rows) << "kind " << c.kind << " cursor " << c.cursorRow;
        // The predicate field is enabled only for kind 7.
        EXPECT_EQ(Find<QLineEdit>("m_pLed_Highlight_Predicate")->isEnabled(), c.kind == 7);
    }
    kind->setCurrentIndex(7);
    EXPECT_TRUE(Find<QLineEdit>("m_pLed_Highlight_Predicate")->isEnabled());
    EXPECT_EQ(underlined(), ".....");   // no compiled expression: nothing matches
}

TEST_F(SorlenViewer, ProgressDialogFollowsReports)
{
    Set_Records(3);
    Open(false);
    // Progress reported while there is no dialog is ignored; it does not create one.
    m_pViewer->SLT_Progress(10);    // no dialog: ignored
    EXPECT_EQ(m_pViewer->Get_Progress_Dialog(), nullptr);
    m_pViewer->Create_Progress_Dialog("Search ...", CSorlen::eProgressFind);
    QProgressDialog* dialog = m_pViewer->Get_Progress_Dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Search ...");
    EXPECT_EQ(dialog->labelText(), "File position");
    EXPECT_EQ(dialog->size(), QSize(220, 100));
    m_pViewer->SLT_Progress(37);
    // The first report shows the dialog and sets its value.
    EXPECT_FALSE(dialog->isHidden());
    EXPECT_EQ(dialog->value(), 37);
    QPointer<QProgressDialog> guard(dialog);
    // Cancelling drops the viewer's pointer at once; the QPointer then observes the dialog object
    // being destroyed afterwards.
    emit dialog->canceled();
    EXPECT_EQ(m_pViewer->Get_Progress_Dialog(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 30000));
}

// With the server's own logging on, the viewer writes through the trace channel shared as "TZ:Tr".
TEST_F(SorlenViewer, LogsThroughTheSharedChannel)
{
    Set_Records(1);
    Set_Info_Text(m_pReader->Info().pProcessName, sizeof(m_pReader->Info().pProcessName), "app");
    CTempFolder folder;
    // A file sink writing text into the temporary folder, with the format given as it stands.
    const std::string options = "/K3.Sink=FileTxt /K3.Dir=" + folder.Path() + " \"/K3.Format=%ms\"";
    IK3_Client* client = K3_Create_Client(options.c_str());
    ASSERT_NE(client, nullptr);
    IK3_Trace* channel = K3_Create_Trace(client, "Logs", nullptr);
    ASSERT_NE(channel, nullptr);
    // The viewer finds this channel through the shared name "TZ:Tr".
    channel->Share("TZ:Tr");

    // A viewer given no reader reports failure and logs "m_iReader is NULL" with its address.
    CSorlen* failed = new CSorlen(nullptr, nullptr, nullptr, nullptr, nullptr, &m_cViewers);
    EXPECT_EQ(failed->Is_Failed(), 1);
    failed->Release();
    Open(false);
    const std::string title = m_pViewer->windowTitle().toStdString();
    m_pViewer->Release();
    m_pViewer = nullptr;
    // The channel is released and the client flushed before the files are read, so all the logged
    // text is on disk.
    channel->Release();
    client->Flush();
    client->Release();

    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
    {
        std::ifstream file(entry.path());
        std::stringstream content;
        content << file.rdbuf();
        text += content.str();
    }
    // Addresses print as hexadecimal integers after "0x".
    EXPECT_TRUE(std::regex_search(text, std::regex("\\[0x[0-9a-f]{8,}\\] m_iReader is NULL"))) << text;
    // Opening a viewer logs its title inside braces.
    EXPECT_NE(text.find("] Open trace viewer {" + title + "}"), std::string::npos) << text;
}

TEST(SliderStyle, LeftClickSetsTheSliderStraightThere)
{
    QSlider slider;
    CSliderStyle style(slider.style());
    // Left clicks set the slider's position directly; the page-set buttons stay as the base style
    // has them.
    EXPECT_EQ(style.styleHint(QStyle::SH_Slider_AbsoluteSetButtons), Qt::LeftButton);
    EXPECT_EQ(style.styleHint(QStyle::SH_Slider_PageSetButtons),
              slider.style()->styleHint(QStyle::SH_Slider_PageSetButtons));
}

TEST_F(SorlenViewer, Screenshots)
{
    // A generated stream of 100000 varied records, so the screenshots show full pages.
    m_pTraces->Set_Generator(100000, [](uint64_t index, sRecord& record) {
        static const char* const texts[] = {"Connection to 10.0.0.7:9012 established", "Request 77 completed in 12 ms",
                                            "Timeout waiting for reply from node 3", "Flushed 4096 bytes to disk"};
        record.sequence = static_cast<uint32_t>(index);
        record.id = static_cast<uint16_t>(index % 40);
        record.level = static_cast<uint32_t>(index % 6);
        record.thread = 0x1a + static_cast<uint32_t>(index % 3);
        record.hasThreadName = index % 3 == 0;
        record.threadName = "worker";
        record.time = index * 1234567;
        record.line = static_cast<uint16_t>(100 + index % 50);
        record.text = texts[index % 4];
    });
    // The counters add up to 100000, one count per record.
    const uint64_t counters[6] = {16667, 16667, 16667, 16667, 16666, 16666};
    m_pTraces->Set_Counters(counters);
    // 7340032 bytes is 7 × 1048576, shown as 7.0 Mb.
    m_pReader->Set_Size(7340032);
    Open(false, 1100, 520);
    Find<QPushButton>("m_pTab_Info")->click();
    m_pViewer->SLT_Traces_Scroll(5000, false);
    QApplication::processEvents();
    // SORLEN_SCREENSHOTS names the folder the images are saved in.
    EXPECT_TRUE(m_pViewer->grab().save(SORLEN_SCREENSHOTS "/SorlenViewer.png"));

    // 600 pixels is below the 620 threshold, so this shot shows the narrow layout without tabs or
    // pages.
    m_pViewer->resize(600, 400);
    QApplication::processEvents();
    EXPECT_TRUE(m_pViewer->grab().save(SORLEN_SCREENSHOTS "/SorlenNarrow.png"));
}

} // namespace
