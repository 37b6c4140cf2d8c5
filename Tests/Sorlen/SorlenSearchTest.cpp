// Searching, going to a sequence number or a time, bookmarks and synchronisation between viewers: the search
// workers on their own, and the viewer window over fake readers.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <string>
#include <vector>

#include "Find.h"
#include "Predicate_Trace.h"
#include "SorlenFixture.h"
#include "Support/Qt/ModalAnswerer.h"

namespace
{

using namespace TraceFakes;
using namespace SorlenTest;

// Upper bound for each wait on a search worker or the viewer; a wait ends as soon as its condition
// holds.
constexpr int DEADLINE_MS = 30000;

// A reader whose count grows by `step` records each time it is asked, up to what the fake holds.
class CGrowingReader final : public Tz::ITraceReader
{
public:
    // first is the count reported by the first Get_Count call; step is added after each call.
    CGrowingReader(Tz::ITraceReader* base, uint64_t first, uint64_t step)
        : m_pBase(base)
        , m_qwCount(first)
        , m_qwStep(step)
    {
    }

    int32_t Get_Counters(const uint64_t** counters) override { return m_pBase->Get_Counters(counters); }
    // With 3000 records, first 1000 and step 1000, calls return 1000, 2000, 3000, then 3000 again.
    int32_t Get_Count(uint64_t* count) override
    {
        uint64_t all = 0;
        m_pBase->Get_Count(&all);
        *count = std::min(all, m_qwCount);
        m_qwCount += m_qwStep;
        return Tz::eOk;
    }
    int32_t Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int texts) override
    {
        return m_pBase->Get_Trace(index, record, texts);
    }
    // This reader offers no filtering; only counts and records are used.
    int32_t Set_Filter(Tz::ITraceFilter*, const char*, Tz::ITraceReader**) override { return Tz::eNotDone; }
    int32_t Get_Filter_Status(uint32_t*) override { return Tz::eFailure; }
    int32_t Clr_Filter(unsigned int) override { return Tz::eNotDone; }
    // Reference counts are inert because the object lives on its test's stack.
    int32_t Add_Ref() override { return 1; }
    int32_t Release() override { return 1; }

private:
    Tz::ITraceReader* m_pBase;
    uint64_t          m_qwCount;
    uint64_t          m_qwStep;
};

// Collects what CFind signals: found indexes, not-found reports with their cancelled flag, and
// progress percents.
struct sFindResult
{
    std::vector<quint64> found;
    std::vector<bool>    notFound;
    std::vector<int>     progress;
};

// Runs one search to its end on this thread.
sFindResult Run_Find(const char* expression, Tz::ITraceReader* reader, unsigned forward, uint64_t start)
{
    // Released at the end of Run_Find; a refused expression fails the test with the compiler's
    // error.
    CPr_Trace* predicate = new CPr_Trace();
    EXPECT_TRUE(predicate->Set_Predicate(expression)) << predicate->Get_Error();
    CFind find;
    sFindResult result;
    // Sender and lambdas share this thread, so each signal is handled during SLT_Find.
    QObject::connect(&find, &CFind::SIG_Finded, [&](quint64 index) { result.found.push_back(index); });
    QObject::connect(&find, &CFind::SIG_NotFinded, [&](bool cancelled) { result.notFound.push_back(cancelled); });
    QObject::connect(&find, &CFind::SIG_Progress, [&](quint8 percent) { result.progress.push_back(percent); });
    // Initialize reports 1 when it accepts; a null predicate and reader give 0.
    EXPECT_EQ(find.Initialize(predicate, reader, forward, start), 1);
    // Runs the whole search here, without a worker thread.
    find.SLT_Find();
    // Each search ends with exactly one found or not-found signal.
    EXPECT_EQ(result.found.size() + result.notFound.size(), 1u);
    EXPECT_EQ(find.Cancel(), 1);    // nothing runs any more
    predicate->Release();
    return result;
}

