// Fake stream reader, trace reader, live stream and viewers enumerator for the trace viewer's tests.
#include "TraceFakes.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "Property.h"

namespace TraceFakes
{

namespace
{
// Gives the kept record's own text buffer, or null when the record marks that text absent, so a
// missing text differs from an empty one.
char* Owned(bool present, std::string& text)
{
    return present ? &text[0] : nullptr;
}
} // namespace

// Clears the field, then copies up to size characters: a text of size characters or more fills the
// field with no terminating zero.
void Set_Info_Text(char* field, size_t size, const char* text)
{
    memset(field, 0, size);
    strncpy(field, text, size);
}

// ---------------------------------------------------------------------------------------------------------------

void CFakeTraceReader::Add(const sRecord& record)
{
    std::lock_guard<std::mutex> guard(m_cLock);
    m_cRecords.push_back(record);
}

// Records are then made on demand by generator and count fixes how many exist; records added with
// Add are not read while a generator is set.
void CFakeTraceReader::Set_Generator(uint64_t count, tGenerator generator)
{
    std::lock_guard<std::mutex> guard(m_cLock);
    m_fGenerator = std::move(generator);
    m_qwGenerated = count;
}

// Changes only the generated count, for a stream that grows or shrinks; without a generator
// Get_Count ignores it.
void CFakeTraceReader::Set_Count(uint64_t count)
{
    std::lock_guard<std::mutex> guard(m_cLock);
    m_qwGenerated = count;
}

// Get_Trace at this index then fails with eFailure; marked indices accumulate.
void CFakeTraceReader::Fail_At(uint64_t index)
{
    std::lock_guard<std::mutex> guard(m_cLock);
    m_cFailing.insert(index);
}

void CFakeTraceReader::Set_Counters(const uint64_t (&counters)[6])
{
    std::lock_guard<std::mutex> guard(m_cLock);
    // All six counters are copied; Get_Counters hands out a pointer to this array, so later
    // changes show through it.
    memcpy(m_pCounters, counters, sizeof(m_pCounters));
}

// A value of 0 or more is what Get_Filter_Status then reports, whatever the filtering progress; a
// negative value lets it report the worker's own progress.
void CFakeTraceReader::Set_Filter_Percent(int32_t percent)
{
    std::lock_guard<std::mutex> guard(m_cLock);
    m_iFilterPercent = percent;
}

void CFakeTraceReader::Set_Texts_Unterminated(bool unterminated)
{
    std::lock_guard<std::mutex> guard(m_cLock);
    m_bUnterminated = unterminated;
}

int32_t CFakeTraceReader::Get_Counters(const uint64_t** counters)
{
    ++m_qwCalls;
    if (counters)
    {
        *counters = m_pCounters;
    }
    return Tz::eOk;
}

int32_t CFakeTraceReader::Get_Count(uint64_t* count)
{
    ++m_qwCalls;
    if (!count)
    {
        return Tz::eBadArgument;
    }
    std::lock_guard<std::mutex> guard(m_cLock);
    *count = m_fGenerator ? m_qwGenerated : m_cRecords.size();
    return Tz::eOk;
}

int32_t CFakeTraceReader::Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int with_texts)
{
    ++m_qwCalls;
    // Counted apart from the other calls; reads made by the filter worker through this method are
    // counted too.
    ++m_qwTraceCalls;
    if (!record)
    {
        return Tz::eBadArgument;
    }
    std::lock_guard<std::mutex> guard(m_cLock);
    const uint64_t count = m_fGenerator ? m_qwGenerated : m_cRecords.size();
    // An index beyond the count and one marked by Fail_At fail alike with eFailure and fill
    // nothing.
    if (index >= count || m_cFailing.count(index))
    {
        return Tz::eFailure;
    }
    // Each calling thread has its own kept record, so the text pointers handed out below point
    // into that thread's copy and are replaced by its next read, not by reads on other threads.
    sRecord& owned = m_cOwned[std::this_thread::get_id()];
    if (m_fGenerator)
    {
        // Reset first so a generator that sets only some fields leaves the rest at their defaults
        // rather than at the previous record's.
        owned = sRecord();
        m_fGenerator(index, owned);
    }
    else
    {
        owned = m_cRecords[index];
    }
    record->dwLevel = owned.level;
    record->wID = owned.id;
    record->dwSequence = owned.sequence;
    record->bCPU = owned.cpu;
    record->dwModuleID = owned.module;
    record->dwThreadID = owned.thread;
    record->qwTime = owned.time;
    record->wLine = owned.line;
    record->pFilePath = Owned(owned.hasFilePath, owned.filePath);
    record->pFileName = Owned(owned.hasFileName, owned.fileName);
    record->pFunction = Owned(owned.hasFunction, owned.function);
    record->pThreadName = Owned(owned.hasThreadName, owned.threadName);
    record->pModuleName = Owned(owned.hasModuleName, owned.moduleName);
    // Text is copied only when asked with with_texts 1 and given a non-empty buffer; otherwise
    // pText is left as the caller set it.
    if (with_texts == 1 && record->pText && record->qwTextSize > 0)
    {
        const size_t capacity = static_cast<size_t>(record->qwTextSize);
        // A text shorter than the buffer is copied with its zero; otherwise it is cut. With
        // "abcdef" and capacity 4 the default gives "abc" plus a zero, and Set_Texts_Unterminated
        // gives "abcd" with no zero. A 4-character text also takes the cut path.
        if (owned.text.size() < capacity)
        {
            memcpy(record->pText, owned.text.c_str(), owned.text.size() + 1);
        }
        else if (m_bUnterminated)
        {
            memcpy(record->pText, owned.text.data(), capacity);
        }
        else
        {
            memcpy(record->pText, owned.text.data(), capacity - 1);
            record->pText[capacity - 1] = 0;
        }
    }
    return Tz::eOk;
}

