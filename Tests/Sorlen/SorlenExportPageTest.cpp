// The viewer's Export page and its "Open in viewer/IDE" action over fake readers, offscreen: the chosen columns and
// expression reach the file, progress shows and Cancel keeps a partial file silently, failures are explained.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Property.h"
#include "Sorlen.h"
#include "Support/Qt/ModalAnswerer.h"
#include "Support/TempFolder.h"
#include "TraceFakes.h"

namespace
{

using namespace TraceFakes;

// Opened in binary mode so "\r\n" stays as written. A file that cannot be opened gives an empty
// string.
std::string Read_File(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class SorlenExportPage : public testing::Test
{
protected:
    void SetUp() override
    {
        // Times are formatted in UTC, so exported files do not depend on the machine's time zone.
        setenv("TZ", "UTC0", 1);
        tzset();
        // Fresh fakes and a fresh property group for each test, all released in TearDown.
        m_pTraces = new CFakeTraceReader();
        m_pReader = new CFakeStreamReader(m_pTraces);
        m_pStream = new CFakeLiveStream();
        CProperty::Create(nullptr, CProperty::eGroup, "Viewer: K3 Trace", m_pProp);
    }

    void TearDown() override
    {
        // Clears the dialog hook, so no later test calls a lambda that captured this destroyed
        // fixture.
        CExport::Set_Dialog_Exec(nullptr);
        if (m_pViewer)
        {
            // The viewer is released before the readers and stream it holds.
            m_pViewer->Release();
        }
        m_pStream->Release();
        m_pReader->Release();
        m_pTraces->Release();
        m_pProp->Release();
    }

    // Records whose text names their index; on the export's thread each read takes a while when slow is set.
    void Set_Records(uint64_t count)
    {
        // The GUI thread's id is captured, so only reads on the export's own thread are slowed.
        const std::thread::id gui = std::this_thread::get_id();
        m_pTraces->Set_Generator(count, [this, gui](uint64_t index, sRecord& record) {
            record.sequence = static_cast<uint32_t>(index);
            record.text = "record " + std::to_string(index);
            if (m_bSlow && std::this_thread::get_id() != gui)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    // live decides whether the viewer gets the live stream. Show and processEvents leave its
    // widgets built and laid out.
    CSorlen* Open(bool live)
    {
        m_pViewer = new CSorlen(nullptr, nullptr, m_pReader, live ? m_pStream : nullptr, m_pProp, &m_cViewers);
        m_pViewer->resize(986, 700);
        m_pViewer->Show();
        QApplication::processEvents();
        return m_pViewer;
    }

    template <typename T>
    T* Find(const char* name)
    {
        // A missing widget fails the test but is still returned as null.
        T* widget = m_pViewer->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    // The file dialog answers with this path and filter; counts how often it was asked.
    void Choose(const std::string& path, const char* filter)
    {
        // Replaces the dialog's exec: picks the filter and file and accepts without showing
        // anything.
        CExport::Set_Dialog_Exec([this, path, filter](QFileDialog& dialog) {
            ++m_iDialogs;
            dialog.selectNameFilter(QString::fromLatin1(filter));
            dialog.selectFile(QString::fromStdString(path));
            return int(QDialog::Accepted);
        });
    }

    bool Export_Done()
    {
        // An export counts as finished once the viewer no longer has a progress dialog; gives up
        // after 60 seconds.
        return QTest::qWaitFor([this] { return !m_pViewer->Get_Progress_Dialog(); }, 60000);
    }

    CTempFolder        m_cFolder;
    std::atomic<bool>  m_bSlow{false};
    int                m_iDialogs = 0;
    CFakeTraceReader*  m_pTraces = nullptr;
    CFakeStreamReader* m_pReader = nullptr;
    CFakeLiveStream*   m_pStream = nullptr;
    CProperty*         m_pProp = nullptr;
    CFakeViewers       m_cViewers;
    CSorlen*           m_pViewer = nullptr;
};

TEST_F(SorlenExportPage, ExportsTheVisibleColumnsOfTheMatchedRecordsAndCancels)
{
    // 5000 records, texts "record 0" to "record 4999".
    Set_Records(5000);
    Open(false);
    Find<QPushButton>("m_pTab_Export")->click();
    Find<QTableWidget>("m_pTraces")->setColumnHidden(1, true);
    Find<QRadioButton>("m_Rbx_Export_Columns_Visible")->setChecked(true);
    Find<QLineEdit>("m_pLed_Export_Predicate")->setText("$Text$ << \"record 4\"");

    // Complete, then (slowed down) cancelled from the progress dialog.
    Choose(m_cFolder / "visible", "CSV file (*.csv)");
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Export"), Qt::LeftButton);
    ASSERT_TRUE(Export_Done());
    // The file must begin with this header: a UTF-8 byte order mark, the column names separated by
    // semicolons, then CRLF.
    const std::string header = "\xEF\xBB\xBF#;Time(100ns);Level;Module;Proc.;Thread;Text;File;Func.;Line;\r\n";
    std::string text = Read_File(m_cFolder / "visible.csv");
    ASSERT_EQ(0u, text.find(header));
    // "record 4", 40 to 49, 400 to 499 and 4000 to 4999.
    size_t lines = 0;
    // Counts CRLF endings: one for the header plus 1111 matched records, 1112 in all.
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
    {
        ++lines;
    }
    EXPECT_EQ(1u + 1u + 10u + 100u + 1000u, lines);
    // Record 4999 starts a line, so the export reached the last record.
    EXPECT_NE(std::string::npos, text.find("\r\n4999;\""));

    // Slowing reads gives Cancel time to arrive before the export completes.
    m_bSlow = true;
    // No answers are prepared; any message box that appears would be recorded in Texts.
    CModalAnswerer answerer({});
    Choose(m_cFolder / "cancelled.csv", "CSV file (*.csv)");
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Export"), Qt::LeftButton);
    // Waits until progress has moved, so Cancel lands in the middle of the export.
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return m_pViewer->Get_Progress_Dialog() && m_pViewer->Get_Progress_Dialog()->value() > 0; }, 60000));
    QProgressDialog* progress = m_pViewer->Get_Progress_Dialog();
    EXPECT_EQ(QString("Export"), progress->windowTitle());

    QPixmap shot = m_pViewer->grab();
    {
        QPainter painter(&shot);
        const QPixmap dialog = progress->grab();
        // The progress dialog is its own window, so its grab is drawn centred onto the viewer's
        // grab.
        painter.drawPixmap((shot.width() - dialog.width()) / 2, (shot.height() - dialog.height()) / 2, dialog);
    }
    EXPECT_TRUE(shot.save(QString(SORLEN_SCREENSHOTS) + "/SorlenExport.png"));

    QPushButton* cancel = progress->findChild<QPushButton*>();
    ASSERT_NE(nullptr, cancel);
    cancel->click();
    ASSERT_TRUE(Export_Done());
    QApplication::processEvents();
    EXPECT_TRUE(answerer.Texts().isEmpty()) << "a cancel is no failure";
    text = Read_File(m_cFolder / "cancelled.csv");
    EXPECT_EQ(0u, text.find(header));
    EXPECT_LT(text.size(), Read_File(m_cFolder / "visible.csv").size());
    // One dialog for each of the two exports.
    EXPECT_EQ(2, m_iDialogs);
}

TEST_F(SorlenExportPage, FailuresAreExplained)
{
    Open(true);
    // An active, online stream makes the export warn before anything else.
    m_pStream->Set_Active(1);
    m_pStream->Set_State(Tz::eStreamOnline);
    QPushButton* button = Find<QPushButton>("m_pBtn_Export");
    {
        // A refused expression stops before the file dialog.
        Find<QLineEdit>("m_pLed_Export_Predicate")->setText("$Text$ <<");
        // Two Ok answers: one for the active-stream warning, one for the refused expression.
        CModalAnswerer answerer({QMessageBox::Ok, QMessageBox::Ok});
        Choose(m_cFolder / "never.csv", "CSV file (*.csv)");
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_EQ(2, answerer.Texts().size());
        EXPECT_EQ(QString("Current stream is active, exporting may take significant time or newest data may not "
                          "appear in result file!"),
                  answerer.Texts()[0]);
        EXPECT_TRUE(answerer.Texts()[1].startsWith("Predicate is wrong: "));
        EXPECT_EQ(0, m_iDialogs);
    }
    Find<QLineEdit>("m_pLed_Export_Predicate")->clear();
    m_pStream->Set_State(Tz::eStreamFinished);
    struct sCase
    {
        const char* pFilter;
        const char* pText;
    };
    // No records were set, so both formats report an empty source with the same text.
    const sCase cases[] = {
        {"CSV file (*.csv)", "Export is failed: source file is empty"},
        {"K3 file (*.k3t)", "Export is failed: source file is empty"},
    };
    for (const sCase& c : cases)
    {
        CModalAnswerer answerer({QMessageBox::Ok});
        Choose(m_cFolder / "empty", c.pFilter);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(Export_Done());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !answerer.Texts().isEmpty(); }, 30000));
        EXPECT_EQ(QStringList{c.pText}, answerer.Texts()) << c.pFilter;
    }