TEST(SorlenFind, SearchesEitherWayFromTheStartIndex)
{
    auto* reader = new CFakeTraceReader();
    reader->Set_Generator(5000, [](uint64_t index, sRecord& record) {
        record.sequence = static_cast<uint32_t>(index);
        record.id = static_cast<uint16_t>(index % 1000);
        record.text = index == 4321 ? "needle" : "hay";
    });
    // Reading record 3000 fails, which ends a search that reaches it.
    reader->Fail_At(3000);
    const struct
    {
        const char* expression;
        unsigned    forward;
        uint64_t    start;
        int64_t     found;      // -1: not found
    } cases[] = {
        {"$ID$ = \"7\"", 1, 0, 7},
        {"$ID$ = \"7\"", 1, 8, 1007},
        {"$ID$ = \"7\"", 0, 1006, 7},
        {"$ID$ = \"7\"", 0, 6, -1},         // nothing above
        {"$ID$ = \"7\"", 1, 5000, -1},      // from past the end
        {"$Text$ << \"needle\"", 1, 3001, 4321},
        {"$Text$ << \"needle\"", 1, 0, -1},  // the read of record 3000 fails first
        {"$ID$ = \"7000\"", 1, 4000, -1},   // to the end
    };
    for (const auto& c : cases)
    {
        // IDs repeat every 1000 records. Forward from 8, ID 7 is next at 1007; backward from 1006
        // it is at 7; backward from 6 nothing lies above.
        const sFindResult result = Run_Find(c.expression, reader, c.forward, c.start);
        if (c.found >= 0)
        {
            EXPECT_EQ(result.found, std::vector<quint64>{static_cast<quint64>(c.found)}) << c.expression;
        }
        else
        {
            // A failed read or the end of the records reports "not found" as not cancelled.
            EXPECT_EQ(result.notFound, std::vector<bool>{false}) << c.expression << " from " << c.start;
        }
    }
    // No texts are read unless the expression needs them.
    reader->Release();

    CFind unset;
    // Without a predicate and reader the search is refused.
    EXPECT_EQ(unset.Initialize(nullptr, nullptr, 1, 0), 0);
}

TEST(SorlenFind, ForwardGoesOnIntoRecordsThatArrived)
{
    auto* reader = new CFakeTraceReader();
    // Only record 2500 has ID 9.
    reader->Set_Generator(3000, [](uint64_t index, sRecord& record) { record.id = index == 2500 ? 9 : 1; });
    // The count starts at 1000 and grows by 1000 per call. Record 2500 is reached only because the
    // forward search asks for the count again as it goes.
    CGrowingReader growing(reader, 1000, 1000);
    const sFindResult result = Run_Find("$ID$ = \"9\"", &growing, 1, 0);
    EXPECT_EQ(result.found, std::vector<quint64>{2500});
    reader->Release();
}

TEST(SorlenFind, FewRecordsNeverReportProgress)
{
    auto* reader = new CFakeTraceReader();
    reader->Set_Generator(99, [](uint64_t, sRecord&) {});
    for (const unsigned forward : {1u, 0u})
    {
        // Forward starts at record 0 and backward at the last record, 98; 99 records produce no
        // progress signal either way.
        const sFindResult result = Run_Find("$ID$ = \"9\"", reader, forward, forward ? 0 : 98);
        EXPECT_TRUE(result.progress.empty());
        EXPECT_EQ(result.notFound, std::vector<bool>{false});
    }
    reader->Release();
}

class SorlenSearch : public SorlenViewer
{
protected:
    // Level 4 (ERROR) sits at every index ending in 50, level 1 elsewhere. A time step of
    // 10,000,000 ticks puts one record each second.
    void Set_Ids(uint64_t count)
    {
        m_pTraces->Set_Generator(count, [](uint64_t index, sRecord& record) {
            record.sequence = static_cast<uint32_t>(index);
            record.id = static_cast<uint16_t>(index % 10);
            record.level = static_cast<uint32_t>(index % 100 == 50 ? 4 : 1);
            record.time = index * 10000000ull;      // one record a second
        });
    }