// ---------------------------------------------------------------------------------------------------------------
// Filtering: a worker thread checks the records in order and lists the indices of those that match; the filtered
// reader reads the listed records from the base.

struct sFilterState
{
    // Guards every field below; the worker, the filtered reader and the base reader's status
    // methods take it.
    std::mutex            lock;
    // Base indices of matching records, in ascending order since the worker checks records one by
    // one.
    std::vector<uint64_t> matches;
    // Index of the next record to check; every record below it has been checked, whether it
    // matched, failed to read or not.
    uint64_t              checked = 0;
    uint64_t              total = 0;       // records that existed at the last look
    // Set by Stop_Filter; the worker sees it before its next record and returns.
    bool                  stop = false;
    // Holds one reference, taken in Set_Filter and given back by Stop_Filter after the worker has
    // ended.
    Tz::ITraceFilter*     filter = nullptr;
};

namespace
{

// Reads the matching records only: index i reads the i-th match from the base. It shares the state
// with the worker, so its count grows while filtering runs and stays frozen once the filter is
// stopped.
class CFakeFilteredReader final : public Tz::ITraceReader
{
public:
    CFakeFilteredReader(CFakeTraceReader* base, std::shared_ptr<sFilterState> state)
        : m_pBase(base)
        , m_pState(std::move(state))
    {
        // Keeps the base alive as long as this reader; given back when its own count reaches zero.
        m_pBase->Add_Ref();
    }

    int32_t Get_Counters(const uint64_t** counters) override { return m_pBase->Get_Counters(counters); }
    int32_t Get_Count(uint64_t* count) override
    {
        if (!count)
        {
            return Tz::eBadArgument;
        }
        std::lock_guard<std::mutex> guard(m_pState->lock);
        *count = m_pState->matches.size();
        return Tz::eOk;
    }
    int32_t Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int with_texts) override
    {
        uint64_t at = 0;
        {
            // Only the index lookup holds the state's lock; the base read, which takes the base's
            // lock, runs after it is let go.
            std::lock_guard<std::mutex> guard(m_pState->lock);
            if (index >= m_pState->matches.size())
            {
                return Tz::eFailure;
            }
            at = m_pState->matches[index];
        }
        return m_pBase->Get_Trace(at, record, with_texts);
    }
    // The filtered reader cannot itself be filtered or cleared.
    int32_t Set_Filter(Tz::ITraceFilter*, const char*, Tz::ITraceReader**) override { return Tz::eNotDone; }
    int32_t Get_Filter_Status(uint32_t*) override { return Tz::eFailure; }
    int32_t Clr_Filter(unsigned int) override { return Tz::eNotDone; }
    int32_t Add_Ref() override { return ++m_iRefs; }
    // Starts at 1 for the creator; at zero it releases the base and deletes itself.
    int32_t Release() override
    {
        const int32_t count = --m_iRefs;
        if (count == 0)
        {
            m_pBase->Release();
            delete this;
        }
        return count;
    }

private:
    CFakeTraceReader*             m_pBase;
    std::shared_ptr<sFilterState> m_pState;
    std::atomic<int32_t>          m_iRefs{1};
};

} // namespace