    // Records there, but the reader refuses to write a stream file.
    Set_Records(10);
    CModalAnswerer answerer({QMessageBox::Ok});
    Choose(m_cFolder / "refused", "K3 file (*.k3t)");
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(Export_Done());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !answerer.Texts().isEmpty(); }, 30000));
    EXPECT_EQ(QStringList{"Export is failed: can't write data to HDD (no space or rights)"}, answerer.Texts());
}

TEST_F(SorlenExportPage, OpenInIdeNeedsASelectedRecord)
{
    Set_Records(10);
    Open(false);
    {
        CModalAnswerer answerer({QMessageBox::Ok});
        m_pViewer->SLT_Traces_View();
        EXPECT_EQ(QStringList{"Item isn't selected!"}, answerer.Texts());
    }
    Find<QTableWidget>("m_pTraces")->setCurrentCell(3, 0);
    m_pViewer->Update_Cursor(3, 0);     // as a click on the cell does
    // No declines the settings page; Ok answers the second message.
    CModalAnswerer answerer({QMessageBox::No, QMessageBox::Ok});
    m_pViewer->SLT_Traces_View();
    ASSERT_EQ(2, answerer.Texts().size());
    EXPECT_EQ(QString("Can't open IDE, source file not found: /src/app/main.cpp\nDo you want to open settings page?"),
              answerer.Texts()[0]);
}

} // namespace