    // Polls until the viewer reports no search running; a timeout ends only this helper.
    void Wait_Search_Ended()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !m_pViewer->Is_Searching(); }, DEADLINE_MS));
    }

    // The viewer's cursor index in the stream it shows.
    uint64_t Cursor() { return m_pViewer->Get_Cursor_Index(); }
};

TEST_F(SorlenSearch, SearchPageFindsNextAndPrevious)
{
    // ID 7 falls on records 7, 17, 27 and so on.
    Set_Ids(300);
    Open(false);
    Find<QLineEdit>("m_pLed_Search_Predicate")->setText("$ID$ = \"7\"");
    QPushButton* next = Find<QPushButton>("m_pBtn_Search_Next");
    QPushButton* previous = Find<QPushButton>("m_pBtn_Search_Prev");
    const struct
    {
        QPushButton* button;
        uint64_t     cursor;
    } steps[] = {{next, 7}, {next, 17}, {next, 27}, {previous, 17}};
    for (const auto& step : steps)
    {
        QTest::mouseClick(step.button, Qt::LeftButton);
        Wait_Search_Ended();
        EXPECT_TRUE(QTest::qWaitFor([&] { return Cursor() == step.cursor; }, DEADLINE_MS)) << step.cursor;
        // A found record is selected in column 10.
        EXPECT_EQ(Table()->currentColumn(), 10);
    }
    // A quick search leaves no progress dialog behind.
    EXPECT_EQ(m_pViewer->Get_Progress_Dialog(), nullptr);

    // The level buttons: the next error after the cursor, then back.
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Error_Next"), Qt::LeftButton);
    Wait_Search_Ended();
    // Level 4 first appears after the cursor at 50.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Cursor() == 50; }, DEADLINE_MS));
    // No record has CRITICAL level, so this search ends with a message.
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Critical_Next"), Qt::LeftButton);
    {
        // Created before waiting, so the message box raised when the result arrives is answered.
        CModalAnswerer answerer({QMessageBox::Ok});
        Wait_Search_Ended();
        EXPECT_TRUE(QTest::qWaitFor([&] { return answerer.Texts() == QStringList{"Not found"}; }, DEADLINE_MS));
    }

    // Backward from the first row of the first page does nothing.
    m_pViewer->SLT_Traces_Scroll(QTableWidgetEx::SCROLL_HOME, false);
    // Row 0 of the first page is record 0, and nothing lies before it.
    Table()->setCurrentCell(0, 1);
    // Going backward from there starts no search and opens no dialog.
    QTest::mouseClick(previous, Qt::LeftButton);
    EXPECT_FALSE(m_pViewer->Is_Searching());
    EXPECT_EQ(m_pViewer->Get_Progress_Dialog(), nullptr);
}

// Return in the search field searches forward as the "next" button does, from the cursor on.
TEST_F(SorlenSearch, ReturnInTheSearchFieldFindsTheNext)
{
    Set_Ids(300);
    Open(false);
    QLineEdit* field = Find<QLineEdit>("m_pLed_Search_Predicate");
    field->setText("$ID$ = \"3\"");
    // Each Return starts from the cursor, so ID 3 is found at 3, 13, then 23.
    for (const uint64_t cursor : {3u, 13u, 23u})
    {
        QTest::keyClick(field, Qt::Key_Return);
        Wait_Search_Ended();
        EXPECT_TRUE(QTest::qWaitFor([&] { return Cursor() == cursor; }, DEADLINE_MS)) << cursor;
    }
    EXPECT_EQ(m_pViewer->Get_Progress_Dialog(), nullptr);
}

TEST_F(SorlenSearch, RefusedSearchExpressionIsReported)
{
    Set_Ids(30);
    Open(false);
    // A doubled "=" and a trailing "&" make the expression unreadable.
    Find<QLineEdit>("m_pLed_Search_Predicate")->setText("$ID$ == \"7\" &");
    CModalAnswerer answerer({QMessageBox::Ok});
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Search_Next"), Qt::LeftButton);
    // The refusal is reported at once, before any search starts.
    ASSERT_EQ(answerer.Texts().size(), 1);
    EXPECT_TRUE(answerer.Texts()[0].startsWith("Predicate is wrong: "));
    EXPECT_FALSE(m_pViewer->Is_Searching());
}

