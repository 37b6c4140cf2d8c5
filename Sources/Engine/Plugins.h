// Loaded plug-in libraries and the wrappers that stand for them in the core: the library handle and the list
// that keeps libraries open until the core ends, one wrapper per plug-in kind, and the enumerator of storages
// that the core hands to dispatchers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "Interfaces/TzPlugin.h"
#include "Shared/Lists.h"
#include "Shared/Lock.h"
#include "Shared/WString.h"

class IK3_Trace;

// A shared library; GetFunction answers the address of an exported symbol or null.
class CSharedLib
{
public:
    virtual void* GetFunction(const char* name) = 0;
    virtual ~CSharedLib() = default;
};

// A library opened by the dynamic loader (lazy binding), closed when its last reference goes.
class CPSharedLib final : public CSharedLib
{
public:
    explicit CPSharedLib(const char* path);
    ~CPSharedLib() override;
    CPSharedLib(const CPSharedLib&) = delete;
    CPSharedLib& operator=(const CPSharedLib&) = delete;

    void* GetFunction(const char* name) override;

    // The export as a function pointer of the caller's type, or null.
    template <typename T>
    T Get_Export(const char* name)
    {
        static_assert(sizeof(T) == sizeof(void*), "function pointers are as wide as data pointers");
        void* address = GetFunction(name);
        T function = nullptr;
        memcpy(&function, &address, sizeof(function));
        return function;
    }

    bool Is_Loaded() const { return m_loaded != 0; }
    const char* Get_Path() const { return m_path.Get(); }

    int32_t Add_Ref() { return ++m_count; }
    // Deletes the library (closing it) when the count falls to 0 or below.
    int32_t Release();

private:
    std::atomic<int32_t> m_count{1};
    CWString m_path;
    int32_t m_loaded = 0;
    void* m_handle = nullptr;
};

// The core's open libraries: one reference each, dropped when the list is cleared.
class CDllList final : public CBList<CPSharedLib*>
{
public:
    CDllList() : CBList<CPSharedLib*>(128) {}
    ~CDllList() override { Clear(1); }

    int Data_Release(CPSharedLib* library) override
    {
        if (!library) {
            return 0;
        }
        library->Release();
        return 1;
    }
};

// What every wrapper shares. To plug-ins a wrapper is a Tz::IPlugin.
class CPlugin : public Tz::IPlugin
{
public:
    CPlugin(Tz::IUnknown* core, CPSharedLib* library, const Tz::stPluginInfo* info, IK3_Trace* trace,
            Tz::IBNode* node, CProperty* prop, const char* path);
    CPlugin(const CPlugin&) = delete;
    CPlugin& operator=(const CPlugin&) = delete;

    int32_t Get_Info(Tz::stPluginInfo& info) override;
    int32_t Get_Node(Tz::IBNode*& node) override;
    int32_t Get_Prop(CProperty*& prop) override;
    int32_t Is_Stream_Supported(const GUID* type) override;
    int32_t Add_Ref() override;
    int32_t Release() override;

    virtual ~CPlugin();
    // 0 when the plug-in is ready, else a result code.
    virtual int32_t Initialize() = 0;

    int32_t Get_Initialized() const { return m_initialized; }
    // What the plug-in finds wrong with its own settings (its optional "Check_Settings" export), empty when all
    // is usable or it does not tell.
    std::string Check_Settings();
    const char* Get_Path() const { return m_path; }
    const Tz::stPluginInfo& Info() const { return m_info; }

protected:
    // Looks an export up; null when the wrapper has no library or the library lacks it.
    template <typename T>
    T Export(const char* name)
    {
        return m_library ? m_library->Get_Export<T>(name) : nullptr;
    }
    // Makes the plug-in's object through its factory export; without the export or the object the wrapper fails.
    template <typename TCreate, typename TObject>
    void Create_Object(const char* factory, TObject*& object)
    {
        const auto create = Export<TCreate>(factory);
        if (create) {
            create(m_core, m_node, m_prop, &object);
        }
        if (!object) {
            Load_Failed();
        }
    }
    // Logs "Load plugin failed" with the library's path and marks the wrapper failed.
    void Load_Failed();
    void Register_Module();

