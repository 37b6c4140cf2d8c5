// Single running instance: the first start binds UDP 127.0.0.1:9012 and queues what later starts of the same user
// send (bring to front, open a file); a later start hands its files over and ends. One datagram is one packet:
// checksum, command, flags and size (u32 each, little-endian), then the payload.
#pragma once

#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/types.h>

#include "Shared/Lists.h"
#include "Shared/Lock.h"
#include "Shared/MEvent.h"

class CUDP_Socket;

namespace Remote
{
constexpr uint16_t PORT = 9012;
constexpr uint32_t HEADER_SIZE = 16;
constexpr uint32_t ACK_SIZE = 20;
// The largest datagram either side reads.
constexpr uint32_t MAX_DATAGRAM = 65535;
// Flags bit: the receiver skips the checksum. It only spares an integrity check, it never grants anything.
constexpr uint32_t FLAG_NO_CHECKSUM = 8;

enum eCommand : uint32_t
{
    eBringToFront = 0,
    eOpenFile = 1,
    eNoMeaning = 2,
    ePing = 3,
    eAck = 4,
};

enum eStatus : uint32_t
{
    eAccepted = 0,
    eRefused = 1,
};

// CRC-32 of the reflected IEEE polynomial, started at 0xFFFFFFFF, without the final inversion.
uint32_t Checksum(const uint8_t* data, size_t size, uint32_t crc = 0xFFFFFFFFu);

uint32_t Read_U32(const uint8_t* at);
void Write_U32(uint8_t* at, uint32_t value);

// Writes a whole packet (header, payload, checksum) into buffer; answers its size, or 0 when it does not fit.
uint32_t Make_Packet(uint8_t* buffer, size_t capacity, uint32_t command, const void* payload = nullptr,
                     size_t length = 0);
// An acknowledgement: exactly 20 bytes, command 4, a valid checksum (unless flagged) and status 0.
bool Is_Accepted_Ack(const uint8_t* packet, size_t received);

// What the server does with one received datagram.
struct stVerdict
{
    enum eAction
    {
        eDrop,      // no answer
        eAnswer,    // answer with status, do not queue
        eQueue,     // queue (command 0, 1 or 2) and answer 0, unless the queue is full
    };
    eAction action = eDrop;
    uint32_t status = eAccepted;
    uint32_t command = 0;
    uint32_t size = 0;      // bytes of the packet, from its size field, within what was received
};
// Judges a datagram of `received` bytes without reading beyond them.
stVerdict Examine(const uint8_t* packet, size_t received);

// True when every socket of the UDP table bound to `port` on 127.0.0.1 or any address belongs to uid, and there
// is at least one. `table` is the kernel's text table ("/proc/net/udp").
bool Port_Owned_By(uint16_t port, uid_t uid, const char* table = "/proc/net/udp");

// Sends one datagram within a budget: waits up to 10 ms at a time for room, retries after 5 ms pauses.
bool Send_Within(int socket, const sockaddr_in& to, const uint8_t* data, size_t size, int budgetMs);

sockaddr_in Address();
} // namespace Remote

class CRemoteServer
{
public:
    struct stCommand
    {
        uint32_t command = 0;
        uint8_t* copy = nullptr;    // malloc'd copy of the whole packet, or null when the copy failed
        uint64_t size = 0;
    };

    // Bounds of the queue: further commands are refused with status 1 until the window has taken some.
    static constexpr uint32_t MAX_COMMANDS = 4096;
    static constexpr uint64_t MAX_BYTES = 16u << 20;

    CRemoteServer();
    virtual ~CRemoteServer();
    CRemoteServer(const CRemoteServer&) = delete;
    CRemoteServer& operator=(const CRemoteServer&) = delete;

    // Binds the port, retrying every 250 ms within the budget, and starts the receive thread.
    bool Start(uint32_t budgetMs);

    // The oldest queued command without waiting, or null. The caller frees it with Free.
    stCommand* Take();
    static void Free(stCommand* command);
    uint32_t Queued();

private:
    class CQueue final : public CListPool<stCommand*>
    {
    public:
        CQueue() : CListPool<stCommand*>(128) {}
        ~CQueue() override { Clear(1); }
        int Data_Release(stCommand* command) override
        {
            Free(command);
            return 0;
        }
    };

    static void* Static_Comm_Routine(void* server);
    void Comm_Routine();
    void Handle(const sockaddr_in& from, uint32_t received);
    bool Enqueue(uint32_t command, uint32_t size);
    void Answer(const sockaddr_in& to, uint32_t status);

    CUDP_Socket* m_pSocket = nullptr;
    // Guards the queue, the start and the destruction; a datagram is received and answered outside it.
    CLock m_cLock;
    CMEvent m_cExit;
    CMEvent m_cCommand;
    bool m_bEvents = false;
    pthread_t m_hThread{};
    bool m_bStarted = false;
    CQueue m_cQueue;
    uint64_t m_uQueuedBytes = 0;
    uid_t m_uUid;
    uint8_t m_pBuffer[65536];
};

class CRemoteClient
{
public:
    CRemoteClient();
    virtual ~CRemoteClient();
    CRemoteClient(const CRemoteClient&) = delete;
    CRemoteClient& operator=(const CRemoteClient&) = delete;

    bool Is_Ready() const;
    // Seals the packet in the buffer and sends it within the budget.
    bool Send(int budgetMs);
    // Waits for an accepted acknowledgement from 127.0.0.1:9012; datagrams from elsewhere are ignored.
    bool GetAck(unsigned timeoutMs);
    bool Ping();
    bool BringToFront();
    bool Open_File(const QByteArray& path);

private:
    bool Exchange(uint32_t command, const void* payload, size_t length);

    CUDP_Socket* m_pSocket = nullptr;
    uint8_t m_pBuffer[65536];
};

namespace Remote
{
enum eHandOver
{
    eRunAlone,      // nobody answered: this start runs on its own
    eHandedOver,    // an instance answered: this start ends with exit code 2
};
// The client side of start-up: ping, bring to front, then the files in case-sensitive order. Every path that was
// not handed over is named on errors as "zelmar: not handed over: <path>".
eHandOver Hand_Over(QStringList files, FILE* errors);
} // namespace Remote
