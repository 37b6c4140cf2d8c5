// The viewer window's own pieces, linked directly: its time text, the screen test, and its teardown while a nested
// event loop of its own runs.
#include "Dravik/TraceEnvironment.h"

#include "LiveStream.h"
#include "StorageReader.h"
#include "TelemetryReader.h"
#include "dravik.h"

#include <QApplication>
#include <QPointer>
#include <QScreen>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace
{
// 2017-01-01 16:45:21 UTC in ticks since 1601.
constexpr uint64_t STREAM_START = (1483289121ull * 10000000ull) + Tz::TICKS_1601_TO_1970;

// Switches the process time zone to UTC for the object's lifetime, so local-time formatting yields
// the fixed strings below, then puts back whatever TZ held.
class CUtc
{
public:
    CUtc()
    {
        const char* zone = getenv("TZ");
        m_bHad = zone != nullptr;
        m_sOld = zone ? zone : "";
        setenv("TZ", "UTC0", 1);
        // tzset must follow each change so the C library rereads TZ before the next time
        // conversion.
        tzset();
    }
    ~CUtc()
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
    // Records whether TZ existed; an unset variable is removed again rather than restored as an
    // empty string.
    bool        m_bHad;
    std::string m_sOld;
};

// Bundles fresh fakes for each test. The reader holds the telemetry fake, which is why telemetry
// counts one more reference than the others.
struct sStream
{
    CFakeTelemetryReader telemetry;
    CFakeStorageReader   reader{&telemetry};
    CFakeLiveStream      live;
    // The stream starts at STREAM_START; the other time passed lies 10,000,000 ticks, one second,
    // earlier.
    sStream() { reader.Describe("host", "process", 42, STREAM_START - 10000000, "stream", STREAM_START, 3600); }
};
} // namespace

TEST(ViewerWindow, FormatsTimesFromTheStreamStart)
{
    CUtc    utc;
    sStream stream;
    CDravik window(nullptr, nullptr, &stream.reader, &stream.live, nullptr, nullptr);
    ASSERT_FALSE(window.Is_Failed());
    struct Case
    {
        uint64_t    time;
        const char* text;
    };
    // Times are offsets in 100 ns ticks from the stream start. 12345678 ticks is 1.2345678 s, so
    // 16:45:21 becomes 16:45:22.234'567"8, and 36,000,000,000 ticks is 3600 s, one hour later.
    const Case cases[] = {
        {0, "01.01.2017 16:45:21.000'000\"0"},
        {1, "01.01.2017 16:45:21.000'000\"1"},
        {12345678, "01.01.2017 16:45:22.234'567\"8"},
        {36000000000ull, "01.01.2017 17:45:21.000'000\"0"},
        {9999, "01.01.2017 16:45:21.000'999\"9"},
    };
    for (const auto& c : cases)
    {
        char text[64];
        EXPECT_TRUE(window.Format_Time(c.time, text, sizeof(text)));
        EXPECT_STREQ(c.text, text) << c.time;
    }
    // An 8-byte buffer still succeeds, keeping the first 7 characters plus the terminator.
    char small[8];
    EXPECT_TRUE(window.Format_Time(0, small, sizeof(small)));
    EXPECT_STREQ("01.01.2", small);
}

TEST(ViewerWindow, OnDisplayNeedsCornerAndCentreOnOneScreen)
{
    // QRect's right() and bottom() are inclusive (left + width - 1), so the second case puts a 1x1
    // window on the screen's last pixel.
    const QRect area = QGuiApplication::screens().last()->geometry();
    struct Case
    {
        int x, y, w, h;
        int expected;
    };
    // The expectations take the centre as x + w/2 in integer division. -10 halves to -5, leaving
    // the centre 5 pixels inside, while 2*width+2 puts the centre just past the right edge.
    const Case cases[] = {
        {area.left(), area.top(), 100, 100, 1},
        {area.right(), area.bottom(), 1, 1, 1},                     // the border belongs to the screen
        {area.right() - 10, area.bottom() - 10, 100, 100, 0},       // centre off the screen
        {area.left() - 1, area.top(), 10, 10, 0},
        {area.left(), area.top(), 2 * area.width() + 2, 10, 0},
        {area.left() + 10, area.top() + 10, -10, -10, 1},           // halves truncated toward zero
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.expected, CDravik::IsOnDisplay(c.x, c.y, c.w, c.h)) << c.x << "," << c.y << " " << c.w;
    }
}

TEST(ViewerWindow, LastReleaseInsideANestedLoopWaitsForTheLoopToEnd)
{
    sStream          stream;
    auto*            window = new CDravik(nullptr, nullptr, &stream.reader, &stream.live, nullptr, nullptr);
    // QPointer becomes null when the widget is deleted, so deletion can be observed without
    // touching freed memory.
    QPointer<QWidget> alive(window);
    window->Show();
    ASSERT_TRUE(window->isVisible());

    bool inner = false;
    // Releasing the last reference inside the inner loop must close and hide the window at once
    // but defer deletion until the outermost loop returns. The inner call answers true and the
    // outer one false.
    const bool kept = window->Run_Nested_Loop([&] {
        inner = window->Run_Nested_Loop([&] {
            EXPECT_EQ(0, window->Release());
            QApplication::processEvents();
            EXPECT_FALSE(alive.isNull()) << "deleted under a running loop";
            EXPECT_EQ(1, window->Closed());
            EXPECT_FALSE(window->isVisible());
        });
        EXPECT_FALSE(alive.isNull()) << "deleted before the outermost loop ended";
    });
    EXPECT_TRUE(inner);
    EXPECT_FALSE(kept);
    EXPECT_TRUE(alive.isNull());
    // After deletion, the window has returned every reference it took, leaving each fake with the
    // test's own, plus the reader's hold on the telemetry.
    EXPECT_EQ(1, stream.reader.References());
    EXPECT_EQ(2, stream.telemetry.References()) << "the storage reader's own";
    EXPECT_EQ(1, stream.live.References());
}

TEST(ViewerWindow, LastReleaseOutsideLoopsDeletesAtOnce)
{
    sStream           stream;
    auto*             window = new CDravik(nullptr, nullptr, &stream.reader, &stream.live, nullptr, nullptr);
    QPointer<QWidget> alive(window);
    window->Show();
    EXPECT_TRUE(window->Run_Nested_Loop([] { QApplication::processEvents(); }));
    // Construction leaves a count of one, so Add_Ref answers 2 and only the Release that reaches 0
    // deletes, immediately, since no loop is running.
    EXPECT_EQ(2, window->Add_Ref());
    EXPECT_EQ(1, window->Release());
    EXPECT_FALSE(alive.isNull());
    EXPECT_EQ(0, window->Release());
    EXPECT_TRUE(alive.isNull());
    EXPECT_EQ(1, stream.reader.References());
}