CFakeTraceReader::~CFakeTraceReader()
{
    // The worker thread calls this object's methods, so it is stopped and joined before the
    // members go.
    Stop_Filter();
}

void CFakeTraceReader::Refuse_Filter(bool refuse)
{
    std::lock_guard<std::mutex> guard(m_cLock);
    m_bRefuseFilter = refuse;
}

bool CFakeTraceReader::Filter_Installed() const
{
    std::lock_guard<std::mutex> guard(m_cLock);
    return m_pFilter != nullptr;
}

// True once the worker has checked as many records as exist now; false with no filter. A stream
// that grows afterwards makes it false again until the worker catches up.
bool CFakeTraceReader::Filter_Caught_Up() const
{
    std::shared_ptr<sFilterState> state;
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> guard(m_cLock);
        state = m_pFilter;
        // The two locks are taken one after the other; none of these methods holds m_cLock and a
        // state's lock at once.
        count = m_fGenerator ? m_qwGenerated : m_cRecords.size();
    }
    if (!state)
    {
        return false;
    }
    std::lock_guard<std::mutex> guard(state->lock);
    return state->checked >= count;
}

void CFakeTraceReader::Filter_Loop(std::shared_ptr<sFilterState> state)
{
    // One 16 KiB text buffer is reused for every record, so longer texts reach the filter cut as
    // Get_Trace cuts them.
    std::vector<char> text(16384, 0);
    // Texts are read only for a text search; other filters see the buffer's zeros, an empty text.
    const bool withTexts = state->filter->Is_Text_Search() != 0;
    for (;;)
    {
        uint64_t next = 0;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            if (state->stop)
            {
                return;
            }
            next = state->checked;
        }
        // The reader's own Get_Count and Get_Trace are used, so each look takes m_cLock and adds
        // to the call counters.
        uint64_t count = 0;
        Get_Count(&count);
        {
            std::lock_guard<std::mutex> guard(state->lock);
            state->total = count;
        }
        // Caught up: polls every 2 ms until the stream grows or stop is set; checked stays
        // unchanged.
        if (next >= count)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));   // waiting for the stream to grow
            continue;
        }
        Tz::stTrace record;
        memset(&record, 0, sizeof(record));
        record.pText = text.data();
        record.qwTextSize = text.size();
        const bool read = Get_Trace(next, &record, withTexts ? 1 : 0) == Tz::eOk;
        // Check returning 0 is a match; a record that fails to read, such as one marked by
        // Fail_At, counts as checked but never matches.
        const bool match = read && state->filter->Check(&record) == 0;
        std::lock_guard<std::mutex> guard(state->lock);
        if (match)
        {
            state->matches.push_back(next);
        }
        // Only this thread advances checked, one record at a time, so matches stay in index order.
        state->checked = next + 1;
    }
}

void CFakeTraceReader::Stop_Filter()
{
    std::shared_ptr<sFilterState> state;
    std::thread worker;
    {
        // Both the state and the thread are taken out under m_cLock, so a second Stop_Filter, or
        // the destructor after Clr_Filter, finds nothing and returns.
        std::lock_guard<std::mutex> guard(m_cLock);
        state = std::move(m_pFilter);
        m_pFilter.reset();
        worker = std::move(m_cFilterThread);
    }
    if (!state)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->stop = true;
    }
    // Joined without m_cLock held: the worker takes m_cLock inside Get_Count and Get_Trace and
    // would otherwise block before reaching the stop check.
    if (worker.joinable())
    {
        worker.join();
    }
    // Released only after the join, since the worker calls the filter until it returns. The state
    // and its matches live on in any filtered reader still held.
    state->filter->Release();
    state->filter = nullptr;
}

