// Text file back-end of the text sink: lines gathered in a 64 KiB buffer and written about once a second into
// files named by their creation time and a counter, rolled by size, age or times of day, and pruned by count or
// total size. Only files whose names follow the back-end's own pattern are ever counted or removed.
#pragma once

#include "ClTextSink.h"

#include "Shared/Lists.h"
#include "Shared/WString.h"

#include <cstdint>
#include <vector>

// Times of day of the rolling option, in seconds since local midnight.
class CUintList : public CListPool<unsigned int>
{
public:
    int Data_Release(unsigned int) override { return 1; }
};

class CClTextFile final : public CClTextSink
{
public:
    enum eRoll : uint32_t
    {
        eRoll_None = 0,
        eRoll_Size = 1, // value in bytes
        eRoll_Age  = 2, // value in milliseconds
        eRoll_Time = 3  // at the listed times of day
    };

    static constexpr uint64_t BUFFER_SIZE = 65536;

    CClTextFile();
    ~CClTextFile() override;

    uint32_t Initialize(char** arguments, int32_t count) override;
    uint32_t Log(const sLog& line, const char* text, size_t length) override;
    uint32_t TryRoll() override;
    uint32_t DumpBuffers() override;

    // True for a bare file name of the form the back-end gives its files: date "YYYYMMDD", '-', time "HHMMSS",
    // a counter of three or more digits and ".txt".
    static bool Is_Own_Name(const char* name);
    // Whether the listed time of day t (seconds) lies in the stretch from the previous check to this one; a
    // stretch whose end is below its start went over midnight.
    static bool Is_Time_Passed(uint32_t previous, uint32_t t, uint32_t now);

    uint32_t Get_Roll_Kind() const { return m_dwRoll_Kind; }
    uint64_t Get_Roll_Value() const { return m_qwRoll_Value; }
    uint32_t Get_Roll_Times_Count() const { return m_cRoll_Times.Get_Count(); }
    std::vector<uint32_t> Get_Roll_Times();
    uint32_t Get_Max_Files() const { return m_dwMax_Files; }
    uint64_t Get_Max_Size() const { return m_qwMax_Size; }

    // Takes a "/K3.Roll=" value (Initialize does, after the first file is made); a refused one, reported on the
    // standard output, leaves the back-end without rolling.
    void Parse_Roll(const char* value);

private:
    uint32_t Create_File();
    void Prune();
    void Remove_Oldest(const char* message);
    // Writes the buffer to the file (forced to disk when asked) and empties it.
    void Write_Out(uint32_t flush);
    void Write_File(const void* data, uint64_t size, uint32_t flush);
    void Close_File(uint32_t flush);
    void Roll();

    int32_t           m_iFd = -1;        // the current file, -1 while none is open
    CWString          m_cFolder;
    uint32_t          m_dwRoll_Kind = eRoll_None;
    uint64_t          m_qwRoll_Value = 0;
    uint32_t          m_dwCreation_Tick;
    uint32_t          m_dwWrite_Tick;
    uint64_t          m_qwFile_Size = 0;
    uint32_t          m_dwMax_Files = 0; // 0 no limit
    uint64_t          m_qwMax_Size = 0;  // bytes, 0 no limit
    CBList<CWString*> m_cFiles;          // the log files, oldest first
    uint8_t*          m_pBuffer = nullptr;
    uint64_t          m_qwCapacity = BUFFER_SIZE;
    uint64_t          m_qwUsed = 0;
    CUintList         m_cRoll_Times;
    uint32_t          m_dwLast_Check;    // seconds since local midnight at the previous time-of-day check
    uint32_t          m_dwCounter = 0;   // file name counter over the back-end's whole life
};
