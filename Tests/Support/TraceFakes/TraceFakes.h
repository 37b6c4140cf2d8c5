// Stand-ins for what a storage plug-in and the main window hand a trace viewer: a stream reader with its trace
// reader, a live stream and the viewers enumerator. Each counts references and calls, so tests can check that a
// viewer returns what it took and stops calling once released. Readers tolerate concurrent calls, as real ones do.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Interfaces/TzPlugin.h"

namespace TraceFakes
{

// One record as the fake stores it; null texts stay null in the record handed out.
struct sRecord
{
    uint32_t    level = 2;
    uint16_t    id = 0;
    uint32_t    sequence = 0;
    uint8_t     cpu = 0;
    uint32_t    module = 0;
    uint32_t    thread = 0;
    uint64_t    time = 0;
    uint16_t    line = 0;
    bool        hasFilePath = true;
    bool        hasFileName = true;
    bool        hasFunction = true;
    bool        hasThreadName = false;
    bool        hasModuleName = false;
    std::string filePath = "/src/app/main.cpp";
    std::string fileName = "main.cpp";
    std::string function = "Run";
    std::string text = "message";
    std::string threadName;
    std::string moduleName;
};

struct sFilterState;

class CFakeTraceReader final : public Tz::ITraceReader
{
public:
    // Records from a list (Add) or, for large streams, made on demand from their index.
    using tGenerator = std::function<void(uint64_t index, sRecord& record)>;

    CFakeTraceReader() = default;
    CFakeTraceReader(const CFakeTraceReader&) = delete;
    CFakeTraceReader& operator=(const CFakeTraceReader&) = delete;

    void Add(const sRecord& record);
    void Set_Generator(uint64_t count, tGenerator generator);
    void Set_Count(uint64_t count);                  // with a generator: the stream grows or shrinks
    void Fail_At(uint64_t index);                    // Get_Trace of that index fails
    void Set_Counters(const uint64_t (&counters)[6]);
    void Set_Filter_Percent(int32_t percent);        // negative: no filter exists
    void Set_Texts_Unterminated(bool unterminated);  // texts longer than the buffer are cut without a terminator
    void Refuse_Filter(bool refuse);                 // Set_Filter fails

    // Set_Filter runs the filter on a worker thread of the reader, as a real storage does, following the stream
    // as it grows; these tell how far it got.
    bool     Filter_Installed() const;
    bool     Filter_Caught_Up() const;               // every record that exists now has been checked

    int32_t  References() const { return m_iRefs.load(); }
    uint64_t Calls() const { return m_qwCalls.load(); }
    uint64_t Trace_Calls() const { return m_qwTraceCalls.load(); }
    uint32_t Clr_Filter_Calls() const { return m_dwClrFilter.load(); }

    int32_t Get_Counters(const uint64_t** counters) override;
    int32_t Get_Count(uint64_t* count) override;
    int32_t Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int with_texts) override;
    int32_t Set_Filter(Tz::ITraceFilter* filter, const char* path, Tz::ITraceReader** filtered) override;
    int32_t Get_Filter_Status(uint32_t* percent) override;
    int32_t Clr_Filter(unsigned int discard) override;
    int32_t Add_Ref() override;
    int32_t Release() override;

private:
    ~CFakeTraceReader();
    void Stop_Filter();
    void Filter_Loop(std::shared_ptr<sFilterState> state);

    mutable std::mutex    m_cLock;
    std::vector<sRecord>  m_cRecords;
    std::shared_ptr<sFilterState> m_pFilter;
    std::thread           m_cFilterThread;
    bool                  m_bRefuseFilter = false;
    // Reader-owned texts of the last record handed out on each thread, valid until that thread's next call.
    std::map<std::thread::id, sRecord> m_cOwned;
    tGenerator            m_fGenerator;
    uint64_t              m_qwGenerated = 0;
    std::set<uint64_t>    m_cFailing;
    uint64_t              m_pCounters[6] = {};
    int32_t               m_iFilterPercent = -1;
    bool                  m_bUnterminated = false;
    std::atomic<int32_t>  m_iRefs{1};
    std::atomic<uint64_t> m_qwCalls{0};
    std::atomic<uint64_t> m_qwTraceCalls{0};
    std::atomic<uint32_t> m_dwClrFilter{0};
};