TEST_F(SorlenSearch, CancelClosesTheDialogWithoutAMessage)
{
    // Fifty million records that never match keep the search running long enough to cancel it.
    m_pTraces->Set_Generator(50000000, [](uint64_t, sRecord& record) { record.id = 1; });
    Open(false);
    Find<QLineEdit>("m_pLed_Search_Predicate")->setText("$ID$ = \"2\"");
    // Answers nothing and records any message box that opens, so an empty list shows none did.
    CModalAnswerer answerer({});
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Search_Next"), Qt::LeftButton);
    ASSERT_TRUE(m_pViewer->Is_Searching());
    // The QPointer becomes null once the dialog is deleted.
    QPointer<QProgressDialog> dialog = m_pViewer->Get_Progress_Dialog();
    ASSERT_FALSE(dialog.isNull());
    EXPECT_EQ(dialog->windowTitle(), "Navigate to ...");
    // Emitting canceled acts as the dialog's Cancel button.
    emit dialog->canceled();
    EXPECT_FALSE(m_pViewer->Is_Searching());
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, DEADLINE_MS));
    QTest::qWait(50);   // let a late result arrive, if one were coming
    EXPECT_TRUE(answerer.Texts().isEmpty());
}

TEST_F(SorlenSearch, GoToSequenceNumber)
{
    // Record i has sequence first + i * gap; with filtered set, only even-index records show,
    // through the filter on ID 0.
    const struct
    {
        const char* name;
        uint32_t    first;
        uint32_t    gap;
        uint64_t    count;
        bool        filtered;       // only the records of even index, through the filter
        unsigned    sequence;
        int64_t     index;          // -1: not found
    } cases[] = {
        {"consecutive", 0, 1, 1000, false, 640, 640},
        {"consecutive last", 0, 1, 1000, false, 999, 999},
        {"gapped", 5, 3, 1000, false, 5 + 3 * 417, 417},
        {"gapped between", 5, 3, 1000, false, 5 + 3 * 417 + 1, -1},
        {"gapped beyond", 5, 3, 1000, false, 5 + 3 * 2000, -1},
        {"below the first", 5, 3, 1000, false, 4, -1},
        {"filtered", 0, 1, 1000, true, 640, 320},
        {"filtered odd", 0, 1, 1000, true, 641, -1},
        {"missing 0", 1, 1, 100, false, 0, -1},
        {"empty", 0, 1, 0, false, 7, -1},
    };
    for (const auto& c : cases)
    {
        // c is captured by value because the generator outlives this iteration.
        m_pTraces->Set_Generator(c.count, [c](uint64_t index, sRecord& record) {
            record.sequence = c.first + static_cast<uint32_t>(index) * c.gap;
            record.id = static_cast<uint16_t>(index % 2);
        });
        Open(false);
        if (c.filtered)
        {
            Find<QLineEdit>("m_pLed_Filtering_Predicate")->setText("$ID$ = \"0\"");
            QTest::mouseClick(Find<QPushButton>("m_pBtn_Filter"), Qt::LeftButton);
            ASSERT_TRUE(QTest::qWaitFor([&] { return m_pTraces->Filter_Caught_Up(); }, DEADLINE_MS));
        }
        CModalAnswerer answerer({QMessageBox::Ok});
        // Counts record reads from here, so the bound below covers only the search for the
        // sequence.
        const uint64_t readsBefore = m_pTraces->Trace_Calls();
        // Looks up the sequence number and selects its record in column 2.
        m_pViewer->Set_Cursor_Position(c.sequence, 2);
        if (c.index >= 0)
        {
            EXPECT_EQ(Cursor(), static_cast<uint64_t>(c.index)) << c.name;
            EXPECT_EQ(Table()->currentColumn(), 2) << c.name;
            EXPECT_TRUE(answerer.Texts().isEmpty()) << c.name;
        }
        else
        {
            // UINT64_MAX stands for "no cursor".
            EXPECT_EQ(Cursor(), UINT64_MAX) << c.name;
            // Sequence 0 is not reported; any other missing number gets a message naming it. For
            // example, gapped "between" asks for 1257, which falls between records 417 (1256) and
            // 418 (1259).
            const QStringList expected = c.sequence == 0 ? QStringList()
                                                         : QStringList{QString("Item with sequence number [%1] not "
                                                                               "found").arg(c.sequence)};
            EXPECT_EQ(answerer.Texts(), expected) << c.name;
            // Record 0, then at most log2(count) + 2 probes.
            const uint64_t bound = 1 + static_cast<uint64_t>(std::log2(static_cast<double>(c.count) + 1)) + 2;
            EXPECT_LE(m_pTraces->Trace_Calls() - readsBefore, bound) << c.name;
        }
        // Each case needs a new viewer over its own generator.
        m_pViewer->Release();
        m_pViewer = nullptr;
    }
}

