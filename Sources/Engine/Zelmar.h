// The server's core: loads the configuration, logs itself through K3, loads the plug-in libraries and serves
// them as Tz::ICore (storage creation through dispatchers, new-stream registration), and serves the main window
// (subscriptions to new streams, viewers, stored streams, imports, plug-in lists and properties).
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/types.h>
#include <utility>
#include <string>
#include <vector>

#include "Engine/Plugins.h"
#include "Interfaces/TzBNode.h"
#include "Interfaces/TzPlugin.h"
#include "Shared/CrashHandler.h"
#include "Shared/Lists.h"
#include "Shared/Lock.h"
#include "Shared/MEvent.h"
#include "Shared/WString.h"

class IK3_Client;
class IK3_Trace;
class IK3_Telemetry;

// Through it a subscription asks its core to forget it.
class ISubscriberOwner
{
public:
    virtual void Unregister_Subscriber(Tz::IStreams* subscriber) = 0;

protected:
    ~ISubscriberOwner() = default;
};

// A subscription to newly registered streams: the core queues (reader, live stream) pairs from provider threads
// and the subscriber takes them out with Pull.
class CStreams final : public Tz::IStreams
{
public:
    // One queued pair; each pointer holds one reference owned by the entry. The stream may be null.
    struct stStream
    {
        Tz::IStorageReader* pReader;
        Tz::IStreamEx* pStream;
    };

    // Pairs oldest first; releasing an entry releases both its references and deletes it.
    class CQueue final : public CBList<stStream*>
    {
    public:
        CQueue() : CBList<stStream*>(128) {}
        ~CQueue() override { Clear(1); }
        int Data_Release(stStream* entry) override;
    };

    // Made only by the core, under the core lock.
    explicit CStreams(ISubscriberOwner* owner);
    CStreams(const CStreams&) = delete;
    CStreams& operator=(const CStreams&) = delete;

    // False when the event could not be prepared; such a subscription is not handed out.
    bool Get_Initialized() const { return m_eventReady; }

    int32_t Query_Interface(Tz::eInterface id, void*& out) override;
    int32_t Add_Ref() override;
    int32_t Release() override;
    int32_t Pull(Tz::IStorageReader*& reader, Tz::IStreamEx*& stream, unsigned int timeout_ms) override;

    // Called by the core while it holds its lock. Add takes one reference to each pointer; Adopt takes over an
    // entry whose references were already taken. Both signal the event once per pair.
    bool Add(Tz::IStorageReader* reader, Tz::IStreamEx* stream);
    bool Adopt(stStream* entry);
    // The core's list holds (or no longer holds) this subscription; a detached one never calls its owner again.
    void Set_Listed() { m_listed = true; }
    void Detach();

    // Public only for the lists that hold subscriptions; a subscription ends through its Release.
    virtual ~CStreams();

private:

    std::atomic<int32_t> m_count{1};
    CQueue m_queue;
    CLock m_lock;
    CMEvent m_event;
    std::atomic<ISubscriberOwner*> m_owner;
    std::atomic<bool> m_listed{false};
    bool m_eventReady = false;
};

class CZelmar final : public Tz::ICore, public ISubscriberOwner
{
public:
    enum eMode : uint32_t
    {
        eModeGui = 0,
        eModeOther = 1,
    };

    enum eError : uint32_t
    {
        eErrorNone = 0,
        eErrorConfig = 1,
        eErrorPlugins = 3,
    };

    CZelmar(const char* configPath, eMode mode);
    CZelmar(const CZelmar&) = delete;
    CZelmar& operator=(const CZelmar&) = delete;

    // Nonzero when the core is ready; error tells why it is not.
    int32_t Get_Initialized(eError& error) const;
    // What the plug-ins found wrong with their own settings at start, one text per plug-in, each already logged at
    // the error level; the plug-ins use their defaults instead.
    const std::vector<std::string>& Get_Settings_Problems() const { return m_settingsProblems; }

    int32_t Query_Interface(Tz::eInterface id, void*& out) override;
    int32_t Add_Ref() override;
    int32_t Release() override;
    int32_t Create_Storage(Tz::stStreamInfo* info, Tz::IStorage*& storage) override;
    int32_t Register_New_Stream(const void* context, Tz::IStorageReader* reader, Tz::IStreamEx* stream) override;