class CFakeStreamReader final : public Tz::IStorageReader
{
public:
    // Takes its own reference on the trace reader it serves (none: Query_Interface refuses).
    explicit CFakeStreamReader(CFakeTraceReader* traces);

    void Refuse_Traces(bool refuse) { m_bRefuse = refuse; }
    Tz::stStreamInfo& Info() { return m_sInfo; }
    void Set_Size(uint64_t size) { m_qwSize = size; }
    void Set_Path(const std::string& path) { m_sPath = path; }   // empty: Get_Path fails
    // What Get_Description gives; "fake" at level 0 unless set.
    void Set_Description(const std::string& text, uint32_t level)
    {
        m_sDescription = text;
        m_dwLevel = level;
    }

    int32_t  References() const { return m_iRefs.load(); }
    uint64_t Calls() const { return m_qwCalls.load(); }

    int32_t Query_Interface(Tz::eInterface id, void*& out) override;
    int32_t Add_Ref() override;
    int32_t Release() override;
    int32_t Get_Info(Tz::stStreamInfo* info) override;
    int32_t Get_Path(const char** path) override;
    int32_t Get_Size(uint64_t* size) override;
    int32_t Get_Description(Tz::stStorageDescription* description) override;
    int32_t Delete() override;

private:
    ~CFakeStreamReader();

    CFakeTraceReader*     m_pTraces;
    bool                  m_bRefuse = false;
    Tz::stStreamInfo      m_sInfo;
    uint64_t              m_qwSize = 0;
    std::string           m_sPath = "/tmp/fake.k3t";
    std::string           m_sDescription = "fake";
    uint32_t              m_dwLevel = 0;
    std::atomic<int32_t>  m_iRefs{1};
    std::atomic<uint64_t> m_qwCalls{0};
};

class CFakeLiveStream final : public Tz::IStreamEx
{
public:
    CFakeLiveStream() = default;

    void Set_Active(uint32_t active) { m_dwActive = active; }
    void Set_State(uint32_t state) { m_dwState = state; }
    void Set_Silent(bool silent) { m_bSilent = silent; }     // answers without writing anything
    void Set_Prop(CProperty* prop) { m_pProp = prop; }       // handed out with a reference; not owned

    int32_t  References() const { return m_iRefs.load(); }
    uint64_t Calls() const { return m_qwCalls.load(); }

    int32_t Reserved_Slot0() override;
    int32_t Add_Ref() override;
    int32_t Release() override;
    int32_t Reserved_Slot3() override;
    int32_t Is_Active(uint32_t* active) override;
    int32_t Get_Connection_State(Tz::stStreamState* state) override;
    int32_t Get_Prop(CProperty*& prop) override;
    int32_t Close() override;

private:
    std::atomic<uint32_t> m_dwActive{1};
    std::atomic<uint32_t> m_dwState{Tz::eStreamOnline};
    std::atomic<bool>     m_bSilent{false};
    CProperty*            m_pProp = nullptr;
    std::atomic<int32_t>  m_iRefs{1};
    std::atomic<uint64_t> m_qwCalls{0};
};

// The main window's list of open viewers; lent, not counted. A null entry is handed out as null.
class CFakeViewers final : public Tz::IViewersEnumerator
{
public:
    std::vector<Tz::IViewer*> viewers;

    unsigned int GetViewersCount() override { return static_cast<unsigned int>(viewers.size()); }
    Tz::IViewer* GetViewer(unsigned int index) override;
};

// Fills the text fields of a stream description (bounded by their sizes).
void Set_Info_Text(char* field, size_t size, const char* text);

} // namespace TraceFakes
