// Trace stream records for tests, built with the library's description builder and argument encoder.
#include "TraceRecords.h"

#include "K3Client.h"
#include "K3Trace_Desc.h"
#include "K3Trace_Encoder.h"
#include "MemoryManager.h"

#include "Shared/Text.h"

#include <cstdarg>
#include <cstring>

namespace
{

// Copies the value's bytes as they lie in memory, so every field is written in the host's byte
// order. Each call grows the vector by sizeof(T): Put<uint16_t> on an empty vector leaves it 2
// bytes long.
template <typename T>
void Put(tBytes& bytes, T value)
{
    const size_t at = bytes.size();
    bytes.resize(at + sizeof(T));
    memcpy(bytes.data() + at, &value, sizeof(T));
}

// Always adds exactly `field` bytes, zero-filled first, and copies at most field - 1 characters,
// so the last byte stays zero. A 60-character name in a 48-byte field keeps its first 47
// characters. The text must not be null.
void Put_Text(tBytes& bytes, const char* text, size_t field)
{
    const size_t at = bytes.size();
    bytes.resize(at + field, 0);
    const size_t length = strnlen(text, field - 1);
    memcpy(bytes.data() + at, text, length);
}

} // namespace

// The memory manager backs the descriptions that Description creates. The table has 65536 entries,
// one for every value a uint16_t id can take, so Data can index it by id directly.
CTraceRecords::CTraceRecords()
    : m_pMemory(new CMemoryManager(10240, 0x0FFFFFFF))
    , m_vDescriptions(65536, nullptr)
{
}

CTraceRecords::~CTraceRecords() = default;

