// The trace viewer window over fake readers, offscreen, under a fixed time zone (UTC): the fixture its tests share.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QWheelEvent>

#include <cstdlib>
#include <ostream>
#include <ctime>
#include <string>

#include "Property.h"
#include "Sorlen.h"
#include "TraceFakes.h"

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// gtest calls a PrintTo overload for the type when it prints a failed value. Lists print as { "a"
// "b" }.
inline void PrintTo(const QStringList& texts, std::ostream* out)
{
    *out << '{';
    for (const QString& text : texts)
    {
        *out << " \"" << text.toStdString() << '"';
    }
    *out << " }";
}

namespace SorlenTest
{

using namespace TraceFakes;

// Counts 100-nanosecond ticks: an hour is 36,000,000,000 of them and "hundreds" adds single ticks.
// Ticks(1, 2, 3, 456, 789, 5) = 37,234,567,895.
constexpr uint64_t Ticks(uint64_t hours, uint64_t minutes, uint64_t seconds, uint64_t ms = 0, uint64_t us = 0,
                         uint64_t hundreds = 0)
{
    return hours * 36000000000ull + minutes * 600000000ull + seconds * 10000000ull + ms * 10000ull + us * 10ull +
           hundreds;
}

// 30.08.2011 16:08:00 UTC as an absolute time.
constexpr uint64_t STREAM_START = 1314720480ull * 10000000ull + Tz::TICKS_1601_TO_1970;

// Base fixture for the viewer tests. It creates the fakes and properties, opens a viewer on demand
// and releases everything in TearDown.
class SorlenViewer : public testing::Test
{
protected:
    // The caller's TZ is saved so TearDown can restore it. Forcing "UTC0" and calling tzset makes
    // local-time texts and conversions the same on every host.
    void SetUp() override
    {
        const char* zone = getenv("TZ");
        m_bHadZone = zone != nullptr;
        m_sZone = zone ? zone : "";
        setenv("TZ", "UTC0", 1);
        tzset();

        m_pTraces = new CFakeTraceReader();
        m_pReader = new CFakeStreamReader(m_pTraces);
        // The 64-bit stream start is stored as its low and high 32-bit halves.
        m_pReader->Info().sStreamTime = {static_cast<uint32_t>(STREAM_START), static_cast<uint32_t>(STREAM_START >> 32)};
        // Handed to the viewer only when a test opens it live.
        m_pStream = new CFakeLiveStream();
        // The root property group passed to every viewer; Set_Int adds integer children under it.
        CProperty::Create(nullptr, CProperty::eGroup, "Viewer: K3 Trace", m_pProp);
    }

    // The viewer goes first, since it holds the readers, stream and properties released after it.
    // TZ is then set back, or unset if it had none, and tzset applies the change.
    void TearDown() override
    {
        if (m_pViewer)
        {
            m_pViewer->Release();
        }
        m_pStream->Release();
        m_pReader->Release();
        m_pTraces->Release();
        m_pProp->Release();
        if (m_bHadZone)
        {
            setenv("TZ", m_sZone.c_str(), 1);
        }
        else
        {
            unsetenv("TZ");
        }
        tzset();
    }

    // Creates an integer property under the group with range -1000 to 1000, sets it, and releases
    // the reference Create handed back.
    void Set_Int(const char* name, long long value)
    {
        CProperty* node = nullptr;
        ASSERT_TRUE(CProperty::Create(m_pProp, CProperty::eInt, name, node));
        node->Set_Range(-1000, 1000);
        node->Set_Value(value);
        node->Release();
    }

    // Records 0 .. count-1 whose sequence number is their index.
    void Set_Records(uint64_t count)
    {
        m_pTraces->Set_Generator(count, [](uint64_t index, sRecord& record) {
            record.sequence = static_cast<uint32_t>(index);
            record.time = index * 10000;
            record.line = 42;
        });
    }

    // Passes the live stream only when asked, so a stored view gets none. The viewer lands in
    // m_pViewer, which TearDown releases; a test opening a second viewer must release and clear
    // the first itself.
    CSorlen* Open(bool live, int width = 986, int height = 700)
    {
        m_pViewer = new CSorlen(nullptr, m_pNode, m_pReader, live ? m_pStream : nullptr, m_pProp, &m_cViewers);
        m_pViewer->setMinimumSize(1, 1);    // the form keeps windows wider than the narrow layout
        m_pViewer->resize(width, height);
        m_pViewer->Show();
        // Lets the shown window lay out and fill its table before a test reads rows or widgets.
        QApplication::processEvents();
        return m_pViewer;
    }

    // Looks a child up by object name. A missing one fails the test and is returned as nullptr.
    template <typename T>
    T* Find(const char* name)
    {
        T* widget = m_pViewer->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    // The trace table, found by its object name.
    QTableWidgetEx* Table() { return Find<QTableWidgetEx>("m_pTraces"); }
    QString Cell(int row, int column) { return Table()->item(row, column)->text(); }
    QString Label(const char* name) { return Find<QLabel>(name)->text(); }
    bool Auto_Scroll() { return Find<QCheckBox>("m_pCbx_AutoScroll")->isChecked(); }

    // Sends one key press straight to the table; a count above 1 marks the press as auto-repeated.
    void Key(int key, int count = 1)
    {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, QString(), count > 1, static_cast<ushort>(count));
        QApplication::sendEvent(Table(), &event);
    }

    // Sends a vertical wheel turn to the viewport at (10, 10), inside it. In Qt, a delta of 120 is
    // one notch.
    void Wheel(int delta)
    {
        QWidget* viewport = Table()->viewport();
        const QPointF inside(10, 10);
        QWheelEvent event(inside, viewport->mapToGlobal(inside.toPoint()), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &event);
    }

    // Tells an unset TZ apart from one set to an empty text, so TearDown restores the right state.
    bool               m_bHadZone = false;
    std::string        m_sZone;
    CFakeTraceReader*  m_pTraces = nullptr;
    CFakeStreamReader* m_pReader = nullptr;
    CFakeLiveStream*   m_pStream = nullptr;
    CProperty*         m_pProp = nullptr;
    // The viewer enumerator handed to every CSorlen; tests fill its viewers list to set up
    // synchronisation.
    CFakeViewers       m_cViewers;
    CSorlen*           m_pViewer = nullptr;
    Tz::IBNode*        m_pNode = nullptr;      // the viewer's configuration element, when a test gives one
};

} // namespace SorlenTest
