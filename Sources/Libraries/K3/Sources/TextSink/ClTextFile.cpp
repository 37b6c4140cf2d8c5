// Text file back-end: buffered CR LF lines, a byte-order mark on the first file of a run, rolling and pruning.
#include "ClTextFile.h"

#include "ClFileRules.h"
#include "Client.h"

#include "Shared/File.h"
#include "Shared/Clock.h"
#include "Shared/FSys.h"
#include "Shared/Proc.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The clock of the once-a-second write-out, read for every line: the coarse monotonic clock costs a fraction of
// the precise one and is exact enough for a whole second. Every reading of the write tick comes from it.
uint32_t Write_Tick()
{
    // Milliseconds of the monotonic clock cut to 32 bits, so the reading wraps about every 49.7
    // days; the write-out only ever compares two readings through GetTickInterval.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

// A file count above this does not get cut to 4096: the limit is turned off and becomes 0.
constexpr uint32_t FILES_MAX = 4096;
// "/K3.FSize=" is read in mebibytes and multiplied in 64 bits, so even 4294967295 MiB fits without
// wrapping.
constexpr uint64_t MIB = 1048576;
constexpr uint32_t FOLDER_CAPACITY = 4096;
// Names already taken in a row before the back-end gives up on a file: another writer owns the folder.
constexpr uint32_t NAME_ATTEMPTS_MAX = 100000;

bool Local_Now(tm& local)
{
    const time_t now = time(nullptr);
    return localtime_r(&now, &local) != nullptr;
}

// Seconds since local midnight, from 0 to 86399; 13:05:10 gives 47110. The result is also 0 when
// the local time cannot be read.
uint32_t Seconds_Of_Day()
{
    tm local{};
    if (!Local_Now(local))
    {
        return 0;
    }
    return static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

// A decimal number as the option readers take it: from its first character on, 0 when it is none.
uint32_t Read_U32(const char* text)
{
    // strtoul stops at the first character that is not a digit, so "12MB" reads as 12.
    return static_cast<uint32_t>(strtoul(text, nullptr, 10));
}

const char* Base_Name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool All_Digits(const char* text, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        if (!isdigit(static_cast<unsigned char>(text[i])))
        {
            return false;
        }
    }
    return true;
}

} // namespace

// The age clock, the write-out clock and the last time-of-day check all start here; Create_File
// restarts the age clock when it makes a file.
CClTextFile::CClTextFile()
    : m_dwCreation_Tick(GetTickCount())
    , m_dwWrite_Tick(Write_Tick())
    , m_dwLast_Check(Seconds_Of_Day())
{
}

CClTextFile::~CClTextFile()
{
    // Buffered lines are written before the file is closed and forced to disk.
    if (m_qwUsed)
    {
        Write_Out(0);
    }
    Close_File(1);
    m_cFiles.Clear(1);
    m_cRoll_Times.Clear(1);
    delete[] m_pBuffer;
}

bool CClTextFile::Is_Own_Name(const char* name)
{
    // "%04d%02d%02d-%02d%02d%02d%03d.txt" as the back-end writes it.
    if (!name)
    {
        return false;
    }
    const size_t length = strlen(name);
    // The shortest name accepted has 21 characters: 8 date digits, '-', 6 time digits, 3 counter
    // digits and ".txt". The time and the counter are checked as one run of digits, so a counter
    // above 999 (more digits) still matches.
    if (length < 8 + 1 + 6 + 3 + 4 || strcmp(name + length - 4, ".txt") != 0)
    {
        return false;
    }
    return All_Digits(name, 8) && name[8] == '-' && All_Digits(name + 9, length - 9 - 4);
}

bool CClTextFile::Is_Time_Passed(uint32_t previous, uint32_t t, uint32_t now)
{
    if (previous <= now)
    {
        // Without a wrap the stretch includes the previous check and excludes now. With previous
        // 3600 and now 3660, times 3600 to 3659 are caught; when previous equals now, nothing is
        // caught.
        return previous <= t && t < now;
    }
    // A time of 24:00 or later never comes, not even when a check goes over midnight.
    constexpr uint32_t SECONDS_PER_DAY = 86400;
    // With previous 86000 and now 100, both t 86399 and t 50 have passed, but t 200 has not.
    return (t >= previous && t < SECONDS_PER_DAY) || t < now;
}

