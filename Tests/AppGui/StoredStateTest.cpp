// Stored streams opened from their folders with File > Open folder, over a real core with the project's storage and
// viewer plug-ins: a stream whose files were cut short is listed with what it still holds, and both its row and its
// viewer's Info page say that it was cut short, in the colour of a loss; a whole stream reads as before.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "K3.h"
#include "K3Trace.h"
#include "RecordingSink.h"
#include "StoredStreams.h"
#include "Support/TempFolder.h"
#include "WindowSupport.h"
#include "dezovez.h"
#include "gTree.h"

namespace fs = std::filesystem;

namespace
{
// The trace channel's clock: each call a moment after the last.
std::atomic<uint64_t> g_qwClock{1000000};
uint64_t Clock(void*)
{
    return g_qwClock.fetch_add(10);
}

// A trace stream of `records` calls of one program, finished: its folder.
std::string Stored_Trace(const std::string& root, uint32_t records)
{
    CStorageModule module(ZELMAR_TRACE_STORAGE);
    EXPECT_TRUE(module.Loaded());
    CStorageGroup group("Storage: K3 Trace", root);
    Tz::stStreamInfo info = Stream_Info(Tz::GUID_STREAM_TRACE, "Short", "801");
    Zelmar::IStreamWriter* writer = module.Create(info, group.Get());
    EXPECT_NE(nullptr, writer);
    if (!writer) {
        return std::string();
    }
    auto* sink = new CRecordingSink();
    stTrace_Conf conf{nullptr, 10000000, &Clock, nullptr, nullptr};
    IK3_Trace* trace = K3_Create_Trace(sink, "801", &conf);
    trace->Set_Verbosity(nullptr, EK3TRACE_LEVEL_TRACE);
    void* module_id = nullptr;
    EXPECT_TRUE(trace->Register_Module("Network", &module_id));
    for (uint32_t i = 0; i < records; i++) {
        EXPECT_TRUE(trace->Trace(0, EK3TRACE_LEVEL_INFO, module_id, 7, "/src/main.cpp", "Run", "record %u", i));
    }
    const std::string folder = Store_Records(writer, Split_Records(sink->Bytes(0)), true);
    trace->Release();
    sink->Release();
    return folder;
}

// A telemetry stream of three counters and `samples` values spread over them, finished: its folder.
std::string Stored_Telemetry(const std::string& root, uint32_t samples)
{
    CTelemetryStore store(ZELMAR_TELEMETRY_STORAGE, root);
    return store.Write({{"Engine/Load", "Engine/Queue", "Engine/Threads"}, samples, 50.0});
}

// The whole data records a stream's main file holds, walked from its head.
uint64_t Whole_Data_Records(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t head = 0;
    if (bytes.size() < 16) {
        return 0;
    }
    memcpy(&head, &bytes[12], sizeof(head));
    uint64_t data = 0;
    for (size_t at = head; bytes.size() - at >= 4;) {
        uint32_t header = 0;
        memcpy(&header, &bytes[at], sizeof(header));
        const uint32_t size = K3_Record_Size(header);
        if (size < 4 || size > bytes.size() - at) {
            break;
        }
        data += K3_Record_Subtype(header) == 2 ? 1 : 0;
        at += size;
    }
    return data;
}

QColor Colour(QTreeWidgetItem* item, int column)
{
    const QGradient* gradient = item->background(column).gradient();
    return gradient && !gradient->stops().isEmpty() ? gradient->stops().first().second : QColor();
}

// The Info page labels of the viewers open now.
std::vector<QLabel*> Description_Labels()
{
    std::vector<QLabel*> labels;
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (label->objectName() == "m_pLbl_Description") {
                labels.push_back(label);
            }
        }
    }
    return labels;
}

class StoredState : public CWindowTest
{
protected:
    void SetUp() override
    {
        CWindowTest::SetUp();
        m_pWindow->resize(1200, 300);
        m_pWindow->show();
    }

    CTempFolder m_cTemp;
};
} // namespace

