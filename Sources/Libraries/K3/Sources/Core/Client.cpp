// The client core: option splitting and the command-line merge, the choice of sink, the CClient base, the per-thread
// last error, the share records of clients and channels, and the process's crash registry with its flush functions.
#include "Client.h"
#include "ThreadRings.h"

#include "Shared/Clock.h"
#include "Shared/CrashHandler.h"
#include "Shared/Proc.h"
#include "Shared/RBTree.h"
#include "Shared/Text.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

// ------------------------------------------------------------------------------------------------------------
// Last error, one code per kernel thread. The tree and its lock are built before main runs and destroyed when the
// process exits or the binary holding this copy of the library is unloaded.

namespace
{

struct stK3_Error_Thread
{
    uint32_t uThread_Id; // kernel thread id
    uint32_t uCode;
};

class CTreeThreadErrors final : public CRBTree<stK3_Error_Thread*, uint32_t>
{
public:
    CTreeThreadErrors()
        : CRBTree(128)
    {
    }
    ~CTreeThreadErrors() override { Clear(); }

    int Data_Release(stK3_Error_Thread* element) override
    {
        delete element;
        return 1;
    }
    int Is_Key_Less(uint32_t key, stK3_Error_Thread* element) override { return key < element->uThread_Id; }
    int Is_Qual(uint32_t key, stK3_Error_Thread* element) override { return key == element->uThread_Id; }
};

struct sErrors
{
    CLock             cLock;
    CTreeThreadErrors cTree;
};

sErrors& Errors()
{
    static sErrors errors;
    return errors;
}

// Built before main runs, as the error store must exist before any thread can log.
[[maybe_unused]] const sErrors& g_rErrors = Errors();

uint32_t Current_Thread_Id()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

} // namespace

void K3_Set_Last_Error(uint32_t code)
{
    sErrors&       errors = Errors();
    CLock          guard(&errors.cLock);
    const uint32_t thread = Current_Thread_Id();
    if (stK3_Error_Thread* entry = errors.cTree.Find(thread))
    {
        entry->uCode = code;
        return;
    }
    stK3_Error_Thread* entry = new (std::nothrow) stK3_Error_Thread{thread, code};
    if (entry && errors.cTree.Push(entry, thread) != entry)
    {
        // No node for it: the error is lost, as any other allocation failure here would lose it.
        delete entry;
    }
}

K3_EXPORT int K3_Get_Losses(IK3_Client* client, sK3C_Losses* losses)
{
    CClient* own = client ? K3_Own_Client(client) : nullptr;
    if (!own || !losses || losses->uSize < sizeof(losses->uSize))
    {
        return 0;
    }
    sK3C_Losses all{};
    own->Get_Losses(all);
    // A caller built with fewer fields gets those it knows.
    const uint32_t size = std::min<uint32_t>(losses->uSize, sizeof(all));
    all.uSize = size;
    std::memcpy(losses, &all, size);
    return 1;
}

K3_EXPORT uint32_t K3_Last_Error()
{
    sErrors&           errors = Errors();
    CLock              guard(&errors.cLock);
    stK3_Error_Thread* entry = errors.cTree.Find(Current_Thread_Id());
    if (!entry)
    {
        return 0;
    }
    const uint32_t code = entry->uCode;
    entry->uCode = 0;
    return code;
}

// ------------------------------------------------------------------------------------------------------------
// Options

const char* Get_Argument_Text_Value(char** arguments, int32_t count, const char* prefix)
{
    if (count <= 0 || !arguments || !prefix)
    {
        return nullptr;
    }
    const size_t length = strlen(prefix);
    for (int32_t index = 0; index < count; ++index)
    {
        if (arguments[index] && strncmp(arguments[index], prefix, length) == 0)
        {
            return arguments[index] + length;
        }
    }
    return nullptr;
}

uint32_t K3_Count_Data_Records(const sK3C_Data_Chunk* chunks, uint32_t count)
{
    uint32_t records = 0;
    uint64_t skip = 0; // bytes of the record being passed
    uint8_t head[4] = {};
    uint32_t have = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint8_t* at = static_cast<const uint8_t*>(chunks[i].pData);
        uint64_t left = at ? chunks[i].uSize : 0;
        while (left)
        {
            if (skip)
            {
                const uint64_t take = std::min(skip, left);
                at += take;
                left -= take;
                skip -= take;
                continue;
            }
            const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(sizeof(head) - have, left));
            memcpy(head + have, at, take);
            have += take;
            at += take;
            left -= take;
            if (have < sizeof(head))
            {
                continue;
            }
            uint32_t header = 0;
            memcpy(&header, head, sizeof(header));
            if (K3_Record_Size(header) < sizeof(header))
            {
                return records;
            }
            records += K3_Is_Data_Record(header) ? 1 : 0;
            skip = K3_Record_Size(header) - sizeof(header);
            have = 0;
        }
    }
    return records;
}

std::vector<std::string> K3_Split_Options(const char* text)
{
    std::vector<std::string> arguments;
    if (!text)
    {
        return arguments;
    }
    std::string current;
    bool        quoted = false;
    // The terminating zero ends the last argument, so an empty text still yields one (empty) argument.
    for (const char* cursor = text;; ++cursor)
    {
        const char c = *cursor;
        if (c == '\0')
        {
            arguments.push_back(current);
            break;
        }
        if (c == '"')
        {
            quoted = !quoted;
        }
        else if (c == ' ' && !quoted)
        {
            arguments.push_back(current);
            current.clear();
        }
        else
        {
            current.push_back(c);
        }
    }
    return arguments;
}

