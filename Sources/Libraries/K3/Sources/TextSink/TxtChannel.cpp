// Trace channel decoder: descriptions, modules and thread periods by id, and data records rendered into line
// records with the description's formatter.
#include "TxtChannel.h"

#include "Unaligned.h"

#include "Shared/Text.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace
{

// Count of 100 ns ticks between the 1601 and 1970 epochs. Format subtracts it from a time before
// dividing by TICKS_PER_SECOND, which gives the seconds it passes to localtime_r.
constexpr uint64_t EPOCH_1601_TO_1970 = 0x019DB1DED53E8000ull;
constexpr uint64_t TICKS_PER_SECOND = 10000000;
// The qwStop of a period that is still open. No timer value exceeds it, so Format matches an open
// period to any timer from its start on.
constexpr uint64_t OPEN_PERIOD = 0xFFFFFFFFFFFFFFFFull;
// Zero bytes behind a copied record, so that any text in it ends inside the copy (a UTF-32 unit at most).
constexpr uint32_t COPY_PADDING = 4;

// Length of a text in a fixed field, up to its first zero byte or the field's end.
uint64_t Field_Length(const char* text, uint64_t field)
{
    // memchr looks only at the field's own bytes. A field with no zero byte yields its full size:
    // a 48-byte name without a terminator gives 48.
    const void* end = memchr(text, 0, field);
    return end ? static_cast<uint64_t>(static_cast<const char*>(end) - text) : field;
}

} // namespace

sRbThread::~sRbThread()
{
    delete pPeriod;
    // The older periods go in a loop: a thread id reused many times must not nest one destructor per period.
    sRbThread* next = pNext;
    while (next)
    {
        sRbThread* after = next->pNext;
        // Cleared first, so that deleting this node frees only its own period and does not walk
        // the rest of the chain a second time.
        next->pNext = nullptr;
        delete next;
        next = after;
    }
}

