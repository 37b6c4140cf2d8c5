// Reading the server's answers: every length that arrives from the network is checked before the bytes behind it
// are read. Shared by the protocol engine, the channel thread and the answer fuzzer.
#pragma once

#include "TPacket.h"

#include <cstdint>

enum class eK3_Answer_Check
{
    eOK,
    eShort,      // fewer bytes than a header
    eBad_Size,   // size field below a header or beyond what arrived
    eBad_CRC,
    eBad_Body,   // an acknowledgment or a report too short for its body
};

struct sK3_Answer
{
    uint16_t type = 0;
    uint16_t flags = 0;
    uint16_t size = 0;
    uint16_t clientId = 0;
    uint32_t id = 0;
    uint32_t answeredId = 0;        // acknowledgment: acknowledged ID; report: answered ID
    uint16_t result = 0;            // acknowledgment only
    const uint8_t* bitmap = nullptr; // report only
    uint32_t bitmapBytes = 0;
};

// Checks a received datagram and reads its header and body. Types other than 9 and 10 pass with their header only.
eK3_Answer_Check K3_Parse_Answer(const uint8_t* data, uint32_t received, sK3_Answer* answer);

// Walks the extension records of an acknowledgment (flag 0x40) from offset 20 to its size, calling
// visit(type, record, recordSize) for each whole record. A record whose size is below its head or beyond what
// remains ends the walk. `size` must already be checked against what arrived.
template <class Visit>
void K3_Walk_Extensions(const uint8_t* packet, uint32_t size, Visit visit)
{
    uint32_t at = K3Net::ACK_SIZE;
    while (at < size && size - at > K3Net::EXTENSION_HEAD)
    {
        uint16_t type = K3Net::Read_U16(packet + at);
        uint16_t length = K3Net::Read_U16(packet + at + 2);
        if (length < K3Net::EXTENSION_HEAD || length > size - at)
        {
            return;
        }
        visit(type, packet + at, static_cast<uint32_t>(length));
        at += length;
    }
}

// Walks channel chunks in [data, data + size), calling visit(channel, payload, payloadSize) for each whole chunk.
// A head whose size is below the head or beyond what remains ends the walk.
template <class Visit>
void K3_Walk_Chunks(const uint8_t* data, uint32_t size, Visit visit)
{
    uint32_t at = 0;
    while (size - at >= K3Net::CHUNK_HEAD)
    {
        uint32_t head = K3Net::Read_U32(data + at);
        uint32_t length = head & K3Net::CHUNK_SIZE_MASK;
        if (length < K3Net::CHUNK_HEAD || length > size - at)
        {
            return;
        }
        visit(head >> K3Net::CHUNK_CHANNEL_SHIFT, data + at + K3Net::CHUNK_HEAD, length - K3Net::CHUNK_HEAD);
        at += length;
    }
}

// The server's receive buffer size from a server-information record, or 0 when the record is too short to hold it.
inline uint32_t K3_Server_Buffer(const uint8_t* record, uint32_t recordSize)
{
    if (recordSize < K3Net::SERVER_INFO_MIN_SIZE)
    {
        return 0;
    }
    return K3Net::Read_U32(record + K3Net::SERVER_INFO_BUFFER_OFFSET);
}

// True when the acknowledgment carries channel commands: behind its body under flag 0x10, or in a type-1 record.
bool K3_Has_Channel_Commands(const uint8_t* packet, const sK3_Answer& answer);

// Calls visit(channel, payload, payloadSize) for every channel command the acknowledgment carries, in order.
template <class Visit>
void K3_Walk_Channel_Commands(const uint8_t* packet, uint32_t size, uint16_t flags, Visit visit)
{
    if (size < K3Net::ACK_SIZE)
    {
        return;
    }
    if (flags & K3Net::FLAG_EXTENSIONS)
    {
        K3_Walk_Extensions(packet, size, [&](uint16_t type, const uint8_t* record, uint32_t length) {
            if (type == K3Net::EXTENSION_CHANNELS)
            {
                K3_Walk_Chunks(record + K3Net::EXTENSION_HEAD, length - K3Net::EXTENSION_HEAD, visit);
            }
        });
        return;
    }
    K3_Walk_Chunks(packet + K3Net::ACK_SIZE, size - K3Net::ACK_SIZE, visit);
}