std::vector<std::string> K3_Read_Command_Line()
{
    std::vector<std::string> arguments;
    const int descriptor = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
    {
        return arguments;
    }
    char          buffer[4096];
    const ssize_t size = read(descriptor, buffer, sizeof(buffer));
    close(descriptor);
    if (size <= 0)
    {
        return arguments;
    }
    size_t start = 0;
    for (size_t index = 0; index < static_cast<size_t>(size); ++index)
    {
        if (buffer[index] == '\0')
        {
            arguments.emplace_back(buffer + start, index - start);
            start = index + 1;
        }
    }
    // A last piece without its terminator is whole only when the read ended before the limit; one that reaches the
    // limit may have been cut ("/K3.Sink=Null" read as "/K3.Sink=Nu"), and is dropped rather than used in part.
    const bool cut = static_cast<size_t>(size) == sizeof(buffer);
    if (start < static_cast<size_t>(size) && !cut)
    {
        arguments.emplace_back(buffer + start, static_cast<size_t>(size) - start);
    }
    return arguments;
}

namespace
{

const char g_pHelp[] =
    "K3 arguments:\n"
    " -General arguments: \n"
    "   /K3.Sink=  - sink of the client: Zelmar, FileBin, FileTxt, Syslog, Console, Auto, Null\n"
    "                Zelmar: network (default), FileBin: binary log files, FileTxt: text log files,\n"
    "                Syslog: syslog messages, Console: standard output,\n"
    "                Auto: Zelmar when the server answers, else FileBin, Null: nothing\n"
    "                N.B.: connection timeout is 250 ms !\n"
    "   /K3.Name=  - name of the stream, max length is about 96 characters\n"
    "   /K3.On=    - 0 switches the logging off\n"
    "   /K3.Verb=  - verbosity of the library diagnostics: 0 (trace) .. 5 (critical)\n"
    "   /K3.Trc.Verb=- verbosity of the trace channels: 0 (trace) .. 5 (critical)\n"
    "   /K3.Pool=  - size of the buffers pool in kb, Minimal 16(kb)\n"
    " -Sink=Zelmar, -Sink=Syslog : \n"
    "   /K3.Addr=  - server address, Default address is 127.0.0.1\n"
    "   /K3.Port=  - server port, default port is 9009\n"
    "   /K3.PSize= - packet size in bytes\n"
    " -Sink=FileBin, -Sink=FileTxt: \n"
    "   /K3.Dir=   - folder of the log files\n"
    "   /K3.Files= - maximal number of log files in the folder\n"
    "   /K3.Roll=  - rolling of the log files: a number with the postfix hr or mb,\n"
    "                for example 12hr or 100mb, 1000 hours max\n"
    " -Sink=FileTxt, -Sink=Console, -Sink=Syslog: \n"
    "   /K3.Format=- format of a line, made of directives and text:\n"
    "                %cn channel name, %id message id, %ix message index,\n"
    "                %tf full time, %tm medium time, %ts short time, %td time difference,\n"
    "                %tc time counter, %lv level, %ti thread id, %tn thread name,\n"
    "                %cc processor core, %mi module id, %mn module name,\n"
    "                %ff file path, %fs file name, %fl file line, %fn function, %ms message\n"
    "                example: \"/K3.Format={%cn} [%tf] %lv %ms\"\n"
    " -Sink=Null: \n"
    "   there is no arguments\n";

bool Value_Is(const char* value, const char* word)
{
    return value && strcasecmp(value, word) == 0;
}

// A sink that failed its initialisation is released here; its last error already tells why.
IK3_Client* Keep_If_Ready(CClient* sink)
{
    if (sink && sink->Get_Status() != 0)
    {
        sink->Release();
        return nullptr;
    }
    return sink;
}

IK3_Client* Create_Sink(char** arguments, int32_t count)
{
    const char* sink = Get_Argument_Text_Value(arguments, count, "/K3.Sink=");
    if (!sink || Value_Is(sink, "Zelmar"))
    {
        return Keep_If_Ready(K3_New_Network_Sink(arguments, count));
    }
    if (Value_Is(sink, "FileBin") || Value_Is(sink, "File"))
    {
        return Keep_If_Ready(K3_New_File_Sink(arguments, count));
    }
    if (Value_Is(sink, "Auto"))
    {
        CClient* network = K3_New_Network_Sink(arguments, count);
        if (network && network->Get_Status() == 0 && K3_Network_Sink_Wait(network, 250))
        {
            return network;
        }
        if (network)
        {
            network->Release();
        }
        return Keep_If_Ready(K3_New_File_Sink(arguments, count));
    }
    if (Value_Is(sink, "Null"))
    {
        return Keep_If_Ready(K3_New_Null_Sink(arguments, count));
    }
    return Keep_If_Ready(K3_New_Text_Sink(arguments, count));
}

IK3_Client* Create_Client(const char* options)
{
    // Command line first: every lookup takes the first match, so the user's own "/K3." arguments win.
    std::vector<std::string> texts;
    try
    {
        texts = K3_Read_Command_Line();
        std::vector<std::string> own = K3_Split_Options(options);
        texts.insert(texts.end(), own.begin(), own.end());
    }
    catch (const std::bad_alloc&)
    {
        texts.clear();
        K3_Set_Last_Error(K3_ERROR_MEMORY);
    }

    std::vector<char*> arguments;
    try
    {
        arguments.reserve(texts.size());
        for (std::string& text : texts)
        {
            arguments.push_back(&text[0]);
        }
    }
    catch (const std::bad_alloc&)
    {
        arguments.clear();
        K3_Set_Last_Error(K3_ERROR_MEMORY);
    }
    char**        array = arguments.empty() ? nullptr : arguments.data();
    const int32_t count = static_cast<int32_t>(arguments.size());

    IK3_Client*  client = nullptr;
    const char*  on = Get_Argument_Text_Value(array, count, "/K3.On=");
    if (!(on && on[0] == '0'))
    {
        client = Create_Sink(array, count);
    }

    for (int32_t index = 0; index < count; ++index)
    {
        if (strncmp(array[index], "/K3.Help", 8) == 0)
        {
            fputs(g_pHelp, stdout);
            fflush(stdout);
            break;
        }
    }
    return client;
}

} // namespace

