// K3 logging client library: the sink (client) and channel contract, the record and frame headers, the result
// and error codes, and the exported entry points of the client core.
//
// A program creates one client with K3_Create_Client, creates trace or telemetry channels on it, logs through the
// channels and releases everything with Release(). Every binary that links the library carries its own copy; K3
// objects shared within a process are reached by name (K3_Get_Shared...) and always called through their virtual
// operations, so each call runs in the copy that created the object.
//
// Options are blank-separated arguments "/K3.<Name>=<value>" (double quotes group a value that holds blanks):
//   /K3.Sink=   Zelmar (network, the default), FileBin or File, Auto, Null, or any other word for the text sink
//               (Console, FileTxt, Syslog)
//   /K3.On=0    no client at all (K3_Create_Client answers null)
//   /K3.Help    prints the option help on standard output
//   /K3.Verb=   0..5 turns on the library's own diagnostics on standard output
//   /K3.FlashChannels=0  a closing sink does not let its channels send their closing records
// and the sink options (Addr, Port, PSize, Window, Eto, Name, Dir, Files, FSize, Roll, Pool, Format, Facility,
// Trc.Verb); "/K3.Help" lists them all.
//
// IMPORTANT: the process's own command line is read too (/proc/self/cmdline, first 4096 bytes), and every argument
// of the process that begins with "/K3." OVERRIDES the same option in the string the program passes. This is on
// purpose: the user who starts a program can redirect or silence its logging without rebuilding it.
// Only whole arguments count: one that the 4096-byte limit cuts (and everything after it) is ignored, so the
// program's own option stays in force rather than a cut value ("/K3.Sink=Nu" instead of "/K3.Sink=Null").
#pragma once

#include <cstddef>
#include <cstdint>

#define K3_EXPORT extern "C" __attribute__((visibility("default")))

// Results of the client operations.
enum eK3_Result : uint32_t
{
    K3_RESULT_OK           = 0,
    K3_RESULT_NOT_READY    = 1, // not connected, no file open
    K3_RESULT_NO_SLOT      = 2, // no free channel slot, or a failed initialisation step
    K3_RESULT_NO_BUFFER    = 4, // no free buffer for the data
    K3_RESULT_BAD_ARGUMENT = 6  // null channel, empty slot, channel id of 32 or more, no chunks, frame too large
};

// Codes of K3_Last_Error (one per thread).
enum eK3_Error : uint32_t
{
    K3_ERROR_NONE                 = 0,
    K3_ERROR_STALE_SHARE          = 1, // a shared record of this name was left by an earlier process; removed
    K3_ERROR_MEMORY               = 2,
    K3_ERROR_ADDRESS              = 3, // server or syslog address did not resolve, or its socket failed
    K3_ERROR_THREAD               = 4, // creating a thread or an event failed
    K3_ERROR_POOL_SIZE            = 5, // no usable buffer pool from "/K3.Pool="
    K3_ERROR_LOG_FOLDER           = 6,
    K3_ERROR_LOG_FILE             = 7,
    K3_ERROR_NULL_CLIENT          = 8, // a channel was created on a null client
    K3_ERROR_CHANNEL_REGISTRATION = 9
};

// A client holds this many channel slots; the slot number is the channel id carried by every frame.
constexpr uint32_t K3_CHANNELS_MAX = 32;

// Connection state handed to the channels.
struct sK3C_Status
{
    uint32_t uConnected; // 1 the sink can deliver, 0 it cannot
    uint32_t uResets;    // connection resets so far
};
static_assert(sizeof(sK3C_Status) == 8, "sK3C_Status layout");

// Sink statistics.
struct sK3C_Info
{
    uint32_t uMemory_Used;      // bytes of filled buffers waiting for delivery
    uint32_t uMemory_Free;      // bytes of free buffers
    uint32_t uMemory_Pool;      // bytes of the whole pool
    uint32_t uRefused_Memory;   // Sent calls answered 4
    uint32_t uRefused_Offline;  // Sent calls answered 1
    uint32_t uRefused_Argument; // Sent calls answered 6 or the sink's status
};
static_assert(sizeof(sK3C_Info) == 24, "sK3C_Info layout");

