// One storage plug-in library loaded as the server loads it, with its "Path" in its own settings group: the cores
// of the benchmarks keep their streams in the real storages through it, and tests open stored streams again.
#pragma once

#include <dlfcn.h>

#include <string>

#include "Property.h"
#include "Interfaces/TzPlugin.h"

class CStoragePlugin
{
public:
    CStoragePlugin(const char* library, const char* name, const std::string& folder)
    {
        m_library = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        m_create = m_library ? reinterpret_cast<Tz::tCreate_Storage>(dlsym(m_library, "Create_Storage")) : nullptr;
        m_open = m_library ? reinterpret_cast<Tz::tOpen_Storage>(dlsym(m_library, "Open_Storage")) : nullptr;
        CProperty::Create(nullptr, CProperty::eGroup, name, m_group);
        CProperty* path = nullptr;
        if (m_group && CProperty::Create(m_group, CProperty::eText, "Path", path))
        {
            path->Set_Value(folder.c_str());
            path->Release();
        }
    }
    ~CStoragePlugin()
    {
        if (m_group)
        {
            m_group->Release();
        }
        if (m_library)
        {
            dlclose(m_library);
        }
    }
    CStoragePlugin(const CStoragePlugin&) = delete;
    CStoragePlugin& operator=(const CStoragePlugin&) = delete;

    bool Ready() const { return m_create != nullptr && m_open != nullptr; }
    Tz::IStorage* Create(Tz::stStreamInfo* info)
    {
        Tz::IStorage* storage = nullptr;
        m_create(&storage, info, nullptr, m_group);
        return storage;
    }
    // A stored stream (its folder or a file of it) opened as File > Open opens it: its reader, or null.
    Tz::IStorageReader* Open(const std::string& path)
    {
        Tz::IStorageReader* reader = nullptr;
        if (m_open(&reader, nullptr, m_group, path.c_str()) != Tz::eOk && reader)
        {
            reader->Release();
            reader = nullptr;
        }
        return reader;
    }

private:
    void* m_library = nullptr;
    Tz::tCreate_Storage m_create = nullptr;
    Tz::tOpen_Storage m_open = nullptr;
    CProperty* m_group = nullptr;
};