K3_EXPORT IK3_Client* K3_Create_Client(const char* options)
{
    try
    {
        return Create_Client(options);
    }
    catch (const std::bad_alloc&)
    {
        K3_Set_Last_Error(K3_ERROR_MEMORY);
        return nullptr;
    }
}

// ------------------------------------------------------------------------------------------------------------
// Share records

bool K3_Get_Process_Time(uint64_t& time)
{
    uint32_t high = 0;
    uint32_t low = 0;
    if (!CProc::Get_Process_Time(&high, &low))
    {
        time = 0;
        return false;
    }
    time = (static_cast<uint64_t>(high) << 32) | low;
    return true;
}

void K3_Program_Name(char* name, size_t size)
{
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
    {
        PSPrint(name, size, "%s", "Unknown");
        return;
    }
    path[length] = 0;
    const char* start = path;
    for (const char* at = path; *at; at++)
    {
        if (*at == '/' || *at == '\\')
        {
            start = at + 1;
        }
    }
    PSPrint(name, size, "%s", start);
}

char* K3_Share_Name(const char* prefix, const char* name)
{
    if (!prefix || !name)
    {
        return nullptr;
    }
    const size_t prefix_length = strlen(prefix);
    const size_t name_length = strlen(name);
    char*        full = new (std::nothrow) char[prefix_length + name_length + 1];
    if (full)
    {
        memcpy(full, prefix, prefix_length);
        memcpy(full + prefix_length, name, name_length + 1);
    }
    return full;
}

void K3_Share_Unlock(sem_t* semaphore)
{
    CShared::UnLock(semaphore);
}

void K3_Share_Close(CShared::sShared* handle)
{
    CShared::Close(handle);
}

namespace
{

const char* Handle_Name(const CShared::sShared* handle)
{
    return handle->pText;
}

uint64_t Record_Time(const sK3_Share_Record& record)
{
    return (static_cast<uint64_t>(record.uTime_High) << 32) | record.uTime_Low;
}

} // namespace

bool K3_Share_Publish(CShared::sShared** handle, const char* prefix, const char* name, void* object,
                      IJournal* journal)
{
    if (!handle || *handle || !object)
    {
        return false;
    }
    char* full = K3_Share_Name(prefix, name);
    if (!full)
    {
        return false;
    }
    uint64_t now = 0;
    if (!K3_Get_Process_Time(now))
    {
        // Without the start time a record cannot be told from a stale one: publishing it would be a lie.
        delete[] full;
        return false;
    }

    sem_t* semaphore = nullptr;
    if (CShared::Lock(full, semaphore, K3_SHARE_LOCK_MS) == 0)
    {
        sK3_Share_Record record{};
        if (!CShared::Read(full, &record, sizeof(record)) || Record_Time(record) == now)
        {
            K3_Share_Unlock(semaphore);
            delete[] full;
            return false;
        }
        K3_JOURNAL(journal, IJournal::eError,
                   "Shared memory timestamp error, prev. session crashed or forget to release K3 objects?");
        CShared::UnLink(full);
        K3_Share_Unlock(semaphore);
    }

    sK3_Share_Record record{};
    record.pObject = object;
    record.uTime_High = static_cast<uint32_t>(now >> 32);
    record.uTime_Low = static_cast<uint32_t>(now);
    const bool created =
        CShared::Create(handle, full, reinterpret_cast<const unsigned char*>(&record), sizeof(record)) != 0;
    delete[] full;
    return created;
}

bool K3_Share_Retract(CShared::sShared** handle, IJournal* journal)
{
    if (!handle || !*handle)
    {
        return true;
    }
    sem_t* semaphore = nullptr;
    if (CShared::Lock(Handle_Name(*handle), semaphore, K3_RETRACT_LOCK_MS) != 0)
    {
        K3_JOURNAL(journal, IJournal::eError, "Can't destroy shared memory");
        return false;
    }
    K3_Share_Close(*handle);
    *handle = nullptr;
    K3_Share_Unlock(semaphore);
    return true;
}

void* K3_Share_Lookup(const char* prefix, const char* name, sem_t** semaphore, bool* stale, bool* no_memory)
{
    *semaphore = nullptr;
    *stale = false;
    *no_memory = false;
    char* full = K3_Share_Name(prefix, name);
    if (!full)
    {
        *no_memory = name != nullptr;
        return nullptr;
    }
    uint64_t now = 0;
    sem_t*   locked = nullptr;
    if (!K3_Get_Process_Time(now) || CShared::Lock(full, locked, K3_SHARE_LOCK_MS) != 0)
    {
        delete[] full;
        return nullptr;
    }
    sK3_Share_Record record{};
    void*            object = nullptr;
    if (CShared::Read(full, &record, sizeof(record)))
    {
        if (Record_Time(record) == now)
        {
            object = record.pObject;
        }
        else
        {
            *stale = true;
            CShared::UnLink(full);
        }
    }
    delete[] full;
    if (!object)
    {
        K3_Share_Unlock(locked);
        return nullptr;
    }
    *semaphore = locked;
    return object;
}