int32_t CFakeTraceReader::Set_Filter(Tz::ITraceFilter* filter, const char* path, Tz::ITraceReader** filtered)
{
    ++m_qwCalls;
    // A non-null path is refused like a null filter or out-pointer, before anything changes.
    if (!filter || path || !filtered)
    {
        return Tz::eBadArgument;
    }
    *filtered = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_cLock);
        if (m_bRefuseFilter)
        {
            return Tz::eFailure;
        }
    }
    // Any running filter is stopped first; readers it handed out keep its final matches.
    Stop_Filter();
    auto state = std::make_shared<sFilterState>();
    state->filter = filter;
    // This reference belongs to the state and is given back by Stop_Filter.
    filter->Add_Ref();
    *filtered = new CFakeFilteredReader(this, state);
    std::lock_guard<std::mutex> guard(m_cLock);
    m_pFilter = state;
    // The thread starts under m_cLock; its first Get_Count waits until this method returns, by
    // which time m_pFilter is set.
    m_cFilterThread = std::thread([this, state]() { Filter_Loop(state); });
    return Tz::eOk;
}

int32_t CFakeTraceReader::Get_Filter_Status(uint32_t* percent)
{
    ++m_qwCalls;
    std::shared_ptr<sFilterState> state;
    {
        std::lock_guard<std::mutex> guard(m_cLock);
        // A forced percent wins even when no filter is installed.
        if (m_iFilterPercent >= 0)
        {
            if (percent)
            {
                *percent = static_cast<uint32_t>(m_iFilterPercent);
            }
            return Tz::eOk;
        }
        state = m_pFilter;
    }
    if (!state)
    {
        return Tz::eFailure;
    }
    // Progress is checked over the record count seen at the worker's last look, 100 when that
    // count is 0. Example: 250 checked of 1000 gives 25.
    if (percent)
    {
        std::lock_guard<std::mutex> guard(state->lock);
        *percent = state->total ? static_cast<uint32_t>(state->checked * 100 / state->total) : 100;
    }
    return Tz::eOk;
}

int32_t CFakeTraceReader::Clr_Filter(unsigned int)
{
    ++m_qwCalls;
    // Counted apart from other calls; the argument is ignored, and with no filter Stop_Filter just
    // returns.
    ++m_dwClrFilter;
    Stop_Filter();
    return Tz::eOk;
}

int32_t CFakeTraceReader::Add_Ref()
{
    return ++m_iRefs;
}