    // The program entry destroys the core directly, after the main window has released what it held.
    virtual ~CZelmar();

    // Forgets a subscription that only the core's list still holds, dropping the list's reference (which ends it);
    // nothing happens when the list no longer holds it.
    void Unregister_Subscriber(Tz::IStreams* subscriber) override;

    uint32_t Get_Plugins_Count(Tz::ePluginType type);
    int32_t Get_Plugin_Info(Tz::ePluginType type, unsigned int index, Tz::stPluginInfo* info);
    Tz::IViewer* Create_Viewer(void* parent, GUID* type, Tz::IStorageReader* reader, Tz::IStreamEx* stream,
                               Tz::IViewersEnumerator* viewers);
    // eFailure when a storage knew the file as its stream and could not open it, errno then EMFILE or ENFILE when
    // that was for want of open files.
    int32_t Open_Storage(void* parent, Tz::IStorageReader** reader, const char* path);
    int32_t Import(const char* path);
    // How far the providers' imports are, in bytes; both 0 when none is running or queued.
    void Get_Import_Progress(uint64_t& done, uint64_t& total);
    // What the providers' server ends refused or dropped since the start, summed.
    Tz::stServerCounts Get_Server_Counts();
    // From the crash handler: no lock, nothing allocated.
    void BreakdownNotify(eCrashCode code, const void* context);

    // The root group "Root", without an added reference.
    CProperty* Get_Properties() { return m_root; }
    const char* Get_Config_Path() const { return m_configPath.Get(); }
    static const char* Get_Version() { return "5.4.0.0"; }
    void K3_Release();

    // The component's element of the configuration document (found by GUID or appended), one reference.
    Tz::IBNode* Get_Node(const GUID* guid, const char* name);
    int Load_Properties(Tz::IBNode* element, CProperty* group);
    int Save_Properties(CProperty* property);

    // The option string self-logging starts K3 with, from the "Core/Logging" properties and the default folder.
    static bool Logging_Options(CProperty* root, const char* defaultFolder, CWString& options, int32_t& verbosity);

private:
    bool Enum_Plugins();
    bool Add_Plugin(const char* path);
    void Sort_Dispatchers();
    void Scan(const char* folder, bool trustedOnly);
    void Start_Logging(const char* defaultFolder);
    // Raises the soft limit of open files to the hard one (logged).
    void Raise_Open_Files();
    void Initialize_Plugins();
    void Check_Plugin_Settings();
    bool Is_Storage(Tz::IPlugin* plugin);
    // The index-th wrapper of a plug-in type's list, as Get_Plugins_Count and Get_Plugin_Info count them.
    CPlugin* Plugin_At(Tz::ePluginType type, unsigned int index);

    std::atomic<int32_t> m_count{1};
    CRcList<CStreams*> m_subscribers{128};
    std::atomic<int32_t> m_initialized{1};
    eError m_error = eErrorNone;
    CWrapperList<CProvider>* m_providers = nullptr;
    CWrapperList<CStorage>* m_storages = nullptr;
    CWrapperList<CViewer>* m_viewers = nullptr;
    CWrapperList<CDispatcher>* m_dispatchers = nullptr;
    CWrapperList<CProcessor>* m_processors = nullptr;
    CDllList m_libraries;
    CLock m_lock;
    IBDoc* m_document = nullptr;
    IK3_Client* m_client = nullptr;
    IK3_Trace* m_trace = nullptr;
    void* m_module = nullptr;
    IK3_Telemetry* m_telemetry = nullptr;
    CProperty* m_root = nullptr;
    eMode m_mode;
    CWString m_configPath;

    // Streams registered before anybody subscribed, handed to the first subscription.
    CStreams::CQueue m_backlog;
    bool m_subscribed = false;
    // Set when teardown begins: plug-in threads are answered 8 from then on.
    std::atomic<bool> m_closing{false};
    std::atomic<int32_t> m_storageCalls{0};
    // Device and inode of every library opened, so no library is loaded twice.
    std::vector<std::pair<dev_t, ino_t>> m_seen;
    std::vector<std::string> m_settingsProblems;
};