// Records a sink accepted and then could not deliver, apart from the calls it refused (sK3C_Info). The caller sets
// uSize to the size of the structure it was built with; K3_Get_Losses fills the fields that fit in it.
struct sK3C_Losses
{
    uint32_t uSize;
    uint32_t uDiscarded;    // records a reset discarded that the server cannot have stored (see uMaybe_Stored)
    uint32_t uExit_Left;    // records still held when the exit time-out ended the sink (see uMaybe_Stored)
    uint32_t uDropped;      // records a drain gave up on while the sink ran (it stayed full or offline too long)
    // Records sent and never confirmed that the server may have stored all the same: those of the window a reset's
    // refusal answered (a server refuses a window it took in part, and one that forgot the program may have taken it
    // before its answer went missing), and those of a window still unanswered when the exit time-out ran out. Never
    // counted in uDiscarded or uExit_Left, which hold only what the server cannot have stored.
    uint32_t uMaybe_Stored;
};
static_assert(sizeof(sK3C_Losses) == 20, "sK3C_Losses layout");
static_assert(offsetof(sK3C_Losses, uExit_Left) == 8, "fields only grow behind uSize");

// One piece of a record set handed to Sent; arrays of pieces are packed.
#pragma pack(push, 1)
struct sK3C_Data_Chunk
{
    const void* pData;
    uint32_t    uSize;
};
#pragma pack(pop)
static_assert(sizeof(sK3C_Data_Chunk) == 12, "sK3C_Data_Chunk is packed");

// The slot a channel was given.
struct sK3C_Channel_Info
{
    uint32_t uChannel_ID; // 0..31
};

// Channel record header: one little-endian u32 in front of every channel record.
// Bits 0-4 record type (0 trace, 2 telemetry), bits 5-9 subtype, bits 10-31 size in bytes, header included.
constexpr uint32_t K3_RECORD_TYPE_TRACE     = 0;
constexpr uint32_t K3_RECORD_TYPE_TELEMETRY = 2;
constexpr uint32_t K3_RECORD_SIZE_MAX       = 0x3FFFFF;

constexpr uint32_t K3_Record_Header(uint32_t type, uint32_t subtype, uint32_t size)
{
    return (type & 0x1Fu) | ((subtype & 0x1Fu) << 5) | ((size & K3_RECORD_SIZE_MAX) << 10);
}
constexpr uint32_t K3_Record_Type(uint32_t header) { return header & 0x1Fu; }
constexpr uint32_t K3_Record_Subtype(uint32_t header) { return (header >> 5) & 0x1Fu; }
constexpr uint32_t K3_Record_Size(uint32_t header) { return header >> 10; }

static_assert(K3_Record_Header(K3_RECORD_TYPE_TELEMETRY, 0, 164) == 0x00029002u, "record header layout");
static_assert(K3_Record_Header(K3_RECORD_TYPE_TELEMETRY, 4, 4) == 0x00001082u, "record header layout");

// Sink frame header: one little-endian u32 in front of the bytes of each Sent call.
// Bits 0-26 frame size in bytes, this header included; bits 27-31 the channel id.
constexpr uint32_t K3_FRAME_SIZE_MAX = 0x7FFFFFF;

constexpr uint32_t K3_Frame_Header(uint32_t size, uint32_t channel)
{
    return (size & K3_FRAME_SIZE_MAX) | ((channel & 0x1Fu) << 27);
}
constexpr uint32_t K3_Frame_Size(uint32_t header) { return header & K3_FRAME_SIZE_MAX; }
constexpr uint32_t K3_Frame_Channel(uint32_t header) { return header >> 27; }

// A channel as the client sees it; implemented by the trace and telemetry channels. The operations stand in this
// slot order, and there is no destructor slot: a channel ends through its own Release.
//
// A channel stays registered in its client's slot until its destruction unregisters it, and it must unregister
// before it frees anything. Add_Ref answering 1 tells the caller that the count had already reached 0: the channel is
// being destroyed, and the caller must leave it alone (and not release it).
class IK3C_Channel
{
public:
    enum eType : uint32_t
    {
        eTrace     = 0,
        eTelemetry = 1
    };