int32_t K3_Release_Shared(std::atomic<int32_t>& count, CShared::sShared** handle, CLock& owner_lock,
                          IJournal* journal)
{
    int32_t current = count.load();
    while (current > 1)
    {
        if (count.compare_exchange_weak(current, current - 1))
        {
            return current - 1;
        }
    }

    CLock  guard(&owner_lock);
    sem_t* semaphore = nullptr;
    if (*handle && CShared::Lock(Handle_Name(*handle), semaphore, K3_RETRACT_LOCK_MS) != 0)
    {
        K3_JOURNAL(journal, IJournal::eError, "Can't destroy shared memory");
        semaphore = nullptr;
    }
    const int32_t result = count.fetch_sub(1) - 1;
    if (result <= 0 && *handle && semaphore)
    {
        K3_Share_Close(*handle);
        *handle = nullptr;
    }
    K3_Share_Unlock(semaphore);
    return result;
}

K3_EXPORT IK3_Client* K3_Get_Shared(const char* name)
{
    return K3_Share_Fetch<IK3_Client>(K3_SHARE_PREFIX_CLIENT, name, true);
}

// ------------------------------------------------------------------------------------------------------------
// CClient

namespace
{
// The clients this copy of the library built, so a channel knows whether it may use its client's rings.
std::mutex& Own_Clients_Mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<CClient*>& Own_Clients()
{
    static std::vector<CClient*> clients;
    return clients;
}
} // namespace

void CClient::Get_Losses(sK3C_Losses& losses)
{
    const uint64_t dropped = Rings() ? Rings()->Abandoned() : 0;
    losses.uDiscarded = 0;
    losses.uMaybe_Stored = 0;
    losses.uExit_Left = 0;
    losses.uDropped = static_cast<uint32_t>(std::min<uint64_t>(dropped, UINT32_MAX));
}

void CClient::Report_Undelivered(uint64_t all, const char* causes, bool uncertain)
{
    if (!all && !uncertain)
    {
        return;
    }
    char line[1024];
    if (!all)
    {
        // Nothing is lost for certain: the line must not read as a count of losses.
        snprintf(line, sizeof(line), "every record taken was delivered or may have been stored: %s", causes);
    }
    else
    {
        snprintf(line, sizeof(line), "%llu records taken were not delivered: %s", static_cast<unsigned long long>(all),
                 causes);
    }
    Tell(line);
}

void CClient::Tell(const char* line)
{
    K3_JOURNAL(m_pJournal, IJournal::eCritical, "%s", line);
    fprintf(stderr, "K3: %s\n", line);
}

void CClient::Count_Refused_Call(uint32_t result)
{
    const uint32_t index = result == K3_RESULT_NO_BUFFER ? 0 : result == K3_RESULT_NOT_READY ? 1 : 2;
    m_pRefused_Calls[index].fetch_add(1, std::memory_order_relaxed);
}

void CClient::Add_Refused_Calls(sK3C_Info* info) const
{
    info->uRefused_Memory += m_pRefused_Calls[0].load(std::memory_order_relaxed);
    info->uRefused_Offline += m_pRefused_Calls[1].load(std::memory_order_relaxed);
    info->uRefused_Argument += m_pRefused_Calls[2].load(std::memory_order_relaxed);
}

CClient* K3_Own_Client(IK3_Client* client)
{
    std::lock_guard<std::mutex> guard(Own_Clients_Mutex());
    for (CClient* own : Own_Clients())
    {
        if (static_cast<IK3_Client*>(own) == client)
        {
            return own;
        }
    }
    return nullptr;
}

CClient::CClient(eType type, char** arguments, int32_t count)
    : m_eType(type)
{
    if (arguments && count > 0)
    {
        m_iArguments = count;
        m_pArguments = new (std::nothrow) char*[static_cast<size_t>(count)]();
        if (m_pArguments)
        {
            for (int32_t index = 0; index < count; ++index)
            {
                if (arguments[index])
                {
                    const size_t length = strlen(arguments[index]) + 1;
                    m_pArguments[index] = new (std::nothrow) char[length];
                    if (m_pArguments[index])
                    {
                        memcpy(m_pArguments[index], arguments[index], length);
                    }
                }
            }
        }
    }
    const char* flush = Get_Argument("/K3.FlashChannels=");
    if (flush && flush[0] == '0')
    {
        m_iFlush_Channels = 0;
    }
    Init_Log(arguments, count);
    std::lock_guard<std::mutex> guard(Own_Clients_Mutex());
    try
    {
        Own_Clients().push_back(this);
    }
    catch (const std::bad_alloc&)
    {
        // Not listed: the channels then hand their records over through Sent, as to any other client.
    }
}

