// The base every K3 sink derives from: reference count, 32 channel slots, the sink's copy of the options, status
// and journal, and the hooks that publish a client within the process and put it in the crash registry.
// Also the library-internal helpers that the channels share with the client: option lookup, last error and the
// publishing, fetching and retracting of share records.
#pragma once

#include "K3Client.h"

#include "Shared/Journal.h"
#include "Shared/Lock.h"
#include "Shared/SharedMemory.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

class CThread_Rings;

// Writes to a journal that may be null; every failure inside the library is reported this way.
#define K3_JOURNAL(journal, level, ...)                                                                             \
    do                                                                                                              \
    {                                                                                                               \
        if (journal)                                                                                                \
        {                                                                                                           \
            (journal)->Log((level), nullptr, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__);                        \
        }                                                                                                           \
    } while (0)

// Lock time-outs of the share records, in milliseconds.
constexpr unsigned int K3_SHARE_LOCK_MS   = 250;
constexpr unsigned int K3_RETRACT_LOCK_MS = 300000;

// Name prefixes of the share records.
constexpr const char* K3_SHARE_PREFIX_CLIENT    = "Cln_";
constexpr const char* K3_SHARE_PREFIX_TRACE     = "Trc_";
constexpr const char* K3_SHARE_PREFIX_TELEMETRY = "Tel_";

// Stores a code for the calling thread (eK3_Error).
void K3_Set_Last_Error(uint32_t code);

// The text just behind the first argument that begins with prefix (case-sensitive), or null.
const char* Get_Argument_Text_Value(char** arguments, int32_t count, const char* prefix);

// Splits an option string at blanks outside double quotes; quotes only switch the quoted state and are dropped.
// Consecutive blanks yield empty arguments, an empty text one empty argument, a null text none.
std::vector<std::string> K3_Split_Options(const char* text);

// The process's own arguments from its first 4096 bytes of "/proc/self/cmdline", program path first. An argument
// that those bytes cut is dropped, not used in part.
std::vector<std::string> K3_Read_Command_Line();

// Process start time as one value (high half in the upper bits); FALSE when it cannot be read.
bool K3_Get_Process_Time(uint64_t& time);

// The program's file name, cut to `size`: what follows the last slash or backslash of the executable's path
// ("Unknown" when that path can't be read).
void K3_Program_Name(char* name, size_t size);

// Share record: 16 bytes under the object's full name.
#pragma pack(push, 1)
struct sK3_Share_Record
{
    void*    pObject;    // valid only inside this process
    uint32_t uTime_High; // process start time
    uint32_t uTime_Low;
};
#pragma pack(pop)
static_assert(sizeof(sK3_Share_Record) == 16, "share record layout");

// Full record name: prefix and name in a new heap text (delete[]), or null when out of memory or name is null.
char* K3_Share_Name(const char* prefix, const char* name);

// Releases a share lock that CShared::Lock handed out.
void K3_Share_Unlock(sem_t* semaphore);

// Closes a share handle; the record's names disappear for every module of the process.
void K3_Share_Close(CShared::sShared* handle);

// Publishes object under prefix + name. FALSE when *handle is already set, when a live record of this process holds
// the name, or when the record cannot be created; a stale record of an earlier process is replaced. The caller
// holds its own object lock.
bool K3_Share_Publish(CShared::sShared** handle, const char* prefix, const char* name, void* object,
                      IJournal* journal);

// Retracts a published record (waits up to five minutes for its lock); TRUE when the record is gone.
bool K3_Share_Retract(CShared::sShared** handle, IJournal* journal);

// Looks up prefix + name and answers the object address of a live record while holding the record's lock, so the
// caller can take its reference before any owner drops its last one. Null when absent; a stale record is removed
// and *stale set. The caller must K3_Share_Unlock(*semaphore) when the answer is not null.
void* K3_Share_Lookup(const char* prefix, const char* name, sem_t** semaphore, bool* stale, bool* no_memory);

// Fetches a published object with one reference for the caller. A count that had already reached 0 cannot be met
// here: owners drop their last reference only under the record's lock (K3_Release_Shared).
template <class T>
T* K3_Share_Fetch(const char* prefix, const char* name, bool set_last_error)
{
    sem_t* semaphore = nullptr;
    bool   stale = false;
    bool   no_memory = false;
    void*  object = K3_Share_Lookup(prefix, name, &semaphore, &stale, &no_memory);
    if (!object)
    {
        if (set_last_error && (stale || no_memory))
        {
            K3_Set_Last_Error(no_memory ? K3_ERROR_MEMORY : K3_ERROR_STALE_SHARE);
        }
        return nullptr;
    }
    T* result = static_cast<T*>(object);
    result->Add_Ref();
    K3_Share_Unlock(semaphore);
    return result;
}