    virtual uint32_t Get_Type() = 0;
    virtual int32_t  Add_Ref() = 0;
    virtual int32_t  Release() = 0;
    // The client tells the channel its slot.
    virtual void On_Init(sK3C_Channel_Info* info) = 0;
    // A record set the server sent to this channel (network sink only); swap is non-zero for the other byte order.
    virtual void On_Receive(uint32_t channel, uint8_t* data, uint32_t size, uint32_t swap) = 0;
    virtual void On_Status(uint32_t channel, const sK3C_Status* status) = 0;
    // The sink is about to close: send the closing data and stop sending. The flag is 1 and not read.
    virtual void On_Flush(uint32_t channel, uint32_t* flag) = 0;

protected:
    ~IK3C_Channel() = default;
};

// The client (sink). The fourteen operations stand in this slot order; the implementation adds its destructor
// and two more after them. Never delete a client: call Release.
class IK3_Client
{
public:
    enum eType : uint32_t
    {
        eZelmar = 0, // network sink
        eFile   = 1, // binary file sink
        eNull   = 3,
        eText   = 4
    };

    virtual eType    Get_Type() = 0;
    virtual int32_t  Add_Ref() = 0;
    virtual int32_t  Release() = 0;
    // 0 when the sink is ready, else the code of its failed initialisation step.
    virtual uint32_t Get_Status() = 0;
    // FALSE (0) for a null pointer.
    virtual int      Get_Status(sK3C_Status* status) = 0;
    virtual int      Get_Info(sK3C_Info* info) = 0;
    virtual uint32_t Register_Channel(IK3C_Channel* channel) = 0;
    virtual uint32_t Unregister_Channel(uint32_t channel) = 0;
    // Delivers one record set of a channel; total is the sum of the chunk sizes.
    virtual uint32_t Sent(uint32_t channel, sK3C_Data_Chunk* chunks, uint32_t count, uint32_t total) = 0;
    // Publishes the client within the process under a name (one name per client); TRUE when published.
    virtual int      Share(const char* name) = 0;
    // The text behind the first option that begins with prefix, or null.
    virtual const char* Get_Argument(const char* prefix) = 0;
    virtual size_t   Get_Channels_Count() = 0;
    // The channel at position index among the occupied slots, with one reference for the caller; null when absent.
    virtual IK3C_Channel* Get_Channel(size_t index) = 0;
    virtual int      Flush() = 0;

protected:
    virtual ~IK3_Client() = default;
};

// Creates a client from an option string (may be null) merged with the process's command line; the command line
// wins. Answers the client with one reference, or null (switched off by "/K3.On=0" or failed: see K3_Last_Error).
K3_EXPORT IK3_Client* K3_Create_Client(const char* options);

// The client's losses (sK3C_Losses) so far; FALSE (0) for a null pointer, a uSize below 4 or a client that this copy of
// the library did not create.
K3_EXPORT int K3_Get_Losses(IK3_Client* client, sK3C_Losses* losses);

// The calling thread's last error code (eK3_Error), reset to 0 by the call.
K3_EXPORT uint32_t K3_Last_Error();

// The client published under name in this process, with one reference for the caller, or null.
K3_EXPORT IK3_Client* K3_Get_Shared(const char* name);

// Flushes every client of the process's crash registry.
K3_EXPORT void K3_Flush();

// Unpublishes and closes every client of the crash registry, then removes the registry. Meant for a crash.
K3_EXPORT void K3_Exceptional_Flush();

// Installs the crash-signal handler once per library copy; a fatal signal then runs K3_Exceptional_Flush.
K3_EXPORT void K3_Set_Crash_Handler();

// Kept for callers that pair it with K3_Set_Crash_Handler; does nothing.
K3_EXPORT void K3_Clr_Crash_Handler();
