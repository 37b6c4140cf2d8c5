// The trace channel: turns trace calls into records of the trace stream and hands them to the client as pieces,
// keeping what a receiver needs to decode later records (info, UTC offset, threads, modules, descriptions) so it
// can send it again after a connection reset.
#pragma once

#include "K3Trace.h"

#include "K3Trace_Desc.h"
#include "MemoryManager.h"
#include "ThreadRings.h"

#include "Shared/Lock.h"
#include "Shared/RBTree.h"
#include "Shared/SharedMemory.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class CClient;

class CK3Trace : public IK3_Trace
{
public:
    static constexpr uint32_t INFO_SIZE = 164;
    static constexpr uint32_t UTC_SIZE = 8;
    static constexpr uint32_t THREAD_START_SIZE = 64;
    static constexpr uint32_t THREAD_STOP_SIZE = 16;
    static constexpr uint32_t MODULE_SIZE = 64;
    static constexpr uint32_t VERBOSITY_SIZE = 10;
    static constexpr uint32_t CLOSE_SIZE = 4;
    static constexpr uint32_t BLOCK_RECORDS = 32;
    static constexpr uint32_t THREAD_BLOCKS_MAX = 4;
    static constexpr uint32_t MODULE_BLOCKS_MAX = 16;
    static constexpr uint32_t THREAD_NAME_MAX = 47;
    static constexpr uint32_t MODULE_NAME_MAX = 53;
    static constexpr uint16_t FIXED_IDS = 1024;

    CK3Trace(IK3_Client* client, const char* name, const stTrace_Conf* conf);

    bool Is_Initialized() const { return m_dwInitialized != 0; }

    uint32_t Get_Type() override;
    int32_t Add_Ref() override;
    int32_t Release() override;
    void On_Init(sK3C_Channel_Info* info) override;
    void On_Receive(uint32_t channel, uint8_t* data, uint32_t size, uint32_t swap) override;
    void On_Status(uint32_t channel, const sK3C_Status* status) override;
    void On_Flush(uint32_t channel, uint32_t* flag) override;
    void Set_Verbosity(void* module, eK3Trace_Level level) override;
    eK3Trace_Level Get_Verbosity(void* module) override;
    int Register_Thread(const char* name, uint32_t thread) override;
    int Unregister_Thread(uint32_t thread) override;
    int Register_Module(const char* name, void** handle) override;
    int Share(const char* name) override;
    int Trace(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
              const char* function, const char* format, ...) override __attribute__((format(printf, 8, 9)));
    int Trace_Embedded(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                       const char* function, const char** format) override;
    int Trace_Embedded(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                       const char* function, const char** format, va_list* args) override;
    int Trace_Managed(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                      const char* function, const char* text) override;

    // A calling thread's record head, staging slots, pieces and description cache (defined with the calls).
    struct sCall_Scratch;

protected:
    ~CK3Trace() override;

private:
    // 32 records of one kind; records are appended and stay where they are, so pieces may point at them.
    struct sData_Block
    {
        uint32_t capacity;
        uint32_t count;
        uint8_t* records;
    };
    using tBlocks = std::vector<sData_Block*>;

    struct sModuleMap
    {
        uint8_t* record;
        char* name;
    };

    class CModules_Tree : public CRBTree<sModuleMap*, const char*>
    {
    public:
        CModules_Tree() : CRBTree(16) {}
        ~CModules_Tree() override { Clear(); }
        int Is_Key_Less(const char* key, sModuleMap* map) override;
        int Is_Qual(const char* key, sModuleMap* map) override;
        int Data_Release(sModuleMap* map) override;
    };

