// The stream reader (Tz::IStorageReader) and the provider's writer (Zelmar::IStreamWriter) of a storage plug-in,
// written once over its stream class. Both hold the stream; they differ between plug-ins only in the record
// reader they hand out, which Views::Query makes (one per request, or Tz::eUnknownInterface for another id).
// The stream gives Info, Path, Size, Describe, Delete, Write, Add_Lost and Finish(bool complete).
#pragma once

#include "StorageSettings.h"

#include "Plugins/Common/StreamWriter.h"

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

template <class Stream, class Views>
class CStreamStorageReader final : public Tz::IStorageReader
{
public:
    explicit CStreamStorageReader(std::shared_ptr<Stream> stream)
        : m_pStream(std::move(stream))
    {
    }

    int32_t Query_Interface(Tz::eInterface id, void*& out) override { return Views::Query(m_pStream, id, out); }

    int32_t Add_Ref() override { return m_iRefs.fetch_add(1) + 1; }

    int32_t Release() override
    {
        const int32_t count = m_iRefs.fetch_sub(1) - 1;
        if (count == 0)
        {
            delete this;
        }
        return count;
    }

    int32_t Get_Info(Tz::stStreamInfo* info) override
    {
        if (!info)
        {
            return Tz::eBadArgument;
        }
        m_pStream->Info(*info);
        return Tz::eOk;
    }

    int32_t Get_Path(const char** path) override { return StorageSettings::Give_Path(m_pStream->Path(), path); }

    int32_t Get_Size(uint64_t* size) override
    {
        if (!size)
        {
            return Tz::eBadArgument;
        }
        *size = m_pStream->Size();
        return Tz::eOk;
    }

    int32_t Get_Description(Tz::stStorageDescription* description) override
    {
        return m_pStream->Describe(description);
    }

    int32_t Delete() override { return m_pStream->Delete(); }

private:
    ~CStreamStorageReader() = default;

    std::atomic<int32_t>    m_iRefs{1};
    std::shared_ptr<Stream> m_pStream;
};

// Streams that store a batch of records under one lock give Write_Records(const void*, uint32_t).
template <class Stream, class = void>
struct sBatched : std::false_type
{
};
template <class Stream>
struct sBatched<Stream, std::void_t<decltype(std::declval<Stream&>().Write_Records(nullptr, 0u))>> : std::true_type
{
};

template <class Stream, class Views>
class CStreamWriter final : public Zelmar::IStreamWriter
{
public:
    explicit CStreamWriter(std::shared_ptr<Stream> stream)
        : m_pStream(std::move(stream))
    {
    }

    int32_t Write(const void* record, uint32_t size) override { return m_pStream->Write(record, size); }

    int32_t Write_Records(const void* records, uint32_t size) override
    {
        if constexpr (sBatched<Stream>::value)
        {
            return m_pStream->Write_Records(records, size);
        }
        else
        {
            return Tz::eNotDone;
        }
    }

    int32_t Add_Lost(uint64_t records) override
    {
        m_pStream->Add_Lost(records);
        return Tz::eOk;
    }

    int32_t Add_Transport_Loss(uint64_t socketDrops, uint64_t evictions) override
    {
        m_pStream->Add_Transport_Loss(socketDrops, evictions);
        return Tz::eOk;
    }

    int32_t Add_Unarrived(uint64_t records) override
    {
        m_pStream->Add_Unarrived(records);
        return Tz::eOk;
    }

    int32_t Note_No_Bye() override
    {
        m_pStream->Note_No_Bye();
        return Tz::eOk;
    }

    int32_t Note_Start(uint32_t start) override
    {
        m_pStream->Note_Start(start);
        return Tz::eOk;
    }

    int32_t Write_Out() override { return m_pStream->Write_Out(); }

    int32_t Give_Back_Files() override { return m_pStream->Give_Back_Files(); }

    int32_t Take_Back_Files() override { return m_pStream->Take_Back_Files(); }

    int32_t Give_Back_Held() override { return m_pStream->Give_Back_Held(); }

    int32_t Get_Held(uint64_t* bytes) override
    {
        if (!bytes)
        {
            return Tz::eBadArgument;
        }
        // The writer and the reader it hands out are the stream's too.
        *bytes = m_pStream->Held_Bytes() + sizeof(*this) + sizeof(CStreamStorageReader<Stream, Views>);
        return Tz::eOk;
    }

    int32_t Add_Refused_Values(uint64_t values) override
    {
        m_pStream->Add_Refused_Values(values);
        return Tz::eOk;
    }

    int32_t Note_Shortage(uint32_t shortage) override
    {
        m_pStream->Note_Shortage(shortage);
        return Tz::eOk;
    }

    int32_t Finish() override
    {
        m_pStream->Finish(true);
        return Tz::eOk;
    }

    int32_t Get_Reader(Tz::IStorageReader** reader) override
    {
        if (!reader)
        {
            return Tz::eBadArgument;
        }
        *reader = new CStreamStorageReader<Stream, Views>(m_pStream);
        return Tz::eOk;
    }

    int32_t Add_Ref() override { return m_iRefs.fetch_add(1) + 1; }

    int32_t Release() override
    {
        const int32_t count = m_iRefs.fetch_sub(1) - 1;
        if (count == 0)
        {
            // A provider that lets go without Finish has nothing more to give either: what came is kept.
            m_pStream->Finish(false);
            delete this;
        }
        return count;
    }

private:
    ~CStreamWriter() = default;

    std::atomic<int32_t>    m_iRefs{1};
    std::shared_ptr<Stream> m_pStream;
};