CClient::~CClient()
{
    {
        std::lock_guard<std::mutex> guard(Own_Clients_Mutex());
        std::vector<CClient*>& clients = Own_Clients();
        clients.erase(std::remove(clients.begin(), clients.end(), this), clients.end());
    }
    if (m_pJournal)
    {
        m_pJournal->Release();
        m_pJournal = nullptr;
    }
    if (m_pArguments)
    {
        for (int32_t index = 0; index < m_iArguments; ++index)
        {
            delete[] m_pArguments[index];
        }
        delete[] m_pArguments;
    }
}

int CClient::Init_Log(char** arguments, int32_t count)
{
    const char* verbosity = Get_Argument_Text_Value(arguments, count, "/K3.Verb=");
    if (verbosity)
    {
        const long level = strtol(verbosity, nullptr, 10);
        if (level >= 0 && level <= 5)
        {
            CJournal* journal = new (std::nothrow) CJournal();
            if (journal)
            {
                journal->Initialize("K3");
                journal->Set_Verbosity(static_cast<IJournal::eLevel>(level));
                m_pJournal = journal;
            }
        }
    }
    return 0;
}

IK3_Client::eType CClient::Get_Type()
{
    return m_eType;
}

int32_t CClient::Add_Ref()
{
    return m_iRef_Count.fetch_add(1) + 1;
}

int32_t CClient::Release()
{
    const int32_t count = K3_Release_Shared(m_iRef_Count, &m_pShare, m_cChannels_Lock, m_pJournal);
    if (count <= 0)
    {
        // The exit: the sink delivers what it holds, waiting as its clock says. One whose thread could not be made to
        // end keeps the client that thread uses, for good, rather than free it under it.
        Uninit_Crash_Handler();
        Close();
        if (!m_uLeft_Running.load(std::memory_order_acquire))
        {
            delete this;
        }
    }
    return count;
}

void CClient::Leave_Running(const char* thread, uint32_t exit_timeout_ms)
{
    if (m_uLeft_Running.exchange(1, std::memory_order_acq_rel))
    {
        return;
    }
    char line[256];
    snprintf(line, sizeof(line),
             "records taken were not delivered: the sink's %s did not end within the exit time-out (%u ms) and still "
             "holds them",
             thread, exit_timeout_ms);
    Tell(line);
}

uint32_t CClient::Get_Status()
{
    return m_uStatus;
}

int CClient::Get_Status(sK3C_Status* status)
{
    if (!status)
    {
        return 0;
    }
    CLock guard(&m_cStatus_Lock);
    status->uConnected = m_uConnected;
    status->uResets = m_uResets;
    return 1;
}

uint32_t CClient::Register_Channel(IK3C_Channel* channel)
{
    if (!channel)
    {
        return K3_RESULT_BAD_ARGUMENT;
    }
    sK3C_Status status{};
    Get_Status(&status);

    Yield_To_Notice();
    if (CThread_Rings* rings = Rings())
    {
        rings->Pace_New_Stream();
    }
    CLock guard(&m_cChannels_Lock);
    uint32_t slot = 0;
    while (slot < K3_CHANNELS_MAX && m_pChannels[slot])
    {
        ++slot;
    }
    if (slot >= K3_CHANNELS_MAX)
    {
        return K3_RESULT_NO_SLOT;
    }
    // The channel's stream opens before it can send anything: behind what the slot's channel before it still has to
    // send, if anything.
    if (CThread_Rings* rings = Rings(); rings && rings->Open_Stream(slot) == CThread_Rings::NO_STREAM)
    {
        return K3_RESULT_NO_BUFFER;
    }
    m_pChannels[slot] = channel;
    sK3C_Channel_Info info{slot};
    channel->On_Init(&info);
    channel->On_Status(slot, &status);
    return K3_RESULT_OK;
}

uint32_t CClient::Unregister_Channel(uint32_t channel)
{
    Yield_To_Notice();
    CLock guard(&m_cChannels_Lock);
    if (channel >= K3_CHANNELS_MAX || !m_pChannels[channel])
    {
        return K3_RESULT_BAD_ARGUMENT;
    }
    // A flush of the sink that took the channel flushes it without the lock: the channel stays until it is done. A
    // channel that ends inside its own flush (a stop) does not wait for that flush, which waits for it: the flush
    // is no longer the slot's, whose next channel it must not touch.
    const bool own = t_sFlushing.pClient == this && t_sFlushing.uSlot == channel && !t_sFlushing.bEnded;
    while (m_pFlushes[channel] > (own ? 1 : 0))
    {
        m_cFlushed.Wait(m_cChannels_Lock);
    }
    if (own)
    {
        t_sFlushing.bEnded = true;
        Flush_Ended(channel);
    }
    const uint32_t bit = 1u << channel;
    m_pChannels[channel] = nullptr;
    m_uClosed_Slots &= ~bit;
    m_uEnding_Slots &= ~bit;
    // Its stream ends with it (a channel of this copy ended it already, handing over what its records need).
    if (CThread_Rings* rings = Rings())
    {
        rings->Detach(channel);
    }
    return K3_RESULT_OK;
}

int CClient::Share(const char* name)
{
    CLock guard(&m_cChannels_Lock);
    if (m_pShare)
    {
        return 0;
    }
    if (K3_Share_Publish(&m_pShare, K3_SHARE_PREFIX_CLIENT, name, static_cast<IK3_Client*>(this), m_pJournal))
    {
        return 1;
    }
    if (m_pJournal && name)
    {
        K3_JOURNAL(m_pJournal, IJournal::eWarning, "Shared memory {%s%s} registration error", K3_SHARE_PREFIX_CLIENT,
                   name);
    }
    return 0;
}