    int Trace_List(uint16_t id, eK3Trace_Level level, void* module, uint16_t line, const char* file,
                   const char* function, const char* format, va_list list);
    // A call site the thread's cache does not know yet: found or made under the lock, and remembered; null (the
    // call refused and counted) when it cannot be.
    __attribute__((noinline, cold)) CK3Trace_Desc* Resolve_Desc(sCall_Scratch& call, uint16_t id, void* module,
                                                                uint16_t line, const char* file,
                                                                const char* function, const char* format,
                                                                const uint64_t* key, uint32_t tag);
    CK3Trace_Desc* Find_Desc(uint16_t id, uint16_t module, uint16_t line, const char* file, const char* function,
                             const char* format, const uint64_t* key);
    CK3Trace_Desc* Find_Managed(uint16_t id, uint16_t module, uint16_t line, const char* file,
                                const char* function, const uint64_t* key);
    // The filters a call passes before it is encoded; read without the lock, so a change made meanwhile may
    // still let one call through or hold one back, as it would have a moment earlier.
    bool Admits(eK3Trace_Level level, void* module, bool managed) const;
    // The levels alone: the channel's, or the module's in its place.
    bool Level_Admits(eK3Trace_Level level, void* module, bool managed) const;
    // Spends a sequence number on a call that is not sent, so the receiver sees the gap.
    __attribute__((noinline)) int Drop_Call();
    // A call answered FALSE for want of room, memory, a description or a sink: dropped and counted by the client
    // for its Get_Info (a call refused by a ring or by Sent is counted there).
    __attribute__((noinline, cold)) int Refuse_Call(uint32_t result);
    // A call the filters held back (owner: the thread's scratch was free): dropped, and counted as refused only
    // when the sink is offline or the call came from within another call of its thread.
    __attribute__((noinline)) int Filter_Call(bool owner, eK3Trace_Level level, void* module, bool managed);
    // Under the channel lock: gives the call its sequence number and hands it to the client, behind whatever
    // is pending and, when due, its description. The pieces were built by the calling thread beforehand.
    int Hand_Over(CK3Trace_Desc* desc, uint8_t* head, sK3C_Data_Chunk* pieces, uint32_t count, uint32_t size);
    // A call on a sink that takes records through Sent, under the channel's lock.
    __attribute__((noinline)) int Sent_Call(sCall_Scratch& call, CK3Trace_Desc* desc, eK3Trace_Level level,
                                            void* module, va_list list);
    int Finish_Call(sCall_Scratch& call, CK3Trace_Desc* desc, eK3Trace_Level level, void* module, uint32_t count,
                    uint32_t bytes);
    // The lock-free path of a sink with per-thread rings: the record is encoded straight into the calling thread's
    // ring; the sink's merger numbers it and puts its description in front when due.
    __attribute__((noinline)) int Ring_Call(sCall_Scratch& call, CK3Trace_Desc* desc, eK3Trace_Level level,
                                            void* module, va_list list);
    // Ring_Call for a value-only call site: the slots go straight from the list into the ring by their kinds.
    int Ring_Values(sCall_Scratch& call, CK3Trace_Desc* desc, eK3Trace_Level level, void* module, va_list list);
    // A record whose arguments are pieces (strings, text calls): copied into the ring, or handed over directly
    // when too large for it. The pieces start at index 1.
    int Ring_Pieces(sCall_Scratch& call, CK3Trace_Desc* desc, eK3Trace_Level level, void* module, uint32_t count,
                    uint32_t bytes);
    // Sends what is pending before a ring record may follow it; false when it could not be sent.
    bool Ring_Pending();
    void Set_Module_Verbosity(uint8_t* record, uint32_t level);

    // Under the lock: the channel's close, once. It waits for no sink: on a sink with rings the close goes to the
    // rings' owner (Hand_Close), on any other straight to Sent.
    void Flush();
    // The close frame (behind any frames pending); false when the sink did not take it.
    bool Send_Close();
    // The pending frames and the close record handed to the rings' owner, with what describes the stream should a new
    // connection come before they went.
    void Hand_Close();
    // Flush, taking the lock.
    void Close_Stream();
    void Set_Cursor(uint32_t cursor);
    bool Inc_Chunks(uint32_t count);
    bool Make_Room(uint32_t needed, uint32_t grow);
    bool Append_Pending(const void* data, uint32_t size);
    bool Send_Pending();
    // One frame of what is pending (a new description without the stops that follow it).
    bool Send_Pending_Frame();
    // The pending pieces went: the list starts again, with the stops that follow a stream's new description.
    void Pending_Sent();
    void Append_Stops();
    // Every call site's description, to what is pending (false when a piece found no room there).
    bool Append_Call_Sites();
    // Visits every call site's description.
    template <typename Visit>
    void Visit_Call_Sites(Visit&& visit) const;
    uint8_t* Next_Record(tBlocks& blocks, uint32_t record_size, uint32_t blocks_max);
    // Only with nothing pending: the threads whose stops went are forgotten, with their stops. A stop the rings
    // still queue for a full sink is forgotten there when the stream is described anew before it went, so its
    // thread stays known until then: the new description names it again and its stop follows.
    void Forget_Finished_Threads();
    // A thread registered (its start kept) and not stopped since.
    bool Thread_Running(uint32_t id) const;
    // The thread records of that thread id in the blocks (each record names its thread at offset 4).
    static uint32_t Records_Of(const tBlocks& blocks, uint32_t record_size, uint32_t id);
    uint64_t Get_Timer() const;
    // For a time taken under the channel's lock, which orders the records it times.
    uint64_t Get_Timer_In_Turn() const;

