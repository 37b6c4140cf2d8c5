/*
 * Stores the bytes of each accepted Sent as one sFrame under m_cMutex and wakes waiters through
 * m_cChanged, so tests can block in Wait_For_Frames or Wait_Until until output arrives. Set_Result
 * and Accept_Only_From decide which later Sent calls are refused. A refusal only raises a counter,
 * which Clear resets along with the frames. Set_Connected and Deliver_To drive the base's status
 * and receive paths from the test's thread.
 */
#include "RecordingSink.h"

CRecordingSink::CRecordingSink(eType type)
    : CClient(type, nullptr, 0)
    , m_uResult(K3_RESULT_OK)
    , m_bOnly_One_Thread(false)
    , m_uRefused(0)
{
}

CRecordingSink::~CRecordingSink()
{
    Unshare();
}

int CRecordingSink::Get_Info(sK3C_Info* info)
{
    return info ? 1 : 0;
}

uint32_t CRecordingSink::Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total)
{
    if (!chunks || count == 0 || channel >= K3_CHANNELS_MAX)
    {
        return K3_RESULT_BAD_ARGUMENT;
    }
    std::lock_guard<std::mutex> guard(m_cMutex);
    // The thread filter comes before the chosen result, so a call from another thread gets
    // K3_RESULT_NO_BUFFER even when Set_Result chose a different error.
    if (m_bOnly_One_Thread && std::this_thread::get_id() != m_cThread)
    {
        ++m_uRefused;
        return K3_RESULT_NO_BUFFER;
    }
    if (m_uResult != K3_RESULT_OK)
    {
        ++m_uRefused;
        return m_uResult;
    }
    sFrame frame{channel, {}};
    frame.cBytes.reserve(total);
    for (uint32_t index = 0; index < count; ++index)
    {
        const uint8_t* data = static_cast<const uint8_t*>(chunks[index].pData);
        frame.cBytes.insert(frame.cBytes.end(), data, data + chunks[index].uSize);
    }
    // A size mismatch drops the frame without counting it as refused; e.g. chunks of 3 and 4 bytes
    // with total 8 give K3_RESULT_BAD_ARGUMENT.
    if (frame.cBytes.size() != total)
    {
        return K3_RESULT_BAD_ARGUMENT;
    }
    m_cFrames.push_back(std::move(frame));
    // Every waiter wakes and re-tests its own predicate against the new frame list.
    m_cChanged.notify_all();
    return K3_RESULT_OK;
}

int CRecordingSink::Flush()
{
    return 1;
}

int CRecordingSink::Close()
{
    Flush_Channels();
    return 1;
}

void CRecordingSink::Set_Result(uint32_t result)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_uResult = result;
}

void CRecordingSink::Accept_Only_From(std::thread::id thread)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_bOnly_One_Thread = true;
    m_cThread = thread;
}

void CRecordingSink::Accept_From_Any()
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_bOnly_One_Thread = false;
}

void CRecordingSink::Set_Connected(uint32_t connected, uint32_t resets)
{
    {
        CLock guard(&m_cStatus_Lock);
        m_uConnected = connected;
        m_uResets = resets;
    }
    Notify_Status(sK3C_Status{connected, resets});
}

bool CRecordingSink::Deliver_To(uint32_t channel, uint8_t* data, uint32_t size)
{
    return Deliver(channel, data, size, 0);
}

std::vector<CRecordingSink::sFrame> CRecordingSink::Frames()
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    return m_cFrames;
}

std::vector<uint8_t> CRecordingSink::Bytes(uint32_t channel)
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    std::vector<uint8_t>        bytes;
    for (const sFrame& frame : m_cFrames)
    {
        if (frame.uChannel == channel)
        {
            bytes.insert(bytes.end(), frame.cBytes.begin(), frame.cBytes.end());
        }
    }
    return bytes;
}

uint32_t CRecordingSink::Refused()
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    return m_uRefused;
}

void CRecordingSink::Clear()
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    m_cFrames.clear();
    m_uRefused = 0;
}

bool CRecordingSink::Wait_For_Frames(size_t count, std::chrono::milliseconds timeout)
{
    // The predicate is tested before any wait, so frames recorded before this call count toward
    // count.
    return Wait_Until([count](const std::vector<sFrame>& frames) { return frames.size() >= count; }, timeout);
}