// The sequence number of record 0 belongs to the reader it was read from.
TEST_F(SorlenSearch, GoToAfterAFilterToggleFindsTheRecord)
{
    Set_Ids(200);
    Open(false);
    QLineEdit* field = Find<QLineEdit>("m_pLed_Filtering_Predicate");
    field->setText("$ID$ = \"3\"");
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Filter"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_pTraces->Filter_Caught_Up(); }, DEADLINE_MS));
    // Matches are 3, 13, 23, 33, 43, 53, so sequence 53 is filtered index 5.
    m_pViewer->Set_Cursor_Position(53, 0);      // record 0 of the filtered view is number 3
    EXPECT_EQ(Cursor(), 5u);
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Filter"), Qt::LeftButton);
    // Switching the filter off reselects record 53 in the whole stream.
    EXPECT_EQ(Cursor(), 53u);                   // reselected in the whole stream
    CModalAnswerer answerer({QMessageBox::Ok});
    // Now in the whole stream, record 0 has sequence 0, so sequence 2 is at index 2 with no
    // message.
    Find<QLineEdit>("m_pLed_Goto_Index")->setText("2");
    QTest::keyClick(Find<QLineEdit>("m_pLed_Goto_Index"), Qt::Key_Return);
    EXPECT_EQ(Cursor(), 2u);
    EXPECT_TRUE(answerer.Texts().isEmpty());
}

TEST_F(SorlenSearch, BadIndexAndTimeTextsAreReported)
{
    Set_Ids(100);
    Open(false);
    CModalAnswerer answerer({QMessageBox::Ok, QMessageBox::Ok});
    QLineEdit* index = Find<QLineEdit>("m_pLed_Goto_Index");
    // Letters make the index text unreadable.
    index->setText("12a");
    QTest::keyClick(index, Qt::Key_Return);
    QLineEdit* time = Find<QLineEdit>("m_pLed_Goto_Time");
    // A time needs 23 characters with milliseconds; 22 are refused.
    time->setText("30.08.2011 16:08:10.00");      // 22 characters
    QTest::keyClick(time, Qt::Key_Return);
    EXPECT_EQ(answerer.Texts(), (QStringList{"Wrong format !", "Time format is wrong, full time is required!\n"
                                                               "Example: 31.12.2014 23:59:59.999"}));
    EXPECT_FALSE(m_pViewer->Is_Searching());

    // 24 characters are cut to 23; the search finds the first record at or after that time.
    time->setText("30.08.2011 16:09:10.5009");
    // The extra character is dropped from the field before searching.
    QTest::keyClick(time, Qt::Key_Return);
    EXPECT_EQ(time->text(), "30.08.2011 16:09:10.500");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_pViewer->Is_Searching(); }, DEADLINE_MS));
    // 16:09:10.500 is 70.5 seconds after the 16:08:00 start, and with one record a second the
    // first at or after it is 71.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Cursor() == 71; }, DEADLINE_MS));
}