// Every early return leaves pFormatter null. PutFormat still stores the description, and Format
// then skips records that use it.
sTraceDescEx::sTraceDescEx(const uint8_t* record, uint32_t size, CFormatter::sBuffer* buffer, uint32_t swap)
{
    if (!record || size < CTxtChannel::FORMAT_HEAD)
    {
        return;
    }
    // The size plus padding is computed in 64 bits, so a size near the 32-bit maximum does not
    // wrap the allocation.
    pCopy = new (std::nothrow) uint8_t[static_cast<uint64_t>(size) + COPY_PADDING];
    if (!pCopy)
    {
        return;
    }
    memcpy(pCopy, record, size);
    memset(pCopy + size, 0, COPY_PADDING);
    // The line is at byte 6 and the argument count at byte 10 of the head. PutFormat reads the id
    // at byte 4.
    wLine = Read_U16(pCopy + 6);
    wArgs = Read_U16(pCopy + 10);

    // Each argument descriptor takes two bytes after the 12-byte head. For example, 3 arguments
    // put the format at byte 18.
    const uint64_t format_offset = CTxtChannel::FORMAT_HEAD + 2ull * wArgs;
    if (format_offset > size)
    {
        // The descriptors alone run past the record: nothing of it can be trusted.
        wArgs = 0;
        return;
    }
    pArgs = reinterpret_cast<const sK3Trace_Arg*>(pCopy + CTxtChannel::FORMAT_HEAD);

    // The UTF-16 format up to its terminator, which the padding guarantees inside the copy.
    const uint8_t* units = pCopy + format_offset;
    uint64_t count = 0;
    uint64_t utf8 = 0;
    while (true)
    {
        const uint16_t unit = Read_U16(units + 2 * count);
        if (!unit)
        {
            break;
        }
        // The next unit is read only while it lies inside the record; past the end it counts as 0.
        // A high surrogate in the record's last unit is therefore sized as a lone unit.
        const uint16_t next = format_offset + 2 * (count + 1) < size ? Read_U16(units + 2 * (count + 1)) : 0;
        // A surrogate pair becomes one 4-byte UTF-8 sequence. Any other unit takes 1, 2 or 3 bytes
        // by its value; for example, 0x00E9 takes 2.
        if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF)
        {
            utf8 += 4;
            count += 2;
            continue;
        }
        utf8 += unit > 0x7FF ? 3 : unit > 0x7F ? 2 : 1;
        ++count;
    }
    // This is the byte after the format's terminator. When the terminator came from the padding,
    // it lies past size, and path_offset clamps it.
    const uint64_t format_end = format_offset + 2 * (count + 1);

    // The converter reads aligned units: copy them out of the packed record first.
    uint16_t* wide = new (std::nothrow) uint16_t[count + 1];
    pFormat = new (std::nothrow) char[utf8 + 8];
    // If only wide failed, pFormat stays allocated; the destructor frees it, and pFormatter stays
    // null.
    if (!wide || !pFormat)
    {
        delete[] wide;
        return;
    }
    memcpy(wide, units, 2 * count);
    wide[count] = 0;
    Convert_UTF16_To_UTF8(wide, pFormat, static_cast<uint32_t>(utf8 + 8));
    delete[] wide;

    // Path and function behind the format, each ending at its zero byte or at the record's end.
    const uint64_t path_offset = format_end < size ? format_end : size;
    pPath = reinterpret_cast<const char*>(pCopy + path_offset);
    // The path is bounded by the bytes left in the record, so with no terminator it runs to the
    // record's end.
    qwPath_Length = Field_Length(pPath, size - path_offset);
    // The function starts one byte past the path's terminator. When no bytes are left, it starts
    // at the record's end, which makes it an empty field.
    const uint64_t function_offset = path_offset + qwPath_Length + 1 < size ? path_offset + qwPath_Length + 1 : size;
    pFunction = reinterpret_cast<const char*>(pCopy + function_offset);
    qwFunction_Length = Field_Length(pFunction, size - function_offset);

    pFile_Name = pPath;
    // A backslash is searched for first, and the last '/' is used only when the path has none. For
    // example, "src\a/b.c" gives "a/b.c".
    const char* back = static_cast<const char*>(memrchr(pPath, '\\', qwPath_Length));
    const char* slash = back ? back : static_cast<const char*>(memrchr(pPath, '/', qwPath_Length));
    if (slash)
    {
        pFile_Name = slash + 1;
    }
    qwFile_Name_Length = qwPath_Length - static_cast<uint64_t>(pFile_Name - pPath);

    // Any exception from the formatter's constructor leaves the description without a formatter
    // instead of escaping PutFormat.
    try
    {
        pFormatter = new CFormatter(pFormat, pArgs, wArgs, buffer);
    }
    catch (...)
    {
        pFormatter = nullptr;
    }
    // A nonzero swap tells the formatter that argument data is not in native byte order.
    if (pFormatter && swap)
    {
        pFormatter->Set_Native_Order(false);
    }
}

sTraceDescEx::~sTraceDescEx()
{
    delete pFormatter;
    delete[] pFormat;
    delete[] pCopy;
}

CTxtChannel::CTxtChannel(uint32_t swap)
    : m_dwSwap(swap)
{
}

// Reads the clock values and the fixed UTF-16 name from the info record, then allocates the
// formatter buffer and the message buffer. If either allocation fails, the partly built channel is
// deleted.
CTxtChannel* CTxtChannel::Create(const uint8_t* info, uint32_t size, uint32_t swap)
{
    if (!info || size < INFO_SIZE)
    {
        return nullptr;
    }
    CTxtChannel* channel = new (std::nothrow) CTxtChannel(swap);
    if (!channel)
    {
        return nullptr;
    }
    // The start time's high half is at byte 4 and its low half at byte 8.
    channel->m_qwStart_Time = (static_cast<uint64_t>(Read_U32(info + 4)) << 32) | Read_U32(info + 8);
    channel->m_qwStart_Timer = Read_U64(info + 12);
    channel->m_qwFrequency = Read_U64(info + 20);

    uint16_t name[INFO_NAME_UNITS + 1];
    memcpy(name, info + INFO_NAME_OFFSET, INFO_NAME_UNITS * sizeof(uint16_t));
    // The name may fill all 64 units; the extra unit terminates it for the converter.
    name[INFO_NAME_UNITS] = 0;
    Convert_UTF16_To_UTF8(name, channel->m_pName, sizeof(channel->m_pName));
    channel->m_qwName_Length = strlen(channel->m_pName);

    channel->m_pBuffer = CFormatter::sBuffer::Create();
    channel->m_pMessage = new (std::nothrow) char[MESSAGE_INITIAL];
    channel->m_qwMessage_Size = channel->m_pMessage ? MESSAGE_INITIAL : 0;
    if (!channel->m_pBuffer || !channel->m_pMessage)
    {
        // The destructor releases whichever of the two buffers was obtained.
        delete channel;
        return nullptr;
    }
    return channel;
}