    std::atomic<int32_t> m_count{1};
    CPSharedLib* m_library;                 // kept open by the core's library list, not referenced here
    Tz::stPluginInfo m_info{};
    Tz::IUnknown* m_core;
    IK3_Trace* m_trace;
    void* m_module = nullptr;               // "Zelmar" on m_trace
    Tz::IBNode* m_node;
    CProperty* m_prop;
    int32_t m_initialized = 0;
    char* m_path = nullptr;
    Tz::tIs_Stream_Supported m_isStreamSupported = nullptr;
};

class CProvider final : public CPlugin
{
public:
    CProvider(Tz::IUnknown* core, Tz::IBNode* node, CProperty* prop, IK3_Trace* trace, CPSharedLib* library,
              const Tz::stPluginInfo* info, const char* path);
    ~CProvider() override;

    int32_t Initialize() override;
    int32_t Import(const char* path);
    // Adds the bytes the provider's imports replayed and were given; nothing for a provider that does not tell.
    void Add_Import_Progress(uint64_t& done, uint64_t& total);
    // Adds the provider's server counts; nothing for a provider that does not tell.
    void Add_Server_Counts(Tz::stServerCounts& sum);
    // The plug-in object, lent; null when Create_Provider failed or was never called.
    Tz::IProvider* Get_Provider() const { return m_provider; }

private:
    Tz::tCreate_Provider m_create = nullptr;
    Tz::IProvider* m_provider = nullptr;
};

class CStorage final : public CPlugin
{
public:
    CStorage(Tz::IUnknown* core, Tz::IBNode* node, CProperty* prop, IK3_Trace* trace, CPSharedLib* library,
             const Tz::stPluginInfo* info, const char* path);

    int32_t Initialize() override;
    // Called on provider threads: touches nothing that changes after construction.
    Tz::IStorage* Create_Storage(Tz::stStreamInfo* info);
    int32_t Open_Storage(void* parent, Tz::IStorageReader** reader, const char* path);

private:
    Tz::tCreate_Storage m_create = nullptr;
    Tz::tOpen_Storage m_open = nullptr;
};

class CViewer final : public CPlugin
{
public:
    CViewer(Tz::IUnknown* core, Tz::IBNode* node, CProperty* prop, IK3_Trace* trace, CPSharedLib* library,
            const Tz::stPluginInfo* info, const char* path);

    int32_t Initialize() override;
    Tz::IViewer* Create_Viewer(void* parent, Tz::IStorageReader* reader, Tz::IStreamEx* stream,
                               Tz::IViewersEnumerator* viewers);

private:
    Tz::tCreate_Viewer m_create = nullptr;
};

class CDispatcher final : public CPlugin
{
public:
    CDispatcher(Tz::IUnknown* core, Tz::IBNode* node, CProperty* prop, IK3_Trace* trace, CPSharedLib* library,
                const Tz::stPluginInfo* info, const char* path);
    ~CDispatcher() override;

    int32_t Initialize() override;
    // Called on provider threads.
    Tz::IPlugin* Dispatch(const Tz::stStreamInfo& info);
    uint8_t GetPriority();

private:
    Tz::IDispatcher* m_dispatcher = nullptr;
};

class CProcessor final : public CPlugin
{
public:
    CProcessor(Tz::IUnknown* core, Tz::IBNode* node, CProperty* prop, IK3_Trace* trace, CPSharedLib* library,
               const Tz::stPluginInfo* info, const char* path);
    ~CProcessor() override;

    int32_t Initialize() override;

private:
    Tz::IProcessor* m_processor = nullptr;
};

// Lists of wrappers, one reference each.
template <typename T>
class CWrapperList final : public CRcList<T*>
{
public:
    CWrapperList() : CRcList<T*>(128) {}
    ~CWrapperList() override { this->Clear(1); }
};

// The storage wrappers in the reverse of their load order, one reference each, for dispatchers.
class CEnumerator_Storages final : public Tz::IPluginsEnumerator
{
public:
    explicit CEnumerator_Storages(CWrapperList<CStorage>* storages);

    unsigned int Get_Count() override;
    Tz::IPlugin* Get_Plugin(size_t index) override;
    int32_t Add_Ref() override;
    int32_t Release() override;

private:
    virtual ~CEnumerator_Storages();

    std::atomic<int32_t> m_count{1};
    // Dispatchers on several provider threads ask at once; the list's index is rebuilt under it.
    CLock m_lock;
    CWrapperList<CStorage> m_storages;
};
