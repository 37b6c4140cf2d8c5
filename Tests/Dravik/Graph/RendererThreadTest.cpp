// The render thread's command queue: merging, order, posting before the thread runs, the unchanged active point,
// the start and the stop, seen through a subclass that records what it is asked to draw.
#include "Dravik/Counters/CountersFixture.h"
#include "Support/Descriptors.h"
#include "Support/WaitFor.h"

#include "qrendererthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace
{
class CRecordingThread : public QRendererThread
{
public:
    explicit CRecordingThread(int createResult = 1)
        : QRendererThread(nullptr)
        , m_iCreate(createResult)
    {
    }
    ~CRecordingThread() override
    {
        Open();
        if (isRunning())
        {
            UnInitialize();
        }
    }

    // Makes the next frame wait until Open, so that commands pile up meanwhile.
    void Close()
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        m_bClosed = true;
    }
    void Open()
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        m_bClosed = false;
        m_cChanged.notify_all();
    }
    bool Wait_Blocked()
    {
        return Wait_For([this]() {
            std::lock_guard<std::mutex> guard(m_cMutex);
            return m_bBlocked;
        }, 30000);
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        return m_cCalls;
    }
    bool Wait_Calls(size_t count)
    {
        return Wait_For([this, count]() { return Calls().size() >= count; }, 30000);
    }

    // How often the thread has gone to sleep so far, as the system counts it; -1 when it cannot be read.
    long Sleeps()
    {
        std::ifstream status("/proc/self/task/" + std::to_string(m_iThread.load()) + "/status");
        std::string word;
        while (status >> word)
        {
            if (word == "voluntary_ctxt_switches:" && status >> word)
            {
                return std::stol(word);
            }
        }
        return -1;
    }

protected:
    int Create() override
    {
        m_iThread = static_cast<pid_t>(syscall(SYS_gettid));
        return m_iCreate;
    }
    int Alloc_Resources() override { return 1; }
    int Render(int offset) override
    {
        uint64_t scale;
        {
            CLock guard(&m_cCmdLock);
            scale = m_qwScale;
        }
        std::unique_lock<std::mutex> lock(m_cMutex);
        m_cCalls.push_back("draw " + std::to_string(offset) + " scale " + std::to_string(scale));
        m_bBlocked = m_bClosed;
        m_cChanged.wait(lock, [this]() { return !m_bClosed; });
        m_bBlocked = false;
        return 1;
    }
    int Resize(unsigned width, unsigned height) override
    {
        std::lock_guard<std::mutex> guard(m_cMutex);
        m_cCalls.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
        return 1;
    }
    int Release_Resources() override { return 1; }
    int Release() override { return 1; }

private:
    int                      m_iCreate;
    std::atomic<pid_t>       m_iThread{0};
    std::mutex               m_cMutex;
    std::condition_variable  m_cChanged;
    bool                     m_bClosed = false;
    bool                     m_bBlocked = false;
    std::vector<std::string> m_cCalls;
};

class RendererThreadTest : public ::testing::Test
{
protected:
    sModelRig rig;
};
} // namespace

TEST_F(RendererThreadTest, CommandsPostedBeforeTheStartRunOnceTheThreadRuns)
{
    CRecordingThread thread;
    EXPECT_TRUE(thread.Draw(4));
    EXPECT_TRUE(thread.Set_Size(300, 200, 51));
    EXPECT_TRUE(thread.Calls().empty());
    ASSERT_EQ(1, thread.Initialize(&rig.processor, rig.model));
    EXPECT_EQ(1u, thread.Is_Renderer());
    ASSERT_TRUE(thread.Wait_Calls(2));
    EXPECT_EQ((std::vector<std::string>{"draw 4 scale 1", "size 300x200"}), thread.Calls());
}

TEST_F(RendererThreadTest, ABurstOfDrawsBecomesOneFrameWithTheLastOffset)
{
    CRecordingThread thread;
    ASSERT_EQ(1, thread.Initialize(&rig.processor, rig.model));
    thread.Close();
    thread.Draw(0);
    ASSERT_TRUE(thread.Wait_Blocked());
    thread.Draw(6);
    thread.Draw(12);
    thread.Draw(18);
    thread.Open();
    ASSERT_TRUE(thread.Wait_Calls(2));
    thread.Draw(-1);   // a fence: everything before it has been drawn once this frame appears
    ASSERT_TRUE(thread.Wait_Calls(3));
    EXPECT_EQ((std::vector<std::string>{"draw 0 scale 1", "draw 18 scale 1", "draw -1 scale 1"}), thread.Calls());
}

TEST_F(RendererThreadTest, ANewerCommandReplacesThePendingOneAndGoesToTheBack)
{
    CRecordingThread thread;
    ASSERT_EQ(1, thread.Initialize(&rig.processor, rig.model));
    thread.Close();
    thread.Draw(0);
    ASSERT_TRUE(thread.Wait_Blocked());
    thread.Set_Scale(7);
    thread.Draw(5);
    thread.Set_Scale(9);
    thread.Open();
    ASSERT_TRUE(thread.Wait_Calls(3));
    // The Draw runs before the Scale that replaced the first one, so it still sees the old scale.
    EXPECT_EQ((std::vector<std::string>{"draw 0 scale 1", "draw 5 scale 1", "draw 0 scale 9"}), thread.Calls());
}