int CClient::Unshare()
{
    CLock guard(&m_cChannels_Lock);
    return K3_Share_Retract(&m_pShare, m_pJournal) ? 1 : 0;
}

const char* CClient::Get_Argument(const char* prefix)
{
    return Get_Argument_Text_Value(m_pArguments, m_iArguments, prefix);
}

size_t CClient::Get_Channels_Count()
{
    CLock  guard(&m_cChannels_Lock);
    size_t count = 0;
    for (IK3C_Channel* channel : m_pChannels)
    {
        if (channel)
        {
            ++count;
        }
    }
    return count;
}

IK3C_Channel* CClient::Get_Channel(size_t index)
{
    CLock  guard(&m_cChannels_Lock);
    size_t position = 0;
    for (uint32_t slot = 0; slot < K3_CHANNELS_MAX; ++slot)
    {
        IK3C_Channel* channel = m_pChannels[slot];
        if (!channel || (m_uEnding_Slots >> slot) & 1u)
        {
            continue;
        }
        if (position++ != index)
        {
            continue;
        }
        if (channel->Add_Ref() > 1)
        {
            return channel;
        }
        // Its count had reached 0: it is on its way out and unregisters as soon as it gets this lock. The reference
        // just taken cannot be given back (that would end it twice), so it is handed to nobody from now on.
        m_uEnding_Slots |= 1u << slot;
        return nullptr;
    }
    return nullptr;
}

IK3C_Channel* CClient::Take_For_Flush(uint32_t slot)
{
    CLock guard(&m_cChannels_Lock);
    IK3C_Channel* channel = m_pChannels[slot];
    if (channel)
    {
        ++m_pFlushes[slot];
        m_uFlushing_Slots |= 1u << slot;
    }
    return channel;
}

void CClient::Flushed(uint32_t slot, const sK3C_Status* closed, bool ended)
{
    CLock guard(&m_cChannels_Lock);
    if (ended)
    {
        // The channel ended itself inside On_Flush (a stop): its flush was counted off then, and the slot may hold
        // another channel by now.
        return;
    }
    Flush_Ended(slot);
    // A channel that sent its close hears of no connection again: it would describe a stream that is over.
    m_uClosed_Slots |= 1u << slot;
    if (closed)
    {
        m_pChannels[slot]->On_Status(slot, closed);
    }
}

void CClient::Flush_Ended(uint32_t slot)
{
    if (m_pFlushes[slot] && !--m_pFlushes[slot])
    {
        m_uFlushing_Slots &= ~(1u << slot);
    }
    m_cFlushed.Wake_All();
}

void CClient::Flush_Channels()
{
    if (m_iFlush_Channels != 1)
    {
        return;
    }
    const sK3C_Status closed{0, 0};
    for (uint32_t slot = 0; slot < K3_CHANNELS_MAX; ++slot)
    {
        // Flushed without the channels lock: a channel's last records may wait for a connection to come back, and
        // the sink's thread takes that lock to tell the channels of it (a channel describes its stream again
        // before them). The slot is marked meanwhile, so a channel that ends on another thread waits for it.
        if (IK3C_Channel* channel = Take_For_Flush(slot))
        {
            Flushed(slot, &closed, Flush_Slot(channel, slot));
        }
    }
}

bool CClient::Flush_Slot(IK3C_Channel* channel, uint32_t slot)
{
    const sFlushing outer = t_sFlushing;
    t_sFlushing = sFlushing{this, slot, false};
    uint32_t flag = 1;
    channel->On_Flush(slot, &flag);
    const bool ended = t_sFlushing.bEnded;
    t_sFlushing = outer;
    return ended;
}

void CClient::CFlushed::Wait(CLock& lock)
{
    pthread_cond_wait(&m_hCond, lock.Get_Mutex());
}

void CClient::Close_Channel(uint32_t slot)
{
    if (slot >= K3_CHANNELS_MAX)
    {
        return;
    }
    // The channel ends: nobody is handed it any more (Get_Channel).
    {
        CLock guard(&m_cChannels_Lock);
        if (m_pChannels[slot])
        {
            m_uEnding_Slots |= 1u << slot;
        }
    }
    if (IK3C_Channel* channel = Take_For_Flush(slot))
    {
        Flushed(slot, nullptr, Flush_Slot(channel, slot));
    }
}

void CClient::Notify_Status(const sK3C_Status& status)
{
    CLock guard(&m_cChannels_Lock);
    Notify_Locked(status);
}

bool CClient::Try_Notify_Status(const sK3C_Status& status)
{
    if (pthread_mutex_trylock(m_cChannels_Lock.Get_Mutex()) != 0)
    {
        m_uNotice_Waits.store(1, std::memory_order_relaxed);
        return false;
    }
    CLock guard(m_cChannels_Lock.Get_Mutex(), CLock::eAdopt);
    Notify_Locked(status);
    m_uNotice_Waits.store(0, std::memory_order_relaxed);
    return true;
}

void CClient::Yield_To_Notice()
{
    // Bounded: the sink's thread tries again within a millisecond or two, unless it is starved of the processor
    // itself, and a channel's creation must not wait on it for long.
    constexpr uint32_t MOST_MS = 5;
    if (!m_uNotice_Waits.load(std::memory_order_relaxed))
    {
        return;
    }
    const uint32_t start = GetTickCount();
    while (m_uNotice_Waits.load(std::memory_order_relaxed) && GetTickCount() - start <= MOST_MS)
    {
        sched_yield();
    }
}