CTxtChannel::~CTxtChannel()
{
    m_cDescriptions.Clear();
    m_cModules.Clear();
    m_cThreads.Clear();
    delete[] m_pMessage;
    if (m_pBuffer)
    {
        m_pBuffer->Release();
    }
}

void CTxtChannel::PutFormat(const uint8_t* record, uint32_t size)
{
    if (!record || size < FORMAT_HEAD)
    {
        return;
    }
    // The id at byte 4 selects the slot. With no slot or a filled one, the record is dropped, so
    // the first description for an id is the one kept.
    std::unique_ptr<sTraceDescEx>* slot = m_cDescriptions.Get(Read_U16(record + 4));
    if (!slot || *slot)
    {
        return;
    }
    // An allocation failure leaves the slot empty, so a later record with the same id can still
    // fill it.
    slot->reset(new (std::nothrow) sTraceDescEx(record, size, m_pBuffer, m_dwSwap));
}

void CTxtChannel::PutModule(const uint8_t* record, uint32_t size)
{
    if (!record || size < MODULE_SIZE)
    {
        return;
    }
    std::unique_ptr<sK3TraceMod>* slot = m_cModules.Get(Read_U16(record + 4));
    if (!slot || *slot)
    {
        return;
    }
    slot->reset(new (std::nothrow) sK3TraceMod());
    sK3TraceMod* module = slot->get();
    if (!module)
    {
        return;
    }
    // The name is the fixed field from byte 10, and its length stops at the first zero byte.
    memcpy(module->pName, record + 10, sizeof(module->pName));
    module->qwName_Length = Field_Length(module->pName, sizeof(module->pName));
}

void CTxtChannel::RegisterThread(const uint8_t* record, uint32_t size)
{
    if (!record || size < THREAD_START_SIZE)
    {
        return;
    }
    sThreadPeriod* period = new (std::nothrow) sThreadPeriod();
    if (!period)
    {
        return;
    }
    // The thread id is at byte 4, the start timer at byte 8, and the name field from byte 16.
    period->dwThread_ID = Read_U32(record + 4);
    period->qwStart = Read_U64(record + 8);
    period->qwStop = OPEN_PERIOD;
    memcpy(period->pName, record + 16, sizeof(period->pName));
    period->qwName_Length = Field_Length(period->pName, sizeof(period->pName));

    sRbThread* node = m_cThreads.Find(period->dwThread_ID);
    if (!node)
    {
        node = new (std::nothrow) sRbThread();
        if (!node)
        {
            delete period;
            return;
        }
        node->pPeriod = period;
        // When Push returns another node, the new one is not in the tree, so it is deleted
        // together with its period.
        if (m_cThreads.Push(node, period->dwThread_ID) != node)
        {
            delete node;
        }
        return;
    }

    // Periods stay ordered newest first; the node of the tree always holds the newest one.
    for (sRbThread* at = node; at; at = at->pNext)
    {
        // The new period takes this node's place, and the displaced one moves into a fresh node
        // behind it, so the tree's node never changes. Example: with stored starts 500 and 100, a
        // new period at 300 passes 500, then at 100 gives the chain 500, 300, 100.
        if (period->qwStart > at->pPeriod->qwStart)
        {
            sRbThread* older = new (std::nothrow) sRbThread();
            if (!older)
            {
                delete period;
                return;
            }
            older->pPeriod = at->pPeriod;
            older->pNext = at->pNext;
            at->pPeriod = period;
            at->pNext = older;
            // An open displaced period is closed one tick before the new start; a start of 300
            // closes it at 299. A period that was already stopped keeps its stop.
            if (older->pPeriod->qwStop == OPEN_PERIOD)
            {
                older->pPeriod->qwStop = period->qwStart - 1;
            }
            return;
        }
        // A repeated start is discarded, as is a period older than every stored one, since both
        // leave the loop without inserting.
        if (period->qwStart == at->pPeriod->qwStart)
        {
            break;
        }
    }
    delete period;
}