// Drops one reference of a shareable object. The drop to zero happens under the owner's lock and the record's lock,
// and the record is retracted before that lock is released, so no fetch can revive an object being destroyed.
// Answers the new count; the caller destroys the object when it is 0 or below.
int32_t K3_Release_Shared(std::atomic<int32_t>& count, CShared::sShared** handle, CLock& owner_lock,
                          IJournal* journal);

// Held on the calling thread around a Sent of frames a channel sends of its own accord (its stream's description, a
// close, a reply to the server), not for a call of the program: a sink that refuses them counts no refused call.
// The call they may go ahead of is counted once, by the channel, so Get_Info counts calls answered FALSE.
class CK3_Own_Frames
{
public:
    CK3_Own_Frames() { ++t_iDepth; }
    ~CK3_Own_Frames() { --t_iDepth; }
    CK3_Own_Frames(const CK3_Own_Frames&) = delete;
    CK3_Own_Frames& operator=(const CK3_Own_Frames&) = delete;
    // Whether a refusal of Sent on this thread stands for a call: counted by the sink then.
    static bool Counts() { return t_iDepth == 0; }

private:
    static inline thread_local int t_iDepth = 0;
};

// A sink's count of Sent calls it refused, unless they carried a channel's own frames.
template <class T>
inline void K3_Count_Refusal(std::atomic<T>& counter)
{
    if (CK3_Own_Frames::Counts())
    {
        counter.fetch_add(1, std::memory_order_relaxed);
    }
}

// A record that a call of the program made: a trace data record or a telemetry value, both of subtype 2. Only these
// count among the records a sink took and did not deliver: descriptions stand for no call.
inline bool K3_Is_Data_Record(uint32_t header)
{
    const uint32_t type = K3_Record_Type(header);
    return (type == K3_RECORD_TYPE_TRACE || type == K3_RECORD_TYPE_TELEMETRY) && K3_Record_Subtype(header) == 2;
}

// A channel's close record (trace or telemetry, subtype 4): what its slot carries after it is another stream.
inline bool K3_Is_Close_Record(uint32_t header)
{
    const uint32_t type = K3_Record_Type(header);
    return (type == K3_RECORD_TYPE_TRACE || type == K3_RECORD_TYPE_TELEMETRY) && K3_Record_Subtype(header) == 4;
}

// The data records among channel records laid back to back over the pieces (a record's head may be split between
// two of them). A head that makes no sense ends the count: what follows it is no record.
uint32_t K3_Count_Data_Records(const sK3C_Data_Chunk* chunks, uint32_t count);