void CClient::Notify_Locked(const sK3C_Status& status)
{
    // The closed streams whose close was not delivered describe themselves to the new connection first: a live
    // channel of the same slot goes behind them.
    if (CThread_Rings* rings = Rings(); rings && status.uConnected)
    {
        rings->Restart_Streams(status.uResets);
    }
    for (uint32_t slot = 0; slot < K3_CHANNELS_MAX; ++slot)
    {
        if (m_pChannels[slot] && !(m_uClosed_Slots & (1u << slot)))
        {
            m_pChannels[slot]->On_Status(slot, &status);
        }
    }
}

bool CClient::Deliver(uint32_t channel, uint8_t* data, uint32_t size, uint32_t swap, const IK3C_Channel* only,
                      const IK3C_Channel** to)
{
    CLock guard(&m_cChannels_Lock);
    if (channel >= K3_CHANNELS_MAX || !m_pChannels[channel] || (only && m_pChannels[channel] != only))
    {
        return false;
    }
    // A channel whose stream waits behind its slot's channel before it is not known to the receiver yet: what comes
    // for the slot is for that one, which has ended.
    if (CThread_Rings* rings = Rings(); rings && rings->Live_Behind(channel))
    {
        return false;
    }
    m_pChannels[channel]->On_Receive(channel, data, size, swap);
    if (to)
    {
        *to = m_pChannels[channel];
    }
    return true;
}

// ------------------------------------------------------------------------------------------------------------
// Crash registry: one record "Crash" per process listing up to eight clients, so a crash can close them all.

namespace
{

constexpr const char* CRASH_NAME = "Crash";
constexpr uint32_t    CRASH_SLOTS = 8;
constexpr uint32_t    CRASH_CREATE_ROUNDS = 8;

#pragma pack(push, 1)
struct sCrash_Registry
{
    uint32_t          uCount;
    uint32_t          uZero;
    CShared::sShared* pHandle; // the registry's own handle, valid only inside this process
    uint64_t          uTime;   // process start time
    CClient*          pClients[CRASH_SLOTS];
};
#pragma pack(pop)
static_assert(sizeof(sCrash_Registry) == 88, "crash registry layout");

bool Read_Registry(sCrash_Registry& registry)
{
    registry = sCrash_Registry{};
    return CShared::Read(CRASH_NAME, &registry, sizeof(registry)) != 0;
}

bool Write_Registry(const sCrash_Registry& registry)
{
    return CShared::Write(CRASH_NAME, reinterpret_cast<const unsigned char*>(&registry), sizeof(registry)) != 0;
}

// Kernel thread id of the thread inside K3_Flush, which holds the registry lock while it calls into the sinks;
// 0 when none. A fault in a sink's Flush reaches K3_Exceptional_Flush on that same thread.
std::atomic<uint32_t> g_uRegistry_Flusher{0};
// Kernel thread id of the thread inside K3_Exceptional_Flush; 0 when none.
std::atomic<uint32_t> g_uCrash_Flusher{0};

void cbCrashHandler(uint32_t /*code*/, const char* /*text*/, void* /*context*/)
{
    K3_Exceptional_Flush();
}

} // namespace

void CClient::Init_Crash_Handler()
{
    uint64_t now = 0;
    K3_Get_Process_Time(now);

    sCrash_Registry registry{};
    sem_t*          semaphore = nullptr;
    bool            have_record = false;
    const int       locked = CShared::Lock(CRASH_NAME, semaphore, K3_RETRACT_LOCK_MS);
    if (locked == 0)
    {
        if (!Read_Registry(registry))
        {
            K3_JOURNAL(m_pJournal, IJournal::eError, "Can't read crash shared memory");
            K3_Share_Unlock(semaphore);
            return;
        }
        if (registry.uTime == now)
        {
            have_record = true;
        }
        else
        {
            K3_JOURNAL(m_pJournal, IJournal::eError,
                       "Shared memory timestamp missmatch, it wasn't closed properly last time?");
            CShared::UnLink(CRASH_NAME);
            K3_Share_Unlock(semaphore);
            semaphore = nullptr;
        }
    }
    else if (locked != 3)
    {
        K3_JOURNAL(m_pJournal, IJournal::eError, "Can't get lock for crash handler");
        return;
    }

    // The registry can vanish between a failed creation and the lock that follows (its last client left): then it
    // is made again, a bounded number of times, rather than leaving this client out.
    for (uint32_t round = 0; !have_record; ++round)
    {
        registry = sCrash_Registry{};
        registry.uCount = 1;
        registry.uTime = now;
        registry.pClients[0] = this;
        K3_JOURNAL(m_pJournal, IJournal::eInfo, "Try to create shared lock");
        if (CShared::Create(&registry.pHandle, CRASH_NAME, reinterpret_cast<const unsigned char*>(&registry),
                            sizeof(registry)))
        {
            K3_JOURNAL(m_pJournal, IJournal::eInfo, "Register new crash handler");
            CLock guard(&m_cChannels_Lock);
            m_uCrash_Registered = 1;
            return;
        }
        // Another module created it in between: join that one.
        K3_JOURNAL(m_pJournal, IJournal::eWarning, "CShared::Create failed, try to lock");
        const int again = CShared::Lock(CRASH_NAME, semaphore, K3_RETRACT_LOCK_MS);
        if (again == CShared::LOCK_NO_SEMAPHORE && round < CRASH_CREATE_ROUNDS)
        {
            continue;
        }
        if (again != CShared::LOCK_DONE)
        {
            K3_JOURNAL(m_pJournal, IJournal::eError, "Can't get lock for crash handler");
            return;
        }
        if (!Read_Registry(registry))
        {
            K3_JOURNAL(m_pJournal, IJournal::eError, "Can't read crash shared memory");
            K3_Share_Unlock(semaphore);
            return;
        }
        if (registry.uTime != now)
        {
            K3_JOURNAL(m_pJournal, IJournal::eError,
                       "Shared memory timestamp missmatch, it wasn't closed properly last time?");
            CShared::UnLink(CRASH_NAME);
            K3_Share_Unlock(semaphore);
            return;
        }
        if (registry.uCount >= CRASH_SLOTS)
        {
            K3_Share_Unlock(semaphore);
            return;
        }
        have_record = true;
    }

    uint32_t free_slot = CRASH_SLOTS;
    for (uint32_t slot = 0; slot < CRASH_SLOTS; ++slot)
    {
        if (!registry.pClients[slot])
        {
            free_slot = slot;
            break;
        }
    }
    if (free_slot == CRASH_SLOTS)
    {
        K3_JOURNAL(m_pJournal, IJournal::eError, "There is no free space for client");
        K3_Share_Unlock(semaphore);
        return;
    }
    registry.pClients[free_slot] = this;
    registry.uCount += 1;
    if (!Write_Registry(registry))
    {
        K3_JOURNAL(m_pJournal, IJournal::eError, "Can't write to crash shared memory");
        K3_Share_Unlock(semaphore);
        return;
    }
    K3_Share_Unlock(semaphore);
    CLock guard(&m_cChannels_Lock);
    m_uCrash_Registered = 1;
}

