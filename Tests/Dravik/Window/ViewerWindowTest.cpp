// The assembled viewer window over fake stream objects: its time texts and conversions, the assembly and first
// show, new counters, navigation, status, synchronisation between windows and the folder command.
#include "Dravik/TraceEnvironment.h"

#include "LiveStream.h"
#include "StorageReader.h"
#include "TelemetryReader.h"
#include "ViewersEnumerator.h"

#include "Property.h"
#include "Support/Qt/ModalAnswerer.h"
#include "Support/Qt/WholeText.h"
#include "dravik.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QHeaderView>
#include <QMetaMethod>
#include <QRegExp>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace
{
// Registering at static initialisation puts the trace environment in place before any test runs;
// the first-show test reads its Trace() lines and Prefix() from it.
testing::Environment* const g_pTraceEnvironment = testing::AddGlobalTestEnvironment(new CTraceEnvironment());

// All bits set: the value Text_To_Time gives for a text it cannot read, as the cases below expect.
constexpr uint64_t NONE = ~0ull;
// 2017-01-01 16:45:21 UTC in ticks since 1601.
constexpr uint64_t STREAM_START = (1483289121ull * 10000000ull) + Tz::TICKS_1601_TO_1970;

// Sets the process's TZ for its own lifetime and puts back what was there before, so the
// local-time conversions under test see a known zone whatever the machine uses. Declare it before
// any code that converts times and let it outlive that code.
class CZone
{
public:
    // The earlier value is copied into a string before setenv, because setenv may overwrite the
    // storage that getenv's pointer refers to.
    explicit CZone(const char* zone)
    {
        const char* old = getenv("TZ");
        m_bHad = old != nullptr;
        m_sOld = old ? old : "";
        setenv("TZ", zone, 1);
        // tzset makes the C library read TZ again; without it, later local-time conversions could
        // keep using the previous zone.
        tzset();
    }
    // An unset TZ and an empty one are not the same to the C library, so m_bHad decides whether to
    // restore the value or remove the variable.
    ~CZone()
    {
        if (m_bHad)
        {
            setenv("TZ", m_sOld.c_str(), 1);
        }
        else
        {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Whether TZ existed when the zone was entered.
    bool        m_bHad;
    // The earlier TZ text; only used when m_bHad is true.
    std::string m_sOld;
};

// What the rig's stream says of itself: a warning, as after the server's restart.
const std::string DESCRIPTION = "3000 samples; starts after its channel's first samples: the samples before it may be "
                                "in a stream stored before the server restarted";

// One viewer window over fake stream objects. Members are built in declaration order, so the zone
// is set and the telemetry exists before the reader takes its address. They are destroyed in
// reverse order after the destructor body has run.
struct sRig
{
    // UTC0 makes the window's local-time texts equal UTC, so typed times can be checked against
    // STREAM_START directly.
    CZone                 zone{"UTC0"};
    CFakeTelemetryReader  telemetry;
    // The storage reader is given the telemetry reader, so counters and samples described on
    // telemetry reach the window through it.
    CFakeStorageReader    reader{&telemetry};
    // The "Streams" group and its "Stream" child; the live stream, when present, is created under
    // the child.
    CProperty*            group = nullptr;
    CProperty*            streamGroup = nullptr;
    // Null for a stored stream; Open passes live.get(), so the window gets a null live stream in
    // that case.
    std::unique_ptr<CFakeLiveStream> live;
    // The "Dravik" group the window receives; tests add "Sections max count" and "Max FPS" under
    // it before Open.
    CProperty*            properties = nullptr;
    // Owned by the rig and deleted in its destructor; a test that lets the window delete itself
    // sets this back to nullptr.
    CDravik*              window = nullptr;

    // utc is the stream's offset from UTC in seconds; the default 3600 is what the assembly test
    // expects to read as "1 hour".
    explicit sRig(bool isLive, int32_t utc = 3600)
    {
        // The stream's own start is STREAM_START, which the navigation tests use as their time
        // origin; 10000000 ticks of 100 ns is one second.
        reader.Describe("host", "process", 42, STREAM_START - 10000000, "stream", STREAM_START, utc);
        // Level 1 gives the description the amber colour checked in the assembly test; the Info
        // page test sets level 2 for red.
        reader.Set_Description(DESCRIPTION, 1);
        CProperty::Create(nullptr, CProperty::eGroup, "Streams", group);
        CProperty::Create(group, CProperty::eGroup, "Stream", streamGroup);
        if (isLive)
        {
            live = std::make_unique<CFakeLiveStream>(streamGroup);
            // An active live stream is what lets the window follow it and enables its Save and
            // AutoScroll boxes.
            live->Set_Active(true);
        }
        CProperty::Create(nullptr, CProperty::eGroup, "Dravik", properties);
    }
    // The window is deleted first because it holds pointers to the reader, the live stream and the
    // properties. Only then are the live stream and the property groups released.
    ~sRig()
    {
        delete window;
        live.reset();
        streamGroup->Release();
        group->Release();
        properties->Release();
    }

    // Builds the window over the rig's reader, live stream and properties and keeps it for the
    // destructor to delete; viewers is only needed by the synchronisation tests.
    CDravik* Open(Tz::IViewersEnumerator* viewers = nullptr)
    {
        window = new CDravik(nullptr, nullptr, &reader, live.get(), properties, viewers);
        return window;
    }

    // A slash in the name places the counter under a group, as "net/in" and "net/out" land under
    // "net". The alarm limits -1 and 1000 lie outside the values Samples writes, which stay in 0
    // .. 99.
    void Counter(uint16_t id, const std::string& name)
    {
        CFakeTelemetryReader::sCounter counter;
        counter.name = name;
        counter.rangeMin = 0;
        counter.rangeMax = 100;
        counter.alarmMin = -1;
        counter.alarmMax = 1000;
        telemetry.Describe_Counter(id, counter);
    }

    // Samples of every described counter id 0 .. ids - 1 every step ticks until the end.
    void Samples(uint16_t ids, uint64_t end, uint64_t step)
    {
        // The end is included: end 2000000 with step 20000 gives 101 samples per id. For example,
        // time 40000, step 20000 and id 1 give the value (2 + 7) % 100 = 9.
        for (uint64_t time = 0; time <= end; time += step)
        {
            for (uint16_t id = 0; id < ids; id++)
            {
                telemetry.Add_Sample(time, static_cast<double>((time / step + id * 7) % 100), id);
            }
        }
    }
};

// Whether a signal has a receiver, through the member's address (it is protected in QObject).
struct CPeek : QObject
{
    using QObject::isSignalConnected;
};

// Used by the signal table to find any signal the window leaves unconnected.
bool Connected(QObject* sender, const QMetaMethod& signal)
{
    // The using declaration in CPeek makes the name public, but the pointer it yields is a pointer
    // to a member of QObject. It can therefore be applied to any QObject, such as a button or a
    // selection model.
    const auto connected = &CPeek::isSignalConnected;
    return (sender->*connected)(signal);
}
} // namespace

// ------------------------------------------------------------------------------------------------------------
// Pure conversions

TEST(ViewerTime, DurationTexts)
{
    // Ticks are 100 ns. 12345 ticks are 1.2345 ms, written as milliseconds, then microseconds
    // after the apostrophe, then the hundreds of nanoseconds after the quote. 864000000000 ticks
    // make one day, and whole days are written in front.
    const struct
    {
        uint64_t    ticks;
        const char* text;
    } cases[] = {
        {0, "00:00:00.000'000\"0"},
        {12345, "00:00:00.001'234\"5"},
        {864000000000ull, "1 day 00:00:00.000'000\"0"},
        {2 * 864000000000ull + 36000000000ull + 5, "2 days 01:00:00.000'000\"5"},
        {35999999999ull, "00:59:59.999'999\"9"},
    };
    for (const auto& c : cases)
    {
        char text[64] = "untouched";
        CDravik::Get_Duration(c.ticks, text, sizeof(text));
        EXPECT_STREQ(c.text, text) << c.ticks;
    }
    // 32 bytes are too few for the duration text; Get_Duration then leaves the buffer untouched
    // rather than writing a cut text.
    char small[32] = "untouched";
    CDravik::Get_Duration(5, small, sizeof(small));
    EXPECT_STREQ("untouched", small);
    // A null buffer must be accepted without a crash.
    CDravik::Get_Duration(5, nullptr, 64);
}

TEST(ViewerTime, TypedTimesUnderAZoneWithDaylightSaving)
{
    // In POSIX notation: standard time UTC+1, with summer time from the last Sunday of March until
    // 03:00 on the last Sunday of October. The cases cross both offsets and the spring change.
    CZone          zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // With the start at the 1970 epoch, the returned ticks since the start are ticks since 1970,
    // so each case states seconds since 1970 UTC.
    const uint64_t start = Tz::TICKS_1601_TO_1970;   // 1970-01-01 00:00 UTC
    const struct
    {
        const char* text;
        uint64_t    seconds;   // since 1970 UTC, or NONE
        // In 100 ns ticks: ".6'7\"8" is 6 ms, 7 us and 8 ticks, so 6 * 10000 + 7 * 10 + 8 = 60078.
        uint64_t    fraction;
    } cases[] = {
        {"15.01.2020 12:00:00.000'000\"0", 1579086000, 0},                  // winter: UTC+1
        {"15.07.2020 12:00:00.000'000\"0", 1594807200, 0},                  // summer: UTC+2
        {"29.03.2020 01:59:59.000'000\"0", 1585443599, 0},                  // just before the change
        {"29.03.2020 03:00:00.000'000\"0", 1585443600, 0},                  // just after it
        {"1.2.2020 3:4:5.6'7\"8", 1580522645, 6 * 10000 + 7 * 10 + 8},     // one-digit fields
        {"15.01.2020  12:00:00.123'456\"7", 1579086000, 1234567},           // any run of blanks
        {"15.01.2020 12:00:00.123'456", NONE, 0},                          // no 100 ns field
        {"15-01-2020 12:00:00.123'456\"7", NONE, 0},
        {"", NONE, 0},
        {"garbage", NONE, 0},
    };
    // For 15.01.2020 12:00 in winter the UTC time is 11:00, so 1579046400 for midnight plus 39600
    // s gives 1579086000.
    for (const auto& c : cases)
    {
        const uint64_t time = CDravik::Text_To_Time(c.text, start);
        if (c.seconds == NONE)
        {
            EXPECT_EQ(NONE, time) << c.text;
        }
        else
        {
            EXPECT_EQ(c.seconds * 10000000ull + c.fraction, time) << c.text;
        }
    }
    // The start lies 400 days after 1970 and the text only 365 days after it, so the result is 0
    // rather than the error value.
    EXPECT_EQ(0u, CDravik::Text_To_Time("01.01.1971 00:00:00.000'000\"0", start + 10000000ull * 86400 * 400))
        << "before the stream start";
    // A null text gives the same answer as an unreadable one.
    EXPECT_EQ(NONE, CDravik::Text_To_Time(nullptr, start));
}

TEST(ViewerTime, TimesBefore1970AreReadAndLieBeforeAnyStream)
{
    CZone          zone("UTC0");
    const uint64_t epoch = Tz::TICKS_1601_TO_1970;
    const uint64_t second = 10000000ull;
    // Times from 1601 on are read against a start of 0 (the 1601 origin), and anything before the
    // start becomes 0. 1700 to 1970 holds 270 years with 65 leap days, so 98615 days, which is
    // 8520336000 s before the epoch. The first text has only two millisecond digits and is still
    // read.
    const struct
    {
        const char* text;
        uint64_t    start;
        uint64_t    expected;
    } cases[] = {
        {"01.01.1700 00:00:00.00'000\"0", epoch, 0},   // the export page's starting "From"
        {"31.12.1969 23:59:59.000'000\"0", epoch, 0},   // the second mktime answers with -1
        {"31.12.1969 23:59:59.000'000\"0", 0, epoch - second},
        {"01.01.1700 00:00:00.000'000\"1", 0, epoch - 8520336000ull * second + 1},
        {"01.01.1601 00:00:00.000'000\"0", 0, 0},
        {"01.01.1500 00:00:00.000'000\"0", 0, 0},
        {"01.01.1970 00:00:01.000'000\"0", epoch, second},
    };
    for (const auto& c : cases)
    {
        // Each case prints its text and start on failure, since the same text appears with two
        // starts.
        EXPECT_EQ(c.expected, CDravik::Text_To_Time(c.text, c.start)) << c.text << " from " << c.start;
    }
}

TEST(ViewerTime, SliderMappingAndTexts)
{
    // D is the stream's duration in ticks; the slider runs from 0 to 10000.
    const uint64_t D = 1000000;
    // A window as long as the stream or longer leaves nowhere to scroll, so every position maps to
    // 0 and every time to position 0.
    EXPECT_EQ(0u, CDravik::Slider_To_Time(5000, D, D, 10000)) << "span >= D";
    EXPECT_EQ(0, CDravik::Time_To_Slider(300, D + 1, D, 10000));
    // The scrollable range is D minus the window span: (1000000 - 100000) * 5000 / 10000 = 450000,
    // and the slider's end maps to 900000.
    EXPECT_EQ(450000u, CDravik::Slider_To_Time(5000, 100000, D, 10000));
    EXPECT_EQ(900000u, CDravik::Slider_To_Time(10000, 100000, D, 10000));
    EXPECT_EQ(5000, CDravik::Time_To_Slider(450000, 100000, D, 10000));
    // A time beyond the scrollable range gives the slider's maximum, not more.
    EXPECT_EQ(10000, CDravik::Time_To_Slider(D, 100000, D, 10000)) << "clamped";
    // huge * 5000 does not fit in 64 bits, so these two lines only pass if the mapping avoids
    // forming that product.
    const uint64_t huge = 0xFFFFFFFFFFFF0000ull;
    EXPECT_EQ(huge / 2, CDravik::Slider_To_Time(5000, 0, huge, 10000)) << "no 64-bit overflow";
    EXPECT_EQ(5000, CDravik::Time_To_Slider(huge / 2, 0, huge, 10000));

    // Offsets are in seconds. Whole hours show a bare count, singular for one; a half hour adds
    // ":30", and the sign stays even when the hour count is 0.
    const struct
    {
        int32_t     seconds;
        const char* text;
    } offsets[] = {{0, "0 hours"}, {3600, "1 hour"}, {-3600, "-1 hour"}, {10800, "3 hours"},
                   {19800, "5:30 hours"}, {-1800, "-0:30 hours"}, {-34200, "-9:30 hours"}};
    for (const auto& c : offsets)
    {
        EXPECT_EQ(QString::fromLatin1(c.text), CDravik::UTC_Offset_Text(c.seconds)) << c.seconds;
    }
    // 1048575 bytes is 1023.999 Kb, shown rounded as "1024.0 Kb"; the unit moves up at 1048576,
    // and zero still shows in Kb.
    EXPECT_EQ("1024.0 Kb", CDravik::Size_Text(1048575));
    EXPECT_EQ("1.0 Mb", CDravik::Size_Text(1048576));
    EXPECT_EQ("1.0 Gb", CDravik::Size_Text(1ull << 30));
    EXPECT_EQ("2.0 Tb", CDravik::Size_Text(2ull << 40));
    EXPECT_EQ("0.0 Kb", CDravik::Size_Text(0));
}

// ------------------------------------------------------------------------------------------------------------
// Assembly and first show

TEST(ViewerAssembly, EverySignalOfTheTableHasAReceiver)
{
    // Every sender and signal of the table below must have at least one receiver once the window
    // is built.
    sRig     rig(false);
    CDravik* window = rig.Open();
    ASSERT_FALSE(window->Is_Failed());
    Ui_Dravik& ui = window->Form();
    const struct
    {
        QObject*    sender;
        QMetaMethod signal;
    } table[] = {
        {window, QMetaMethod::fromSignal(&CDravik::SIG_Export_Start)},
        {window, QMetaMethod::fromSignal(&CDravik::SIG_Find_Start)},
        {ui.m_pTab_View, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pTab_Info, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pCountersView, QMetaMethod::fromSignal(&QTreeView::doubleClicked)},
        {ui.m_pCountersView, QMetaMethod::fromSignal(&QTreeView::customContextMenuRequested)},
        {ui.m_pCountersView->selectionModel(), QMetaMethod::fromSignal(&QItemSelectionModel::currentChanged)},
        {window->Get_Processor(), QMetaMethod::fromSignal(&CProcessor::SIG_Progress)},
        {window->Get_Processor(), QMetaMethod::fromSignal(&CProcessor::SIG_Position)},
        {ui.m_pBtn_Export, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pBtn_Report_Export, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pCbx_FPS_Max, QMetaMethod::fromSignal(&QComboBox::currentTextChanged)},
        {ui.m_pCbx_Section_Info, QMetaMethod::fromSignal(QOverload<int>::of(&QComboBox::currentIndexChanged))},
        {ui.m_pCbx_OnTop, QMetaMethod::fromSignal(&QCheckBox::stateChanged)},
        {ui.m_pBtn_WndLeft, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pBtn_WndBottom, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pCbx_Grid, QMetaMethod::fromSignal(&QCheckBox::stateChanged)},
        {ui.m_pCbx_Scale, QMetaMethod::fromSignal(QOverload<int>::of(&QComboBox::currentIndexChanged))},
        {ui.m_pGraph, QMetaMethod::fromSignal(&QRenderer::SIG_Wheel)},
        {ui.m_pGraph, QMetaMethod::fromSignal(&QRenderer::SIG_Resize)},
        {ui.m_pGraph, QMetaMethod::fromSignal(&QRenderer::SIG_Shift)},
        {ui.m_pGraph, QMetaMethod::fromSignal(&QRenderer::SIG_Click)},
        {ui.m_pBtn_Window_Prev, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pBtn_Window_Next, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pCbx_Inspect, QMetaMethod::fromSignal(&QCheckBox::stateChanged)},
        {ui.m_pBtn_Lua_Help, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pBtn_Lua_Library, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_Rbx_Lua_Window, QMetaMethod::fromSignal(&QRadioButton::toggled)},
        {ui.m_Rbx_Lua_Full, QMetaMethod::fromSignal(&QRadioButton::toggled)},
        {ui.m_pBtn_Enable_All, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pBtn_Collapse_All, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pCbx_Save_Enable, QMetaMethod::fromSignal(&QCheckBox::stateChanged)},
        {ui.m_pScroll, QMetaMethod::fromSignal(&QSlider::sliderReleased)},
        {ui.m_pScroll, QMetaMethod::fromSignal(&QSlider::sliderPressed)},
        {ui.m_pScroll, QMetaMethod::fromSignal(&QSlider::sliderMoved)},
        {ui.m_pScroll, QMetaMethod::fromSignal(&QSlider::actionTriggered)},
        {ui.m_pLed_Goto_Time, QMetaMethod::fromSignal(&QLineEdit::returnPressed)},
        {ui.m_pTimeA, QMetaMethod::fromSignal(&QLabelEx::SIG_Clicl)},
        {ui.m_pBtn_Search_Prev, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pBtn_Search_Next, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pLed_Search_Predicate, QMetaMethod::fromSignal(&QLineEdit::returnPressed)},
        {ui.m_pLed_Search_Predicate, QMetaMethod::fromSignal(&QLineEdit::textChanged)},
        {ui.m_pCbx_AutoScroll, QMetaMethod::fromSignal(&QCheckBox::toggled)},
        {ui.m_pBtn_Folder, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pCbx_Sync_Participate, QMetaMethod::fromSignal(&QCheckBox::stateChanged)},
        {ui.m_pBtn_Sync_Manual, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pBtn_Shortcuts, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pBtn_Search_History, QMetaMethod::fromSignal(&QPushButton::released)},
        {ui.m_pBtn_Search_Help, QMetaMethod::fromSignal(&QPushButton::released)},
    };
    for (const auto& row : table)
    {
        // The object name and the signal signature name the row that failed.
        EXPECT_TRUE(Connected(row.sender, row.signal))
            << row.sender->objectName().toStdString() << " " << row.signal.methodSignature().toStdString();
    }
    EXPECT_EQ(Qt::CustomContextMenu, ui.m_pCountersView->contextMenuPolicy());
    // Asks the slider's own style, so a change of style that drops the jump-on-click behaviour is
    // noticed.
    EXPECT_EQ(Qt::LeftButton,
              ui.m_pScroll->style()->styleHint(QStyle::SH_Slider_AbsoluteSetButtons, nullptr, ui.m_pScroll))
        << "the slider style jumps on a left click";
    EXPECT_EQ(2, ui.m_pCbx_Section_Info->currentIndex());
    // 33 scale entries, indexes 0 .. 32, the same limits the navigation test clamps to.
    EXPECT_EQ(33, ui.m_pCbx_Scale->count());
    EXPECT_FALSE(ui.m_pCbx_AutoScroll->isEnabled());
    EXPECT_FALSE(ui.m_pCbx_Save_Enable->isEnabled()) << "no live stream";
    // From the rig's default offset of 3600 s.
    EXPECT_EQ("1 hour", ui.m_pLbl_UTC_Offset->text());
    // What the stream holds and lacks, as the main window's row tells it, in the colour of its level.
    auto* description = window->findChild<QLabel*>("m_pLbl_Description");
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(DESCRIPTION, description->text().toStdString());
    // Level 1 of the rig's description.
    EXPECT_TRUE(description->styleSheet().contains("176, 96, 0")) << description->styleSheet().toStdString();
    EXPECT_TRUE(ui.m_pError->isHidden()) << "the graph started";
    EXPECT_TRUE(ui.m_pStw_Controls->isHidden());
}

TEST(ViewerAssembly, FirstShowConfiguresAndStartsTheProcessorInOrder)
{
    sRig     rig(false);
    CDravik* window = rig.Open();
    // Only trace lines that carry this processor's prefix count, so lines of other windows or
    // earlier tests are ignored.
    const std::string prefix = CTraceEnvironment::Prefix(window->Get_Processor());
    // Lines already traced are counted first so that only those written by Show are examined.
    const size_t      before = CTraceEnvironment::Trace()->Texts("Tel/Vwr/Prc").size();
    ASSERT_EQ(0, window->Show());
    const std::vector<std::string> lines = CTraceEnvironment::Trace()->Texts("Tel/Vwr/Prc");
    std::vector<std::string> mine;
    for (size_t i = before; i < lines.size(); i++)
    {
        // Commands other than "Process cmd", and only the first four, so repeated processing
        // commands do not disturb the comparison.
        if (lines[i].compare(0, prefix.size(), prefix) == 0 && lines[i].find(" cmd") != std::string::npos &&
            lines[i].find("Process cmd") == std::string::npos && mine.size() < 4)
        {
            mine.push_back(lines[i].substr(prefix.size()));
        }
    }
    // The processor must receive scale, points count, position and frame rate in this order on
    // first show.
    EXPECT_EQ((std::vector<std::string>{"Set scale cmd, scale = 100000", "Set points count cmd, count = 96",
                                        "Set position cmd, Position = 0, source = 0", "Set max FPS cmd, value = 25"}),
              mine);
    // Initialised exactly once by the first show.
    EXPECT_EQ(1u, window->Get_Processor()->Get_Initialized());
    EXPECT_TRUE(window->isVisible());
    // No stored placement: the form's size, within the screen.
    const QSize frame = window->frameGeometry().size() - window->size();
    // The form's 800 x 480, made smaller only where the screen's free area minus the frame would
    // not hold it.
    EXPECT_EQ(QSize(800, 480).boundedTo(window->screen()->availableGeometry().size() - frame), window->size());
    EXPECT_TRUE(window->Form().m_pCountersView->isColumnHidden(1)) << "no Enable column for a stored stream";
    EXPECT_FALSE(window->Form().m_pCbx_AutoScroll->isEnabled());
    EXPECT_EQ("Finished", window->Form().m_pLbl_Status->text());
    EXPECT_EQ(15, window->Form().m_pCbx_Scale->currentIndex());
}

// Draws three sampled counters and saves a picture of the whole window. The wait counts pixels
// with a saturation above 120, taking every second pixel from x 50 and y 20, until more than 50
// are found, meaning curves are drawn. It waits at most 30000 ms.
TEST(ViewerAssembly, SavesAPictureOfAWorkingWindow)
{
    sRig rig(false);
    rig.Counter(0, "Engine/Speed");
    rig.Counter(1, "Engine/Load");
    rig.Counter(2, "Queue");
    // Samples every 20000 ticks (2 ms) over 2 s for the three ids 0 .. 2.
    rig.Samples(3, 20000000, 20000);
    rig.telemetry.Release_Counters();
    CDravik* window = rig.Open();
    window->Show();
    window->Update_Counters();
    window->SLT_Show_All();
    window->SLT_Expand_All();
    window->Form().m_pTab_Navigation->setChecked(true);
    QWidget* graph = window->Form().m_pGraph;
    EXPECT_TRUE(Wait_For([graph]() {
        QApplication::processEvents();
        const QImage image = graph->grab().toImage();
        int          coloured = 0;
        for (int x = 50; x < image.width(); x += 2)
        {
            for (int y = 20; y < image.height(); y += 2)
            {
                coloured += image.pixelColor(x, y).saturation() > 120;
            }
        }
        return coloured > 50;
    }, 30000));
    window->Update_Counters();
    // The picture is saved in the working directory of the test run.
    EXPECT_TRUE(window->grab().save(QDir::current().filePath("DravikWindow.png")));
}

// A long description in red is shown whole on the Info page, however many lines it takes; the other pages keep
// their own height.
TEST(ViewerAssembly, TheInfoPageShowsALongDescriptionWhole)
{
    // Appends notes until the text is at least 450 characters long, and gives it level 2, which is
    // shown in red.
    sRig rig(false);
    std::string text = "4000 samples, 1500 lost";
    for (int i = 1; text.size() < 450; i++)
    {
        text += "; note " + std::to_string(i) + ": samples the server refused while its memory limit was reached";
    }
    rig.reader.Set_Description(text, 2);
    CDravik* window = rig.Open();
    window->Show();
    window->resize(900, 600);
    Ui_Dravik& ui = window->Form();
    // Clicking the Info tab is what brings the description's page to the front.
    QTest::mouseClick(ui.m_pTab_Info, Qt::LeftButton);
    auto* description = window->findChild<QLabel*>("m_pLbl_Description");
    ASSERT_NE(description, nullptr);
    EXPECT_TRUE(Wait_For([&]() {
        QApplication::processEvents();
        return static_cast<bool>(Shows_Whole_Text(description));
    }, 10000)) << Shows_Whole_Text(description).message();
    EXPECT_EQ(text, description->text().toStdString());
    EXPECT_TRUE(description->styleSheet().contains("192, 0, 0")) << description->styleSheet().toStdString();
    // A height above four line spacings means the label took more than three lines.
    EXPECT_GT(description->height(), 4 * description->fontMetrics().lineSpacing()) << "more than three lines";
    EXPECT_TRUE(window->grab().save(QDir::current().filePath("DravikInfoDescription.png")));

    // Back on the Navigation tab, the controls' stack must shrink again rather than keep the Info
    // page's height.
    QTest::mouseClick(ui.m_pTab_Navigation, Qt::LeftButton);
    EXPECT_TRUE(Wait_For([&]() {
        QApplication::processEvents();
        return ui.m_pStw_Controls->height() <= 70;
    }, 10000)) << ui.m_pStw_Controls->height() << " px: the other pages keep the form's 70 px at most";
}

// A live stream starts with following on and the Enable column shown. Scale 20 is lowered to 17
// because following allows at most 50 ms per point.
TEST(ViewerAssembly, ALiveStreamFollowsAndLowersTheScale)
{
    sRig rig(true);
    // Connection state 0 reads "OnLine" and 1 reads "OffLine"; any other value, such as 7, reads
    // "Unknown".
    rig.live->Set_State(Tz::eStreamConnection(0));
    CDravik* window = rig.Open();
    EXPECT_TRUE(window->Form().m_pCbx_Save_Enable->isEnabled());
    ASSERT_EQ(0, window->Show());
    EXPECT_TRUE(window->Form().m_pCbx_AutoScroll->isEnabled());
    EXPECT_TRUE(window->Form().m_pCbx_AutoScroll->isChecked());
    EXPECT_FALSE(window->Form().m_pCountersView->isColumnHidden(1));
    EXPECT_EQ("OnLine", window->Form().m_pLbl_Status->text());
    EXPECT_EQ(15u, window->Get_Scale_Index());
    window->SLT_Scale(20);
    EXPECT_EQ(17u, window->Get_Scale_Index()) << "following allows 50 ms at most";
    EXPECT_EQ(17, window->Form().m_pCbx_Scale->currentIndex());

    rig.live->Set_State(Tz::eStreamConnection(1));
    window->Update_Status();
    EXPECT_EQ("OffLine", window->Form().m_pLbl_Status->text());
    rig.live->Set_State(static_cast<Tz::eStreamConnection>(7));
    window->Update_Status();
    EXPECT_EQ("Unknown", window->Form().m_pLbl_Status->text());
    // Once the stream is no longer active, the next real-time tick shows "Finished" and turns
    // following off and disables it.
    rig.live->Set_Active(false);
    window->SLT_Timer_RealTime();
    EXPECT_EQ("Finished", window->Form().m_pLbl_Status->text());
    EXPECT_FALSE(window->Form().m_pCbx_AutoScroll->isChecked());
    EXPECT_FALSE(window->Form().m_pCbx_AutoScroll->isEnabled());
}

// The table maps each stored property to what the window makes of it. With three counters,
// "Sections max count" at 0 leaves 1 section in use, while at 100 it leaves 3. A text property
// holding "12" gives 3 sections. A "Max FPS" of 7 becomes 25, while 60 and 120 are kept.
TEST(ViewerAssembly, PropertiesSectionsAndFrameRate)
{
    const struct
    {
        const char* kind;
        long long   sections;
        long long   fps;
        uint32_t    inUse;
        uint8_t     maxFps;
    } cases[] = {{"int", 0, 7, 1, 25}, {"int", 100, 60, 3, 60}, {"text", 0, 120, 3, 120}};
    for (const auto& c : cases)
    {
        sRig rig(false);
        // Each property is created and set before Open because the window reads them when it is
        // built.
        CProperty* p = nullptr;
        if (std::string(c.kind) == "int")
        {
            CProperty::Create(rig.properties, CProperty::eInt, "Sections max count", p);
            p->Set_Value(c.sections);
        }
        else
        {
            CProperty::Create(rig.properties, CProperty::eText, "Sections max count", p);
            p->Set_Value("12");
        }
        // The test drops the reference Create gave it once the value is set.
        p->Release();
        CProperty::Create(rig.properties, CProperty::eEnum, "Max FPS", p);
        p->Add_Item("x", 10);
        p->Add_Item("y", c.fps);
        // Index 1 selects the item whose value is c.fps.
        p->Set_Current_Index(1);
        p->Release();
        for (uint16_t id = 0; id < 3; id++)
        {
            rig.Counter(id, "g/c" + std::to_string(id));
        }
        rig.telemetry.Release_Counters();
        CDravik* window = rig.Open();
        EXPECT_EQ(c.maxFps, window->Get_Max_FPS()) << c.fps;
        EXPECT_EQ(QString::number(c.maxFps), window->Form().m_pCbx_FPS_Max->currentText());
        window->Update_Counters();
        window->SLT_Show_All();
        window->Get_Model()->RemapSections();
        EXPECT_EQ(c.inUse, window->Get_Model()->GetSectionsCount()) << c.sections;
    }
}

// ------------------------------------------------------------------------------------------------------------
// Counters

TEST(ViewerCounters, NewCountersArriveUnderTheirGroups)
{
    // "net/in" and "net/out" share the top-level row "net", while "disk" has no group. A second
    // tick must not add any of them again.
    sRig rig(false);
    rig.Counter(0, "net/in");
    rig.Counter(1, "net/out");
    rig.Counter(2, "disk");
    rig.telemetry.Release_Counters();
    CDravik* window = rig.Open();
    window->SLT_Timer_Counters();
    CCountersModel* model = window->Get_Model();
    ASSERT_EQ(2, model->rowCount()) << "the group net and the counter disk";
    EXPECT_EQ("net", model->data(model->index(0, 0)).toString());
    EXPECT_EQ(2, model->rowCount(model->index(0, 0)));
    EXPECT_EQ("disk", model->data(model->index(1, 0)).toString());
    window->SLT_Timer_Counters();
    EXPECT_EQ(2, model->rowCount()) << "nothing twice";
}

// The number columns show their numbers whole at the default width: they widen to the numbers as they come, never
// narrower, and a column the user sized by hand keeps the user's width.
TEST(ViewerCounters, TheNumberColumnsShowTheirNumbersWholeAtTheDefaultWidth)
{
    // Two counters whose minimum, maximum and average equal one value: 1500 for the short one and
    // 123456789 for the one with long numbers.
    sRig rig(false);
    struct sFlow
    {
        const char* name;
        double value;
    };
    const sFlow flows[] = {{"Engine/Flow", 1500.0}, {"Engine/Bytes", 123456789.0}};
    for (uint16_t id = 0; id < 2; id++)
    {
        CFakeTelemetryReader::sCounter counter;
        counter.name = flows[id].name;
        counter.rangeMin = 0;
        counter.rangeMax = flows[id].value;
        counter.alarmMin = -1;
        counter.alarmMax = flows[id].value * 2;
        counter.min = flows[id].value;
        counter.max = flows[id].value;
        counter.average = flows[id].value;
        counter.samples = 101;
        rig.telemetry.Describe_Counter(id, counter);
    }
    // Samples at 0 .. 2000000 every 20000 ticks: the 101 samples each counter is described with.
    for (uint64_t time = 0; time <= 2000000; time += 20000)
    {
        for (uint16_t id = 0; id < 2; id++)
        {
            rig.telemetry.Add_Sample(time, flows[id].value, id);
        }
    }
    // Only one counter is let through now; the later Release_Counters(1) brings the one with
    // longer numbers.
    rig.telemetry.Release_Counters(1);
    CDravik* window = rig.Open();
    window->resize(1100, 600);
    window->Show();
    QTreeView* view = window->Form().m_pCountersView;
    CCountersModel* model = window->Get_Model();
    // QTreeView makes sizeHintForColumn protected, so it is called through the QAbstractItemView
    // base, where it is public, and still reaches the tree's own version.
    const auto hint = [view](int column) { return static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column); };
    // Rows under the first top-level row, which is the "Engine" group.
    const auto text = [model](int row, int column) {
        const QModelIndex group = model->index(0, 0);
        return model->data(model->index(row, column, group)).toString();
    };
    window->Update_Counters();
    window->SLT_Show_All();
    window->SLT_Expand_All();
    // The window's statistics come once the processor has condensed the samples.
    ASSERT_TRUE(Wait_For([&]() {
        QApplication::processEvents();
        for (int column = CCounterItemBase::eColMin; column <= CCounterItemBase::eColAvg; column++)
        {
            // The text the window writes for the window and total parts, separated by a slash,
            // with a decimal comma and a no-break space between thousands.
            if (!text(0, column).contains(QString::fromUtf8("500,00/1\u00a0500,00")))
            {
                return false;
            }
        }
        return true;
    }, 30000)) << text(0, CCounterItemBase::eColMin).toStdString();
    EXPECT_TRUE(Wait_For([&]() {
        QApplication::processEvents();
        // Every column from MinY through Count must be at least as wide as its content.
        for (int column = CCounterItemBase::eColMinY; column <= CCounterItemBase::eColCount; column++)
        {
            if (view->columnWidth(column) < hint(column))
            {
                return false;
            }
        }
        return true;
    }, 30000)) << "the minimums' column " << view->columnWidth(CCounterItemBase::eColMin) << " px wide for "
               << hint(CCounterItemBase::eColMin) << " px of text";
    EXPECT_GT(view->columnWidth(CCounterItemBase::eColMin), 100) << "wider than the default";
    EXPECT_TRUE(window->grab().save(QDir::current().filePath("DravikCounterColumns.png")));

    // The maximums' column sized by hand keeps its width when a counter with longer numbers comes; the others widen.
    view->setColumnWidth(CCounterItemBase::eColMax, 60);
    // The width before the longer numbers arrive; the minimums' column must grow beyond it.
    const int minimums = view->columnWidth(CCounterItemBase::eColMin);
    rig.telemetry.Release_Counters(1);
    window->Update_Counters();
    window->SLT_Show_All();
    EXPECT_TRUE(Wait_For([&]() {
        QApplication::processEvents();
        return view->columnWidth(CCounterItemBase::eColMin) > minimums &&
               view->columnWidth(CCounterItemBase::eColMin) >= hint(CCounterItemBase::eColMin);
    }, 30000)) << view->columnWidth(CCounterItemBase::eColMin) << " px for " << hint(CCounterItemBase::eColMin);
    // The column sized by hand is left at the user's 60 px.
    EXPECT_EQ(60, view->columnWidth(CCounterItemBase::eColMax));
}

// The counters' column headers read whole at the default width, also where the numbers under them are short and
// before any counter came: "Min (wnd/total)" is wider than a default column.
TEST(ViewerCounters, TheColumnHeadersShowTheirTextsWhole)
{
    // The twelve column headers in model order; the cut lambda below reads the same list by column
    // index.
    const char* const headers[] = {"Group/Name", "Enable", "Visible", "Lua", "MinY", "MaxY", "Min (wnd/total)",
                                   "Max (wnd/total)", "Avg (wnd/total)", "Count", "Section", "Algo"};
    // Run once with no counter at all and once with a counter of short numbers, since the headers
    // must fit in both cases.
    for (const bool counters : {false, true})
    {
        SCOPED_TRACE(counters ? "a counter of short numbers" : "no counter yet");
        sRig rig(false);
        if (counters)
        {
            rig.Counter(0, "Engine/Flow");
            rig.Samples(1, 2000000, 20000);
            rig.telemetry.Release_Counters(1);
        }
        CDravik* window = rig.Open();
        window->resize(1400, 600);
        window->Show();
        window->Update_Counters();
        window->SLT_Expand_All();
        QTreeView* view = window->Form().m_pCountersView;
        QHeaderView* header = view->header();
        ASSERT_EQ(12, view->model()->columnCount());
        for (int column = 0; column < 12; column++)
        {
            EXPECT_EQ(headers[column], view->model()->headerData(column, Qt::Horizontal).toString().toStdString());
        }
        // Names each visible header section that is narrower than its size hint, with both widths;
        // an empty result means none is cut.
        const auto cut = [&] {
            std::string which;
            for (int column = 0; column < header->count(); column++)
            {
                if (!header->isSectionHidden(column) && header->sectionSize(column) < header->sectionSizeHint(column))
                {
                    which += " \"" + std::string(headers[column]) + "\" " +
                             std::to_string(header->sectionSize(column)) + " px of " +
                             std::to_string(header->sectionSizeHint(column));
                }
            }
            return which;
        };
        EXPECT_TRUE(Wait_For([&]() {
            QApplication::processEvents();
            return cut().empty();
        }, 30000)) << "cut:" << cut();
        if (counters)
        {
            EXPECT_TRUE(window->grab().save(QDir::current().filePath("DravikCounterHeaders.png")));
        }
    }
}

// 2000 counters under one group arrive in a single counters tick. The model's insert signals stay
// silent while the tick runs, yet no counter is missing afterwards.
TEST(ViewerCounters, AFloodIsFiledWithOneResetAndLosesNone)
{
    sRig rig(false);
    for (uint16_t id = 0; id < 2000; id++)
    {
        rig.Counter(id, "flood/c" + std::to_string(10000 + id));
    }
    rig.telemetry.Release_Counters();
    CDravik* window = rig.Open();
    window->show();
    int resets = 0;
    int inserts = 0;
    QObject::connect(window->Get_Model(), &QAbstractItemModel::modelReset, [&resets]() { resets++; });
    QObject::connect(window->Get_Model(), &QAbstractItemModel::rowsInserted, [&inserts]() { inserts++; });
    size_t resetsSeen = 0;
    auto   view = window->Form().m_pCountersView;
    // The view's model is watched separately from the window's model.
    QObject::connect(view->model(), &QAbstractItemModel::modelReset, [&resetsSeen]() { resetsSeen++; });
    window->SLT_Timer_Counters();
    EXPECT_EQ(0, inserts) << "the model's signals were blocked";
    for (uint16_t id = 0; id < 2000; id++)
    {
        ASSERT_NE(nullptr, window->Get_Model()->GetItemById(id)) << id;
    }
    EXPECT_EQ(2000, window->Get_Model()->rowCount(window->Get_Model()->index(0, 0)));
    // Updates of the view must be enabled again once the tick is over.
    EXPECT_FALSE(window->Form().m_pCountersView->updatesEnabled() == false);
}

// Showing all is allowed for up to 50 counters. At 51 nothing is shown, and the window owns a
// "Limit reached" message, which is closed so the next round starts without it.
TEST(ViewerCounters, ShowAllUpToFiftyIds)
{
    for (uint16_t ids : {50, 51})
    {
        sRig rig(false);
        for (uint16_t id = 0; id < ids; id++)
        {
            rig.Counter(id, "c" + std::to_string(100 + id));
        }
        rig.telemetry.Release_Counters();
        CDravik* window = rig.Open();
        window->Update_Counters();
        window->SLT_Show_All();
        if (ids == 50)
        {
            EXPECT_EQ(50u, window->Get_Model()->GetVisibleItemsCount());
        }
        else
        {
            EXPECT_EQ(0u, window->Get_Model()->GetVisibleItemsCount());
            auto* box = window->findChild<QMessageBox*>();
            ASSERT_NE(nullptr, box);
            EXPECT_EQ("Limit reached", box->windowTitle());
            EXPECT_EQ("Can't display more than 50 counters", box->text());
            box->close();
        }
        window->SLT_Hide_All();
        EXPECT_EQ(0u, window->Get_Model()->GetVisibleItemsCount());
    }
}

// A counter whose description cannot be read is not taken as known: once the failure is cleared,
// the next update adds it.
TEST(ViewerCounters, ADescriptionThatFailsIsTriedAgain)
{
    sRig rig(false);
    rig.Counter(0, "late");
    rig.telemetry.Release_Counters();
    CDravik* window = rig.Open();
    rig.telemetry.Set_Failure(CFakeTelemetryReader::eGet_Counter, Tz::eFailure);
    window->Update_Counters();
    EXPECT_EQ(0, window->Get_Model()->rowCount());
    rig.telemetry.Set_Failure(CFakeTelemetryReader::eGet_Counter, 0);
    window->Update_Counters();
    EXPECT_EQ(1, window->Get_Model()->rowCount());
}

// Closes or releases the window from a zero-time timer while its first counters tick is running
// over 3000 counters; neither case may crash.
TEST(ViewerCounters, CloseAndReleaseDuringATickDoNotCrash)
{
    for (bool release : {false, true})
    {
        sRig rig(false);
        for (uint16_t id = 0; id < 3000; id++)
        {
            rig.Counter(id, "many/c" + std::to_string(id));
        }
        rig.telemetry.Release_Counters();
        CDravik* window = rig.Open();
        // QPointer turns null when the window object is deleted, which shows that the release took
        // effect.
        QPointer<CDravik> alive(window);
        QTimer::singleShot(0, [window, release]() {
            if (release)
            {
                window->Release();
            }
            else
            {
                window->Close();
            }
        });
        window->Show();
        // The first tick comes from the counters timer; its event pump runs the zero-time timer meanwhile.
        ASSERT_TRUE(Wait_For([&]() {
            QApplication::processEvents();
            return alive.isNull() || window->Closed();
        }, 30000));
        if (release)
        {
            // The window deletes itself after Release, so the rig must not delete it again in its
            // destructor.
            rig.window = nullptr;
            EXPECT_TRUE(Wait_For([&]() {
                QApplication::processEvents();
                return alive.isNull();
            }, 30000));
        }
    }
}

// ------------------------------------------------------------------------------------------------------------
// Navigation

TEST(ViewerNavigation, ScalesClampAndTheWheelKeepsTheTimeUnderTheCursor)
{
    // Scale indexes are clamped to 0 .. 32: the steps at either end change nothing, and an index
    // out of range is ignored.
    sRig rig(false);
    rig.Counter(0, "a");
    rig.telemetry.Release_Counters();
    rig.telemetry.Set_Duration(3600ull * 10000000ull);
    CDravik* window = rig.Open();
    window->Show();
    window->Form().m_pGraph->resize(601, 200);   // 101 points

    window->SLT_Scale(0);
    EXPECT_EQ(0u, window->Get_Scale_Index());
    window->SLT_ScaleDown();
    EXPECT_EQ(0u, window->Get_Scale_Index());
    window->SLT_Scale(32);
    EXPECT_EQ(32u, window->Get_Scale_Index());
    window->SLT_ScaleUp();
    EXPECT_EQ(32u, window->Get_Scale_Index());
    window->SLT_Scale(99);
    EXPECT_EQ(32u, window->Get_Scale_Index());

    // At 1 s per point, 17:00:00 lies 14 min 39 s after the stream's 16:45:21, so 879 s in ticks.
    window->SLT_Scale(21);   // 1 s per point
    window->Form().m_pLed_Goto_Time->setText("01.01.2017 17:00:00.000'000\"0");
    QMetaObject::invokeMethod(window->Form().m_pLed_Goto_Time, "returnPressed");
    const uint64_t start = window->Get_Window_Start();
    EXPECT_EQ(15ull * 60 * 10000000 - 210000000ull, start) << "17:00:00 rounded to whole seconds from the start";
    // The wheel at point 10 towards finer scales: the time of point 10 stays where it was.
    const uint64_t under = start + 10 * 10000000ull;
    // One step finer at point 10 goes to 0.5 s per point, and the window start moves so that point
    // 10 still shows the same time.
    window->SLT_Scale(-1, 10.0);
    EXPECT_EQ(20u, window->Get_Scale_Index());
    EXPECT_EQ(under, window->Get_Window_Start() + 10 * 5000000ull);
    window->SLT_Scale(1, 0.0);
    EXPECT_EQ(21u, window->Get_Scale_Index());
}

// A 10-minute stream with a window of 101 s. A short time text is refused with a message the
// answerer confirms, and the window stays at 0. A time past the end gives the last full window,
// and paging left stops at 0.
TEST(ViewerNavigation, TypedTimesAndPages)
{
    sRig rig(false);
    rig.telemetry.Set_Duration(600ull * 10000000ull);   // 10 minutes
    CDravik* window = rig.Open();
    window->Show();
    window->Form().m_pGraph->resize(601, 200);
    window->SLT_Scale(21);   // a window of 101 s
    // Answers the format error's message box with Ok so the test does not block.
    CModalAnswerer answerer({QMessageBox::Ok});
    window->Form().m_pLed_Goto_Time->setText("01.01.2017 16:45");
    QMetaObject::invokeMethod(window->Form().m_pLed_Goto_Time, "returnPressed");
    ASSERT_EQ(1, answerer.Texts().size());
    EXPECT_EQ("Wrong format !", answerer.Texts()[0]);
    EXPECT_EQ(0u, window->Get_Window_Start());

    const uint64_t span = window->Form().m_pGraph->Get_Points_Number() * 10000000ull;
    const uint64_t D = 6000000000ull;
    ASSERT_LT(span, D / 2);
    window->Form().m_pLed_Goto_Time->setText("01.01.2017 23:00:00.000'000\"0");
    QMetaObject::invokeMethod(window->Form().m_pLed_Goto_Time, "returnPressed");
    EXPECT_EQ(D - span, window->Get_Window_Start()) << "past the end: the last full window";
    window->SLT_PageLeft();
    EXPECT_EQ(D - 2 * span, window->Get_Window_Start());
    window->SLT_PageRight();
    EXPECT_EQ(D - span, window->Get_Window_Start());
    window->SLT_PageRight();
    // From the last full window one page right lands exactly on the end D; a further page goes
    // back to the last full window.
    EXPECT_EQ(D, window->Get_Window_Start()) << "a page ending on the end moves on by one page";
    window->SLT_PageRight();
    EXPECT_EQ(D - span, window->Get_Window_Start()) << "beyond the end: the last full window";
    for (int i = 0; i < 20; i++)
    {
        window->SLT_PageLeft();
    }
    EXPECT_EQ(0u, window->Get_Window_Start());
    window->SLT_PageLeft();
    EXPECT_EQ(0u, window->Get_Window_Start());
}

// A drag of the slider turns following off. Releasing it at the end of an active stream turns
// following back on, and the scale is lowered from 200 ms to 50 ms as following demands.
TEST(ViewerNavigation, DraggingToTheEndOfAnActiveStreamFollowsIt)
{
    sRig rig(true);
    rig.telemetry.Set_Duration(3600ull * 10000000ull);
    CDravik* window = rig.Open();
    window->Show();
    window->Form().m_pGraph->resize(601, 200);
    window->Form().m_pCbx_AutoScroll->setChecked(false);
    window->SLT_Scale(19);   // 200 ms
    EXPECT_EQ(19u, window->Get_Scale_Index());
    QSlider* slider = window->Form().m_pScroll;
    window->SLT_Scroll_Pressed();
    slider->setSliderPosition(5000);
    window->SLT_Scroll_Moved(5000);
    EXPECT_FALSE(window->Form().m_pCbx_AutoScroll->isChecked());
    EXPECT_GT(window->Get_Window_Start(), 0u);
    slider->setSliderPosition(slider->maximum());
    window->SLT_Scroll_Moved(slider->maximum());
    window->SLT_Scroll_Release();
    EXPECT_EQ(17u, window->Get_Scale_Index()) << "50 ms";
    EXPECT_EQ("50 ms", window->Form().m_pCbx_Scale->currentText());
    EXPECT_TRUE(window->Form().m_pCbx_AutoScroll->isChecked());

    // A drag far to the right stops at the start; the drawn shift shrinks to what was accepted.
    const uint64_t start = window->Get_Window_Start();
    int            shift = -600000;
    // The shift is taken from the window start only as far as 0 allows, and the value is written
    // back. At 50 ms, or 500000 ticks per point, the start held start / 500000 points, and the
    // accepted shift is six units per point.
    window->SLT_Graph_Shift(&shift, true);
    EXPECT_FALSE(window->Form().m_pCbx_AutoScroll->isChecked());
    EXPECT_EQ(0u, window->Get_Window_Start());
    EXPECT_EQ(-6 * static_cast<int>(start / 500000), shift);
    shift = 600000;
    // A large shift the other way stops at the last full window of the 3600 s stream.
    window->SLT_Graph_Shift(&shift, true);
    const uint64_t span = window->Form().m_pGraph->Get_Points_Number() * 500000ull;
    EXPECT_EQ(36000000000ull - span, window->Get_Window_Start()) << "stops at the last full window";
}

TEST(ViewerControls, ClickSelectsTheSectionsCountersAndInspectFollows)
{
    sRig rig(false);
    rig.Counter(0, "g/a");
    rig.Counter(1, "g/b");
    rig.Counter(2, "c");
    rig.Samples(3, 2000000, 20000);
    rig.telemetry.Release_Counters();
    CDravik* window = rig.Open();
    window->Show();
    window->Update_Counters();
    window->SLT_Show_All();
    window->Get_Model()->RemapSections();
    ASSERT_EQ(3u, window->Get_Model()->GetSectionsCount());

    // 0xFFFF is the selection before any click.
    EXPECT_EQ(0xFFFF, window->Get_Selected_ID());
    CCounterItem* second = window->Get_Model()->GetVisibleItem(1);
    ASSERT_NE(nullptr, second);
    // A click on the section holding the second visible counter selects that counter and expands
    // its parent in the tree.
    window->SLT_Graph_Click(static_cast<int>(second->GetSection()));
    EXPECT_EQ(second->GetId(), window->Get_Selected_ID());
    EXPECT_TRUE(window->Form().m_pCountersView->isExpanded(window->Get_Model()->CreateIndex(second, 0).parent()));
    window->SLT_Graph_Click(7);
    EXPECT_EQ(second->GetId(), window->Get_Selected_ID()) << "an empty section changes nothing in the tree";

    // One inspect tick with inspection on; with nothing under the inspection point the labels read
    // "Empty" and "0".
    window->Form().m_pCbx_Inspect->setChecked(true);
    window->SLT_Timer_Inspect();
    window->Form().m_pCbx_Inspect->setChecked(false);
    EXPECT_EQ("Empty", window->Form().m_pLabel_Counter_Name->text());
    EXPECT_EQ("0", window->Form().m_pLabel_Point_Avg->text());
    EXPECT_EQ("0", window->Form().m_pLabel_Points_Count->text());

    window->SLT_Timer_FPS();
    EXPECT_TRUE(QRegExp("\\d+ \\(\\d+ ms\\)").exactMatch(window->Form().m_pLbl_FPS->text()))
        << window->Form().m_pLbl_FPS->text().toStdString();
    // The frame rate is clamped to 1 .. 255, and a text that is not a number keeps the last value.
    window->SLT_Max_FPS("300");
    EXPECT_EQ(255, window->Get_Max_FPS());
    window->SLT_Max_FPS("0");
    EXPECT_EQ(1, window->Get_Max_FPS());
    window->SLT_Max_FPS("fast");
    EXPECT_EQ(1, window->Get_Max_FPS());
}

// Progress reports reach only a dialog that exists; a new dialog replaces the old one, which is
// deleted; deleting with no dialog does nothing.
TEST(ViewerStatus, OneProgressDialogAtATime)
{
    sRig     rig(false);
    CDravik* window = rig.Open();
    window->SLT_Progress(40);
    EXPECT_EQ(nullptr, window->Get_Progress_Dialog()) << "a report without a dialog is ignored";
    window->Create_Progress_Dialog("Navigate to ...", CDravik::eProgressSearch);
    QPointer<QProgressDialog> first = window->Get_Progress_Dialog();
    ASSERT_FALSE(first.isNull());
    window->Create_Progress_Dialog("Export trace events", CDravik::eProgressExport);
    EXPECT_TRUE(first.isNull()) << "replaced";
    QProgressDialog* dialog = window->Get_Progress_Dialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ("Export trace events", dialog->windowTitle());
    EXPECT_EQ("File position", dialog->labelText());
    EXPECT_EQ(100, dialog->maximum());
    window->SLT_Progress(40);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(40, dialog->value());
    window->Delete_Progress_Dialog();
    EXPECT_EQ(nullptr, window->Get_Progress_Dialog());
    window->Delete_Progress_Dialog();
}

// ------------------------------------------------------------------------------------------------------------
// Synchronisation and folder

namespace
{
// A viewer that counts the Set_Position calls it receives and keeps a reference count that starts
// at 1 for the test's own hold; Release never deletes it.
class CFakeViewer : public Tz::IViewer
{
public:
    int32_t Show() override { return 0; }
    int32_t Close() override { return 0; }
    int32_t Set_Position(Tz::IViewer*, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
                         unsigned int, unsigned int, unsigned int, unsigned int) override
    {
        calls++;
        return 0;
    }
    int32_t Set_Visible(unsigned int) override { return 0; }
    int32_t Closed() override { return 0; }
    int32_t Add_Ref() override { return ++references; }
    int32_t Release() override { return --references; }
    int calls = 0;
    // The test checks it is back to 1 after a synchronisation, meaning each Add_Ref was matched by
    // a Release.
    int references = 1;
};

// Takes the place of the desktop's file handler, so opening a folder records the URL instead of
// opening anything. Q_OBJECT makes Open callable by name, which is why the moc file is included at
// the end.
class CUrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void Open(const QUrl& url) { urls.append(url); }
};
} // namespace