uint32_t CClTextFile::Initialize(char** arguments, int32_t count)
{
    if (m_cFolder.Get_Capacity() < FOLDER_CAPACITY)
    {
        m_cFolder.Reserve(FOLDER_CAPACITY);
    }
    // The buffer has a fixed capacity of 65536 bytes, and Log never grows it.
    m_pBuffer = new (std::nothrow) uint8_t[m_qwCapacity];
    if (!m_pBuffer)
    {
        printf("K3:Can't allocate memory\n");
        K3_Set_Last_Error(K3_ERROR_MEMORY);
        return 2;
    }
    // The byte-order mark goes into the buffer before any file exists and counts towards the file
    // size. Roll writes out and empties the buffer, so files made later start without a mark.
    static const uint8_t BOM[] = {0xEF, 0xBB, 0xBF};
    memcpy(m_pBuffer, BOM, sizeof(BOM));
    m_qwUsed = sizeof(BOM);
    m_qwFile_Size = sizeof(BOM);

    if (const char* files = Get_Argument_Text_Value(arguments, count, "/K3.Files="))
    {
        m_dwMax_Files = Read_U32(files);
        if (m_dwMax_Files > FILES_MAX)
        {
            m_dwMax_Files = 0;
        }
    }
    if (const char* size = Get_Argument_Text_Value(arguments, count, "/K3.FSize="))
    {
        // Whole mebibytes: 10 gives 10485760 bytes. A value of 0 or one that cannot be read leaves
        // no size limit.
        m_qwMax_Size = static_cast<uint64_t>(Read_U32(size)) * MIB;
    }

    const char* folder = Get_Argument_Text_Value(arguments, count, "/K3.Dir=");
    if (folder)
    {
        m_cFolder.Set(folder);
    }
    else
    {
        // Without "/K3.Dir=", the folder is the process path with "/K3logs/" appended.
        char path[FOLDER_CAPACITY];
        CProc::Get_Process_Path(path, static_cast<int32_t>(sizeof(path)));
        m_cFolder.Set(path);
        m_cFolder.Append(1, "/K3logs/");
    }
    if (!m_cFolder.Get())
    {
        printf("K3:Can't allocate memory\n");
        K3_Set_Last_Error(K3_ERROR_MEMORY);
        return 2;
    }

    struct stat info{};
    // A missing folder is created once. If the path is still not a directory, Initialize returns 5
    // before any file is made.
    if (stat(m_cFolder.Get(), &info) != 0 || !S_ISDIR(info.st_mode))
    {
        CFSYS::Directory_Create(m_cFolder.Get());
        if (stat(m_cFolder.Get(), &info) != 0 || !S_ISDIR(info.st_mode))
        {
            K3_Set_Last_Error(K3_ERROR_LOG_FOLDER);
            printf("K3:Can't create directory: %s\n", m_cFolder.Get());
            return 5;
        }
    }

    // Files of earlier runs are gathered only when a limit is set, because only Prune reads the
    // list.
    if (m_dwMax_Files || m_qwMax_Size)
    {
        // Earlier runs' files count towards the limits; any other "*.txt" of the folder is not ours to delete.
        CBList<CWString*> found;
        CFSYS::Enumerate_Files(&found, m_cFolder, "*.txt", 0);
        std::vector<CWString*> own;
        while (found.Get_Head())
        {
            CWString* path = CBList<CWString*>::Cell_Element(found.Get_Head());
            found.Cell_Release(found.Get_Head(), 1, 0);
            if (path && Is_Own_Name(Base_Name(path->Get())))
            {
                own.push_back(path);
            }
            else
            {
                delete path;
            }
        }
        // Own names begin with the creation date and time, so sorting them by name puts the oldest
        // first, which is the order Prune removes from.
        std::sort(own.begin(), own.end(),
                  [](CWString* a, CWString* b) { return strcasecmp(a->Get(), b->Get()) < 0; });
        for (CWString* path : own)
        {
            // The list takes the path; a path it refuses is deleted here.
            if (!m_cFiles.Append(path))
            {
                delete path;
            }
        }
    }

    // The first file is made before "/K3.Roll=" is read, so no roll can run during initialisation.
    const uint32_t created = Create_File();
    if (created)
    {
        K3_Set_Last_Error(K3_ERROR_LOG_FILE);
        printf("K3:File creation failed");
        return created;
    }

    if (const char* roll = Get_Argument_Text_Value(arguments, count, "/K3.Roll="))
    {
        Parse_Roll(roll);
    }
    return 0;
}

