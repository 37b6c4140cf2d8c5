// Single running instance: the packet codec, the receiving server with its bounded queue and the same-user check,
// and the client that a later start uses to hand its files over.
#include "Remote.h"

#include <QByteArray>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Shared/Clock.h"
#include "Shared/UDP_NB.h"

namespace Remote
{
namespace
{
// Builds the byte-indexed table for Checksum at compile time. Each entry is its index run through
// eight shift-and-reduce steps, so Checksum can fold a whole byte per lookup.
constexpr std::array<uint32_t, 256> Make_Table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1u) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> CRC_TABLE = Make_Table();

// Sleeps ms and takes what really passed off the budget.
void Spend(int& budgetMs, uint32_t& last, uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const uint32_t now = GetTickCount();
    // Unsigned subtraction of tick counts stays right across a wrap of the counter. The budget may
    // end below zero, which callers treat as exhausted.
    budgetMs -= static_cast<int>(now - last);
    last = now;
}

bool From_Loopback(const sockaddr_in& from)
{
    return from.sin_family == AF_INET && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}
} // namespace

uint32_t Checksum(const uint8_t* data, size_t size, uint32_t crc)
{
    // One table lookup per byte. Passing an earlier result as crc continues a checksum over split
    // data. Make_Packet, Is_Accepted_Ack and Examine cover bytes 4 to size, never the checksum
    // field itself.
    for (size_t i = 0; i < size; ++i) {
        crc = CRC_TABLE[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

uint32_t Read_U32(const uint8_t* at)
{
    // Little-endian whatever the host order: bytes 01 02 03 04 read as 0x04030201. Write_U32 is
    // the inverse.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void Write_U32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t Make_Packet(uint8_t* buffer, size_t capacity, uint32_t command, const void* payload, size_t length)
{
    // The payload limit keeps every packet within one datagram the receiver reads: at most 65519
    // payload bytes, since the header takes 16 of the 65535.
    if (!buffer || length > MAX_DATAGRAM - HEADER_SIZE || HEADER_SIZE + length > capacity) {
        return 0;
    }
    const uint32_t size = HEADER_SIZE + static_cast<uint32_t>(length);
    Write_U32(buffer + 4, command);
    // Flags are always written as zero, so every packet built here carries a checksum the receiver
    // verifies.
    Write_U32(buffer + 8, 0);
    Write_U32(buffer + 12, size);
    if (length) {
        memcpy(buffer + HEADER_SIZE, payload, length);
    }
    // Written last because the checksum covers command, flags, size and payload. A ping has no
    // payload, so it is 16 bytes with the checksum over its last 12.
    Write_U32(buffer, Checksum(buffer + 4, size - 4));
    return size;
}

bool Is_Accepted_Ack(const uint8_t* packet, size_t received)
{
    // An acknowledgement is the 16-byte header plus one u32 status, hence exactly 20 bytes. Any
    // other length, command or size field is not an accepted one.
    if (!packet || received != ACK_SIZE || Read_U32(packet + 4) != eAck || Read_U32(packet + 12) != ACK_SIZE) {
        return false;
    }
    if (!(Read_U32(packet + 8) & FLAG_NO_CHECKSUM) && Read_U32(packet) != Checksum(packet + 4, ACK_SIZE - 4)) {
        return false;
    }
    return Read_U32(packet + 16) == eAccepted;
}

stVerdict Examine(const uint8_t* packet, size_t received)
{
    stVerdict verdict;
    // Fewer bytes than a header get no answer at all (eDrop). From here on every rejection is
    // answered with status 1.
    if (!packet || received < HEADER_SIZE) {
        return verdict;
    }
    verdict.action = stVerdict::eAnswer;
    verdict.status = eRefused;
    verdict.command = Read_U32(packet + 4);
    const uint32_t size = Read_U32(packet + 12);
    // The size field is believed only within what arrived.
    if (size < HEADER_SIZE || size > received) {
        return verdict;
    }
    // Bytes past the size field are ignored. For a 30-byte datagram whose size says 20, only 20
    // bytes are checked and later copied by Enqueue.
    verdict.size = size;
    if (!(Read_U32(packet + 8) & FLAG_NO_CHECKSUM) && Read_U32(packet) != Checksum(packet + 4, size - 4)) {
        return verdict;
    }
    // An open-file payload must contain a zero byte so the queued path is terminated. The 19-byte
    // packet from Open_File("/a") carries "/a" plus that zero.
    if (verdict.command == eOpenFile && !memchr(packet + HEADER_SIZE, 0, size - HEADER_SIZE)) {
        return verdict;
    }
    verdict.status = eAccepted;
    // Ping, acknowledgements and unknown commands get status 0 but are not queued; only commands
    // 0, 1 and 2 reach the window.
    if (verdict.command == eBringToFront || verdict.command == eOpenFile || verdict.command == eNoMeaning) {
        verdict.action = stVerdict::eQueue;
    }
    return verdict;
}

bool Port_Owned_By(uint16_t port, uid_t uid, const char* table)
{
    std::ifstream file(table);
    std::string line;
    // The first line is the column header and is skipped. A table that cannot be opened or is
    // empty counts as not owned.
    if (!file || !std::getline(file, line)) {
        return false;
    }
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    bool found = false;
    while (std::getline(file, line)) {
        // "sl: local rem st tx:rx tr:tm retrnsmt uid ...", the local address as the raw u32 in hex.
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long owner = 0;
        // Lines with fewer fields than the uid column are skipped rather than judged.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) {
            continue;
        }
        const size_t colon = local.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        // The hex is the raw value as stored in s_addr, so it is compared with
        // htonl(INADDR_LOOPBACK) directly. Address 0 is a socket bound to any address.
        const uint32_t address = static_cast<uint32_t>(strtoul(local.substr(0, colon).c_str(), nullptr, 16));
        const unsigned long localPort = strtoul(local.substr(colon + 1).c_str(), nullptr, 16);
        if (localPort != port || (address != loopback && address != 0)) {
            continue;
        }
        // One matching socket of another user decides against at once; several sockets of the same
        // user must all pass.
        if (owner != uid) {
            return false;
        }
        found = true;
    }
    return found;
}

bool Send_Within(int socket, const sockaddr_in& to, const uint8_t* data, size_t size, int budgetMs)
{
    uint32_t last = GetTickCount();
    while (true) {
        // An invalid socket or an empty datagram is never sent: the loop only pauses until the
        // budget is gone and then answers false.
        if (socket >= 0 && size > 0) {
            pollfd entry{};
            entry.fd = socket;
            entry.events = POLLOUT;
            int ready = 0;
            // A full send buffer is waited out in 10 ms steps, but never beyond the budget.
            while ((ready = poll(&entry, 1, 10)) == 0) {
                const uint32_t now = GetTickCount();
                budgetMs -= static_cast<int>(now - last);
                last = now;
                if (budgetMs <= 0) {
                    return false;
                }
            }
            // A poll error, failed send or short send falls through to the 5 ms pause, and the
            // whole datagram is retried.
            if (ready > 0 && sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                                    sizeof(to)) == static_cast<ssize_t>(size)) {
                return true;
            }
        }
        Spend(budgetMs, last, 5);
        if (budgetMs <= 0) {
            return false;
        }
    }
}

// Both sides use this address: the server binds it, the client sends to it, and GetAck accepts
// answers only from it.
sockaddr_in Address()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

eHandOver Hand_Over(QStringList files, FILE* errors)
{
    CRemoteClient client;
    // No socket, or no accepted answer to a ping within the Exchange timeouts, means no instance
    // of this user is serving, so the caller runs alone.
    if (!client.Is_Ready() || !client.Ping()) {
        return eRunAlone;
    }
    files.sort(Qt::CaseSensitive);
    int sent = 0;
    // A refused bring-to-front sends no file, so every file is reported on errors. The result is
    // still eHandedOver, because an instance answered the ping.
    if (client.BringToFront()) {
        // Stops at the first file not acknowledged. That file and every later one are reported
        // below: with files a, b and c and b refused, b and c are named.
        for (; sent < files.size(); ++sent) {
            if (!client.Open_File(files[sent].toUtf8())) {
                break;
            }
        }
    }
    for (int i = sent; errors && i < files.size(); ++i) {
        fprintf(errors, "zelmar: not handed over: %s\n", files[i].toUtf8().constData());
    }
    if (errors) {
        fflush(errors);
    }
    return eHandedOver;
}
} // namespace Remote

// -----------------------------------------------------------------------------------------------------------------
// Server

CRemoteServer::CRemoteServer() : m_uUid(geteuid()) {}

CRemoteServer::~CRemoteServer()
{
    // The exit event is set only once both Inits succeeded; the receive thread notices it within
    // about 10 ms.
    if (m_bEvents) {
        m_cExit.Set(0);
    }
    if (m_bStarted) {
        void* result = nullptr;
        // The socket and queue are released only after the join, since Comm_Routine reads the
        // socket and buffer without the lock.
        if (pthread_join(m_hThread, &result) == 0 && !result) {
            m_bStarted = false;
        }
    }
    CLock guard(&m_cLock);
    delete m_pSocket;
    m_pSocket = nullptr;
    m_cQueue.Clear(1);
    m_uQueuedBytes = 0;
}

bool CRemoteServer::Start(uint32_t budgetMs)
{
    CLock guard(&m_cLock);
    // A second Start is refused, also after a failed one that had already bound the socket.
    if (m_pSocket || m_bStarted) {
        return false;
    }
    const sockaddr_in address = Remote::Address();
    int budget = static_cast<int>(budgetMs);
    uint32_t last = GetTickCount();
    // With a budget of 1000 ms the bind is tried about four times: 250 ms are taken off after each
    // failure, and Start gives up at zero.
    while (true) {
        // Without a journal: a port held by the running instance is the expected case, not an error.
        m_pSocket = new CUDP_Socket(nullptr, reinterpret_cast<const sockaddr*>(&address), 1);
        if (m_pSocket->Get_Socket() != -1) {
            // Programs started later (an editor a viewer launches) must not keep the port after this one ends.
            fcntl(m_pSocket->Get_Socket(), F_SETFD, FD_CLOEXEC);
            break;
        }
        delete m_pSocket;
        m_pSocket = nullptr;
        Remote::Spend(budget, last, 250);
        if (budget <= 0) {
            return false;
        }
    }
    if (!m_cCommand.Init(1, 0) || !m_cExit.Init(1, 0)) {
        return false;
    }
    // Marked before the thread is created, so the destructor signals exit to any thread that does
    // start.
    m_bEvents = true;
    if (pthread_create(&m_hThread, nullptr, &CRemoteServer::Static_Comm_Routine, this) != 0) {
        return false;
    }
    m_bStarted = true;
    return true;
}

void* CRemoteServer::Static_Comm_Routine(void* server)
{
    static_cast<CRemoteServer*>(server)->Comm_Routine();
    return nullptr;
}

void CRemoteServer::Comm_Routine()
{
    // The socket is read without the lock: it stays until this thread has been joined.
    while (m_cExit.Wait(0) == IMEvent::NO_SIGNAL) {
        // Waiting on the socket itself wakes for a datagram at once; the exit event is looked at every 10 ms.
        if (!m_pSocket->Is_Ready(CUDP_Socket::eFD_Read, 10)) {
            continue;
        }
        // Each datagram overwrites m_pBuffer. Handle and Enqueue read it before the next Recv, all
        // on this thread.
        sockaddr_storage from{};
        uint32_t received = 0;
        if (!m_pSocket->Recv(&from, reinterpret_cast<char*>(m_pBuffer), Remote::MAX_DATAGRAM, &received)) {
            continue;
        }
        sockaddr_in sender{};
        memcpy(&sender, &from, sizeof(sender));
        // Only this user's own starts are served; anyone else gets silence, as if nobody ran.
        if (!Remote::From_Loopback(sender) || !Remote::Port_Owned_By(ntohs(sender.sin_port), m_uUid)) {
            continue;
        }
        Handle(sender, received);
    }
}

void CRemoteServer::Handle(const sockaddr_in& from, uint32_t received)
{
    const Remote::stVerdict verdict = Remote::Examine(m_pBuffer, received);
    switch (verdict.action) {
    case Remote::stVerdict::eDrop:
        return;
    case Remote::stVerdict::eAnswer:
        Answer(from, verdict.status);
        return;
    case Remote::stVerdict::eQueue:
        // A full queue turns an accepted packet into status 1, so the sender learns its command
        // was not kept.
        Answer(from, Enqueue(verdict.command, verdict.size) ? Remote::eAccepted : Remote::eRefused);
        return;
    }
}

bool CRemoteServer::Enqueue(uint32_t command, uint32_t size)
{
    CLock guard(&m_cLock);
    // Both limits are checked before allocating. With 16 MiB less 10 bytes already queued, a
    // 20-byte packet is refused.
    if (m_cQueue.Get_Count() >= MAX_COMMANDS || m_uQueuedBytes + size > MAX_BYTES) {
        return false;
    }
    auto* entry = new (std::nothrow) stCommand;
    if (!entry) {
        return false;
    }
    entry->command = command;
    entry->size = size;
    // A failed malloc still queues the command without its packet, and such an entry adds nothing
    // to m_uQueuedBytes.
    entry->copy = static_cast<uint8_t*>(malloc(size));
    if (entry->copy) {
        memcpy(entry->copy, m_pBuffer, size);
    }
    if (!m_cQueue.Add_After(m_cQueue.Get_Tail(), entry)) {
        Free(entry);
        return false;
    }
    m_uQueuedBytes += entry->copy ? size : 0;
    // Signals to Take that a command is waiting.
    m_cCommand.Set(0);
    return true;
}

void CRemoteServer::Answer(const sockaddr_in& to, uint32_t status)
{
    // The 4-byte status makes the packet exactly ACK_SIZE, so Make_Packet always fits it.
    uint8_t packet[Remote::ACK_SIZE];
    uint8_t value[4];
    Remote::Write_U32(value, status);
    Remote::Make_Packet(packet, sizeof(packet), Remote::eAck, value, sizeof(value));
    // The result is ignored: an answer not sent within its 25 ms budget leaves the client to time
    // out in GetAck.
    Remote::Send_Within(m_pSocket->Get_Socket(), to, packet, sizeof(packet), 25);
}

CRemoteServer::stCommand* CRemoteServer::Take()
{
    // Returns nothing while the command event is not signalled. This also keeps a server that
    // never started away from its queue.
    if (!m_bEvents || m_cCommand.Wait(0) == IMEvent::NO_SIGNAL) {
        return nullptr;
    }
    CLock guard(&m_cLock);
    auto* cell = m_cQueue.Get_Head();
    if (!cell) {
        return nullptr;
    }
    stCommand* command = cell->element;
    m_cQueue.Cell_Release(cell, 1, 0);
    if (command && command->copy) {
        // Bytes are given back only for entries that carried a copy, matching what Enqueue
        // counted.
        m_uQueuedBytes -= command->size;
    }
    return command;
}

void CRemoteServer::Free(stCommand* command)
{
    if (command) {
        free(command->copy);
        delete command;
    }
}

uint32_t CRemoteServer::Queued()
{
    CLock guard(&m_cLock);
    return m_cQueue.Get_Count();
}

// -----------------------------------------------------------------------------------------------------------------
// Client

CRemoteClient::CRemoteClient()
{
    const sockaddr_in address = Remote::Address();
    m_pSocket = new CUDP_Socket(nullptr, reinterpret_cast<const sockaddr*>(&address), 0);
    // A socket that could not be created leaves m_pSocket null. Is_Ready, Send and GetAck then all
    // report failure.
    if (m_pSocket->Get_Socket() == -1) {
        delete m_pSocket;
        m_pSocket = nullptr;
    }
}

CRemoteClient::~CRemoteClient()
{
    delete m_pSocket;
}

bool CRemoteClient::Is_Ready() const
{
    return m_pSocket != nullptr;
}

bool CRemoteClient::Send(int budgetMs)
{
    // The size is read from the packet already in the buffer, so Send seals whatever Make_Packet
    // wrote last.
    const uint32_t size = Remote::Read_U32(m_pBuffer + 12);
    if (!m_pSocket || size < Remote::HEADER_SIZE || size > sizeof(m_pBuffer)) {
        return false;
    }
    // The checksum is written again over exactly size bytes, replacing any earlier one.
    Remote::Write_U32(m_pBuffer, Remote::Checksum(m_pBuffer + 4, size - 4));
    return Remote::Send_Within(m_pSocket->Get_Socket(), Remote::Address(), m_pBuffer, size, budgetMs);
}

bool CRemoteClient::GetAck(unsigned timeoutMs)
{
    if (!m_pSocket) {
        return false;
    }
    const uint32_t start = GetTickCount();
    while (true) {
        const uint32_t spent = GetTickCount() - start;
        // The wait for data shrinks with the time spent: with a 400 ms timeout and 150 ms gone, it
        // waits at most 250 ms more.
        if (spent >= timeoutMs || !m_pSocket->Is_Ready(CUDP_Socket::eFD_Read, timeoutMs - spent)) {
            return false;
        }
        sockaddr_storage from{};
        uint32_t received = 0;
        if (!m_pSocket->Recv(&from, reinterpret_cast<char*>(m_pBuffer), Remote::MAX_DATAGRAM, &received)) {
            return false;
        }
        sockaddr_in sender{};
        memcpy(&sender, &from, sizeof(sender));
        // Datagrams from other senders are skipped and the wait goes on; the first one from the
        // server decides.
        if (Remote::From_Loopback(sender) && ntohs(sender.sin_port) == Remote::PORT) {
            return Remote::Is_Accepted_Ack(m_pBuffer, received);
        }
    }
}

bool CRemoteClient::Exchange(uint32_t command, const void* payload, size_t length)
{
    if (!Remote::Make_Packet(m_pBuffer, sizeof(m_pBuffer), command, payload, length)) {
        return false;
    }
    // Allows 100 ms to send and 400 ms for the answer, so a ping to a port nobody serves costs up
    // to about half a second.
    return Send(100) && GetAck(400);
}

bool CRemoteClient::Ping()
{
    return Exchange(Remote::ePing, nullptr, 0);
}

bool CRemoteClient::BringToFront()
{
    return Exchange(Remote::eBringToFront, nullptr, 0);
}

bool CRemoteClient::Open_File(const QByteArray& path)
{
    // The path travels with its terminating zero byte.
    return Exchange(Remote::eOpenFile, path.constData(), static_cast<size_t>(path.size()) + 1);
}