int32_t CFakeTraceReader::Release()
{
    // Deletes at zero, and the destructor then stops any filter; the filtered reader and the
    // stream reader each hold a reference, so it outlives them.
    const int32_t count = --m_iRefs;
    if (count == 0)
    {
        delete this;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------------------------

CFakeStreamReader::CFakeStreamReader(CFakeTraceReader* traces)
    : m_pTraces(traces)
{
    // The record is zeroed and typed as a trace stream; tests fill the rest.
    memset(&m_sInfo, 0, sizeof(m_sInfo));
    m_sInfo.sType = Tz::GUID_STREAM_TRACE;
    if (m_pTraces)
    {
        m_pTraces->Add_Ref();
    }
}

CFakeStreamReader::~CFakeStreamReader()
{
    if (m_pTraces)
    {
        m_pTraces->Release();
    }
}

int32_t CFakeStreamReader::Query_Interface(Tz::eInterface id, void*& out)
{
    ++m_qwCalls;
    // With m_bRefuse set or no trace reader, the stream answers as if it had no trace interface.
    if (id != Tz::eTraceReader || m_bRefuse || !m_pTraces)
    {
        return Tz::eUnknownInterface;
    }
    // The caller gets its own reference; the one from the constructor stays until the destructor.
    m_pTraces->Add_Ref();
    out = static_cast<Tz::ITraceReader*>(m_pTraces);
    return Tz::eOk;
}

int32_t CFakeStreamReader::Add_Ref()
{
    return ++m_iRefs;
}

int32_t CFakeStreamReader::Release()
{
    const int32_t count = --m_iRefs;
    if (count == 0)
    {
        delete this;
    }
    return count;
}

int32_t CFakeStreamReader::Get_Info(Tz::stStreamInfo* info)
{
    ++m_qwCalls;
    if (!info)
    {
        return Tz::eBadArgument;
    }
    *info = m_sInfo;
    return Tz::eOk;
}

int32_t CFakeStreamReader::Get_Path(const char** path)
{
    ++m_qwCalls;
    if (!path)
    {
        return Tz::eBadArgument;
    }
    // An empty path answers eFailure, unlike a null argument's eBadArgument; otherwise the path is
    // a strdup copy the caller frees with free.
    if (m_sPath.empty())
    {
        return Tz::eFailure;
    }
    *path = strdup(m_sPath.c_str());
    return Tz::eOk;
}

int32_t CFakeStreamReader::Get_Size(uint64_t* size)
{
    ++m_qwCalls;
    if (!size)
    {
        return Tz::eBadArgument;
    }
    *size = m_qwSize;
    return Tz::eOk;
}

int32_t CFakeStreamReader::Get_Description(Tz::stStorageDescription* description)
{
    ++m_qwCalls;
    // snprintf cuts a longer description to qwTextSize - 1 characters and always ends it with a
    // zero.
    if (!description || !description->pText || description->qwTextSize == 0)
    {
        return Tz::eBadArgument;
    }
    snprintf(description->pText, static_cast<size_t>(description->qwTextSize), "%s", m_sDescription.c_str());
    description->dwLevel = m_dwLevel;
    return Tz::eOk;
}

int32_t CFakeStreamReader::Delete()
{
    ++m_qwCalls;
    // Deletes nothing; only counts the call.
    return Tz::eOk;
}

// ---------------------------------------------------------------------------------------------------------------

int32_t CFakeLiveStream::Reserved_Slot0()
{
    return Tz::eNotDone;
}

int32_t CFakeLiveStream::Add_Ref()
{
    return ++m_iRefs;
}

int32_t CFakeLiveStream::Release()
{
    // The last Release deletes the object, so a test that keeps using it must hold its own
    // reference.
    const int32_t count = --m_iRefs;
    if (count == 0)
    {
        delete this;
    }
    return count;
}

int32_t CFakeLiveStream::Reserved_Slot3()
{
    return Tz::eNotDone;
}

int32_t CFakeLiveStream::Is_Active(uint32_t* active)
{
    ++m_qwCalls;
    // A silent stream writes nothing yet still answers eOk, leaving the caller's value as it was.
    if (active && !m_bSilent)
    {
        *active = m_dwActive;
    }
    return Tz::eOk;
}

int32_t CFakeLiveStream::Get_Connection_State(Tz::stStreamState* state)
{
    ++m_qwCalls;
    if (state && !m_bSilent)
    {
        state->dwState = m_dwState;
    }
    return Tz::eOk;
}

int32_t CFakeLiveStream::Get_Prop(CProperty*& prop)
{
    ++m_qwCalls;
    // The caller gets one reference on the property, or null when none is set.
    prop = m_pProp;
    if (prop)
    {
        prop->Add_Ref();
    }
    return Tz::eOk;
}

int32_t CFakeLiveStream::Close()
{
    // Changes no state; only counts the call.
    ++m_qwCalls;
    return Tz::eOk;
}

// ---------------------------------------------------------------------------------------------------------------

Tz::IViewer* CFakeViewers::GetViewer(unsigned int index)
{
    // An index past the end or an empty slot gives null; otherwise the caller gets one reference.
    if (index >= viewers.size() || !viewers[index])
    {
        return nullptr;
    }
    viewers[index]->Add_Ref();
    return viewers[index];
}

} // namespace TraceFakes