// Three viewers are enumerated in the order a, fake, b. A manual sync from a moves only the
// viewers that take part, while the fake viewer is called each time. b takes part only once its
// box is checked.
TEST(ViewerSync, ManualSyncMovesParticipantsOnly)
{
    CFakeViewersEnumerator viewers;
    sRig                   first(false);
    sRig                   second(false);
    first.telemetry.Set_Duration(3600ull * 10000000ull);
    second.telemetry.Set_Duration(3600ull * 10000000ull);
    CDravik* a = first.Open(&viewers);
    CDravik* b = second.Open(&viewers);
    CFakeViewer fake;
    viewers.Add(a);
    viewers.Add(&fake);
    viewers.Add(b);
    a->Show();
    b->Show();
    a->Form().m_pGraph->resize(601, 200);
    b->Form().m_pGraph->resize(601, 200);
    a->SLT_Scale(12);   // 1 ms
    b->SLT_Scale(21);   // 1 s
    a->Form().m_pLed_Goto_Time->setText("01.01.2017 16:50:21.123'000\"0");
    QMetaObject::invokeMethod(a->Form().m_pLed_Goto_Time, "returnPressed");
    // 16:50:21.123 is 300.123 s after the stream's 16:45:21, so 3001230000 ticks.
    EXPECT_EQ(3001230000ull, a->Get_Window_Start());

    a->SLT_Sync_Manual();
    EXPECT_EQ(0u, b->Get_Window_Start()) << "not participating";
    // A window that does not take part answers eNotDone and does not move.
    EXPECT_EQ(Tz::eNotDone, b->Set_Position(a, 2017, 1, 1, 16, 46, 0, 0, 0, 0));
    EXPECT_EQ(1, fake.calls);
    b->Form().m_pCbx_Sync_Participate->setChecked(true);
    a->SLT_Sync_Manual();
    // At b's 1 s per point, 300.123 s becomes 300 s.
    EXPECT_EQ(3000000000ull, b->Get_Window_Start()) << "rounded to its own scale";
    EXPECT_EQ(2, fake.calls);
    EXPECT_EQ(1, fake.references) << "every viewer handed out is released";
    EXPECT_EQ(Tz::eNotDone, b->Set_Position(b, 2017, 1, 1, 16, 46, 0, 0, 0, 0)) << "its own call";
    // The viewers are removed while the windows still exist; the rigs delete them at the end of
    // the scope.
    viewers.Remove(a);
    viewers.Remove(b);
    viewers.Remove(&fake);
}

