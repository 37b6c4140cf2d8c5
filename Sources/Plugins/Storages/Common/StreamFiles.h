// Files of a stored stream: owner-only creation that never follows a link or reuses a name, the head that every
// stream file starts with (magic, version, the stream's description, its lost-record count and end mark), and a
// buffered appender whose unwritten tail readers can still reach.
#pragma once

#include "Interfaces/TzPlugin.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace StorageFiles
{

// Answers the descriptor, or -1 with errno set. Files are created O_EXCL | O_NOFOLLOW, mode 0600.
int Create_File(int folder, const char* name);
// Opens an existing file read-only without following a link.
int Open_File(int folder, const char* name);
int Open_Path(const std::string& path);
// Opens a file the stream created, to write on where it ends; it is never created, nor followed when a link.
int Reopen_File(int folder, const char* name);
// True when a regular file named with this storage's suffix is there but could not be opened (error, the errno of
// the opening: out of descriptors, or not readable): a stream of this storage, to report rather than pass over.
bool Unopenable_Stream_File(const std::string& file, const char* suffix, int error);
// Every byte, retrying interrupted and short writes.
bool Write_All(int fd, const void* data, size_t size, uint64_t offset);
// Every byte or false (a short file is a failure).
bool Read_All(int fd, void* data, size_t size, uint64_t offset);
uint64_t File_Size(int fd);
std::string Error_Text(int error);

#pragma pack(push, 1)
// The head of a stream's main file. Later versions may grow it; dwHeadSize tells readers where records start.
struct sStreamHead
{
    char             pMagic[8];
    uint32_t         dwVersion;
    uint32_t         dwHeadSize;
    Tz::stStreamInfo sInfo;
    uint64_t         qwLost;        // records lost before they reached the storage
    uint64_t         qwRefused;     // records the storage refused as malformed
    uint32_t         dwFinished;    // Finished_Word: bit 0 set once the stream ended cleanly
    uint32_t         dwTransport;   // Transport_Word: what the provider's transport lost around the stream (was 0)
};
#pragma pack(pop)
static_assert(sizeof(sStreamHead) == 1432, "stream head size");

constexpr uint32_t HEAD_VERSION = 1;
constexpr uint64_t HEAD_LOST_OFFSET = offsetof(sStreamHead, qwLost);

// The head's last word holds, in the room that files before it left zero, the datagrams dropped at the provider's
// socket while the stream was live (low 28 bits) and the times its sender was evicted (high 4 bits), each stopping
// at its largest value rather than wrapping into the other.
constexpr uint32_t TRANSPORT_DROPS_MAX = (1u << 28) - 1;
constexpr uint32_t TRANSPORT_EVICTIONS_MAX = 15;
uint32_t Transport_Word(uint64_t socketDrops, uint64_t evictions);
uint64_t Transport_Drops(uint32_t word);
uint64_t Transport_Evictions(uint32_t word);

// The head's finished word holds, above its finished bit (all that files before it set), the values of counters
// that the provider refused because the stream (or the server) held all the counters it may, stopping at their
// largest value.
constexpr uint64_t REFUSED_VALUES_MAX = (uint64_t{1} << 31) - 1;
uint32_t Finished_Word(bool finished, uint64_t refusedValues);
uint64_t Refused_Values(uint32_t word);

// Records the sender numbered that never reached the provider, kept in the first six spare bytes of the stream
// description (left zero by files before it and by every writer), stopping at their largest value.
constexpr uint64_t UNARRIVED_MAX = (uint64_t{1} << 48) - 1;
void Put_Unarrived(Tz::stStreamInfo& info, uint64_t records);
uint64_t Unarrived(const Tz::stStreamInfo& info);
// Whether the sender's program ended without a bye: the lowest bit of the last spare byte (its other bits stay
// free).
void Put_No_Bye(Tz::stStreamInfo& info, bool noBye);
bool No_Bye(const Tz::stStreamInfo& info);
// Where the records before the stream's first one are (Zelmar::eStart, 0 to 3): bits 1 and 2 of the last spare byte.
void Put_Start(Tz::stStreamInfo& info, uint32_t start);
uint32_t Start(const Tz::stStreamInfo& info);
// How its sender's records ended when the provider knew them cut short or damaged (Zelmar::eShortage, 0 to 2): bits
// 3 and 4 of the last spare byte.
void Put_Shortage(Tz::stStreamInfo& info, uint32_t shortage);
uint32_t Shortage(const Tz::stStreamInfo& info);
// The spare bytes the head keeps its counts in, zeroed: a stream's description as readers are given it, or as a new
// stream's head starts.
void Clear_Head_Counts(Tz::stStreamInfo& info);

// Side files (index, samples) start with a magic and a version too.
#pragma pack(push, 1)
struct sSideHead
{
    char     pMagic[8];
    uint32_t dwVersion;
    uint32_t dwReserved;
};
#pragma pack(pop)
static_assert(sizeof(sSideHead) == 16, "side head size");

// Reads and checks a head; false with a reason.
bool Read_Head(int fd, const char (&magic)[8], sStreamHead& head, std::string& error);
bool Read_Side_Head(int fd, const char (&magic)[8], std::string& error);

// Appends to one file through a memory buffer. Not locked: its owner serialises calls. A write the file system
// refuses (disk full, quota, I/O error) takes back whatever part of it reached the file, so the file always ends
// on a whole record, and the buffer waits for the next attempt: once space returns, the file goes on where it was.
class CAppender
{
public:
    static constexpr size_t BUFFER = 256 * 1024;

    CAppender() = default;
    ~CAppender();
    CAppender(const CAppender&) = delete;
    CAppender& operator=(const CAppender&) = delete;

    // Takes the descriptor; `size` is what the file already holds.
    void Attach(int fd, uint64_t size);
    int Fd() const { return m_iFd; }
    // Offset the next appended byte gets.
    uint64_t End() const { return m_qwFlushed + m_cBuffer.size(); }
    // Bytes below this offset are in the file.
    uint64_t Flushed() const { return m_qwFlushed; }
    // True when `size` more bytes fit into the buffer without writing it out first. An empty buffer takes a record
    // of any size (it grows for it, and gives the room back once written), so that no record is too large to store.
    bool Has_Room(size_t size) const { return m_cBuffer.empty() || m_cBuffer.size() + size <= BUFFER; }
    // False when the buffer is full and the file takes nothing: the bytes are not kept.
    bool Append(const void* data, size_t size);
    bool Flush();
    // Writes the buffer and then these bytes, straight from the caller's memory, in one call: a large batch is not
    // copied into the buffer first. False when the file refuses: as with Flush nothing of it stays in the file,
    // the buffer is kept, and the bytes are not.
    bool Write_Through(const void* data, size_t size);
    // Gives the buffer's memory back while nothing waits in it (a quiet stream keeps no big buffer).
    void Release_Buffer();
    // Closes the file (its stream ended); the offsets stay, and what the buffer holds stays readable.
    void Close();
    // Copies bytes at offset >= Flushed() out of the buffer; false when they are not all there.
    bool Copy_Pending(uint64_t offset, void* data, size_t size) const;
    // The last write-out failed; Error() tells why (an errno value).
    bool Failed() const { return m_bFailed; }
    int Error() const { return m_iError; }

private:
    int m_iFd = -1;
    uint64_t m_qwFlushed = 0;
    std::vector<uint8_t> m_cBuffer;
    bool m_bFailed = false;
    int m_iError = 0;
};

} // namespace StorageFiles