    std::atomic<int32_t> m_iRefs{1};
    IK3_Client* m_pClient = nullptr;
    CClient* m_pOwn = nullptr; // the client past its interface when this copy of the library made it
    CK3Trace_Desc* m_pFixed[FIXED_IDS] = {};
    CDesc_Tree m_cDescs;
    CDesc_Tree m_cManaged;
    uint16_t m_wLastId = FIXED_IDS;
    // What every call touches sits on cache lines of its own: the count of dropped calls; the lock with what a call
    // reads and writes while it holds it (the count of calls handed over, which with the dropped ones gives the
    // sequence numbers, the status and the pending pieces), so a hand-over moves few lines between processors;
    // and the read-mostly filter state that callers check before the lock.
    alignas(64) std::atomic<uint32_t> m_dwDropped{0};
    alignas(64) CLock m_cLock;
    uint32_t m_dwHanded = 0;
    sK3C_Status m_sStatus = {1, 0};
    uint32_t m_dwCursor = 0;
    uint32_t m_dwPending = 0;
    uint32_t m_dwChunks = 0;
    sK3C_Data_Chunk* m_pChunks = nullptr;
    alignas(64) std::atomic<uint32_t> m_dwActive{0};
    // The client's rings (null when records go through Sent), and whether pieces are pending (mirrors m_dwCursor).
    CThread_Rings* m_pRings = nullptr;
    uint32_t m_dwChannel = 0; // the slot
    uint32_t m_dwStream = 0;  // the stream the rings know it by: what its ring calls read, on this line
    std::atomic<uint32_t> m_dwPending_Flag{0};
    std::atomic<uint32_t> m_dwConnected{1};
    std::atomic<uint32_t> m_dwVerbosity{0};
    // Unique for the life of the process, so a thread's cached descriptions never outlive their channel.
    uint64_t m_qwUid = 0;
    // The configured clock (null: the default one), on the line every call reads anyway.
    uint64_t (*m_pTimer)(void* context) = nullptr;
    void* m_pTimer_Context = nullptr;
    // Module verbosities by module id, mirrored from the module records for the lock-free filter.
    std::atomic<uint32_t> m_pModule_Verbosity[MODULE_BLOCKS_MAX * BLOCK_RECORDS + 1] = {};
    alignas(64) uint32_t m_dwInitialized = 0;
    alignas(8) uint8_t m_pInfo[INFO_SIZE] = {};
    alignas(8) uint8_t m_pUtc[UTC_SIZE] = {};
    alignas(8) uint8_t m_pVerbosity_Record[VERBOSITY_SIZE + 6] = {};
    uint32_t m_dwRegistered = 0;
    tBlocks m_cStarts;
    tBlocks m_cStops;
    // A stream described anew on a sink with rings: its stops follow the description in a frame of their own, which
    // goes behind the records their threads left in the rings, rather than ahead of them within it.
    bool m_bStops_Follow = false;
    tBlocks m_cModules;
    uint16_t m_wNextModule = 1;
    CModules_Tree m_cModuleTree;
    CShared::sShared* m_pShare = nullptr;
    // The description memory: every record in the rings points at its description there. Handed to the rings as the
    // channel ends, and kept there until its slot's last record went.
    struct sDescriptions;
    std::unique_ptr<sDescriptions> m_pDescriptions;
    CMemoryManager& Memory();
    stTrace_Conf m_sConf = {};
};
