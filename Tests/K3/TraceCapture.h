// A sink that keeps the bytes of every Sent, and a reader of trace records written independently of the
// channel: it walks records by their headers and finds strings by their terminators.
#pragma once

#include "Client.h"
#include "K3Trace.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CCapture_Sink : public CClient
{
public:
    explicit CCapture_Sink(const char* option = nullptr);

    int Get_Info(sK3C_Info* info) override;
    uint32_t Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total) override;
    int Flush() override { return 1; }
    int Close() override { return 1; }

    // The bytes of each accepted Sent, in order.
    std::vector<std::vector<uint8_t>> Take();
    void Set_Result(uint32_t result) { m_dwResult = result; }
    void Set_Connection(uint32_t connected, uint32_t resets);
    bool Receive(uint32_t channel, uint8_t* data, uint32_t size, uint32_t swap)
    {
        return Deliver(channel, data, size, swap);
    }

private:
    ~CCapture_Sink() override = default;

    // The base copies its arguments, so they only have to live through its constructor.
    struct sArguments
    {
        std::string text;
        char* pointers[1];
    };
    CCapture_Sink(sArguments&& arguments, bool given);

    std::mutex m_cMutex;
    std::vector<std::vector<uint8_t>> m_cSent;
    uint32_t m_dwResult = 0;
};

struct sRecord
{
    uint32_t type = 0;
    uint32_t subtype = 0;
    std::vector<uint8_t> bytes;

    template <typename T>
    T Get(size_t at) const
    {
        T value{};
        if (at + sizeof(T) <= bytes.size())
        {
            memcpy(&value, bytes.data() + at, sizeof(T));
        }
        return value;
    }
};

// Splits the bytes of one Sent into records; false when a header's size does not walk the bytes exactly.
bool Split_Records(const std::vector<uint8_t>& sent, std::vector<sRecord>& records);

// Data record parts.
struct sData
{
    uint16_t id = 0;
    uint8_t level = 0;
    uint32_t thread = 0;
    uint32_t sequence = 0;
    uint64_t timer = 0;
    uint16_t module = 0;
    std::vector<uint8_t> area;
};
bool Read_Data(const sRecord& record, sData& data);
