// A stream's storage reader for the viewer's tests: hands out the telemetry reader it was given (or none), describes
// the stream from a record the test fills, counts every call and fails on request. Thread-safe.
#pragma once

#include "Interfaces/TzPlugin.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CFakeStorageReader : public Tz::IStorageReader
{
public:
    enum eMethod : uint32_t
    {
        eQuery_Interface,
        eAdd_Ref,
        eRelease,
        eGet_Info,
        eGet_Path,
        eGet_Size,
        eGet_Description,
        eDelete,
        eMethods
    };

    // telemetry may be null: the stream then has no telemetry interface. One reference is taken on it.
    explicit CFakeStorageReader(Tz::ITelemetryReader* telemetry);
    virtual ~CFakeStorageReader();
    CFakeStorageReader(const CFakeStorageReader&) = delete;
    CFakeStorageReader& operator=(const CFakeStorageReader&) = delete;

    // Fills the stream record; times are absolute 100 ns ticks since 1601.
    void Describe(const char* host, const char* process, uint32_t pid, uint64_t process_start, const char* stream,
                  uint64_t stream_start, int32_t utc_offset);
    // The whole record, for tests of unterminated texts.
    void Set_Info(const Tz::stStreamInfo& info);
    void Set_Path(const std::string& path);
    // What Get_Description gives: empty at level 0 unless set.
    void Set_Description(const std::string& text, uint32_t level)
    {
        m_sDescription = text;
        m_dwLevel = level;
    }
    void Set_Failure(eMethod method, int32_t result);

    uint64_t Calls(eMethod method) const { return m_aCalls[method].load(); }
    int32_t  References() const { return m_iReferences.load(); }

    int32_t Query_Interface(Tz::eInterface id, void*& out) override;
    // The test owns the object: the count is only kept.
    int32_t Add_Ref() override;
    int32_t Release() override;
    int32_t Get_Info(Tz::stStreamInfo* info) override;
    int32_t Get_Path(const char** path) override;
    int32_t Get_Size(uint64_t* size) override;
    int32_t Get_Description(Tz::stStorageDescription* description) override;
    int32_t Delete() override;

private:
    int32_t Failure(eMethod method);

    std::mutex            m_cMutex;
    Tz::ITelemetryReader* m_pTelemetry;
    Tz::stStreamInfo      m_sInfo{};
    std::string           m_sPath;
    int32_t               m_aFailures[eMethods] = {};
    std::atomic<uint64_t> m_aCalls[eMethods] = {};
    std::atomic<int32_t>  m_iReferences{1};
    std::string m_sDescription;
    uint32_t    m_dwLevel = 0;
};