TEST_F(SorlenSearch, BookmarksToggleAndCycle)
{
    Set_Ids(100);
    Open(false);
    auto select = [&](int row) {
        Table()->setCurrentCell(row, 1);
        m_pViewer->SLT_Traces_Cell_Clicked(row, 1);
    };
    QPushButton* toggle = Find<QPushButton>("m_pBtn_BookMark");
    QPushButton* next = Find<QPushButton>("m_pBtn_BookMark_Next");
    select(4);
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(m_pViewer->Get_Bookmarks(), (QList<quint64>{4}));
    // A bookmarked record is shown in italics in column 0.
    EXPECT_TRUE(Table()->item(4, 0)->font().italic());
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(m_pViewer->Get_Bookmarks().isEmpty());
    EXPECT_FALSE(Table()->item(4, 0)->font().italic());

    // One bookmark under the cursor: "next" comes back to it.
    QTest::mouseClick(toggle, Qt::LeftButton);
    // The cursor sits on the only bookmark, so "next" lands on it again, in column 10.
    QTest::mouseClick(next, Qt::LeftButton);
    EXPECT_EQ(Cursor(), 4u);
    EXPECT_EQ(Table()->currentColumn(), 10);

    for (const int row : {9, 2})
    {
        select(row);
        QTest::mouseClick(toggle, Qt::LeftButton);
    }
    // Bookmarks are kept in index order whatever order they were set in.
    EXPECT_EQ(m_pViewer->Get_Bookmarks(), (QList<quint64>{2, 4, 9}));
    std::vector<uint64_t> visited;
    for (int i = 0; i < 4; ++i)
    {
        QTest::mouseClick(next, Qt::LeftButton);
        visited.push_back(Cursor());
    }
    // The cursor is at 2, the last row selected; "next" gives 4 and 9, wraps to 2, then 4.
    EXPECT_EQ(visited, (std::vector<uint64_t>{4, 9, 2, 4}));
}

// A viewer of the enumerator that records what it receives.
class CRecordingViewer final : public Tz::IViewer
{
public:
    CRecordingViewer(std::vector<std::string>* log, const char* name)
        : m_pLog(log)
        , m_sName(name)
    {
    }

    int32_t Show() override { return Tz::eOk; }
    int32_t Close() override { return Tz::eOk; }
    // Logs the name and every time field in a fixed layout, so one string compares the whole
    // position.
    int32_t Set_Position(Tz::IViewer*, unsigned int year, unsigned int month, unsigned int day, unsigned int hour,
                         unsigned int minute, unsigned int second, unsigned int ms, unsigned int us,
                         unsigned int hundreds) override
    {
        char text[128];
        snprintf(text, sizeof(text), "%s %04u-%02u-%02u %02u:%02u:%02u %03u %03u %u", m_sName.c_str(), year, month,
                 day, hour, minute, second, ms, us, hundreds);
        m_pLog->push_back(text);
        return Tz::eOk;
    }
    int32_t Set_Visible(unsigned int) override { return Tz::eOk; }
    int32_t Closed() override { return 0; }
    // Counts references so the test can check each one taken was given back.
    int32_t Add_Ref() override { return ++references; }
    int32_t Release() override { return --references; }

    int references = 1;

private:
    std::vector<std::string>* m_pLog;
    std::string               m_sName;
};