void CClTextFile::Parse_Roll(const char* value)
{
    // One reader for the rolling option of both file sinks: its numbers saturate where they could wrap.
    K3File::sRollRule rule;
    const K3File::eRollParse parsed = K3File::Parse_Roll(value, &rule);
    if (parsed == K3File::eRollParse_Refused)
    {
        printf("K3:Rolling value is not correct = %.*s\n", static_cast<int>(K3File::Roll_Shown_Length(value)),
               value ? value : "");
        return;
    }
    if (parsed == K3File::eRollParse_Cut)
    {
        printf("K3:Rolling value is more than 1000 hours, cutting\n");
    }
    // A refused value returns earlier and keeps the previous rule; an accepted one replaces the
    // mode, the value and the whole list of times.
    m_dwRoll_Kind = rule.mode;
    m_qwRoll_Value = rule.value;
    m_cRoll_Times.Clear(1);
    for (const uint32_t seconds : rule.times)
    {
        m_cRoll_Times.Append(seconds);
    }
}

std::vector<uint32_t> CClTextFile::Get_Roll_Times()
{
    std::vector<uint32_t> times;
    for (auto* cell = m_cRoll_Times.Get_Head(); cell; cell = cell->next)
    {
        times.push_back(cell->element);
    }
    return times;
}