void CTxtChannel::UnregisterThread(const uint8_t* record, uint32_t size)
{
    if (!record || size < THREAD_STOP_SIZE)
    {
        return;
    }
    // Only the newest period gets the stop timer from byte 8. An id that was never registered is
    // ignored.
    if (sRbThread* node = m_cThreads.Find(Read_U32(record + 4)))
    {
        node->pPeriod->qwStop = Read_U64(record + 8);
    }
}

uint64_t CTxtChannel::Elapsed(uint64_t timer, uint64_t start, uint64_t frequency)
{
    if (!frequency || timer <= start)
    {
        return 0;
    }
    // Computed in double, so multiplying a large timer difference by 10 000 000 cannot overflow.
    // For example, a difference of 3 000 000 at frequency 3 000 000 gives 10 000 000 ticks, one
    // second.
    const double ticks = (static_cast<double>(timer) - static_cast<double>(start)) *
                         static_cast<double>(TICKS_PER_SECOND) /
                         static_cast<double>(frequency);
    // Beyond this the time field would overflow, and the conversion to an integer would be undefined.
    constexpr double LIMIT = 9.0e18;
    if (!(ticks < LIMIT))
    {
        return static_cast<uint64_t>(LIMIT);
    }
    return ticks > 0 ? static_cast<uint64_t>(ticks) : 0;
}

int CTxtChannel::Render(const sTraceDescEx& desc, const uint8_t* area, uint64_t length)
{
    while (true)
    {
        const int answer = desc.pFormatter->Format(m_pMessage, m_qwMessage_Size, area, length);
        // One spare byte is required, so an answer that fills the whole buffer counts as not
        // fitting.
        if (answer >= 0 && static_cast<uint64_t>(answer) + 1 < m_qwMessage_Size)
        {
            return answer;
        }
        // Only a text that did not fit is worth a larger buffer; data the descriptors do not match is not.
        if (answer == CFormatter::FORMAT_BAD_DATA || m_qwMessage_Size >= MESSAGE_MAX)
        {
            return -1;
        }
        // Doubling from 4096 reaches MESSAGE_MAX after 11 steps. The old buffer is freed only once
        // the larger one exists.
        char* larger = new (std::nothrow) char[m_qwMessage_Size * 2];
        if (!larger)
        {
            return -1;
        }
        delete[] m_pMessage;
        m_pMessage = larger;
        m_qwMessage_Size *= 2;
    }
}