TEST_F(SorlenSearch, SyncSendsTheCursorTimeToEveryOtherViewerNewestFirst)
{
    m_pTraces->Set_Generator(10, [](uint64_t index, sRecord& record) {
        record.sequence = static_cast<uint32_t>(index);
        record.time = Ticks(1, 2, 3, 456, 789, 5) + index;
    });
    std::vector<std::string> log;
    CRecordingViewer first(&log, "first");
    CRecordingViewer second(&log, "second");
    CRecordingViewer third(&log, "third");
    Open(false);
    // The null entry and the sender itself are skipped; the others receive the time newest first.
    m_cViewers.viewers = {&first, nullptr, m_pViewer, &second, &third};
    Table()->setCurrentCell(2, 1);
    m_pViewer->SLT_Traces_Cell_Clicked(2, 1);
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Sync_Manual"), Qt::LeftButton);
    // 30.08.2011 16:08:00 UTC plus 1:02:03.456'789"5 plus 2 ticks.
    EXPECT_EQ(log, (std::vector<std::string>{"third 2011-08-30 17:10:03 456 789 7",
                                             "second 2011-08-30 17:10:03 456 789 7",
                                             "first 2011-08-30 17:10:03 456 789 7"}));
    for (const CRecordingViewer* viewer : {&first, &second, &third})
    {
        // Every reference taken for the call was released.
        EXPECT_EQ(viewer->references, 1);
    }

    // Without a cursor the record at the window start is sent.
    log.clear();
    m_cViewers.viewers = {&first, m_pViewer};
    Table()->setCurrentCell(-1, -1);
    // Clears the cursor. Without it, record 0 at the window start is sent, so its hundreds field
    // is 5 instead of 7.
    m_pViewer->Update_Cursor(-1, -1);
    m_pViewer->SLT_Sync_Manual();
    EXPECT_EQ(log, std::vector<std::string>{"first 2011-08-30 17:10:03 456 789 5"});
    // Emptied so the enumerator holds no pointers to these stack objects after the test.
    m_cViewers.viewers.clear();
}

TEST_F(SorlenSearch, ReceivedPositionsMoveTheWindowWhileTakingPart)
{
    Set_Ids(5000);      // one record a second from 16:08:00
    Open(true);
    // A live view starts with auto-scroll on.
    EXPECT_TRUE(Auto_Scroll());
    // Not taking part: 5, and auto-scroll goes all the same.
    EXPECT_EQ(m_pViewer->Set_Position(nullptr, 2011, 8, 30, 16, 10, 0, 0, 0, 0), Tz::eNotDone);
    EXPECT_FALSE(Auto_Scroll());

    // Taking part creates the time finder, which Get_Find_Time returns.
    Find<QCheckBox>("m_pCbx_Sync_Participate")->setChecked(true);
    ASSERT_NE(m_pViewer->Get_Find_Time(), nullptr);
    // A position sent by the viewer itself is ignored.
    EXPECT_EQ(m_pViewer->Set_Position(m_pViewer, 2011, 8, 30, 16, 10, 0, 0, 0, 0), Tz::eNotDone);   // itself
    const struct
    {
        unsigned hour, minute, second, ms;
        uint64_t index;
    } cases[] = {
        {16, 10, 0, 0, 120},        // exactly a record's time
        {16, 10, 0, 1, 121},        // between two: the one after
        {17, 0, 0, 0, 3120},
        {15, 0, 0, 0, 0},           // before the stream's start
        {23, 0, 0, 0, 4999},        // after the end: the last
    };
    // With one record a second from 16:08:00, 16:10:00 is record 120 and one millisecond later is
    // 121. 17:00:00 is 3120; times before the start give 0, and times after the end give the last
    // record, 4999.
    for (const auto& c : cases)
    {
        const uint64_t reads = m_pViewer->Get_Find_Time()->Reads();
        EXPECT_EQ(m_pViewer->Set_Position(nullptr, 2011, 8, 30, c.hour, c.minute, c.second, c.ms, 0, 0), Tz::eOk);
        EXPECT_TRUE(QTest::qWaitFor([&] { return Cursor() == c.index; }, DEADLINE_MS)) << c.index;
        const uint64_t rows = static_cast<uint64_t>(Table()->rowCount());
        // The found record is inside the visible window.
        EXPECT_LT(Cursor() - m_pViewer->Get_Window_Start(), rows);
        // A binary search over 5000 records needs about 13 reads; 16 leaves some margin.
        EXPECT_LE(m_pViewer->Get_Find_Time()->Reads() - reads, 16u);     // about log2(5000)
    }

    // A user search keeps running, with its dialog, while a position arrives.
    m_pTraces->Set_Generator(50000000, [](uint64_t index, sRecord& record) {
        // Keeps one record a second so the received position still maps to an index.
        record.time = index * 10000000ull;
        record.id = 1;
    });
    Find<QLineEdit>("m_pLed_Search_Predicate")->setText("$ID$ = \"2\"");
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Search_Next"), Qt::LeftButton);
    ASSERT_TRUE(m_pViewer->Is_Searching());
    QPointer<QProgressDialog> dialog = m_pViewer->Get_Progress_Dialog();
    // 16:09:00 is 60 seconds in, so record 60.
    m_pViewer->Set_Position(nullptr, 2011, 8, 30, 16, 9, 0, 0, 0, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Cursor() == 60; }, DEADLINE_MS));
    // The position moved the cursor without stopping the user's search or closing its dialog.
    EXPECT_TRUE(m_pViewer->Is_Searching());
    EXPECT_FALSE(dialog.isNull());
    emit dialog->canceled();
    EXPECT_FALSE(m_pViewer->Is_Searching());

    // Leaving the group drops the time finder.
    Find<QCheckBox>("m_pCbx_Sync_Participate")->setChecked(false);
    EXPECT_EQ(m_pViewer->Get_Find_Time(), nullptr);
}

