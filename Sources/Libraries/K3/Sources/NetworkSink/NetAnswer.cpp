// Checking and reading the answers of the K3 network server.
#include "NetAnswer.h"

eK3_Answer_Check K3_Parse_Answer(const uint8_t* data, uint32_t received, sK3_Answer* answer)
{
    // A null pointer or fewer bytes than a header is refused before any field is read, because
    // every header read below uses a fixed offset inside the first HEADER_SIZE bytes.
    if (!data || received < K3Net::HEADER_SIZE)
    {
        return eK3_Answer_Check::eShort;
    }
    uint32_t size = K3Net::Read_U16(data + K3Net::OFFSET_SIZE);
    // Only the first `size` bytes are used from here on, so extra received bytes are ignored. For
    // example, 100 bytes received with a size field of 120 gives eBad_Size.
    if (size < K3Net::HEADER_SIZE || size > received)
    {
        return eK3_Answer_Check::eBad_Size;
    }
    if (K3_Packet_CRC(data) != K3Net::Read_U32(data + K3Net::OFFSET_CRC))
    {
        return eK3_Answer_Check::eBad_CRC;
    }
    // The header fields are written only after the size and CRC checks pass. They are already
    // filled when eBad_Body is returned below.
    answer->flags = K3Net::Read_U16(data + K3Net::OFFSET_FLAGS);
    answer->type = answer->flags & K3Net::TYPE_MASK;
    answer->size = static_cast<uint16_t>(size);
    answer->clientId = K3Net::Read_U16(data + K3Net::OFFSET_CLIENT);
    answer->id = K3Net::Read_U32(data + K3Net::OFFSET_ID);
    if (answer->type == K3Net::eAcknowledgment)
    {
        if (size < K3Net::ACK_SIZE)
        {
            return eK3_Answer_Check::eBad_Body;
        }
        answer->answeredId = K3Net::Read_U32(data + K3Net::HEADER_SIZE);
        answer->result = K3Net::Read_U16(data + K3Net::HEADER_SIZE + 4);
    }
    else if (answer->type == K3Net::eData_Window_Report)
    {
        if (size < K3Net::WINDOW_REPORT_SIZE)
        {
            return eK3_Answer_Check::eBad_Body;
        }
        answer->answeredId = K3Net::Read_U32(data + K3Net::HEADER_SIZE);
        // The bitmap points into `data` and is not copied, so it is valid only while that buffer
        // is. A report exactly WINDOW_REPORT_SIZE long gives a non-null bitmap with 0 bytes.
        answer->bitmap = data + K3Net::WINDOW_REPORT_SIZE;
        answer->bitmapBytes = size - K3Net::WINDOW_REPORT_SIZE;
    }
    // For any other type, answeredId, result and the bitmap fields keep whatever values `answer`
    // held before.
    return eK3_Answer_Check::eOK;
}

bool K3_Has_Channel_Commands(const uint8_t* packet, const sK3_Answer& answer)
{
    if (answer.type != K3Net::eAcknowledgment)
    {
        return false;
    }
    if (answer.flags & K3Net::FLAG_CHANNEL_DATA)
    {
        return true;
    }
    bool found = false;
    // The walk visits every record, because the lambda cannot stop it. answer.size bounds the
    // walk, so `answer` must come from a successful K3_Parse_Answer of this same packet.
    if (answer.flags & K3Net::FLAG_EXTENSIONS)
    {
        K3_Walk_Extensions(packet, answer.size, [&](uint16_t type, const uint8_t*, uint32_t) {
            found = found || type == K3Net::EXTENSION_CHANNELS;
        });
    }
    return found;
}
