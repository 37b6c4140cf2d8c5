// A storage plug-in loaded the way the core loads it (dlopen, exports by name), its settings group, and the
// records of a K3 channel cut out of the bytes a recording sink took, for the storage tests.
#pragma once

#include "Interfaces/TzPlugin.h"
#include "Plugins/Common/StreamWriter.h"
#include "Property.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>

class CStorageModule
{
public:
    explicit CStorageModule(const char* path)
    {
        m_pHandle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (m_pHandle)
        {
            Get_Plugin_Info = reinterpret_cast<Tz::tGet_Plugin_Info>(dlsym(m_pHandle, "Get_Plugin_Info"));
            Is_Stream_Supported = reinterpret_cast<Tz::tIs_Stream_Supported>(dlsym(m_pHandle, "Is_Stream_Supported"));
            Create_Storage = reinterpret_cast<Tz::tCreate_Storage>(dlsym(m_pHandle, "Create_Storage"));
            Open_Storage = reinterpret_cast<Tz::tOpen_Storage>(dlsym(m_pHandle, "Open_Storage"));
        }
    }
    ~CStorageModule()
    {
        if (m_pHandle)
        {
            dlclose(m_pHandle);
        }
    }
    CStorageModule(const CStorageModule&) = delete;
    CStorageModule& operator=(const CStorageModule&) = delete;

    bool Loaded() const { return m_pHandle && Get_Plugin_Info && Is_Stream_Supported && Create_Storage && Open_Storage; }

    // A writer for a new stream, or null.
    Zelmar::IStreamWriter* Create(Tz::stStreamInfo& info, CProperty* group)
    {
        Tz::IStorage* storage = nullptr;
        Create_Storage(&storage, &info, nullptr, group);
        return static_cast<Zelmar::IStreamWriter*>(storage);
    }

    // A reader of a stored stream, or null (the result in `result`).
    Tz::IStorageReader* Open(const std::string& path, CProperty* group, int* result = nullptr)
    {
        Tz::IStorageReader* reader = nullptr;
        const int answer = Open_Storage(&reader, nullptr, group, path.c_str());
        if (result)
        {
            *result = answer;
        }
        if (answer != 0 && reader)
        {
            reader->Release();
            reader = nullptr;
        }
        return reader;
    }

    Tz::tGet_Plugin_Info Get_Plugin_Info = nullptr;
    Tz::tIs_Stream_Supported Is_Stream_Supported = nullptr;
    Tz::tCreate_Storage Create_Storage = nullptr;
    Tz::tOpen_Storage Open_Storage = nullptr;

private:
    void* m_pHandle = nullptr;
};

// The plug-in's property group with "Path" and "Convert stream time", as the host builds it from the template.
class CStorageGroup
{
public:
    CStorageGroup(const char* name, const std::string& path, int32_t time_mode = 1)
    {
        CProperty::Create(nullptr, CProperty::eGroup, name, m_pGroup);
        CProperty* node = nullptr;
        if (CProperty::Create(m_pGroup, CProperty::eText, "Path", node) && node)
        {
            node->Set_Value(path.c_str());
            node->Release();
        }
        if (CProperty::Create(m_pGroup, CProperty::eEnum, "Convert stream time", node) && node)
        {
            node->Add_Item("to local time", 0);
            node->Add_Item("to remote time", 1);
            node->Set_Current_Index(time_mode);
            node->Release();
        }
    }
    ~CStorageGroup()
    {
        if (m_pGroup)
        {
            m_pGroup->Release();
        }
    }
    CStorageGroup(const CStorageGroup&) = delete;
    CStorageGroup& operator=(const CStorageGroup&) = delete;

    CProperty* Get() const { return m_pGroup; }

private:
    CProperty* m_pGroup = nullptr;
};

inline Tz::stStreamInfo Stream_Info(const GUID& type, const char* process, const char* stream, uint32_t pid = 4242)
{
    Tz::stStreamInfo info{};
    info.sType = type;
    strncpy(info.pNode, "test-host", sizeof(info.pNode) - 1);
    strncpy(info.pProcessName, process, sizeof(info.pProcessName) - 1);
    strncpy(info.pStreamName, stream, sizeof(info.pStreamName) - 1);
    info.dwProcessId = pid;
    info.iTimeZone = 3600;
    return info;
}

// The whole records in a channel's bytes, each with its header word.
inline std::vector<std::vector<uint8_t>> Split_Records(const std::vector<uint8_t>& bytes)
{
    std::vector<std::vector<uint8_t>> records;
    size_t at = 0;
    while (at + 4 <= bytes.size())
    {
        uint32_t header = 0;
        memcpy(&header, &bytes[at], sizeof(header));
        const uint32_t size = header >> 10;
        if (size < 4 || at + size > bytes.size())
        {
            break;
        }
        records.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + size));
        at += size;
    }
    return records;
}

// Writes every record; the number refused.
inline int Feed(Zelmar::IStreamWriter* writer, const std::vector<std::vector<uint8_t>>& records)
{
    int refused = 0;
    for (const auto& record : records)
    {
        refused += writer->Write(record.data(), static_cast<uint32_t>(record.size())) != 0 ? 1 : 0;
    }
    return refused;
}

// Writes the records back to back in one call of Write_Records; what it answers.
inline int Feed_Batch(Zelmar::IStreamWriter* writer, const std::vector<std::vector<uint8_t>>& records)
{
    std::vector<uint8_t> batch;
    for (const auto& record : records)
    {
        batch.insert(batch.end(), record.begin(), record.end());
    }
    return writer->Write_Records(batch.data(), static_cast<uint32_t>(batch.size()));
}

// The folder a reader keeps its stream in.
inline std::string Reader_Path(Tz::IStorageReader* reader)
{
    const char* path = nullptr;
    std::string text;
    if (reader && reader->Get_Path(&path) == 0 && path)
    {
        text = path;
        free(const_cast<char*>(path));
    }
    return text;
}

// The names a module's dynamic symbol table defines, without the linker's and the sanitizer runtime's own.
inline std::vector<std::string> Defined_Exports(const char* path)
{
    std::vector<std::string> names;
    FILE* pipe = popen((std::string("nm -D --defined-only ") + path).c_str(), "r");
    if (!pipe)
    {
        return names;
    }
    char line[1024];
    while (fgets(line, sizeof(line), pipe))
    {
        std::string text(line);
        text.erase(text.find_last_not_of("\n") + 1);
        const std::string name = text.substr(text.rfind(' ') + 1);
        if (name.rfind("__", 0) != 0 && name != "_init" && name != "_fini" && name != "_end" && name != "_edata")
        {
            names.push_back(name);
        }
    }
    pclose(pipe);
    std::sort(names.begin(), names.end());
    return names;
}