uint32_t CClTextFile::Create_File()
{
    // A file that is still open is forced to disk and closed before its successor is created.
    Close_File(1);
    tm local{};
    if (!Local_Now(local))
    {
        // When the local time cannot be read, the name is built from zeroed fields: year 1900,
        // month 1, day 0.
        memset(&local, 0, sizeof(local));
    }

    uint32_t answer = 0;
    CWString* path = new (std::nothrow) CWString();
    int32_t fd = -1;
    if (!path || !path->Reserve(FOLDER_CAPACITY + 64))
    {
        answer = 2;
    }
    // A name that already exists (EEXIST) moves on to the next counter value. Any other error, or
    // the 100000th taken name, ends the loop with 2.
    for (uint32_t attempt = 0; !answer && fd == -1; ++attempt)
    {
        char name[96];
        snprintf(name, sizeof(name), "/%04d%02d%02d-%02d%02d%02d%03u.txt", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, m_dwCounter);
        // The counter also advances for a taken name, so no value is used twice in the back-end's
        // life.
        ++m_dwCounter;
        path->Set(m_cFolder.Get());
        path->Append(1, name);
        // A new file only: never truncate or write through a name that someone else put in the folder.
        fd = open(path->Get(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd == -1 && (errno != EEXIST || attempt + 1 >= NAME_ATTEMPTS_MAX))
        {
            printf("K3:Can't create file: %s", path->Get());
            answer = 2;
        }
    }

    if (!answer)
    {
        m_iFd = fd;
        // The new path joins the list as its newest entry. The new file is still empty, so Prune
        // can remove only older files.
        if (!m_cFiles.Append(path))
        {
            delete path;
        }
        path = nullptr;
        Prune();
    }
    // On failure this deletes the path that was never used; after a success the path is null and
    // nothing is deleted.
    delete path;
    // The age clock restarts even when creation failed.
    m_dwCreation_Tick = GetTickCount();
    return answer;
}

void CClTextFile::Remove_Oldest(const char* message)
{
    // Only the head is removed. If unlink fails, the failure is reported but the entry is still
    // dropped, so that file no longer counts towards the limits.
    auto* cell = m_cFiles.Get_Head();
    CWString* oldest = CBList<CWString*>::Cell_Element(cell);
    if (oldest && oldest->Get() && unlink(oldest->Get()) != 0)
    {
        printf(message, oldest->Get());
    }
    m_cFiles.Cell_Release(cell, 1, 1);
}

void CClTextFile::Prune()
{
    if (m_dwMax_Files)
    {
        while (m_cFiles.Get_Count() > m_dwMax_Files)
        {
            Remove_Oldest("K3:Can't delete file: %s");
        }
    }
    if (m_qwMax_Size)
    {
        // Sizes are read from the files on disk, not from m_qwFile_Size; a file that cannot be
        // stat'ed counts as 0.
        uint64_t total = 0;
        for (auto* cell = m_cFiles.Get_Head(); cell; cell = cell->next)
        {
            struct stat info{};
            if (cell->element && stat(cell->element->Get(), &info) == 0)
            {
                total += static_cast<uint64_t>(info.st_size);
            }
        }
        while (total > m_qwMax_Size && m_cFiles.Get_Head())
        {
            struct stat info{};
            CWString* oldest = CBList<CWString*>::Cell_Element(m_cFiles.Get_Head());
            const uint64_t size =
                (oldest && stat(oldest->Get(), &info) == 0) ? static_cast<uint64_t>(info.st_size) : 0;
            Remove_Oldest("Can't delete file: %s");
            // The running total goes down by the size of the removed file and never below zero.
            total = total > size ? total - size : 0;
        }
    }
}

void CClTextFile::Write_File(const void* data, uint64_t size, uint32_t flush)
{
    // Without an open file nothing is written, yet Write_Out still empties the buffer afterwards.
    if (m_iFd == -1 || !data || !size)
    {
        return;
    }
    const uint64_t done = Write_Descriptor(m_iFd, data, size);
    // The file is forced to disk only when asked and when Write_Descriptor reported bytes written.
    if (flush && done)
    {
        fsync(m_iFd);
    }
}

void CClTextFile::Write_Out(uint32_t flush)
{
    Write_File(m_pBuffer, m_qwUsed, flush);
    m_qwUsed = 0;
}

void CClTextFile::Close_File(uint32_t flush)
{
    if (m_iFd == -1)
    {
        return;
    }
    if (flush)
    {
        fsync(m_iFd);
    }
    close(m_iFd);
    m_iFd = -1;
}

uint32_t CClTextFile::Log(const sLog&, const char* text, size_t length)
{
    if (!m_pBuffer)
    {
        return 0;
    }
    // The 16 spare bytes cover the CR LF appended after the text.
    const uint64_t need = static_cast<uint64_t>(length) + 16;
    if (need <= m_qwCapacity - m_qwUsed)
    {
        // The buffer is written out at most about once a second, checked only when a line arrives;
        // rolling is tried only right after a write-out.
        if (GetTickInterval(m_dwWrite_Tick, Write_Tick()) > 999)
        {
            Write_Out(0);
            TryRoll();
            m_dwWrite_Tick = Write_Tick();
        }
    }
    else if (need <= m_qwCapacity)
    {
        // With 65500 bytes used, a 100-byte line needs 116 bytes but only 36 are free. The buffer
        // is written out first, and the line then starts the emptied buffer.
        Write_Out(0);
        TryRoll();
        m_dwWrite_Tick = Write_Tick();
    }
    else
    {
        if (m_qwUsed)
        {
            Write_Out(0);
        }
        // A line larger than the whole buffer goes straight to the file. Only its CR LF is
        // buffered, and it follows the text on the next write-out.
        Write_File(text, length, 0);
        m_pBuffer[0] = '\r';
        m_pBuffer[1] = '\n';
        m_qwUsed = 2;
        m_qwFile_Size += static_cast<uint64_t>(length) + 2;
        TryRoll();
        return 0;
    }
    memcpy(m_pBuffer + m_qwUsed, text, length);
    m_qwUsed += length;
    m_pBuffer[m_qwUsed++] = '\r';
    m_pBuffer[m_qwUsed++] = '\n';
    m_qwFile_Size += static_cast<uint64_t>(length) + 2;
    return 0;
}

uint32_t CClTextFile::DumpBuffers()
{
    if (m_qwUsed)
    {
        // The buffer is forced to disk, but no roll is tried here.
        Write_Out(1);
    }
    return 0;
}

void CClTextFile::Roll()
{
    Write_Out(1);
    Close_File(1);
    // The next file starts at 0 bytes, because it gets no byte-order mark.
    m_qwFile_Size = 0;
    Create_File();
    m_dwWrite_Tick = Write_Tick();
}

uint32_t CClTextFile::TryRoll()
{
    switch (m_dwRoll_Kind)
    {
    case eRoll_Size:
        // The rule's value is in bytes for a size roll and in milliseconds for an age roll; the
        // age counts from the last Create_File.
        if (m_qwFile_Size >= m_qwRoll_Value)
        {
            Roll();
        }
        break;
    case eRoll_Age:
        if (GetTickInterval(m_dwCreation_Tick, GetTickCount()) > m_qwRoll_Value)
        {
            Roll();
        }
        break;
    case eRoll_Time:
    {
        const uint32_t now = Seconds_Of_Day();
        bool due = false;
        for (auto* cell = m_cRoll_Times.Get_Head(); cell && !due; cell = cell->next)
        {
            due = Is_Time_Passed(m_dwLast_Check, cell->element, now);
        }
        // The check time moves on even when nothing was due, so each listed time causes at most
        // one roll each time it passes.
        m_dwLast_Check = now;
        if (due)
        {
            Roll();
        }
        break;
    }
    default:
        break;
    }
    return 0;
}