TEST_F(RendererThreadTest, AnUnchangedActivePointDrawsNothing)
{
    CRecordingThread thread;
    ASSERT_EQ(1, thread.Initialize(&rig.processor, rig.model));
    thread.Select_Active_Point(3);
    ASSERT_TRUE(thread.Wait_Calls(1));
    thread.Select_Active_Point(3);
    thread.Draw(2);
    ASSERT_TRUE(thread.Wait_Calls(2));
    thread.Select_Active_Point(-1);
    ASSERT_TRUE(thread.Wait_Calls(3));
    EXPECT_EQ((std::vector<std::string>{"draw 0 scale 1", "draw 2 scale 1", "draw 0 scale 1"}), thread.Calls());
}

TEST_F(RendererThreadTest, SettingsCommandsDrawAFrameEach)
{
    CRecordingThread thread;
    ASSERT_EQ(1, thread.Initialize(&rig.processor, rig.model));
    // Each command's frame is waited for before the next is posted: a command still pending would be replaced by
    // the next one's (see ANewerCommandReplacesThePendingOneAndGoesToTheBack), or not, as the thread's timing goes.
    EXPECT_TRUE(thread.Select_Section(2));
    ASSERT_TRUE(thread.Wait_Calls(1));
    EXPECT_TRUE(thread.Set_Grid(1));
    ASSERT_TRUE(thread.Wait_Calls(2));
    EXPECT_TRUE(thread.Set_SectonInfo(QRendererThread::eSectionInfoName));
    ASSERT_TRUE(thread.Wait_Calls(3));
    EXPECT_TRUE(thread.Set_Progress(50.0));
    ASSERT_TRUE(thread.Wait_Calls(4));
    EXPECT_TRUE(thread.Draw_SyncPoint(4));
    ASSERT_TRUE(thread.Wait_Calls(5));
    EXPECT_TRUE(thread.Clear_SyncPoint());
    ASSERT_TRUE(thread.Wait_Calls(6));
    thread.Draw(1);
    ASSERT_TRUE(thread.Wait_Calls(7));
    EXPECT_EQ(7u, thread.Calls().size());
}

// What the render thread of an open viewer costs while nothing moves: no descriptor of its own (it runs no event
// loop) and no wake-ups, however many viewers are open; a command still wakes it at once.
TEST_F(RendererThreadTest, AnIdleThreadHoldsNoDescriptorAndSleepsUntilACommand)
{
    CRecordingThread thread;
    const size_t before = Open_Descriptors();
    ASSERT_EQ(1, thread.Initialize(&rig.processor, rig.model));
    EXPECT_EQ(before, Open_Descriptors());
    const long start = thread.Sleeps();
    ASSERT_GE(start, 0);
    // A stretch of idleness is what is measured here: a thread that polls goes to sleep hundreds of times in it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(thread.Sleeps() - start, 20);
    thread.Draw(3);
    ASSERT_TRUE(thread.Wait_Calls(1));
    EXPECT_EQ((std::vector<std::string>{"draw 3 scale 1"}), thread.Calls());
}

TEST_F(RendererThreadTest, StopsOnUnInitializeAndRefusesCommandsAfterwards)
{
    CRecordingThread thread;
    ASSERT_EQ(1, thread.Initialize(&rig.processor, rig.model));
    EXPECT_EQ(0, thread.Initialize(&rig.processor, rig.model)) << "a second start while running";
    thread.UnInitialize();
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(0u, thread.Is_Renderer());
    EXPECT_FALSE(thread.Draw(0));
    EXPECT_FALSE(thread.Set_Scale(5));
}

TEST_F(RendererThreadTest, AFailedCreateOrMissingPartsLeaveTheRendererRefusing)
{
    {
        CRecordingThread thread(0);
        EXPECT_EQ(0, thread.Initialize(&rig.processor, rig.model));
        EXPECT_EQ(0u, thread.Is_Renderer());
        EXPECT_FALSE(thread.Draw(0));
        thread.UnInitialize();
    }
    {
        CRecordingThread thread;
        EXPECT_EQ(0, thread.Initialize(nullptr, rig.model));
        EXPECT_FALSE(thread.Draw(0));
    }
    {
        CRecordingThread thread;
        EXPECT_EQ(0, thread.Initialize(&rig.processor, nullptr));
        EXPECT_FALSE(thread.Select_Section(1));
    }
}

TEST_F(RendererThreadTest, InspectSettingsAreStoredWithoutAFrame)
{
    CRecordingThread thread;
    QRendererThread::sPoint point{};
    thread.Get_Point_Under_Cursor(point);
    EXPECT_EQ(0xFFFFu, point.counterId);
    EXPECT_EQ(-2147483647, point.pointX);
    thread.Set_Inspect(true, 7);
    thread.Get_Point_Under_Cursor(point);
    EXPECT_EQ(7u, point.counterId);
    EXPECT_EQ(6u, thread.Get_Pixels_Per_Point());
    ASSERT_EQ(1, thread.Initialize(&rig.processor, rig.model));
    thread.Draw(3);
    ASSERT_TRUE(thread.Wait_Calls(1));
    EXPECT_EQ(1u, thread.Calls().size());
}
