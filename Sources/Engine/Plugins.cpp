// Plug-in libraries and their wrappers: the host side of every call into a plug-in library.
#include "Engine/Plugins.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

#include "Engine/EngineLog.h"
#include "Property.h"

namespace
{
// Lets a path that may be null go into a "%s" log format; a null path prints as an empty text.
const char* Path_Text(const char* path)
{
    return path ? path : "";
}
} // namespace

// ---------------------------------------------------------------------------------------------------------------
// CPSharedLib

CPSharedLib::CPSharedLib(const char* path)
{
    // With no path, or a path m_path will not take, the constructor returns before dlopen, so no
    // library is opened and m_loaded is not set here.
    if (!path || !m_path.Set(path)) {
        return;
    }
    // RTLD_LAZY binds function symbols on their first call, so a library with an unresolvable
    // function still opens here and fails only when that function is called.
    m_handle = dlopen(path, RTLD_LAZY);
    m_loaded = m_handle ? 1 : 0;
}

CPSharedLib::~CPSharedLib()
{
    if (m_handle) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

void* CPSharedLib::GetFunction(const char* name)
{
    if (!m_handle || !name) {
        return nullptr;
    }
    // The first dlerror() clears any earlier error, because dlsym may legitimately answer a null
    // address; only the second dlerror() tells a real lookup failure from a null symbol.
    dlerror();
    void* address = dlsym(m_handle, name);
    return dlerror() ? nullptr : address;
}

int32_t CPSharedLib::Release()
{
    // The count is kept in a local because the object may already be deleted when it is returned;
    // this class deletes at zero or below.
    const int32_t count = --m_count;
    if (count <= 0) {
        delete this;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------------------------
// CPlugin

CPlugin::CPlugin(Tz::IUnknown* core, CPSharedLib* library, const Tz::stPluginInfo* info, IK3_Trace* trace,
                 Tz::IBNode* node, CProperty* prop, const char* path)
    : m_library(library), m_core(core), m_trace(trace), m_node(node), m_prop(prop)
{
    // Without info the wrapper keeps its default info and ends up uninitialised, since
    // m_initialized needs both a library and info.
    if (info) {
        m_info = *info;
        // The reserved field belongs to the host, and the name is read as a text everywhere.
        m_info.qwReserved = 0;
        // A plug-in that fills pName to its last byte loses that byte, so the name is always a
        // terminated text.
        m_info.pName[sizeof(m_info.pName) - 1] = '\0';
    }
    if (path) {
        m_path = strdup(path);
    }
    // Each reference taken here is dropped in the destructor; the library pointer is not
    // referenced here, and the destructor only clears it.
    EngineLog::Add_Ref(m_trace);
    if (m_node) {
        m_node->Add_Ref();
    }
    if (m_prop) {
        m_prop->Add_Ref();
    }
    if (m_core) {
        m_core->Add_Ref();
    }
    m_initialized = library && info ? 1 : 0;
}

CPlugin::~CPlugin()
{
    if (m_node) {
        m_node->Release();
    }
    if (m_prop) {
        m_prop->Release();
    }
    EngineLog::Release(m_trace);
    if (m_core) {
        m_core->Release();
    }
    m_library = nullptr;
    free(m_path);
}

int32_t CPlugin::Get_Info(Tz::stPluginInfo& info)
{
    // Callers get a copy of the info as sanitised by the constructor, with qwReserved zero and
    // pName terminated.
    info = m_info;
    return Tz::eOk;
}

int32_t CPlugin::Get_Node(Tz::IBNode*& node)
{
    // The caller receives its own reference and must Release it; eOk is answered even when there
    // is no node and null is handed out.
    node = m_node;
    if (node) {
        node->Add_Ref();
    }
    return Tz::eOk;
}

int32_t CPlugin::Get_Prop(CProperty*& prop)
{
    prop = m_prop;
    if (prop) {
        prop->Add_Ref();
    }
    return Tz::eOk;
}

int32_t CPlugin::Is_Stream_Supported(const GUID* type)
{
    // Wrappers whose plug-in export is not bound answer eNotDone rather than calling through.
    return m_isStreamSupported ? m_isStreamSupported(type) : Tz::eNotDone;
}

int32_t CPlugin::Add_Ref()
{
    return ++m_count;
}

int32_t CPlugin::Release()
{
    // Unlike CPSharedLib::Release, this deletes only when the count reaches exactly zero.
    const int32_t count = --m_count;
    if (count == 0) {
        delete this;
    }
    return count;
}

void CPlugin::Load_Failed()
{
    // Clearing m_initialized makes the subclass's Initialize answer eFailure from then on.
    ENGINE_LOG(m_trace, m_module, EngineLog::eError, "Load plugin failed {%s}", Path_Text(m_path));
    m_initialized = 0;
}

std::string CPlugin::Check_Settings()
{
    const auto check = Export<Tz::tCheck_Settings>("Check_Settings");
    if (!check) {
        return std::string();
    }
    // The buffer is zeroed and its last byte forced to 0 after the call, so a plug-in that fills
    // all 2048 bytes still yields a terminated string; an empty result means either no check
    // export, a failed call, or nothing to report.
    char text[2048] = {};
    if (check(m_node, m_prop, text, sizeof(text)) != Tz::eOk) {
        return std::string();
    }
    text[sizeof(text) - 1] = 0;
    return text;
}

void CPlugin::Register_Module()
{
    // Each wrapper constructor calls this first, before testing m_initialized, so even a failed
    // load logs under the module.
    m_module = EngineLog::Register_Module(m_trace, "Zelmar");
}

// ---------------------------------------------------------------------------------------------------------------
// CProvider

CProvider::CProvider(Tz::IUnknown* core, Tz::IBNode* node, CProperty* prop, IK3_Trace* trace, CPSharedLib* library,
                     const Tz::stPluginInfo* info, const char* path)
    : CPlugin(core, library, info, trace, node, prop, path)
{
    Register_Module();
    if (!m_initialized) {
        return;
    }
    // Only the factory is bound here; the provider object itself is made later by Initialize.
    m_create = Export<Tz::tCreate_Provider>("Create_Provider");
    if (!m_create) {
        ENGINE_LOG(m_trace, m_module, EngineLog::eWarning, "Function {Create_Provider} isn't accessible inside {%s}",
                   Path_Text(m_path));
        m_initialized = 0;
    }
}

CProvider::~CProvider()
{
    // A provider's last Release stops and joins its threads, so nothing of it runs once this returns.
    if (m_provider) {
        static_cast<Tz::IUnknown*>(m_provider)->Release();
        m_provider = nullptr;
    }
}

int32_t CProvider::Initialize()
{
    if (!m_initialized || !m_create) {
        return Tz::eFailure;
    }
    Tz::IProvider* created = nullptr;
    // On failure, anything the factory still handed back is released and the wrapper is marked
    // uninitialised, so later calls answer eFailure without calling the plug-in again.
    const int result = m_create(m_core, m_node, m_prop, &created);
    if (result != Tz::eOk) {
        ENGINE_LOG(m_trace, m_module, EngineLog::eWarning, "Create provider call is failed");
        if (created) {
            static_cast<Tz::IUnknown*>(created)->Release();
        }
        m_initialized = 0;
        return Tz::eFailure;
    }
    // A factory that answers eOk but no object gives eFailure while m_initialized stays set, so a
    // later Initialize calls the factory again.
    m_provider = created;
    return m_provider ? Tz::eOk : Tz::eFailure;
}

int32_t CProvider::Import(const char* path)
{
    if (!m_provider) {
        return Tz::eFailure;
    }
    // The value the provider writes back through reserved is discarded.
    uint64_t reserved = 0;
    return m_provider->Import(path, &reserved);
}

// Adds this provider's progress to running totals the caller owns; a provider without the
// interface, or whose call fails, adds nothing.
void CProvider::Add_Import_Progress(uint64_t& done, uint64_t& total)
{
    void* out = nullptr;
    if (!m_provider || m_provider->Query_Interface(Tz::eImportProgress, out) != Tz::eOk || !out)
    {
        return;
    }
    uint64_t providerDone = 0;
    uint64_t providerTotal = 0;
    if (static_cast<Tz::IImportProgress*>(out)->Get_Import_Progress(&providerDone, &providerTotal) == Tz::eOk)
    {
        // Done is clamped to total so one provider cannot push the sum past its own share, e.g.
        // 120 done of 100 adds 100 and 100.
        done += std::min(providerDone, providerTotal);
        total += providerTotal;
    }
}

void CProvider::Add_Server_Counts(Tz::stServerCounts& sum)
{
    void* out = nullptr;
    if (!m_provider || m_provider->Query_Interface(Tz::eServerCounts, out) != Tz::eOk || !out)
    {
        return;
    }
    // The struct is zeroed and its qwSize set before the call, so any field the provider leaves
    // untouched adds zero.
    Tz::stServerCounts counts{};
    counts.qwSize = sizeof(counts);
    if (static_cast<Tz::IServerCounts*>(out)->Get_Server_Counts(&counts) != Tz::eOk)
    {
        return;
    }
    // Every counter is summed field by field and only after a successful call, so a failing
    // provider leaves the sum untouched; a new field in stServerCounts needs its own line here.
    sum.qwRefusedStreams += counts.qwRefusedStreams;
    sum.qwYieldedStreams += counts.qwYieldedStreams;
    sum.qwEvictedClients += counts.qwEvictedClients;
    sum.qwFloodHellos += counts.qwFloodHellos;
    sum.qwStrangers += counts.qwStrangers;
    sum.qwSocketDrops += counts.qwSocketDrops;
    sum.qwMalformed += counts.qwMalformed;
    sum.qwRefusedWindows += counts.qwRefusedWindows;
    sum.qwOrphanRecords += counts.qwOrphanRecords;
    sum.qwNoFilesStreams += counts.qwNoFilesStreams;
    sum.qwNoStorageStreams += counts.qwNoStorageStreams;
    sum.qwLivePortHellos += counts.qwLivePortHellos;
    sum.qwUnkeptTraceStreams += counts.qwUnkeptTraceStreams;
    sum.qwUnkeptTelemetryStreams += counts.qwUnkeptTelemetryStreams;
    sum.qwNoFilesPrograms += counts.qwNoFilesPrograms;
    sum.qwNoStoragePrograms += counts.qwNoStoragePrograms;
    sum.qwNoMemoryStreams += counts.qwNoMemoryStreams;
    sum.qwNoMemoryPrograms += counts.qwNoMemoryPrograms;
    sum.qwNoFilesUnremembered += counts.qwNoFilesUnremembered;
    sum.qwNoStorageUnremembered += counts.qwNoStorageUnremembered;
    sum.qwNoMemoryUnremembered += counts.qwNoMemoryUnremembered;
    sum.qwNoMemoryShutOutPrograms += counts.qwNoMemoryShutOutPrograms;
}

// ---------------------------------------------------------------------------------------------------------------
// CStorage

CStorage::CStorage(Tz::IUnknown* core, Tz::IBNode* node, CProperty* prop, IK3_Trace* trace, CPSharedLib* library,
                   const Tz::stPluginInfo* info, const char* path)
    : CPlugin(core, library, info, trace, node, prop, path)
{
    Register_Module();
    if (!m_initialized) {
        return;
    }
    m_isStreamSupported = Export<Tz::tIs_Stream_Supported>("Is_Stream_Supported");
    m_create = Export<Tz::tCreate_Storage>("Create_Storage");
    m_open = Export<Tz::tOpen_Storage>("Open_Storage");
    // A storage plug-in needs all three exports; missing any one logs the failure and leaves the
    // wrapper unusable.
    if (!m_isStreamSupported || !m_create || !m_open) {
        Load_Failed();
    }
}

int32_t CStorage::Initialize()
{
    // A storage has nothing to create up front, so Initialize only reports how the constructor
    // went.
    return m_initialized ? Tz::eOk : Tz::eFailure;
}

Tz::IStorage* CStorage::Create_Storage(Tz::stStreamInfo* info)
{
    if (!m_isStreamSupported || !m_create || !info) {
        return nullptr;
    }
    // The description starts with the stream-type GUID.
    if (m_isStreamSupported(&info->sType) != Tz::eOk) {
        return nullptr;
    }
    Tz::IStorage* storage = nullptr;
    // The factory's return code is ignored; the null-initialised out pointer is the only result,
    // so null means no storage.
    m_create(&storage, info, m_node, m_prop);
    return storage;
}

int32_t CStorage::Open_Storage(void*, Tz::IStorageReader** reader, const char* path)
{
    if (!m_open || !reader) {
        return Tz::eBadArgument;
    }
    *reader = nullptr;
    const int result = m_open(reader, m_node, m_prop, path);
    if (result == Tz::eOk) {
        return Tz::eOk;
    }
    if (*reader) {
        static_cast<Tz::IUnknown*>(*reader)->Release();
        *reader = nullptr;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// CViewer

CViewer::CViewer(Tz::IUnknown* core, Tz::IBNode* node, CProperty* prop, IK3_Trace* trace, CPSharedLib* library,
                 const Tz::stPluginInfo* info, const char* path)
    : CPlugin(core, library, info, trace, node, prop, path)
{
    Register_Module();
    if (!m_initialized) {
        return;
    }
    m_isStreamSupported = Export<Tz::tIs_Stream_Supported>("Is_Stream_Supported");
    m_create = Export<Tz::tCreate_Viewer>("Create_Viewer");
    // A viewer plug-in needs both exports; missing either logs the failure and leaves the wrapper
    // unusable.
    if (!m_isStreamSupported || !m_create) {
        Load_Failed();
    }
}

int32_t CViewer::Initialize()
{
    return m_initialized ? Tz::eOk : Tz::eFailure;
}

Tz::IViewer* CViewer::Create_Viewer(void* parent, Tz::IStorageReader* reader, Tz::IStreamEx* stream,
                                    Tz::IViewersEnumerator* viewers)
{
    // Unlike Create_Storage, the stream type is not checked with the plug-in here; only both
    // exports must be bound, and the factory's return code is ignored.
    if (!m_isStreamSupported || !m_create) {
        return nullptr;
    }
    Tz::IViewer* viewer = nullptr;
    m_create(&viewer, parent, m_node, reader, stream, m_prop, viewers);
    return viewer;
}

// ---------------------------------------------------------------------------------------------------------------
// CDispatcher

CDispatcher::CDispatcher(Tz::IUnknown* core, Tz::IBNode* node, CProperty* prop, IK3_Trace* trace,
                         CPSharedLib* library, const Tz::stPluginInfo* info, const char* path)
    : CPlugin(core, library, info, trace, node, prop, path)
{
    Register_Module();
    if (!m_initialized) {
        return;
    }
    // Unlike a provider, the dispatcher object is made in the constructor.
    Create_Object<Tz::tCreate_Dispatcher>("Create_Dispatcher", m_dispatcher);
}

CDispatcher::~CDispatcher()
{
    if (m_dispatcher) {
        static_cast<Tz::IUnknown*>(m_dispatcher)->Release();
        m_dispatcher = nullptr;
    }
}

int32_t CDispatcher::Initialize()
{
    return m_initialized ? m_dispatcher->Initialize() : Tz::eFailure;
}

Tz::IPlugin* CDispatcher::Dispatch(const Tz::stStreamInfo& info)
{
    return m_initialized ? m_dispatcher->Dispatch(info) : nullptr;
}

uint8_t CDispatcher::GetPriority()
{
    // An uninitialised dispatcher reports priority 0 without calling the plug-in.
    return m_initialized ? m_dispatcher->GetPriority() : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// CProcessor

CProcessor::CProcessor(Tz::IUnknown* core, Tz::IBNode* node, CProperty* prop, IK3_Trace* trace,
                       CPSharedLib* library, const Tz::stPluginInfo* info, const char* path)
    : CPlugin(core, library, info, trace, node, prop, path)
{
    Register_Module();
    if (!m_initialized) {
        return;
    }
    Create_Object<Tz::tCreate_Processor>("Create_Processor", m_processor);
}

CProcessor::~CProcessor()
{
    if (m_processor) {
        static_cast<Tz::IUnknown*>(m_processor)->Release();
        m_processor = nullptr;
    }
}

int32_t CProcessor::Initialize()
{
    return m_initialized ? m_processor->Initialize() : Tz::eFailure;
}

// ---------------------------------------------------------------------------------------------------------------
// CEnumerator_Storages

CEnumerator_Storages::CEnumerator_Storages(CWrapperList<CStorage>* storages)
{
    if (storages) {
        // The enumerator takes a snapshot of the list at construction, with one added reference
        // per storage it manages to store; a null list gives an empty enumerator.
        for (auto* cell = storages->Get_Head(); cell; cell = storages->Next_Cell(cell)) {
            CStorage* storage = CWrapperList<CStorage>::Cell_Element(cell);
            if (m_storages.Add_After(nullptr, storage)) {
                storage->Add_Ref();
            }
        }
    }
    // The index is built once, after every storage has been added, so Get_ByIndex can find them by
    // position.
    m_storages.Index_Build();
}

CEnumerator_Storages::~CEnumerator_Storages() = default;

unsigned int CEnumerator_Storages::Get_Count()
{
    return m_storages.Get_Count();
}

Tz::IPlugin* CEnumerator_Storages::Get_Plugin(size_t index)
{
    // The bounds check runs before the lock; since index is below the unsigned count, narrowing it
    // to 32 bits loses nothing.
    if (index >= m_storages.Get_Count()) {
        return nullptr;
    }
    CLock guard(&m_lock);
    auto* cell = m_storages.Get_ByIndex(static_cast<uint32_t>(index));
    // No reference is added for the caller.
    return cell ? CWrapperList<CStorage>::Cell_Element(cell) : nullptr;
}

int32_t CEnumerator_Storages::Add_Ref()
{
    return ++m_count;
}

int32_t CEnumerator_Storages::Release()
{
    // Deletes only when the count reaches exactly zero; the count is returned from a local because
    // the object may be gone.
    const int32_t count = --m_count;
    if (count == 0) {
        delete this;
    }
    return count;
}
