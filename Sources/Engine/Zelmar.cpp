// The server's core object and the new-stream subscriptions it hands out.
#include "Engine/Zelmar.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Engine/EngineLog.h"
#include "Engine/PropData.h"
#include "Property.h"
#include "Shared/FSys.h"
#include "Shared/Proc.h"

namespace
{
// The wrapper at a position of a list, or null when the list does not exist yet (or any more) or
// the index is at or past its count. Plugin_At relies on this, so an index from the main window
// that is out of range answers null.
template <typename T>
T* Element_At(CWrapperList<T>* list, unsigned int index)
{
    if (!list || index >= list->Get_Count()) {
        return nullptr;
    }
    auto* cell = list->Get_ByIndex(index);
    return cell ? CWrapperList<T>::Cell_Element(cell) : nullptr;
}

// A wrapper that came up initialised joins its list, which takes over the creation reference; any other goes.
template <typename T>
bool Keep(CWrapperList<T>* list, T* wrapper)
{
    // Append is tried only for a wrapper that came up initialised. When either test fails, the
    // creation reference is dropped here. The caller therefore never releases the wrapper itself
    // and uses the answer only to choose its log line.
    if (wrapper->Get_Initialized() && list->Append(wrapper)) {
        return true;
    }
    wrapper->Release();
    return false;
}

// A missing list counts as 0. That covers a constructor that returned before the lists were made,
// and teardown after it deleted them and set them to null.
template <typename T>
uint32_t Count_Of(const CWrapperList<T>* list)
{
    return list ? list->Get_Count() : 0;
}

// The sinks K3 knows; anything else in the configuration could smuggle further options into the string.
const char* Known_Sink(const char* text)
{
    // The answer is the table's own spelling, not the caller's text. For example, "syslog" from
    // the configuration answers "Syslog", so only these exact words ever reach the option string.
    static const char* const sinks[] = {"Zelmar", "FileBin", "File", "Auto", "Null", "Console", "FileTxt", "Syslog"};
    if (!text) {
        return nullptr;
    }
    for (const char* sink : sinks) {
        if (strcasecmp(sink, text) == 0) {
            return sink;
        }
    }
    return nullptr;
}

// The current item of an Enum property found by path, or false.
bool Current_Item(CProperty* root, const char* path, const char*& text, long long& value)
{
    // Get_SubItem hands out a reference, which is released before returning whether or not an item
    // was read. An index below 0 means no current item, so Get_Item is never asked for it.
    CProperty* prop = nullptr;
    if (!root || !root->Get_SubItem(path, prop)) {
        return false;
    }
    int32_t index = -1;
    const bool found = prop->Get_Current_Index(index) && index >= 0 &&
                       prop->Get_Item(static_cast<uint32_t>(index), text, value);
    prop->Release();
    return found;
}

// A null or empty path is not a folder. stat follows links, so a link that leads to a folder
// counts as one.
bool Is_Folder(const char* path)
{
    struct stat info{};
    return path && *path && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Compares device and inode, so two spellings of one folder (the program folder and "." when
// started from it) count as the same place. A failing stat on either side answers false.
bool Same_Place(const char* a, const char* b)
{
    struct stat first{};
    struct stat second{};
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Belongs to the current user or root and nobody else may change it.
bool Owned_And_Closed(const char* path)
{
    // lstat judges a link by its own entry, not by what it leads to. For example, mode 0755 owned
    // by the user passes, and 0775 fails because the group may write.
    struct stat info{};
    if (lstat(path, &info) != 0) {
        return false;
    }
    const bool owner = info.st_uid == geteuid() || info.st_uid == 0;
    return owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A library of the working folder is loaded only when neither it nor any folder from the working folder down to
// it could have been put there or replaced by another user.
bool Trusted_Below(const char* root, const char* path)
{
    // The library itself must be a regular file by lstat, so a link to a library is refused before
    // any folder is looked at.
    struct stat info{};
    if (lstat(path, &info) != 0 || !S_ISREG(info.st_mode) || !Owned_And_Closed(path)) {
        return false;
    }
    std::string folder(path);
    const size_t rootLength = strlen(root);
    // Walks up one folder per round, cutting at the last slash. For root "." and path "./a/b/x.so"
    // it checks "./a/b", then "./a", then "." (slash 1 is not below the root length 1), stops when
    // no slash is left, and finally checks the root itself.
    for (;;) {
        const size_t slash = folder.rfind('/');
        // A slash inside the root's own text ends the walk, so folders above the root are never
        // demanded to be closed.
        if (slash == std::string::npos || slash < rootLength) {
            break;
        }
        folder.resize(slash);
        if (!Owned_And_Closed(folder.c_str())) {
            return false;
        }
    }
    return Owned_And_Closed(root);
}
} // namespace

// ---------------------------------------------------------------------------------------------------------------
// CStreams

int CStreams::CQueue::Data_Release(stStream* entry)
{
    // Releases only the references the entry still holds. Pull clears both pointers after handing
    // them over, so a pulled entry frees just itself. The reader is released through Tz::IUnknown,
    // as Add took it.
    if (!entry) {
        return 0;
    }
    if (entry->pReader) {
        static_cast<Tz::IUnknown*>(entry->pReader)->Release();
    }
    if (entry->pStream) {
        entry->pStream->Release();
    }
    delete entry;
    return 1;
}

// m_eventReady records whether the event could be set up.
CStreams::CStreams(ISubscriberOwner* owner)
    : m_owner(owner)
{
    CLock guard(&m_lock);
    // One slot of automatic reset: each queued pair signals once, each successful wait takes one.
    m_eventReady = m_event.Init(1, 0) != 0;
}

// The owner is taken by exchange, so it is unregistered at most once. A subscription that was
// detached (by the core's teardown or by Unregister_Subscriber) finds null and calls nothing.
// Entries never pulled are cleared under the lock.
CStreams::~CStreams()
{
    ISubscriberOwner* owner = m_owner.exchange(nullptr);
    if (owner) {
        owner->Unregister_Subscriber(this);
    }
    CLock guard(&m_lock);
    m_queue.Clear(1);
}

// Answers no interface for any id, so IStreams is reached only through the pointer the core hands
// out.
int32_t CStreams::Query_Interface(Tz::eInterface, void*&)
{
    return Tz::eUnknownInterface;
}

int32_t CStreams::Add_Ref()
{
    return ++m_count;
}

int32_t CStreams::Release()
{
    // The owner is read before the count drops. A subscription from Query_Interface leaves with
    // two references, the list's and the caller's; the caller's Release brings it to 1, and the
    // owner then drops the list's.
    ISubscriberOwner* owner = m_owner.load();
    const int32_t count = --m_count;
    if (count == 0) {
        delete this;
        return 0;
    }
    if (count == 1 && owner && m_listed) {
        // Only the core's list still holds the subscription: nobody will pull from it again, so it must not
        // collect every future stream. The owner drops the list's reference, which ends it.
        owner->Unregister_Subscriber(this);
        // Answers 0 although the object is deleted inside Unregister_Subscriber, so the caller
        // must not touch it again.
        return 0;
    }
    return count;
}

int32_t CStreams::Pull(Tz::IStorageReader*& reader, Tz::IStreamEx*& stream, unsigned int timeout_ms)
{
    // A nonzero answer from the wait is taken as the timeout. Each successful wait stands for one
    // queued entry taken below.
    if (m_event.Wait(timeout_ms) != 0) {
        return Tz::eTimeout;
    }
    CLock guard(&m_lock);
    auto* cell = m_queue.Get_Head();
    // A signal with nothing queued is also answered as a timeout rather than handing out null
    // references.
    if (!cell) {
        return Tz::eTimeout;
    }
    // The entry's references pass to the caller.
    stStream* entry = CQueue::Cell_Element(cell);
    reader = entry->pReader;
    stream = entry->pStream;
    entry->pReader = nullptr;
    entry->pStream = nullptr;
    m_queue.Cell_Release(cell, 1, 1);
    return Tz::eOk;
}

bool CStreams::Add(Tz::IStorageReader* reader, Tz::IStreamEx* stream)
{
    // The references are taken only once the entry exists, so a failed allocation leaves the
    // caller's counts untouched. reader must not be null, since it is referenced unchecked
    // (Register_New_Stream refuses null); stream may be null.
    auto* entry = new (std::nothrow) stStream{reader, stream};
    if (!entry) {
        return false;
    }
    static_cast<Tz::IUnknown*>(reader)->Add_Ref();
    if (stream) {
        stream->Add_Ref();
    }
    return Adopt(entry);
}

// The entry's references pass in with it. When the queue refuses it, they are released here, so no
// caller ever frees an entry it handed over.
bool CStreams::Adopt(stStream* entry)
{
    CLock guard(&m_lock);
    if (!m_queue.Append(entry)) {
        m_queue.Data_Release(entry);
        return false;
    }
    // Signalled once per queued entry, matching the single take of each successful wait in Pull.
    m_event.Set(0);
    return true;
}

// After this, neither Release nor the destructor calls back into the core. Every path that drops
// the list's reference detaches first.
void CStreams::Detach()
{
    m_listed = false;
    m_owner = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// CZelmar: construction and teardown

CZelmar::CZelmar(const char* configPath, eMode mode)
    : m_mode(mode)
{
    // Kept whether or not the file exists; only the document loaded below is bound to properties.
    m_configPath.Set(configPath);

    // The log folder used when the configuration names none or names an unusable one: the user's
    // directory plus /Zelmar/Logs/, or that path from the file-system root when there is no user
    // directory.
    CWString defaultFolder;
    if (CFSYS::GetUserDirectory(&defaultFolder)) {
        defaultFolder.Append(1, "/Zelmar/Logs/");
    } else {
        defaultFolder.Set("/Zelmar/Logs/");
    }

    // The root group is bound to no element, so saving writes it nowhere; only the groups under it
    // that are bound to elements are written back.
    if (CProperty::Create(nullptr, CProperty::eGroup, "Root", m_root) && m_root) {
        m_root->Set_Data(new CPropData(nullptr));
    }

    if (configPath && CFSYS::File_Exists(configPath)) {
        m_document = IBDoc_Load(configPath);
    }
    // The constructor returns here before logging starts and before any plug-in list is made. This
    // is why every accessor checks its list for null and Count_Of answers 0.
    if (!m_document) {
        m_initialized = 0;
        m_error = eErrorConfig;
        return;
    }

    Tz::IBNode* root = nullptr;
    Tz::IBNode* core = nullptr;
    // The Core group exists only when the document has both Root and Core. Logging_Options reads
    // Core/Logging/... from it, so it must be built before Start_Logging.
    if (m_document->GetChildFirst("Root", &root) == 0 && root && root->GetChildFirst("Core", &core) == 0 && core &&
        m_root) {
        CProperty* group = nullptr;
        if (CProperty::Create(m_root, CProperty::eGroup, "Core", group) && group) {
            group->Set_Desc("Zelmar core properties");
            group->Set_Data(new CPropData(core));
            Load_Properties(core, group);
            group->Release();
        }
    }
    // Both element references are dropped here; the CPropData took its own reference on core, so
    // the binding outlives them.
    if (core) {
        core->Release();
    }
    if (root) {
        root->Release();
    }

    // Logging starts before anything else logs, so the messages of Raise_Open_Files and of plug-in
    // loading can reach it.
    Start_Logging(defaultFolder.Get());
    Raise_Open_Files();

    m_providers = new CWrapperList<CProvider>();
    m_storages = new CWrapperList<CStorage>();
    m_viewers = new CWrapperList<CViewer>();
    m_dispatchers = new CWrapperList<CDispatcher>();
    m_processors = new CWrapperList<CProcessor>();

    // Enum_Plugins fails only when no library was kept at all. A missing kind of plug-in is only
    // printed and still lets construction go on.
    if (!Enum_Plugins()) {
        m_error = eErrorPlugins;
        m_initialized = 0;
        ENGINE_LOG(m_trace, m_module, EngineLog::eError, "Plugins loading error");
        return;
    }
    // Every plug-in is initialised before any is asked to check its settings.
    Initialize_Plugins();
    Check_Plugin_Settings();
}

CZelmar::~CZelmar()
{
    {
        CLock guard(&m_lock);
        // From here on provider threads are answered 8: nothing new may reach lists that are going away.
        m_closing = true;
        // Each cell's reference passes to the Release below. Detach comes first, so the
        // subscription neither calls back into the core nor treats itself as listed; a subscriber
        // still holding its own reference keeps an unlisted object.
        while (auto* head = m_subscribers.Get_Head()) {
            CStreams* subscription = CRcList<CStreams*>::Cell_Element(head);
            m_subscribers.Cell_Release(head, 1, 0);
            subscription->Detach();
            subscription->Release();
        }
        // Streams registered before anyone subscribed are dropped with their references.
        m_backlog.Clear(1);
    }
    // Storage creation takes no lock; let the calls already under way finish before their lists go.
    while (m_storageCalls.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // A provider's last Release stops and joins its threads, so nothing calls in once the providers are gone.
    delete m_viewers;
    // Each pointer is cleared after its list goes, so the null checks of the accessors answer
    // empty for the rest of teardown.
    m_viewers = nullptr;
    delete m_providers;
    m_providers = nullptr;
    delete m_dispatchers;
    m_dispatchers = nullptr;
    delete m_processors;
    m_processors = nullptr;
    delete m_storages;
    m_storages = nullptr;

    if (m_root) {
        // The properties are written into the document in memory first, so the Save below puts
        // their last values into the file.
        Save_Properties(m_root);
        m_root->Release();
        m_root = nullptr;
    }
    if (m_document) {
        m_document->Save();
        m_document->Release();
        m_document = nullptr;
    }
    // Logging stops only after the plug-ins and saves, which may still log.
    K3_Release();
    // Only now, with every object and node their code made released, may the libraries go.
    m_libraries.Clear(1);
}

int32_t CZelmar::Get_Initialized(eError& error) const
{
    // The error is copied whatever the state, so a caller sees eErrorConfig or eErrorPlugins next
    // to an answer of 0.
    error = m_error;
    return m_initialized.load();
}

void CZelmar::K3_Release()
{
    // m_module is cleared right after logging stops.
    EngineLog::Stop(m_client, m_trace, m_telemetry);
    m_module = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Self-logging

bool CZelmar::Logging_Options(CProperty* root, const char* defaultFolder, CWString& options, int32_t& verbosity)
{
    const char* text = nullptr;
    long long value = 0;
    // No logging when the Enable item is missing or its value is 0 or below; the caller then never
    // starts the logger.
    if (!Current_Item(root, "Core/Logging/Enable", text, value) || value <= 0) {
        return false;
    }
    // Fixed options first, each followed by a blank, so every later option can simply be appended.
    options.Set("/K3.Addr=127.0.0.1 /K3.PSize=1472 /K3.Pool=8192 /K3.Roll=100mb /K3.Files=5 /K3.Eto=0 ");

    // A double quote would end the quoted value early and let the rest of the path act as options.
    std::string folder = defaultFolder ? defaultFolder : "";
    CProperty* path = nullptr;
    if (root->Get_SubItem("Core/Logging/Path", path)) {
        std::string configured;
        bool isNull = true;
        // The default folder is kept when the Path item is missing or null, contains a double
        // quote, or is not an existing folder. For example, "/var/log/z" gives the option
        // /K3.Dir="/var/log/z".
        if (path->Get_Value_Copy(configured, &isNull) && !isNull && configured.find('"') == std::string::npos &&
            Is_Folder(configured.c_str())) {
            folder = configured;
        }
        path->Release();
    }
    options.Append(3, "/K3.Dir=\"", folder.c_str(), "\" ");

    // The default is 1 when no Verbosity item is current. Otherwise the item's value is used as it
    // stands.
    verbosity = 1;
    if (Current_Item(root, "Core/Logging/Verbosity", text, value)) {
        verbosity = static_cast<int32_t>(value);
    }

    const char* sink = nullptr;
    if (Current_Item(root, "Core/Logging/Sink", text, value)) {
        sink = Known_Sink(text);
    }
    // A missing item or a word outside the table gives FileBin. For example, "console" gives
    // /K3.Sink=Console.
    options.Append(3, "/K3.Sink=", sink ? sink : "FileBin", " ");
    return true;
}

void CZelmar::Raise_Open_Files()
{
    // Every stream being written holds a few descriptors: the usual soft limit of a desktop session (1,024) would
    // refuse streams long before the bounds on streams do. The hard limit is as far as a process may go alone.
    rlimit limit{};
    // Nothing is done when the limits cannot be read or the soft limit already reaches the hard
    // one. For example, a soft limit of 1024 under a hard limit of 4096 is raised to 4096.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ENGINE_LOG(m_trace, m_module, EngineLog::eWarning, "Open files: the limit of %llu could not be raised",
                   static_cast<unsigned long long>(before));
        return;
    }
    ENGINE_LOG(m_trace, m_module, EngineLog::eInfo, "Open files: limit raised from %llu to %llu",
               static_cast<unsigned long long>(before), static_cast<unsigned long long>(limit.rlim_max));
}

void CZelmar::Start_Logging(const char* defaultFolder)
{
    CWString options;
    int32_t verbosity = 1;
    // With logging disabled or no options, Start is never called, so m_trace and m_module keep the
    // values they had.
    if (!Logging_Options(m_root, defaultFolder, options, verbosity)) {
        return;
    }
    EngineLog::Start(options.Get(), verbosity, m_client, m_trace, m_module, m_telemetry);
}

// ---------------------------------------------------------------------------------------------------------------
// Plug-in discovery and loading

bool CZelmar::Enum_Plugins()
{
    char buffer[4096];
    std::string folder = "./";
    // The folder is whatever Get_Process_Path answers, or "./" when it answers nothing.
    if (CProc::Get_Process_Path(buffer, sizeof(buffer)) && buffer[0]) {
        folder = buffer;
    }
    // The folder keeps no trailing separator, so every path reads folder + "/" + name.
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) {
        folder.pop_back();
    }
    // Every library of the program folder is loaded without the ownership test; only the working
    // folder gets it.
    Scan(folder.c_str(), false);

    // A program folder without a provider or a storage: the plug-ins may lie in the working folder. Libraries
    // there are run only when nobody but the user or root could have put them there.
    if ((m_providers->Get_Count() == 0 || m_storages->Get_Count() == 0) && !Same_Place(folder.c_str(), ".")) {
        Scan(".", true);
    }

    // Sorted after both scans, so dispatchers from either folder are ordered together.
    Sort_Dispatchers();

    bool result = true;
    // A run that found no library at all is the only failure; the lines below only print which
    // kinds are missing.
    if (m_libraries.Get_Count() == 0) {
        printf("ERROR: Zelmar core can't load plugins in current directory!\n");
        result = false;
    }
    if (m_providers->Get_Count() == 0) {
        printf("ERROR: No providers plugins found\n");
    }
    if (m_storages->Get_Count() == 0) {
        printf("ERROR: No storage plugins found\n");
    }
    if (m_dispatchers->Get_Count() == 0) {
        printf("ERROR: No dispatcher plugins found\n");
    }
    if (m_processors->Get_Count() == 0) {
        printf("ERROR: No processors plugins found\n");
    }
    fflush(stdout);
    return result;
}

void CZelmar::Scan(const char* folder, bool trustedOnly)
{
    CBList<CWString*> paths(128);
    CWString walk;
    walk.Set(folder);
    // Every .so file in the whole tree under the folder is a candidate, including files in
    // subfolders.
    CFSYS::Enumerate_Files(&paths, walk, "*.so", CFSYS::WHOLE_TREE);
    for (auto* cell = paths.Get_Head(); cell; cell = paths.Next_Cell(cell)) {
        const char* path = CBList<CWString*>::Cell_Element(cell)->Get();
        if (!path) {
            continue;
        }
        // The scanned folder is the root of the trust walk, so every folder between it and the
        // library must also pass.
        if (trustedOnly && !Trusted_Below(folder, path)) {
            ENGINE_LOG(m_trace, m_module, EngineLog::eWarning,
                       "Library {%s} may be changed by other users, not loaded", path);
            continue;
        }
        Add_Plugin(path);
    }
    paths.Clear(1);
}

bool CZelmar::Add_Plugin(const char* path)
{
    if (!path) {
        return false;
    }
    // The same file reached twice (the working folder inside the program folder, a hard link) is loaded once.
    struct stat identity{};
    // A file that cannot be stat'ed is not recorded and cannot be recognised as seen again. A
    // recorded key stays recorded even when loading fails below, so a second path to a rejected
    // file is not tried.
    if (stat(path, &identity) == 0) {
        const std::pair<dev_t, ino_t> key(identity.st_dev, identity.st_ino);
        for (const auto& seen : m_seen) {
            if (seen == key) {
                return false;
            }
        }
        m_seen.push_back(key);
    }

    Tz::stPluginInfo info{};
    // The library is kept in m_libraries only when its wrapper was kept; otherwise its reference
    // is dropped at the end.
    auto* library = new CPSharedLib(path);
    bool kept = false;

    // The plug-in is used only when it exports Get_Plugin_Info, the call answers 0, and it reports
    // this build's interface version. Any other case only logs, and no element or group is made.
    const auto getInfo = library->Get_Export<Tz::tGet_Plugin_Info>("Get_Plugin_Info");
    if (!getInfo) {
        ENGINE_LOG(m_trace, m_module, EngineLog::eWarning, "Function {Get_Plugin_Info} isn't accessible inside {%s}",
                   path);
    } else if (getInfo(&info) != 0) {
        ENGINE_LOG(m_trace, m_module, EngineLog::eWarning, "Failed to call Plugin_Get_Info");
    } else if (info.dwVersion != Tz::INTERFACE_VERSION) {
        ENGINE_LOG(m_trace, m_module, EngineLog::eWarning, "Plugin's API version is wrong %d, we expect = %d",
                   static_cast<int>(info.dwVersion), static_cast<int>(Tz::INTERFACE_VERSION));
    } else {
        // The name is used as a text from here on, whatever the plug-in wrote.
        info.pName[sizeof(info.pName) - 1] = '\0';
        // Cleared, so nothing the plug-in wrote there is passed on to the wrapper.
        info.qwReserved = 0;

        // Finds the plug-in's element by GUID, or creates it under Root. The group is made only
        // when there is an element and a root group; otherwise the wrapper gets a null group.
        Tz::IBNode* node = Get_Node(&info.sGUID, info.pName);
        CProperty* group = nullptr;
        if (node && m_root && CProperty::Create(m_root, CProperty::eGroup, info.pName, group) && group) {
            group->Set_Data(new CPropData(node));
            Load_Properties(node, group);
        }

        Tz::IUnknown* core = this;
        switch (info.dwType) {
        case Tz::ePluginProvider: {
            kept = Keep(m_providers, new CProvider(core, node, group, m_trace, library, &info, path));
            if (!kept) {
                ENGINE_LOG(m_trace, m_module, EngineLog::eWarning, "Provider plugin creation fail");
            }
            break;
        }
        case Tz::ePluginStorage: {
            // The storage's own "Convert stream time" item takes the current index of the core's
            // item before the wrapper is made. When the core's item has no current index, index 0
            // is used.
            CProperty* convert = nullptr;
            if (m_root && group && m_root->Get_SubItem("Core/User Interface/Convert stream time", convert)) {
                int32_t index = 0;
                if (!convert->Get_Current_Index(index)) {
                    index = 0;
                }
                CProperty* own = nullptr;
                if (group->Get_SubItem("Convert stream time", own)) {
                    own->Set_Current_Index(index);
                    own->Release();
                }
                convert->Release();
            }
            kept = Keep(m_storages, new CStorage(core, node, group, m_trace, library, &info, path));
            if (!kept) {
                ENGINE_LOG(m_trace, m_module, EngineLog::eWarning, "Storage plugin creation fail");
            }
            break;
        }
        case Tz::ePluginViewer:
        case Tz::ePluginViewerAlt: {
            // A viewer of the other mode is not kept. It is logged with the unknown-type message
            // and its library is released below.
            const bool mine = (info.dwType == Tz::ePluginViewer && m_mode == eModeGui) ||
                              (info.dwType == Tz::ePluginViewerAlt && m_mode == eModeOther);
            if (!mine) {
                ENGINE_LOG(m_trace, m_module, EngineLog::eWarning, "Plugin's type is unknown = %d",
                           static_cast<int>(info.dwType));
                break;
            }
            kept = Keep(m_viewers, new CViewer(core, node, group, m_trace, library, &info, path));
            if (!kept) {
                ENGINE_LOG(m_trace, m_module, EngineLog::eWarning, "Viewer plugin creation fail");
            }
            break;
        }
        case Tz::ePluginDispatcher: {
            kept = Keep(m_dispatchers, new CDispatcher(core, node, group, m_trace, library, &info, path));
            if (!kept) {
                ENGINE_LOG(m_trace, m_module, EngineLog::eWarning, "Dispacher plugin creation fail");
            }
            break;
        }
        case Tz::ePluginProcessor: {
            kept = Keep(m_processors, new CProcessor(core, node, group, m_trace, library, &info, path));
            if (!kept) {
                ENGINE_LOG(m_trace, m_module, EngineLog::eWarning, "Processor plugin creation fail");
            }
            break;
        }
        default:
            ENGINE_LOG(m_trace, m_module, EngineLog::eWarning, "Plugin's type is unknown = %d",
                       static_cast<int>(info.dwType));
            break;
        }

        // A group the plug-in's element gave nothing to is not shown; a kept wrapper still holds it.
        if (group && group->Get_SubItems_Count() == 0 && m_root) {
            // The group is dropped from the root only; the wrapper's own reference keeps it alive
            // for a kept plug-in.
            m_root->Del_SubItem(group);
        }
        if (group) {
            // This function's own references on the group and the element are dropped here,
            // whatever became of the wrapper.
            group->Release();
        }
        if (node) {
            node->Release();
        }
    }

    // A kept wrapper's library joins m_libraries, which the destructor clears last, after every
    // wrapper is gone.
    if (kept && m_libraries.Append(library)) {
        return true;
    }
    if (kept) {
        // The wrapper was listed but its library could not be: keep the library open rather than pull the code
        // from under a live wrapper.
        return true;
    }
    // Reached when the plug-in was refused or its wrapper failed; this drops the library's only
    // reference held here.
    library->Release();
    return false;
}

void CZelmar::Sort_Dispatchers()
{
    // Each dispatcher is asked once; ties keep their load order (a later cell wins only when strictly higher).
    std::vector<std::pair<CDispatcher*, uint8_t>> priorities;
    // Priorities are read once into a table, so each dispatcher's GetPriority is called exactly
    // once however the cells move.
    for (auto* cell = m_dispatchers->Get_Head(); cell; cell = m_dispatchers->Next_Cell(cell)) {
        CDispatcher* dispatcher = CWrapperList<CDispatcher>::Cell_Element(cell);
        priorities.emplace_back(dispatcher, dispatcher->GetPriority());
    }
    const auto priority_of = [&priorities](CDispatcher* dispatcher) {
        for (const auto& entry : priorities) {
            if (entry.first == dispatcher) {
                return entry.second;
            }
        }
        return uint8_t{0};
    };
    // Selection by highest priority: the strictly highest later cell is moved in front of
    // position, and position is compared again. For example, A1 B3 C2 becomes B A C, then B C A,
    // and then position runs off the end.
    auto* position = m_dispatchers->Get_Head();
    while (position) {
        auto* best = position;
        uint8_t bestPriority = priority_of(CWrapperList<CDispatcher>::Cell_Element(position));
        for (auto* cell = position->next; cell; cell = cell->next) {
            const uint8_t priority = priority_of(CWrapperList<CDispatcher>::Cell_Element(cell));
            if (priority > bestPriority) {
                best = cell;
                bestPriority = priority;
            }
        }
        if (best == position) {
            position = position->next;
            continue;
        }
        auto* before = position->prev;
        // The cell is unlinked without freeing its element and put back right after the cell
        // before position, that is, in front of it.
        m_dispatchers->Cell_Release(best, 0, 0);
        m_dispatchers->Cell_Relink(before, best);
    }
}

void CZelmar::Initialize_Plugins()
{
    // Failures are only logged; the wrapper stays listed and is still offered to callers.
    for (auto* cell = m_storages->Get_Head(); cell; cell = m_storages->Next_Cell(cell)) {
        const int32_t result = CWrapperList<CStorage>::Cell_Element(cell)->Initialize();
        if (result != 0) {
            ENGINE_LOG(m_trace, m_module, EngineLog::eError, "Can't initialize storage, Error: %d", result);
        }
    }
    for (auto* cell = m_dispatchers->Get_Head(); cell; cell = m_dispatchers->Next_Cell(cell)) {
        const int32_t result = CWrapperList<CDispatcher>::Cell_Element(cell)->Initialize();
        if (result != 0) {
            ENGINE_LOG(m_trace, m_module, EngineLog::eError, "Can't initialize dispatcher, Error: %d", result);
        }
    }
    for (auto* cell = m_processors->Get_Head(); cell; cell = m_processors->Next_Cell(cell)) {
        const int32_t result = CWrapperList<CProcessor>::Cell_Element(cell)->Initialize();
        if (result != 0) {
            ENGINE_LOG(m_trace, m_module, EngineLog::eError, "Can't initialize processor, Error: %d", result);
        }
    }
    // Providers are initialised last, after the storages and dispatchers that Create_Storage goes
    // through.
    for (auto* cell = m_providers->Get_Head(); cell; cell = m_providers->Next_Cell(cell)) {
        const int32_t result = CWrapperList<CProvider>::Cell_Element(cell)->Initialize();
        if (result != 0) {
            ENGINE_LOG(m_trace, m_module, EngineLog::eError, "Can't initialize provider, Error: %d", result);
        }
    }
}

void CZelmar::Check_Plugin_Settings()
{
    auto check = [this](CPlugin* plugin) {
        // An empty text means the settings are fine. Each problem is logged and kept in the order
        // storages, dispatchers, processors, providers.
        const std::string problem = plugin->Check_Settings();
        if (!problem.empty()) {
            ENGINE_LOG(m_trace, m_module, EngineLog::eError, "Settings of {%s}: %s", plugin->Info().pName,
                       problem.c_str());
            m_settingsProblems.push_back(problem);
        }
    };
    for (auto* cell = m_storages->Get_Head(); cell; cell = m_storages->Next_Cell(cell)) {
        check(CWrapperList<CStorage>::Cell_Element(cell));
    }
    for (auto* cell = m_dispatchers->Get_Head(); cell; cell = m_dispatchers->Next_Cell(cell)) {
        check(CWrapperList<CDispatcher>::Cell_Element(cell));
    }
    for (auto* cell = m_processors->Get_Head(); cell; cell = m_processors->Next_Cell(cell)) {
        check(CWrapperList<CProcessor>::Cell_Element(cell));
    }
    for (auto* cell = m_providers->Get_Head(); cell; cell = m_providers->Next_Cell(cell)) {
        check(CWrapperList<CProvider>::Cell_Element(cell));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Tz::ICore

int32_t CZelmar::Query_Interface(Tz::eInterface id, void*& out)
{
    out = nullptr;
    switch (id) {
    case Tz::eCore:
        // Only the core interface adds a reference to the core. The storage enumerator is a new
        // object on each call.
        Add_Ref();
        out = static_cast<Tz::ICore*>(this);
        return Tz::eOk;
    case Tz::eStoragesEnumerator:
        out = static_cast<Tz::IPluginsEnumerator*>(new CEnumerator_Storages(m_storages));
        return Tz::eOk;
    case Tz::eStreams: {
        CLock guard(&m_lock);
        // Refused once teardown has begun, so no subscription joins a list that is being emptied.
        if (m_closing) {
            return Tz::eNotReady;
        }
        auto* subscription = new CStreams(this);
        // Detach before Release, so a subscription that never joined the list does not try to
        // unregister itself.
        if (!subscription->Get_Initialized() || !m_subscribers.Append(subscription)) {
            subscription->Detach();
            subscription->Release();
            return Tz::eFailure;
        }
        // The caller's reference; the one from creation now belongs to the list. Set_Listed lets
        // Release tell when only the list is left.
        subscription->Add_Ref();
        subscription->Set_Listed();
        if (!m_subscribed) {
            // Providers start inside the constructor, before anybody can subscribe: what they registered
            // meanwhile goes to the first subscription.
            m_subscribed = true;
            // Only the first subscription receives the backlog; later ones get only streams
            // registered after they subscribe. The entries keep the references Register_New_Stream
            // took, and Adopt takes the subscription's lock while the core's is held.
            while (auto* head = m_backlog.Get_Head()) {
                CStreams::stStream* entry = CStreams::CQueue::Cell_Element(head);
                m_backlog.Cell_Release(head, 1, 0);
                subscription->Adopt(entry);
            }
        }
        out = static_cast<Tz::IStreams*>(subscription);
        return Tz::eOk;
    }
    default:
        return Tz::eUnknownInterface;
    }
}

int32_t CZelmar::Add_Ref()
{
    return ++m_count;
}

int32_t CZelmar::Release()
{
    const int32_t count = --m_count;
    // The object is deleted when the count reaches 0, and the 0 is still answered.
    if (count == 0) {
        delete this;
    }
    return count;
}

bool CZelmar::Is_Storage(Tz::IPlugin* plugin)
{
    // Compares identity with the core's own storages, so the static_cast in Create_Storage is
    // reached only for a listed CStorage.
    for (auto* cell = m_storages->Get_Head(); cell; cell = m_storages->Next_Cell(cell)) {
        if (static_cast<Tz::IPlugin*>(CWrapperList<CStorage>::Cell_Element(cell)) == plugin) {
            return true;
        }
    }
    return false;
}

int32_t CZelmar::Create_Storage(Tz::stStreamInfo* info, Tz::IStorage*& storage)
{
    storage = nullptr;
    // Counted before the closing mark is read, so teardown either sees this call or the call sees the mark.
    ++m_storageCalls;
    if (m_closing || !m_dispatchers || !m_storages) {
        --m_storageCalls;
        return Tz::eNotReady;
    }
    if (info) {
        // Dispatchers are asked in sorted order. A dispatcher that names nothing, or names a
        // plug-in that is not a listed storage, is skipped, and the first storage that creates an
        // instance wins.
        for (auto* cell = m_dispatchers->Get_Head(); cell; cell = m_dispatchers->Next_Cell(cell)) {
            Tz::IPlugin* chosen = CWrapperList<CDispatcher>::Cell_Element(cell)->Dispatch(*info);
            if (!chosen || !Is_Storage(chosen)) {
                continue;
            }
            Tz::IStorage* created = static_cast<CStorage*>(chosen)->Create_Storage(info);
            if (created) {
                storage = created;
                --m_storageCalls;
                return Tz::eOk;
            }
        }
    }
    ENGINE_LOG(m_trace, m_module, EngineLog::eError, "Storage instance wasn't created !");
    // Reached with a null info as well, or when no storage created one. Every exit lowers the
    // counter the destructor waits on.
    --m_storageCalls;
    return Tz::eNotDone;
}

int32_t CZelmar::Register_New_Stream(const void*, Tz::IStorageReader* reader, Tz::IStreamEx* stream)
{
    // A core that did not finish construction takes no streams, and neither does a null reader.
    if (!m_initialized || !reader) {
        return Tz::eNotReady;
    }
    CLock guard(&m_lock);
    if (m_closing) {
        return Tz::eNotReady;
    }
    // With no subscription yet, the stream is queued with its own references for the first
    // subscriber.
    if (!m_subscribed) {
        auto* entry = new (std::nothrow) CStreams::stStream{reader, stream};
        if (!entry) {
            return Tz::eFailure;
        }
        static_cast<Tz::IUnknown*>(reader)->Add_Ref();
        if (stream) {
            stream->Add_Ref();
        }
        if (!m_backlog.Append(entry)) {
            m_backlog.Data_Release(entry);
            return Tz::eFailure;
        }
        return Tz::eOk;
    }
    // Each subscription takes its own references. A subscription that cannot queue the stream
    // misses it, and the answer is still eOk. Once every subscriber has gone, streams reach
    // nobody, because the backlog is used only before the first subscription.
    for (auto* cell = m_subscribers.Get_Head(); cell; cell = m_subscribers.Next_Cell(cell)) {
        CRcList<CStreams*>::Cell_Element(cell)->Add(reader, stream);
    }
    return Tz::eOk;
}

void CZelmar::Unregister_Subscriber(Tz::IStreams* subscriber)
{
    CLock guard(&m_lock);
    // A subscriber that is not listed, such as one already detached by teardown, is left alone.
    for (auto* cell = m_subscribers.Get_Head(); cell; cell = m_subscribers.Next_Cell(cell)) {
        CStreams* subscription = CRcList<CStreams*>::Cell_Element(cell);
        if (static_cast<Tz::IStreams*>(subscription) != subscriber) {
            continue;
        }
        // Found under the lock, so the list's reference still keeps it alive; that reference goes with the cell.
        m_subscribers.Cell_Release(cell, 1, 0);
        subscription->Detach();
        subscription->Release();
        return;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Services to the main window

CPlugin* CZelmar::Plugin_At(Tz::ePluginType type, unsigned int index)
{
    // Types other than these five answer null.
    switch (type) {
    case Tz::ePluginProvider:
        return Element_At(m_providers, index);
    case Tz::ePluginStorage:
        return Element_At(m_storages, index);
    case Tz::ePluginViewer:
        return Element_At(m_viewers, index);
    case Tz::ePluginDispatcher:
        return Element_At(m_dispatchers, index);
    case Tz::ePluginProcessor:
        return Element_At(m_processors, index);
    default:
        return nullptr;
    }
}

uint32_t CZelmar::Get_Plugins_Count(Tz::ePluginType type)
{
    switch (type) {
    case Tz::ePluginProvider:
        return Count_Of(m_providers);
    case Tz::ePluginStorage:
        return Count_Of(m_storages);
    case Tz::ePluginViewer:
        return Count_Of(m_viewers);
    case Tz::ePluginDispatcher:
        return Count_Of(m_dispatchers);
    case Tz::ePluginProcessor:
        return Count_Of(m_processors);
    default:
        return 0;
    }
}

int32_t CZelmar::Get_Plugin_Info(Tz::ePluginType type, unsigned int index, Tz::stPluginInfo* info)
{
    // 0 when info is null or no plug-in is at the index; otherwise the wrapper fills info.
    CPlugin* plugin = info ? Plugin_At(type, index) : nullptr;
    if (!plugin) {
        return 0;
    }
    plugin->Get_Info(*info);
    return 1;
}

Tz::IViewer* CZelmar::Create_Viewer(void* parent, GUID* type, Tz::IStorageReader* reader, Tz::IStreamEx* stream,
                                    Tz::IViewersEnumerator* viewers)
{
    if (!m_viewers) {
        return nullptr;
    }
    // Viewers are asked in load order.
    for (auto* cell = m_viewers->Get_Head(); cell; cell = m_viewers->Next_Cell(cell)) {
        CViewer* viewer = CWrapperList<CViewer>::Cell_Element(cell);
        if (viewer->Is_Stream_Supported(type) == Tz::eOk) {
            // The first viewer that takes the type answers, even with nothing.
            return viewer->Create_Viewer(parent, reader, stream, viewers);
        }
    }
    return nullptr;
}

int32_t CZelmar::Open_Storage(void* parent, Tz::IStorageReader** reader, const char* path)
{
    if (!reader || !path) {
        return Tz::eBadArgument;
    }
    *reader = nullptr;
    // With no storages, the answer is eBadArgument. Otherwise, when none failed, it is the last
    // storage's answer.
    int32_t result = Tz::eBadArgument;
    if (!m_storages) {
        return result;
    }
    bool failed = false;
    int why = 0;
    for (auto* cell = m_storages->Get_Head(); cell; cell = m_storages->Next_Cell(cell)) {
        result = CWrapperList<CStorage>::Cell_Element(cell)->Open_Storage(parent, reader, path);
        if (result == Tz::eOk) {
            return Tz::eOk;
        }
        // Only the first failure's errno is kept. For example, A failing with EMFILE and then B
        // answering eNotDone still answers eFailure with errno EMFILE.
        if (result == Tz::eFailure && !failed) {
            why = errno;
        }
        failed = failed || result == Tz::eFailure;
    }
    // A storage that knew the file as its own and could not read it is told, whatever the storages after it said:
    // the caller reports such a stream rather than skip it, with the storage's errno (EMFILE or ENFILE: out of
    // open files, not damaged).
    errno = failed ? why : errno;
    return failed ? Tz::eFailure : result;
}

int32_t CZelmar::Import(const char* path)
{
    if (!path) {
        return Tz::eBadArgument;
    }
    // The first provider that imports the file wins. Otherwise the last provider's answer is
    // returned, or eBadArgument with no providers.
    int32_t result = Tz::eBadArgument;
    if (!m_providers) {
        return result;
    }
    for (auto* cell = m_providers->Get_Head(); cell; cell = m_providers->Next_Cell(cell)) {
        result = CWrapperList<CProvider>::Cell_Element(cell)->Import(path);
        if (result == Tz::eOk) {
            return Tz::eOk;
        }
    }
    return result;
}

void CZelmar::Get_Import_Progress(uint64_t& done, uint64_t& total)
{
    // Both start at 0 and each provider adds its own share, so the result is the sum over all
    // providers.
    done = 0;
    total = 0;
    if (!m_providers) {
        return;
    }
    for (auto* cell = m_providers->Get_Head(); cell; cell = m_providers->Next_Cell(cell)) {
        CWrapperList<CProvider>::Cell_Element(cell)->Add_Import_Progress(done, total);
    }
}

Tz::stServerCounts CZelmar::Get_Server_Counts()
{
    Tz::stServerCounts sum{};
    // The size is set before any provider adds to the sum; with no providers, the answer is all
    // zeros apart from it.
    sum.qwSize = sizeof(sum);
    if (!m_providers) {
        return sum;
    }
    for (auto* cell = m_providers->Get_Head(); cell; cell = m_providers->Next_Cell(cell)) {
        CWrapperList<CProvider>::Cell_Element(cell)->Add_Server_Counts(sum);
    }
    return sum;
}

void CZelmar::BreakdownNotify(eCrashCode, const void*)
{
    // The providers are told first, then the log is flushed. Both arguments are ignored.
    if (m_providers) {
        for (auto* cell = m_providers->Get_Head(); cell; cell = m_providers->Next_Cell(cell)) {
            Tz::IProvider* provider = CWrapperList<CProvider>::Cell_Element(cell)->Get_Provider();
            if (provider) {
                provider->BreakdownNotify();
            }
        }
    }
    EngineLog::Crash_Flush();
}

// ---------------------------------------------------------------------------------------------------------------
// Configuration binding

Tz::IBNode* CZelmar::Get_Node(const GUID* guid, const char* name)
{
    bool        appendFailed = false;
    Tz::IBNode* node = PropBinding::Get_Node(m_document, guid, name, &appendFailed);
    // The element is still returned to the caller when the failure is logged, possibly null.
    if (appendFailed) {
        ENGINE_LOG(m_trace, m_module, EngineLog::eError, "AddChildEmpty fails");
    }
    return node;
}

int CZelmar::Load_Properties(Tz::IBNode* element, CProperty* group)
{
    // Passes straight to the shared binding, which builds the group's properties from the
    // element's PropGroup and Prop children.
    return PropBinding::Load_Properties(element, group);
}

int CZelmar::Save_Properties(CProperty* property)
{
    // Writes into the document in memory only; the destructor saves the file afterwards.
    return PropBinding::Save_Properties(property);
}