void CClient::Uninit_Crash_Handler()
{
    {
        CLock guard(&m_cChannels_Lock);
        if (m_uCrash_Registered != 1)
        {
            return;
        }
        // Left once: the destructor that follows the last Release does not look for it again.
        m_uCrash_Registered = 0;
    }
    sem_t* semaphore = nullptr;
    if (CShared::Lock(CRASH_NAME, semaphore, K3_RETRACT_LOCK_MS) != 0)
    {
        K3_JOURNAL(m_pJournal, IJournal::eError, "Can't get lock for crash handler");
        return;
    }
    sCrash_Registry registry{};
    if (!Read_Registry(registry))
    {
        K3_JOURNAL(m_pJournal, IJournal::eError, "Can't read from crash shared memory");
        K3_Share_Unlock(semaphore);
        return;
    }
    for (uint32_t slot = 0; slot < CRASH_SLOTS; ++slot)
    {
        if (registry.pClients[slot] != this)
        {
            continue;
        }
        registry.pClients[slot] = nullptr;
        registry.uCount = registry.uCount > 0 ? registry.uCount - 1 : 0;
        if (registry.uCount > 0)
        {
            if (!Write_Registry(registry))
            {
                K3_JOURNAL(m_pJournal, IJournal::eError, "Can't write to crash shared memory");
            }
        }
        else
        {
            K3_Share_Close(registry.pHandle);
        }
        break;
    }
    K3_Share_Unlock(semaphore);
}

K3_EXPORT void K3_Flush()
{
    uint64_t now = 0;
    K3_Get_Process_Time(now);
    sem_t* semaphore = nullptr;
    if (CShared::Lock(CRASH_NAME, semaphore, K3_RETRACT_LOCK_MS) != 0)
    {
        return;
    }
    sCrash_Registry registry{};
    if (Read_Registry(registry) && registry.uTime == now)
    {
        g_uRegistry_Flusher.store(Current_Thread_Id());
        for (CClient* client : registry.pClients)
        {
            if (client)
            {
                client->Flush();
            }
        }
        g_uRegistry_Flusher.store(0);
    }
    K3_Share_Unlock(semaphore);
}

K3_EXPORT void K3_Exceptional_Flush()
{
    // This thread holds the registry lock and faulted inside a sink: waiting for the lock would only hold the dying
    // process for five minutes, and the sink that faulted may not survive its Close.
    if (g_uRegistry_Flusher.load() == Current_Thread_Id())
    {
        return;
    }
    uint64_t now = 0;
    K3_Get_Process_Time(now);
    sem_t* semaphore = nullptr;
    if (CShared::Lock(CRASH_NAME, semaphore, K3_RETRACT_LOCK_MS) != 0)
    {
        return;
    }
    sCrash_Registry registry{};
    const bool      read = Read_Registry(registry);
    if (read && registry.uTime != now)
    {
        CShared::UnLink(CRASH_NAME);
        K3_Share_Unlock(semaphore);
        return;
    }
    g_uCrash_Flusher.store(Current_Thread_Id());
    for (CClient* client : registry.pClients)
    {
        if (client)
        {
            client->Unshare();
            client->Close();
        }
    }
    g_uCrash_Flusher.store(0);
    if (registry.pHandle)
    {
        K3_Share_Close(registry.pHandle);
    }
    K3_Share_Unlock(semaphore);
}

bool K3_Crash_Flushing()
{
    return g_uCrash_Flusher.load() == Current_Thread_Id();
}

K3_EXPORT void K3_Set_Crash_Handler()
{
    if (!ChInstall(cbCrashHandler, nullptr))
    {
        fputs("ERROR: can't initialize signal handler", stdout);
        fflush(stdout);
    }
}

K3_EXPORT void K3_Clr_Crash_Handler()
{
}
