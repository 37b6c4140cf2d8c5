// Builds the records of a trace stream as the trace channel writes them: the info record, descriptions from a real
// format (with the library's own description builder), data records whose argument area is packed by the library's
// own encoder, thread, module and close records, and sink frames around them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class CMemoryManager;
class CK3Trace_Desc;

using tBytes = std::vector<uint8_t>;

class CTraceRecords
{
public:
    CTraceRecords();
    ~CTraceRecords();

    static tBytes Info(const char* name, uint64_t start_time, uint64_t start_timer, uint64_t frequency);
    // The description of a call site; Data of the same id packs its arguments by it.
    tBytes Description(uint16_t id, uint16_t line, const char* file, const char* function, const char* format);
    // One data record; module 0 writes the trailer without module. The arguments follow the format's conversions.
    tBytes Data(uint16_t id, uint8_t level, uint32_t thread, uint32_t sequence, uint64_t timer, uint32_t module,
                ...);
    // A data record with a given argument area (any bytes) and trailer byte list.
    static tBytes Raw_Data(uint16_t id, uint8_t level, uint32_t thread, uint32_t sequence, uint64_t timer,
                           const tBytes& area, const tBytes& trailer);
    static tBytes Thread_Start(uint32_t thread, uint64_t timer, const char* name);
    static tBytes Thread_Stop(uint32_t thread, uint64_t timer);
    static tBytes Module(uint16_t id, uint32_t verbosity, const char* name);
    static tBytes Close();
    static tBytes Record(uint32_t subtype, const tBytes& body);

    // Several records one after the other.
    static tBytes Join(std::initializer_list<tBytes> records);
    // A sink frame around a payload: the frame word (size with the word, channel in bits 27-31) and the bytes.
    static tBytes Frame(uint32_t channel, const tBytes& payload);

    static constexpr uint64_t EPOCH_1601_TO_1970 = 0x019DB1DED53E8000ull;

private:
    std::unique_ptr<CMemoryManager> m_pMemory;
    std::vector<CK3Trace_Desc*>     m_vDescriptions;
};
