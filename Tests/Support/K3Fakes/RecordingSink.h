// A sink that keeps the bytes of every Sent it accepts, answers with the result a test chooses, and can take data
// from one chosen thread only, so a channel's output can be read back exactly and in order.
#pragma once

#include "Client.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class CRecordingSink : public CClient
{
public:
    // The bytes of one accepted Sent: the chunks in order, without a frame header.
    struct sFrame
    {
        uint32_t             uChannel;
        std::vector<uint8_t> cBytes;
    };

    // No options, no crash registration: tests of channels never touch the process's registry through it.
    explicit CRecordingSink(eType type = eFile);
    ~CRecordingSink() override;

    int      Get_Info(sK3C_Info* info) override;
    uint32_t Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total) override;
    int      Flush() override;
    int      Close() override;

    // Answer of the following Sent calls; only 0 records the data.
    void Set_Result(uint32_t result);
    // Only Sent calls from this thread are accepted, the others answered K3_RESULT_NO_BUFFER.
    void Accept_Only_From(std::thread::id thread);
    void Accept_From_Any();

    // Changes the connection state and tells every registered channel, as a sink's own thread does.
    void Set_Connected(uint32_t connected, uint32_t resets);
    // Hands a record set to the channel of a slot, as the network sink does with the server's commands.
    bool Deliver_To(uint32_t channel, uint8_t* data, uint32_t size);

    std::vector<sFrame> Frames();
    // Accepted frames' bytes of one channel, in order.
    std::vector<uint8_t> Bytes(uint32_t channel);
    uint32_t             Refused();
    void                 Clear();
    // Waits until at least count frames were accepted; FALSE on time-out.
    bool Wait_For_Frames(size_t count, std::chrono::milliseconds timeout);
    // Waits until pred(frames) holds; FALSE on time-out.
    template <class Pred>
    bool Wait_Until(Pred pred, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> guard(m_cMutex);
        return m_cChanged.wait_for(guard, timeout, [&] { return pred(m_cFrames); });
    }

private:
    std::mutex              m_cMutex;
    std::condition_variable m_cChanged;
    std::vector<sFrame>     m_cFrames;
    uint32_t                m_uResult;
    bool                    m_bOnly_One_Thread;
    std::thread::id         m_cThread;
    uint32_t                m_uRefused;
};