// How a sink plugs in:
// - construct CClient with its kind and the argument array, then run the sink's own initialisation steps, each only
//   while m_uStatus is still 0 and storing its result there (and setting the last error on failure), and when all
//   succeeded call Init_Crash_Handler() (the null sink never does): Init_Steps does both;
// - implement Get_Info, Sent (answer m_uStatus while it is not 0), Flush and Close (Close starts with
//   Flush_Channels() and must not touch the crash registry);
// - the last Release calls Uninit_Crash_Handler() and Close(), then destroys the client unless Close left a thread
//   of the sink running (Leave_Running);
// - the destructor calls Uninit_Crash_Handler(), Close() and Unshare() before freeing its own state;
// - the sink's unit defines its K3_New_..._Sink constructor function below, which K3_Create_Client calls.
class CClient : public IK3_Client
{
public:
    // Implemented by every sink.
    int      Get_Info(sK3C_Info* info) override = 0;
    uint32_t Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total) override = 0;
    int      Flush() override = 0;

    eType    Get_Type() override;
    int32_t  Add_Ref() override;
    int32_t  Release() override;
    uint32_t Get_Status() override;
    int      Get_Status(sK3C_Status* status) override;
    uint32_t Register_Channel(IK3C_Channel* channel) override;
    uint32_t Unregister_Channel(uint32_t channel) override;
    int      Share(const char* name) override;
    const char* Get_Argument(const char* prefix) override;
    size_t   Get_Channels_Count() override;
    IK3C_Channel* Get_Channel(size_t index) override;

    ~CClient() override;

    // Removes the client's share record; TRUE when the client is no longer published.
    virtual int Unshare();
    // Makes the sink deliver what it holds; called by the crash flush and by the sinks' destructors. A sink must
    // neither join nor leave the crash registry here (the registry lock is held around the call).
    virtual int Close() = 0;

    IJournal* Get_Journal() { return m_pJournal; }

    // Records accepted and then lost (K3_Get_Losses): by default only what a drain of the rings gave up on.
    virtual void Get_Losses(sK3C_Losses& losses);
    // At the sink's close: the records its calls took and it never delivered (all), told on standard error (whoever
    // runs the program may read no journal) and in the journal in one line, "K3: <all> records taken were not
    // delivered: <causes>", the sink's count by cause; nothing when all is 0, unless the causes tell records whose
    // delivery is unknown (`uncertain`): the line then reads "K3: every record taken was delivered or may have been
    // stored: <causes>".
    void Report_Undelivered(uint64_t all, const char* causes, bool uncertain = false);
    // Close found a thread of the sink (named `thread`) that did not end within the exit's bound
    // (CSink_Clock::Exit_Bound): it cannot (it waits for a lock that a crashed thread holds, or in a system call
    // that never returns), and still holds what it had not delivered. Told on standard error and in the journal,
    // after the exit line of what the sink counted itself; the client stays in memory from then on (its last Release
    // does not free it), as that thread uses it.
    void Leave_Running(const char* thread, uint32_t exit_timeout_ms);
    // A line told at the exit: in the journal, and on standard error after "K3: ".
    void Tell(const char* line);

    // The per-thread rings through which this copy's channels hand their data records over without a lock, or
    // null when the sink takes records only through Sent.
    virtual CThread_Rings* Rings() { return nullptr; }

    // A channel's call answered FALSE before its record reached the sink's Sent (no description or memory for it,
    // the sink offline, a frame of the channel's own that the sink would not take first): counted by the result it
    // stands for (K3_RESULT_NO_BUFFER, K3_RESULT_NOT_READY, else an argument), so that Get_Info counts every
    // refused call. Calls the filters hold back are not refused and not counted.
    void Count_Refused_Call(uint32_t result);
    // The three counts above for Get_Info: added to the sink's own.
    void Add_Refused_Calls(sK3C_Info* info) const;

    // The channel in the slot ends: nobody is handed it any more (Get_Channel), and it hands its closing data over,
    // as Flush_Channels does, without holding the channels lock meanwhile (the slot stays the channel's until it
    // unregisters). It waits for no sink.
    void Close_Channel(uint32_t slot);