bool CTxtChannel::Format(const uint8_t* record, uint32_t size, CClTextSink::sLog& line)
{
    // At least one byte past the head is needed for the trailer's item count.
    if (!record || size < DATA_HEAD + 1 || !m_pMessage)
    {
        return false;
    }
    const uint16_t id = Read_U16(record + 4);
    const std::unique_ptr<sTraceDescEx>* slot = m_cDescriptions.Find(id);
    const sTraceDescEx* desc = slot ? slot->get() : nullptr;
    if (!desc || !desc->pFormatter)
    {
        return false;
    }

    // The trailer, read backwards from its item count in the last byte; it never reaches into the head.
    uint32_t module_id = 0;
    uint64_t end = size - 1;
    const uint8_t items = record[end];
    // An item is either three bytes, a 16-bit module id followed by a zero byte, or one other
    // byte. For example, a trailer of id, id, 0x00, 0x01 sets module_id and leaves end at size -
    // 4. With several module items, the one nearest the head wins.
    for (uint8_t i = 0; i < items && end > DATA_HEAD; ++i)
    {
        if (record[end - 1] == 0 && end >= DATA_HEAD + 3)
        {
            module_id = Read_U16(record + end - 3);
            end -= 3;
        }
        else
        {
            end -= 1;
        }
    }

    // The data area is what lies between the head and the trailer.
    int length = Render(*desc, record + DATA_HEAD, end - DATA_HEAD);
    if (length < 0)
    {
        // The line still tells that a call was made and where; later records of the channel decode as usual.
        length = snprintf(m_pMessage, m_qwMessage_Size, "%s", FORMAT_ERROR);
    }

    line.pChannel = m_pName;
    line.qwChannel_Length = m_qwName_Length;

    const uint32_t thread_id = Read_U32(record + 8);
    const uint64_t timer = Read_U64(record + 16);
    // Thread and module stay at the 5-character "Unkn." when nothing matches.
    line.pThread = UNKNOWN;
    line.qwThread_Length = 5;
    // The walk goes from the newest period back, and the first whose span holds the record's timer
    // names the thread. A reused id is therefore resolved by time.
    for (const sRbThread* at = m_cThreads.Find(thread_id); at; at = at->pNext)
    {
        if (at->pPeriod->qwStart <= timer && timer <= at->pPeriod->qwStop)
        {
            line.pThread = at->pPeriod->pName;
            line.qwThread_Length = at->pPeriod->qwName_Length;
            break;
        }
    }

    line.pModule = UNKNOWN;
    line.qwModule_Length = 5;
    // A record without a module item looks up id 0.
    const std::unique_ptr<sK3TraceMod>* module = m_cModules.Find(static_cast<uint16_t>(module_id));
    if (module && *module)
    {
        line.pModule = (*module)->pName;
        line.qwModule_Length = (*module)->qwName_Length;
    }

    line.qwElapsed = Elapsed(timer, m_qwStart_Timer, m_qwFrequency);
    // The sum saturates at UINT64_MAX instead of wrapping.
    const uint64_t time =
        m_qwStart_Time + line.qwElapsed < m_qwStart_Time ? UINT64_MAX : m_qwStart_Time + line.qwElapsed;
    line.qwTime = time;
    // These fields are digits of the 100 ns time. A time ending in ...1234567 gives tick 7,
    // microsecond 456 and millisecond 123.
    line.iTick = static_cast<int32_t>(time % 10);
    line.iMicrosecond = static_cast<int32_t>((time % 10000) / 10);
    line.iMillisecond = static_cast<int32_t>(((time - time % 10000) % TICKS_PER_SECOND) / 10000);
    // Times before 1970 give negative seconds, truncated toward zero.
    const int64_t since_1970 = time >= EPOCH_1601_TO_1970
                                   ? static_cast<int64_t>((time - EPOCH_1601_TO_1970) / TICKS_PER_SECOND)
                                   : -static_cast<int64_t>((EPOCH_1601_TO_1970 - time) / TICKS_PER_SECOND);
    // Records come in bursts within one second: its breakdown is reused until the second changes.
    if (!m_bLocal_Valid || since_1970 != m_iLocal_Seconds)
    {
        const time_t seconds = static_cast<time_t>(since_1970);
        // After a failed breakdown, m_bLocal_Valid stays false, so the date fields are zeroed and
        // the next record tries again.
        m_bLocal_Valid = localtime_r(&seconds, &m_sLocal) != nullptr;
        m_iLocal_Seconds = since_1970;
    }
    const tm& local = m_sLocal;
    if (m_bLocal_Valid)
    {
        line.iYear = local.tm_year + 1900;
        line.iMonth = local.tm_mon + 1;
        line.iDay = local.tm_mday;
        line.iHour = local.tm_hour;
        line.iMinute = local.tm_min;
        line.iSecond = local.tm_sec;
    }
    else
    {
        line.iYear = line.iMonth = line.iDay = line.iHour = line.iMinute = line.iSecond = 0;
    }

    // The index is at byte 12; the level and processor are bytes 6 and 7 of the head.
    line.qwIndex = Read_U32(record + 12);
    line.dwMessage_ID = id;
    line.dwLevel = record[6];
    line.dwModule_ID = module_id;
    line.dwProcessor = record[7];
    line.dwThread_ID = thread_id;
    line.pDescription = desc;
    // The line points into the channel's own message buffer, which the next Format call overwrites
    // or replaces.
    line.pMessage = m_pMessage;
    line.qwMessage_Length = static_cast<uint64_t>(length);
    return true;
}