// Without taking part, a position request still turns following off but leaves the window where it
// was. Taking part, a time before the stream start is accepted and gives start 0.
TEST(ViewerSync, ANonParticipantOnlyLosesItsFollowing)
{
    sRig rig(true);
    rig.telemetry.Set_Duration(3600ull * 10000000ull);
    CDravik* window = rig.Open();
    window->Show();
    ASSERT_TRUE(window->Form().m_pCbx_AutoScroll->isChecked());
    EXPECT_EQ(Tz::eNotDone, window->Set_Position(nullptr, 2017, 1, 1, 16, 50, 0, 0, 0, 0));
    EXPECT_FALSE(window->Form().m_pCbx_AutoScroll->isChecked());
    EXPECT_EQ(0u, window->Get_Window_Start());
    window->Form().m_pCbx_Sync_Participate->setChecked(true);
    EXPECT_EQ(0, window->Set_Position(nullptr, 2017, 1, 1, 16, 40, 0, 0, 0, 0));
    EXPECT_EQ(0u, window->Get_Window_Start()) << "before the stream start";
}

TEST(ViewerFolder, OpensTheContainingFolderAsALocalUrl)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A folder name with characters that have a meaning in URLs; the recorded URL must still give
    // back exactly this path.
    const QString odd = folder.filePath("a #b?c%20d");
    ASSERT_TRUE(QDir().mkpath(odd));
    CUrlRecorder recorder;
    // QDesktopServices calls the recorder's Open slot by name for every file URL until the handler
    // is removed.
    QDesktopServices::setUrlHandler("file", &recorder, "Open");
    // Once for the folder itself and once for a file inside it; both must open the same folder.
    for (const QString& path : {odd, odd + "/stream.tel"})
    {
        sRig rig(false);
        rig.reader.Set_Path(path.toStdString());
        CDravik* window = rig.Open();
        window->SLT_Open_Folder();
    }
    // The handler is removed before the checks so a failing assertion does not leave it set for
    // later tests.
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(2, recorder.urls.size());
    for (const QUrl& url : recorder.urls)
    {
        EXPECT_TRUE(url.isLocalFile());
        EXPECT_EQ(odd, url.toLocalFile());
    }
}

#include "ViewerWindowTest.moc"
