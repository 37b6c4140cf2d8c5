// The channel records of data packets as they follow each other: each chunk (its head, never split across packets,
// names its channel and size) holds records of that channel back to back, whose heads may be split across packets,
// and may go on in the next packets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "K3Client.h"
#include "TPacket.h"

class CChunk_Walk
{
public:
    // Walks the data of one packet (from its header to `size`), going on with the chunk the last one left open:
    // `begin(channel, offset)` at a chunk's head, `record(channel, header)` at each record's head that makes sense
    // (a head that makes none takes the rest of its chunk), `described(channel, stream)` once a stream description
    // (an info record) has passed whole, naming the stream by its bytes, as a server tells one stream from another,
    // and `end(channel)` where a chunk ends. A chunk head that makes no sense ends the packet's walk.
    template <class Begin, class Record, class Described, class End>
    void Walk(const uint8_t* bytes, uint32_t size, Begin&& begin, Record&& record, Described&& described, End&& end)
    {
        uint32_t at = K3Net::HEADER_SIZE;
        while (at < size)
        {
            if (!m_uChunk_Left)
            {
                const uint32_t chunk_head = size - at >= K3Net::CHUNK_HEAD ? K3Net::Read_U32(bytes + at) : 0;
                const uint32_t chunk = chunk_head & K3Net::CHUNK_SIZE_MASK;
                if (chunk < K3Net::CHUNK_HEAD)
                {
                    return;
                }
                m_uChannel = chunk_head >> K3Net::CHUNK_CHANNEL_SHIFT;
                begin(m_uChannel, at);
                at += K3Net::CHUNK_HEAD;
                m_uChunk_Left = chunk - K3Net::CHUNK_HEAD;
                m_uRecord_Left = 0;
                m_uHave = 0;
                m_bNaming = false;
            }
            if (!m_uRecord_Left && !m_uHave)
            {
                at = Whole_Records(bytes, at, size, record, described);
            }
            if (m_uChunk_Left && at < size)
            {
                at = Piece(bytes, at, size, record, described);
            }
            if (!m_uChunk_Left)
            {
                end(m_uChannel);
            }
        }
    }
    // Bytes of the open chunk still to come in later packets (0: none is open).
    uint32_t Chunk_Left() const { return m_uChunk_Left; }
    uint32_t Channel() const { return m_uChannel; }
    void Reset() { *this = CChunk_Walk(); }
    // A stream's name: its description's bytes, hashed from NAME_BASIS in as many pieces as they come (FNV-1a, 64
    // bits).
    static constexpr uint64_t NAME_BASIS = 0xCBF29CE484222325ull;
    static uint64_t Name(uint64_t name, const uint8_t* bytes, uint32_t size)
    {
        for (uint32_t i = 0; i < size; ++i)
        {
            name = (name ^ bytes[i]) * 0x100000001B3ull;
        }
        return name;
    }

private:
    // The records that lie whole in the packet from `at` on, within the open chunk: the common case, read in place.
    // Answers where the first that does not begins.
    template <class Record, class Described>
    uint32_t Whole_Records(const uint8_t* bytes, uint32_t at, uint32_t size, Record& record, Described& described)
    {
        const uint32_t channel = m_uChannel;
        uint32_t chunk_left = m_uChunk_Left;
        while (chunk_left >= 4 && size - at >= 4)
        {
            const uint32_t header = K3Net::Read_U32(bytes + at);
            const uint32_t length = K3_Record_Size(header);
            if (length < 4 || length > chunk_left || length > size - at)
            {
                break;
            }
            record(channel, header);
            if (K3_Record_Subtype(header) == 0)
            {
                described(channel, Name(NAME_BASIS, bytes + at, length));
            }
            at += length;
            chunk_left -= length;
        }
        m_uChunk_Left = chunk_left;
        return at;
    }
    // One step over a record that does not lie whole in the packet (its head or body goes on in the next one), or
    // over a head that makes no sense. Answers where the step ended.
    template <class Record, class Described>
    uint32_t Piece(const uint8_t* bytes, uint32_t at, uint32_t size, Record& record, Described& described)
    {
        if (!m_uRecord_Left)
        {
            const uint32_t take = std::min({4 - m_uHave, m_uChunk_Left, size - at});
            std::memcpy(m_pHead + m_uHave, bytes + at, take);
            m_uHave += take;
            at += take;
            m_uChunk_Left -= take;
            if (m_uHave < 4 && m_uChunk_Left)
            {
                return at;
            }
            const uint32_t header = m_uHave == 4 ? K3Net::Read_U32(m_pHead) : 0;
            const uint32_t length = K3_Record_Size(header);
            m_uRecord_Left = length >= 4 ? std::min(length - 4, m_uChunk_Left) : m_uChunk_Left;
            m_uHave = 0;
            m_bNaming = false;
            if (length >= 4)
            {
                record(m_uChannel, header);
                m_bNaming = K3_Record_Subtype(header) == 0 && m_uRecord_Left == length - 4;
                m_qwName = Name(NAME_BASIS, m_pHead, 4);
            }
        }
        else
        {
            const uint32_t take = std::min({m_uRecord_Left, m_uChunk_Left, size - at});
            if (m_bNaming)
            {
                m_qwName = Name(m_qwName, bytes + at, take);
            }
            at += take;
            m_uRecord_Left -= take;
            m_uChunk_Left -= take;
        }
        if (m_bNaming && !m_uRecord_Left)
        {
            m_bNaming = false;
            described(m_uChannel, m_qwName);
        }
        return at;
    }
    uint32_t m_uChunk_Left = 0;
    uint32_t m_uRecord_Left = 0;
    uint32_t m_uChannel = 0;
    uint8_t m_pHead[4] = {};
    uint32_t m_uHave = 0;
    bool m_bNaming = false;     // the record is a stream description, whole within its chunk
    uint64_t m_qwName = 0;
};