tBytes CTraceRecords::Record(uint32_t subtype, const tBytes& body)
{
    tBytes bytes;
    // The size in the header counts the 4-byte header word as well as the body: a 12-byte body
    // gives 16, and Close's empty body gives 4.
    Put<uint32_t>(bytes, K3_Record_Header(K3_RECORD_TYPE_TRACE, subtype, static_cast<uint32_t>(body.size() + 4)));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

tBytes CTraceRecords::Info(const char* name, uint64_t start_time, uint64_t start_timer, uint64_t frequency)
{
    tBytes body;
    // The start time goes in as two 32-bit words, high half first, not as one 64-bit value.
    Put<uint32_t>(body, static_cast<uint32_t>(start_time >> 32));
    Put<uint32_t>(body, static_cast<uint32_t>(start_time));
    Put<uint64_t>(body, start_timer);
    Put<uint64_t>(body, frequency);
    Put<uint64_t>(body, 12);
    // The array starts zeroed and all 64 units are appended whatever the name's length. The body
    // therefore always has the same size: 4 + 4 + 8 + 8 + 8 + 128 = 160 bytes.
    uint16_t units[64] = {};
    Convert_UTF8_To_UTF16(name, units, 64);
    for (uint16_t unit : units)
    {
        Put<uint16_t>(body, unit);
    }
    return Record(0, body);
}

tBytes CTraceRecords::Description(uint16_t id, uint16_t line, const char* file, const char* function,
                                  const char* format)
{
    // Only the first key word is set, to the id; the other words stay zero.
    uint64_t key[CK3Trace_Desc::KEY_WORDS] = {};
    key[0] = id;
    CK3Trace_Desc* desc = CK3Trace_Desc::Create(*m_pMemory, id, line, 0, file, function, format, key);
    if (!desc || !desc->Is_Initialized())
    {
        // On failure nothing is stored, so a description stored earlier for this id stays in use
        // by Data.
        return {};
    }
    // A later description with the same id replaces this one for later Data calls.
    m_vDescriptions[id] = desc;
    uint32_t size = 0;
    const uint8_t* record = desc->Get_Buffer(&size);
    return tBytes(record, record + size);
}

tBytes CTraceRecords::Raw_Data(uint16_t id, uint8_t level, uint32_t thread, uint32_t sequence, uint64_t timer,
                               const tBytes& area, const tBytes& trailer)
{
    // The head is always 20 bytes (2 + 1 + 1 + 4 + 4 + 8). The area and trailer follow unchecked,
    // which lets tests build malformed records.
    tBytes body;
    Put<uint16_t>(body, id);
    Put<uint8_t>(body, level);
    Put<uint8_t>(body, 3);
    Put<uint32_t>(body, thread);
    Put<uint32_t>(body, sequence);
    Put<uint64_t>(body, timer);
    body.insert(body.end(), area.begin(), area.end());
    body.insert(body.end(), trailer.begin(), trailer.end());
    return Record(2, body);
}

tBytes CTraceRecords::Data(uint16_t id, uint8_t level, uint32_t thread, uint32_t sequence, uint64_t timer,
                           uint32_t module, ...)
{
    const CK3Trace_Desc* desc = m_vDescriptions[id];
    if (!desc)
    {
        // An id that never had a successful Description yields an empty result instead of a
        // record.
        return {};
    }
    uint32_t count = 0;
    const sK3Trace_Arg* args = desc->Get_Arguments(count);
    std::vector<uint64_t> slots(count + 1, 0);
    va_list list;
    // The encoder reads the variadic arguments that follow module, guided by the description's
    // argument list. Their types must match the format's conversions, since va_arg cannot check
    // them.
    va_start(list, module);
    CK3Trace_Encoder::Stage(args, count, list, slots.data());
    va_end(list);

    uint32_t blocks = 0;
    desc->Get_Blocks(&blocks);
    std::vector<sK3C_Data_Chunk> pieces(CK3Trace_Encoder::Max_Pieces(blocks) + 1);
    uint32_t pieces_count = 0;
    uint32_t bytes = 0;
    // This size matches the trailer built below: 2 + 1 + 1 bytes with a module, 1 byte without.
    const uint32_t trailer_size = module ? 4 : 1;
    if (!CK3Trace_Encoder::Build(*desc, slots.data(), CK3Trace_Encoder::Room(trailer_size), pieces.data(),
                                 pieces_count, bytes))
    {
        return {};
    }
    tBytes area;
    // The encoder's pieces are joined in order into one contiguous argument area.
    for (uint32_t i = 0; i < pieces_count; ++i)
    {
        const uint8_t* data = static_cast<const uint8_t*>(pieces[i].pData);
        area.insert(area.end(), data, data + pieces[i].uSize);
    }
    tBytes trailer;
    if (module)
    {
        Put<uint16_t>(trailer, static_cast<uint16_t>(module));
        Put<uint8_t>(trailer, 0);
        Put<uint8_t>(trailer, 1);
    }
    else
    {
        Put<uint8_t>(trailer, 0);
    }
    // Built data goes through Raw_Data, so both kinds of data record share one layout.
    return Raw_Data(id, level, thread, sequence, timer, area, trailer);
}

tBytes CTraceRecords::Thread_Start(uint32_t thread, uint64_t timer, const char* name)
{
    tBytes body;
    Put<uint32_t>(body, thread);
    Put<uint64_t>(body, timer);
    Put_Text(body, name, 48);
    return Record(5, body);
}

tBytes CTraceRecords::Thread_Stop(uint32_t thread, uint64_t timer)
{
    tBytes body;
    Put<uint32_t>(body, thread);
    Put<uint64_t>(body, timer);
    return Record(6, body);
}

tBytes CTraceRecords::Module(uint16_t id, uint32_t verbosity, const char* name)
{
    tBytes body;
    Put<uint16_t>(body, id);
    Put<uint32_t>(body, verbosity);
    Put_Text(body, name, 54);
    return Record(7, body);
}

tBytes CTraceRecords::Close()
{
    return Record(4, {});
}

// The records are concatenated with nothing between them, in the order given.
tBytes CTraceRecords::Join(std::initializer_list<tBytes> records)
{
    tBytes bytes;
    for (const tBytes& record : records)
    {
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

tBytes CTraceRecords::Frame(uint32_t channel, const tBytes& payload)
{
    tBytes bytes;
    // As in Record, the size counts the frame word too: a 16-byte payload gives 20.
    Put<uint32_t>(bytes, K3_Frame_Header(static_cast<uint32_t>(payload.size() + 4), channel));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}
