// Syslog back-end: the header "<priority>1 time host program pid - - " and the line, cut to the packet size,
// with a zero byte behind it, one datagram per line.
#include "ClTextSyslog.h"

#include "Client.h"

#include "Shared/UDP_NB.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr uint64_t EPOCH_1601_TO_1970 = 0x019DB1DED53E8000ull;
constexpr uint64_t TICKS_PER_SECOND = 10000000;
// Each tick is a hundred nanoseconds, since TICKS_PER_SECOND is ten million; Build divides by ten
// thousand to get milliseconds.
constexpr size_t NAME_MAX_CHARS = 95;

// The header fields are separated by single spaces, so a space inside the host or program name
// would split a field; each space becomes an underscore.
void Blanks_To_Underscores(char* text)
{
    for (; *text; ++text)
    {
        if (*text == ' ')
        {
            *text = '_';
        }
    }
}

} // namespace

CClTextSyslog::CClTextSyslog()
    : m_dwProcess_ID(static_cast<uint32_t>(getpid()))
{
    if (gethostname(m_pHost, sizeof(m_pHost)) != 0)
    {
        snprintf(m_pHost, sizeof(m_pHost), "%s", "Unknown:Error");
    }
    m_pHost[NAME_MAX_CHARS] = 0;

    // NAME_MAX_CHARS + 1 is 96 bytes with the terminator, which fits in the 100-byte program
    // array.
    K3_Program_Name(m_pProgram, NAME_MAX_CHARS + 1);
    Blanks_To_Underscores(m_pHost);
    Blanks_To_Underscores(m_pProgram);
}

// Both pointers start as null, so this also runs correctly when Initialize was never called or
// stopped early.
CClTextSyslog::~CClTextSyslog()
{
    delete m_pSocket;
    m_pSocket = nullptr;
    free(m_pPacket);
    m_pPacket = nullptr;
}

uint32_t CClTextSyslog::Initialize(char** arguments, int32_t count)
{
    const char* address = Get_Argument_Text_Value(arguments, count, "/K3.Addr=");
    const char* port = Get_Argument_Text_Value(arguments, count, "/K3.Port=");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* results = nullptr;
    if (getaddrinfo(address ? address : "127.0.0.1", port ? port : "514", &hints, &results) == 0)
    {
        // The loop ends at the first IPv4 or IPv6 UDP result whose socket opens; a socket
        // answering -1 is deleted and the next result tried.
        for (const addrinfo* at = results; at && !m_pSocket; at = at->ai_next)
        {
            if ((at->ai_family != AF_INET && at->ai_family != AF_INET6) || at->ai_socktype != SOCK_DGRAM ||
                at->ai_protocol != IPPROTO_UDP)
            {
                continue;
            }
            m_pSocket = new (std::nothrow) CUDP_Socket(nullptr, at->ai_addr, 0);
            if (m_pSocket && m_pSocket->Get_Socket() == -1)
            {
                delete m_pSocket;
                m_pSocket = nullptr;
            }
        }
        freeaddrinfo(results);
    }
    if (!m_pSocket)
    {
        K3_Set_Last_Error(K3_ERROR_ADDRESS);
        return 2;
    }

    if (const char* facility = Get_Argument_Text_Value(arguments, count, "/K3.Facility="))
    {
        // The facility is taken as decimal with no range check; text without digits gives 0.
        m_dwFacility = static_cast<uint32_t>(strtoul(facility, nullptr, 10));
    }
    if (const char* size = Get_Argument_Text_Value(arguments, count, "/K3.PSize="))
    {
        // Clamped to [PACKET_MIN, PACKET_MAX]: 100 becomes 512 and 70000 becomes 65507; without
        // the option the default of 1472 stays.
        m_qwPacket_Size = strtoull(size, nullptr, 10);
        if (m_qwPacket_Size < PACKET_MIN)
        {
            m_qwPacket_Size = PACKET_MIN;
        }
        if (m_qwPacket_Size > PACKET_MAX)
        {
            m_qwPacket_Size = PACKET_MAX;
        }
    }
    m_pPacket = static_cast<char*>(malloc(m_qwPacket_Size));
    if (!m_pPacket)
    {
        K3_Set_Last_Error(K3_ERROR_MEMORY);
        printf("Memory allocation fails!");
        return 2;
    }
    return 0;
}

uint64_t CClTextSyslog::Build(const sLog& line, const char* text, size_t length)
{
    if (!m_pPacket)
    {
        return 0;
    }
    // Levels above 5 share the last severity; for example facility 1 and level 3 give priority 1 *
    // 8 + 4 = 12.
    const uint32_t level = line.dwLevel > 5 ? 5 : line.dwLevel;
    const uint32_t priority = m_dwFacility * 8 + m_pSeverity[level];

    // Times before 1970 are printed as the epoch instead of wrapping around.
    const uint64_t ticks = line.qwTime > EPOCH_1601_TO_1970 ? line.qwTime - EPOCH_1601_TO_1970 : 0;
    const time_t seconds = static_cast<time_t>(ticks / TICKS_PER_SECOND);
    // The remainder of a second in ticks, cut to milliseconds: 2345678 ticks give 234.
    const int milliseconds = static_cast<int>((ticks % TICKS_PER_SECOND) / 10000);
    tm utc{};
    if (!gmtime_r(&seconds, &utc))
    {
        return 0;
    }
    // snprintf answers the length it would have written, so a truncated header shows up in the
    // test below as header + 1 >= size.
    const int header = snprintf(m_pPacket, m_qwPacket_Size, "<%u>1 %04d-%02d-%02dT%02d:%02d:%02d.%03dZ %s %s %u - - ",
                                priority, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                utc.tm_sec, milliseconds, m_pHost, m_pProgram, m_dwProcess_ID);
    // A header that leaves no room for the text and its zero byte is not sent either.
    if (header <= 0 || static_cast<uint64_t>(header) + 1 >= m_qwPacket_Size)
    {
        return 0;
    }
    // room counts the bytes after the header, the terminator's included; with size 512 and a
    // 60-byte header, room is 452, a 1000-byte line is cut to 451 bytes and the datagram is 512
    // bytes.
    const uint64_t room = m_qwPacket_Size - static_cast<uint64_t>(header);
    const uint64_t take = length < room ? length : room - 1;
    if (take)
    {
        memcpy(m_pPacket + header, text, take);
    }
    m_pPacket[header + take] = 0;
    // The size counts the zero byte, and it fits in uint32_t because the packet size never exceeds
    // PACKET_MAX.
    return static_cast<uint64_t>(header) + take + 1;
}

// Answers 0 in every case; a line is dropped without notice when there is no socket or Build
// answers 0.
uint32_t CClTextSyslog::Log(const sLog& line, const char* text, size_t length)
{
    if (!m_pSocket)
    {
        return 0;
    }
    const uint64_t size = Build(line, text, length);
    if (size)
    {
        m_pSocket->Send(m_pSocket->Get_Address(), m_pSocket->Get_Address_Length(), m_pPacket,
                        static_cast<uint32_t>(size));
    }
    return 0;
}