protected:
    CClient(eType type, char** arguments, int32_t count);

    // Joins the process's crash registry; every sink but the null sink calls it after a successful construction.
    void Init_Crash_Handler();
    // Runs the sink's initialisation steps in turn until one fails, then joins the crash registry if none did.
    template <class tSink, class... tArgs>
    void Init_Steps(tSink* sink, std::initializer_list<uint32_t (tSink::*)(tArgs...)> steps, tArgs... arguments)
    {
        for (uint32_t (tSink::*step)(tArgs...) : steps)
        {
            if (m_uStatus == 0)
            {
                m_uStatus = (sink->*step)(arguments...);
            }
        }
        if (m_uStatus == 0)
        {
            Init_Crash_Handler();
        }
    }
    // Leaves the crash registry; called first by the destructor of every sink that joined it.
    void Uninit_Crash_Handler();

    // Lets every registered channel send its closing data and tells it the sink is gone, unless
    // "/K3.FlashChannels=0" said otherwise. Sinks call it at the start of Close.
    void Flush_Channels();
    // Tells every registered channel a new connection state (under the channels lock).
    void Notify_Status(const sK3C_Status& status);
    // The same, unless another thread holds the channels lock (a channel that closes holds it while its last records
    // wait to go out): then false, and nobody was told. Until it told them, the threads that make and end channels
    // let it in (Yield_To_Notice).
    bool Try_Notify_Status(const sK3C_Status& status);
    // Before a thread that makes or ends a channel takes the channels lock: while the sink's thread could not tell the
    // channels of a new connection (threads making channels flat out hold the lock nearly all the time), it waits a
    // moment, holding nothing, for the sink's thread to take it first.
    void Yield_To_Notice();
    std::atomic<uint32_t> m_uNotice_Waits{0};
    // Hands a record set from the server to the channel in its slot; FALSE when the slot is empty, or its channel's
    // stream is not the receiver's yet (it waits behind the slot's channel before it), or, with `only`, holds another
    // channel. *to (when given) gets the channel it went to.
    bool Deliver(uint32_t channel, uint8_t* data, uint32_t size, uint32_t swap, const IK3C_Channel* only = nullptr,
                 const IK3C_Channel** to = nullptr);

    std::atomic<int32_t> m_iRef_Count{1};
    uint32_t             m_uStatus = 0;      // 0 ready, else the code of the failed initialisation step
    CLock                m_cChannels_Lock;   // slots, share handle, crash-registered flag
    CLock                m_cStatus_Lock;     // connection fields and the sinks' statistics
    IK3C_Channel*        m_pChannels[K3_CHANNELS_MAX] = {};
    CShared::sShared*    m_pShare = nullptr;
    uint32_t             m_uCrash_Registered = 0;
    IJournal*            m_pJournal = nullptr;
    uint32_t             m_uConnected = 1;
    uint32_t             m_uResets = 0;
    eType                m_eType;
    char**               m_pArguments = nullptr;
    int32_t              m_iArguments = 0;
    int32_t              m_iFlush_Channels = 1;
    std::atomic<uint32_t> m_pRefused_Calls[3] = {}; // no room, offline, argument
    std::atomic<uint32_t> m_uLeft_Running{0};        // see Leave_Running
    // Under the channels lock, each of a slot's live channel (cleared as it unregisters): slots whose channel a
    // flush took (it runs without the lock), whose channel sent its close and hears of no connection change any
    // more, and whose channel is ending (handed to nobody).
    uint32_t             m_uFlushing_Slots = 0;
    uint32_t             m_uClosed_Slots = 0;
    uint32_t             m_uEnding_Slots = 0;
    uint8_t              m_pFlushes[K3_CHANNELS_MAX] = {}; // flushes under way per slot (the sink's and the channel's)
    // Signalled, under the channels lock, whenever a flush ends: a channel that unregisters waits for the flushes
    // of its slot.
    class CFlushed
    {
    public:
        CFlushed() { pthread_cond_init(&m_hCond, nullptr); }
        ~CFlushed() { pthread_cond_destroy(&m_hCond); }
        CFlushed(const CFlushed&) = delete;
        CFlushed& operator=(const CFlushed&) = delete;
        // With the lock held once by the caller.
        void Wait(CLock& lock);
        void Wake_All() { pthread_cond_broadcast(&m_hCond); }

    private:
        pthread_cond_t m_hCond;
    };
    CFlushed             m_cFlushed;

private:
    int Init_Log(char** arguments, int32_t count);
    void Notify_Locked(const sK3C_Status& status);
    // The channel of a slot, marked as being flushed; null for an empty slot.
    IK3C_Channel* Take_For_Flush(uint32_t slot);
    // The flush of the slot's channel ended: it is closed, and told `closed` when given; nothing when the channel
    // ended within it (ended).
    void Flushed(uint32_t slot, const sK3C_Status* closed, bool ended);
    // Under the channels lock: one flush of the slot less.
    void Flush_Ended(uint32_t slot);
    // The channel's On_Flush, with the slot marked as the calling thread's own flush; true when the channel ended
    // (unregistered) within it.
    bool Flush_Slot(IK3C_Channel* channel, uint32_t slot);
    // The flush the calling thread runs, if any: a channel that ends inside it must not wait for it, and counts it
    // off as it unregisters (ended).
    struct sFlushing
    {
        const CClient* pClient;
        uint32_t uSlot;
        bool bEnded;
    };
    static inline thread_local sFlushing t_sFlushing{nullptr, 0, false};

    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;
};

// The client as this copy of the library built it, or null for a client of another copy or another implementation:
// only a client of this copy may be reached past its virtual operations.
CClient* K3_Own_Client(IK3_Client* client);

// Whether the calling thread runs K3_Exceptional_Flush (a crash flush): the sinks' closes wait less for a thread
// of theirs that answers late (CSink_Clock::Begin_Crash_Exit).
bool K3_Crash_Flushing();

// Sink constructors, one per sink unit. Each answers a new sink with one reference (possibly with a non-zero
// status, which the caller checks), or null when the sink cannot even be allocated.
CClient* K3_New_Null_Sink(char** arguments, int32_t count);
CClient* K3_New_Network_Sink(char** arguments, int32_t count);
CClient* K3_New_File_Sink(char** arguments, int32_t count);
CClient* K3_New_Text_Sink(char** arguments, int32_t count);
// Waits up to milliseconds for the network sink's server to answer; FALSE when it does not.
bool K3_Network_Sink_Wait(CClient* sink, uint32_t milliseconds);