TEST_F(SorlenSearch, EmptyStreamReportsNoPosition)
{
    Open(false);
    Find<QCheckBox>("m_pCbx_Sync_Participate")->setChecked(true);
    // An empty stream still accepts the position, with nothing to select.
    EXPECT_EQ(m_pViewer->Set_Position(nullptr, 2011, 8, 30, 16, 10, 0, 0, 0, 0), Tz::eOk);
    Set_Ids(10);
    // The next position is found: the empty stream's did not leave the loop stuck.
    EXPECT_EQ(m_pViewer->Set_Position(nullptr, 2011, 8, 30, 16, 8, 3, 0, 0, 0), Tz::eOk);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Cursor() == 3; }, DEADLINE_MS));
}

TEST_F(SorlenSearch, TwoViewersFollowEachOther)
{
    Set_Ids(1000);
    Open(false);
    CSorlen* sender = m_pViewer;

    auto* otherTraces = new CFakeTraceReader();
    otherTraces->Set_Generator(1000, [](uint64_t index, sRecord& record) {
        record.sequence = static_cast<uint32_t>(index);
        // Two records a second from the same start, so the receiver's index for a time is twice
        // the sender's.
        record.time = index * 5000000ull;       // two records a second, same start
    });
    auto* otherReader = new CFakeStreamReader(otherTraces);
    otherReader->Info().sStreamTime = m_pReader->Info().sStreamTime;
    // The receiver has no configuration element but shares the properties and the enumerator.
    auto* receiver = new CSorlen(nullptr, nullptr, otherReader, nullptr, m_pProp, &m_cViewers);
    receiver->resize(986, 700);
    receiver->Show();
    receiver->findChild<QCheckBox*>("m_pCbx_Sync_Participate")->setChecked(true);

    m_cViewers.viewers = {sender, receiver};
    // Scrolls the sender away from the start before row 4 is picked.
    sender->SLT_Traces_Scroll(300, false);
    QTableWidget* table = Table();
    table->setCurrentCell(4, 1);
    sender->SLT_Traces_Cell_Clicked(4, 1);
    // With one record a second, the sender's index is the number of seconds from the start.
    const uint64_t second = sender->Get_Cursor_Index();
    QTest::mouseClick(Find<QPushButton>("m_pBtn_Sync_Manual"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return receiver->Get_Cursor_Index() == second * 2; }, DEADLINE_MS));
    // Emptied before the receiver is released so the enumerator no longer lists it.
    m_cViewers.viewers.clear();
    receiver->Release();
    otherReader->Release();
    // After the receiver is released, only the test's reference to its reader remains.
    EXPECT_EQ(otherTraces->References(), 1);
    otherTraces->Release();
}

} // namespace