TEST_F(StoredState, AStreamCutShortIsListedWithWhatItHoldsAndSaysSoInItsRowAndOnItsInfoPage)
{
    const std::string trace = Stored_Trace(m_cTemp / "trace", 300);
    const std::string telemetry = Stored_Telemetry(m_cTemp / "telemetry", 300);
    ASSERT_FALSE(trace.empty());
    ASSERT_FALSE(telemetry.empty());
    const uint64_t trace_size = fs::file_size(trace + "/Trace.k3t");
    const uint64_t main_size = fs::file_size(telemetry + "/Telemetry.k3m");

    const QColor loss(255, 40, 40);
    const QColor finished(247, 247, 255);
    struct sCase
    {
        const char* what;
        std::string folder;
        std::function<void(const std::string&)> cut;
        const char* text;           // the row's description, and the Info page's (%1: the whole records left)
        int level;
        const char* screenshot;     // of the window, and of the viewer's Info page
        const char* infoShot;
        const char* samples;        // a telemetry viewer's Info page: its count of samples, the one its text tells
    };
    const sCase cases[] = {
        // As the tester cut one: the main file to half its size, its index and description files left whole.
        {"a trace cut in half", trace,
         [&](const std::string& f) { fs::resize_file(f + "/Trace.k3t", trace_size / 2); },
         "cut short: %1 of 300 records", 2, "DEzovez-cut-short.png", "SorlenCutShortInfo.png", nullptr},
        // Its last counter's description cut off: the samples of that counter cannot be shown, nor counted.
        {"a telemetry stream cut short", telemetry,
         [&](const std::string& f) { fs::resize_file(f + "/Telemetry.k3m", main_size - 3); },
         "cut short: 200 of 300 samples", 2, nullptr, "DravikCutShortInfo.png", "200"},
        {"a whole trace", trace, [](const std::string&) {}, "300 records", 0, nullptr, nullptr, nullptr},
        {"a whole telemetry stream", telemetry, [](const std::string&) {}, "300 samples", 0, nullptr, nullptr, "300"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = m_cTemp / (std::string("opened-") + std::to_string(&c - cases));
        fs::create_directories(copy);
        fs::copy(c.folder, copy + "/stream");
        c.cut(copy + "/stream");
        m_pWindow->Open_Folder_Tree(QString::fromStdString(copy), false);
        m_pWindow->SLT_TimerTreeUpdate();
        EXPECT_TRUE(m_pWindow->Open_Failures()->isHidden()) << m_pWindow->Open_Failures()->text().toStdString();
        const QString text(c.text);
        const std::string expected =
            (text.contains("%1") ? text.arg(Whole_Data_Records(copy + "/stream/Trace.k3t")) : text).toStdString();
        const std::vector<QTreeWidgetItemStream*> rows = Stream_Rows();
        ASSERT_EQ(1u, rows.size());
        QTreeWidgetItemStream* row = rows.front();
        EXPECT_EQ(expected, row->text(2).toStdString());
        EXPECT_EQ("Finished", row->text(1).toStdString());
        EXPECT_EQ(c.level, row->Get_State());
        EXPECT_EQ(c.level ? loss : finished, Colour(row, 2));
        if (c.screenshot) {
            m_pWindow->Form().m_pNodes->expandAll();
            m_pWindow->grab().save(QString(SCREENSHOT_DIR "/") + c.screenshot);
        }

        // Its viewer's Info page tells the same, in red for a loss.
        std::set<QLabel*> before;
        for (QLabel* label : Description_Labels()) {
            before.insert(label);
        }
        if (!row->Has_Viewer()) {
            m_pWindow->SLT_TreeWidget_Item_Open(row);
        }
        ASSERT_TRUE(row->Has_Viewer());
        QPointer<QLabel> description;
        for (QLabel* label : Description_Labels()) {
            if (!before.count(label)) {
                description = label;
            }
        }
        ASSERT_FALSE(description.isNull());
        EXPECT_EQ(expected, description->text().toStdString());
        EXPECT_EQ(c.level != 0, description->styleSheet().contains("192, 0, 0"))
            << description->styleSheet().toStdString();
        QWidget* viewer = description->window();
        if (c.samples) {
            // The count beside it says the same: the samples shown (once the viewer has read the stream's summary).
            QPointer<QLabel> samples = viewer->findChild<QLabel*>("m_pLbl_Samples");
            ASSERT_FALSE(samples.isNull());
            const bool shown = QTest::qWaitFor([&] { return samples.isNull() || samples->text() == c.samples; }, 30000);
            ASSERT_FALSE(samples.isNull());
            EXPECT_TRUE(shown) << samples->text().toStdString();
        }
        if (c.infoShot) {
            if (auto* info = viewer->findChild<QPushButton*>("m_pTab_Info")) {
                QTest::mouseClick(info, Qt::LeftButton);
            }
            viewer->grab().save(QString(SCREENSHOT_DIR "/") + c.infoShot);
        }
        m_pWindow->SLT_Close_All();
        m_pWindow->SLT_TimerTreeUpdate();
        EXPECT_TRUE(Stream_Rows().empty());
    }
}
