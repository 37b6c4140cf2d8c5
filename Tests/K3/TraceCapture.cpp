/*
 * A CClient sink that stores the bytes of each accepted Sent under a mutex, plus free functions
 * that split those bytes into records and decode data records. Sent checks the channel and that
 * the chunk sizes add up to total, then either returns a failure result set through Set_Result or
 * stores one contiguous copy, which Take hands over. Split_Records walks records by a 32-bit
 * header whose upper 22 bits (header >> 10) give the record size, the low 5 bits its type and the
 * next 5 its subtype. Read_Data then parses a subtype-2 record's fixed fields, argument area and
 * optional module trailer.
 */
#include "TraceCapture.h"

#include <cstring>

// A null option becomes empty text with zero arguments, so the base sees no options; otherwise the
// one option is passed as a one-element array.
CCapture_Sink::CCapture_Sink(const char* option)
    : CCapture_Sink(sArguments{option ? option : "", {nullptr}}, option != nullptr)
{
}

// The comma expression points the array's only slot at the moved-in string just before the array
// reaches CClient, so the temporary need only outlive this constructor.
CCapture_Sink::CCapture_Sink(sArguments&& arguments, bool given)
    : CClient(eNull, given ? (arguments.pointers[0] = &arguments.text[0], arguments.pointers) : nullptr, given ? 1 : 0)
{
}

// Succeeds for any non-null info without filling it in.
int CCapture_Sink::Get_Info(sK3C_Info* info)
{
    return info ? 1 : 0;
}

uint32_t CCapture_Sink::Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total)
{
    if (!chunks || !count || channel >= K3_CHANNELS_MAX)
    {
        return K3_RESULT_BAD_ARGUMENT;
    }
    // The chunks are joined into one buffer; chunks of 4 and 12 bytes with total 16 are kept as
    // one 16-byte entry, while the same chunks with total 20 are refused.
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint8_t* data = static_cast<const uint8_t*>(chunks[i].pData);
        bytes.insert(bytes.end(), data, data + chunks[i].uSize);
    }
    if (bytes.size() != total)
    {
        return K3_RESULT_BAD_ARGUMENT;
    }
    std::lock_guard<std::mutex> guard(m_cMutex);
    // A result other than K3_RESULT_OK, set through Set_Result, is returned in place of storing,
    // so those bytes are dropped.
    if (m_dwResult != K3_RESULT_OK)
    {
        return m_dwResult;
    }
    m_cSent.push_back(std::move(bytes));
    return K3_RESULT_OK;
}

std::vector<std::vector<uint8_t>> CCapture_Sink::Take()
{
    std::lock_guard<std::mutex> guard(m_cMutex);
    std::vector<std::vector<uint8_t>> sent;
    // Swapping under the lock empties the stored list, so each Sent's bytes come back from exactly
    // one Take.
    sent.swap(m_cSent);
    return sent;
}

void CCapture_Sink::Set_Connection(uint32_t connected, uint32_t resets)
{
    {
        // Both fields change together under the status lock, and Notify_Status runs only after
        // that lock is released.
        CLock guard(&m_cStatus_Lock);
        m_uConnected = connected;
        m_uResets = resets;
    }
    Notify_Status(sK3C_Status{connected, resets});
}

bool Split_Records(const std::vector<uint8_t>& sent, std::vector<sRecord>& records)
{
    size_t at = 0;
    while (at < sent.size())
    {
        if (sent.size() - at < 4)
        {
            return false;
        }
        uint32_t header = 0;
        memcpy(&header, sent.data() + at, 4);
        // Example: header 0x2822 gives size 10, type 2 and subtype 1. A size below 4 could not
        // hold its own header; refusing it also makes every step advance by at least 4. Records
        // found before a failure stay in the vector.
        const uint32_t size = header >> 10;
        if (size < 4 || size > sent.size() - at)
        {
            return false;
        }
        sRecord record;
        record.type = header & 0x1F;
        record.subtype = (header >> 5) & 0x1F;
        record.bytes.assign(sent.begin() + at, sent.begin() + at + size);
        records.push_back(std::move(record));
        at += size;
    }
    return true;
}

bool Read_Data(const sRecord& record, sData& data)
{
    const size_t size = record.bytes.size();
    // Twenty-four fixed bytes (id at 4, level at 6, thread at 8, sequence at 12, timer at 16) plus
    // the final extension byte make the 25-byte minimum.
    if (record.subtype != 2 || size < 25)
    {
        return false;
    }
    data.id = record.Get<uint16_t>(4);
    data.level = record.bytes[6];
    data.thread = record.Get<uint32_t>(8);
    data.sequence = record.Get<uint32_t>(12);
    data.timer = record.Get<uint64_t>(16);
    // Extension 0 means no trailer; 1 means a 16-bit module at size-4, a zero byte, then the
    // extension byte; other values are refused. A 40-byte record with extension 1 gives area bytes
    // 24..35 and the module from offset 36.
    const uint8_t extensions = record.bytes[size - 1];
    size_t trailer = 1;
    data.module = 0;
    if (extensions == 1)
    {
        if (size < 28 || record.bytes[size - 2] != 0)
        {
            return false;
        }
        data.module = record.Get<uint16_t>(size - 4);
        trailer = 4;
    }
    else if (extensions != 0)
    {
        return false;
    }
    data.area.assign(record.bytes.begin() + 24, record.bytes.end() - static_cast<long>(trailer));
    return true;
}
