// GUIDs identify plug-ins, configuration elements and stream types across separately built binaries.
// The text form is the one written into the configuration document and read back from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// 16 bytes: u32, u16, u16, then 8 bytes; the integers are little-endian in memory.
struct GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t  Data4[8];
};

static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
static_assert(offsetof(GUID, Data1) == 0, "GUID layout");
static_assert(offsetof(GUID, Data2) == 4, "GUID layout");
static_assert(offsetof(GUID, Data3) == 6, "GUID layout");
static_assert(offsetof(GUID, Data4) == 8, "GUID layout");

namespace Tz
{

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" plus the terminator.
constexpr size_t GUID_TEXT_SIZE = 39;

inline bool GUID_Equal(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (size_t i = 0; i < sizeof(a.Data4); ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}

// Writes the upper-case text form; the buffer must hold GUID_TEXT_SIZE bytes.
inline void GUID_To_Text(const GUID& guid, char (&text)[GUID_TEXT_SIZE])
{
    snprintf(text, sizeof(text), "{%.8X-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X}",
             static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
             static_cast<unsigned>(guid.Data3), static_cast<unsigned>(guid.Data4[0]),
             static_cast<unsigned>(guid.Data4[1]), static_cast<unsigned>(guid.Data4[2]),
             static_cast<unsigned>(guid.Data4[3]), static_cast<unsigned>(guid.Data4[4]),
             static_cast<unsigned>(guid.Data4[5]), static_cast<unsigned>(guid.Data4[6]),
             static_cast<unsigned>(guid.Data4[7]));
}

namespace Detail
{
inline int Hex_Digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

inline bool Hex_Field(const char* text, size_t digits, uint32_t& value)
{
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int digit = Hex_Digit(text[i]);
        if (digit < 0) {
            return false;
        }
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return true;
}
} // namespace Detail

// Reads the text form in either letter case. Needs at least 38 characters with '{' first and '}' at 37;
// the separators at 9, 14, 19 and 24 and anything after the closing brace are not examined, as
// configuration files written by hand vary there. Answers false (guid untouched) otherwise.
inline bool GUID_From_Text(const char* text, GUID& guid)
{
    if (text == nullptr) {
        return false;
    }
    size_t length = 0;
    while (length < 38 && text[length] != '\0') {
        ++length;
    }
    if (length < 38 || text[0] != '{' || text[37] != '}') {
        return false;
    }
    GUID result{};
    uint32_t field = 0;
    if (!Detail::Hex_Field(text + 1, 8, field)) {
        return false;
    }
    result.Data1 = field;
    if (!Detail::Hex_Field(text + 10, 4, field)) {
        return false;
    }
    result.Data2 = static_cast<uint16_t>(field);
    if (!Detail::Hex_Field(text + 15, 4, field)) {
        return false;
    }
    result.Data3 = static_cast<uint16_t>(field);
    static const size_t byteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (size_t i = 0; i < 8; ++i) {
        if (!Detail::Hex_Field(text + byteAt[i], 2, field)) {
            return false;
        }
        result.Data4[i] = static_cast<uint8_t>(field);
    }
    guid = result;
    return true;
}

// Stream types.
constexpr GUID GUID_STREAM_TRACE = {0x3AC067E2, 0xCA3A, 0x4207, {0xB5, 0xB2, 0x3C, 0xC1, 0xF7, 0x7A, 0x67, 0x4A}};
constexpr GUID GUID_STREAM_TELEMETRY = {0xD6C2CCE3, 0xCA34, 0x4B0A, {0x35, 0xC8, 0xAB, 0x85, 0x27, 0x7F, 0xB7, 0xDA}};

// Plug-ins (also the GUIDs of their configuration elements) and the main window's element.
constexpr GUID GUID_VIEWER_TRACE = {0xC6206BEB, 0xC4FA, 0xB267, {0x15, 0xAA, 0xB3, 0xB2, 0xB4, 0xAC, 0x31, 0x6D}};
constexpr GUID GUID_VIEWER_TELEMETRY = {0xB539DE44, 0x7E6A, 0x4EA7, {0xA7, 0x41, 0x46, 0xF8, 0xE5, 0x7C, 0x6C, 0x64}};
constexpr GUID GUID_PROVIDER_NETWORK = {0x4CA06FED, 0xF30A, 0x4607, {0xA5, 0xB7, 0x3D, 0xB1, 0xFA, 0x7E, 0x77, 0x5A}};
constexpr GUID GUID_PROVIDER_DUMP = {0x0E90CC79, 0xD5C6, 0x4DFB, {0xA9, 0xE1, 0xA3, 0xFF, 0x11, 0x59, 0xF6, 0x4E}};
constexpr GUID GUID_STORAGE_TRACE = {0xC5206AEB, 0xD40A, 0xBC07, {0x65, 0xC6, 0x2A, 0xB9, 0xFB, 0x8C, 0x99, 0x2D}};
constexpr GUID GUID_STORAGE_TELEMETRY_V1 =
    {0x47A5C326, 0xB4F2, 0x426C, {0xB9, 0x57, 0x23, 0x2B, 0x96, 0x96, 0x45, 0x28}};
constexpr GUID GUID_STORAGE_TELEMETRY_V2 =
    {0x9f770104, 0x081f, 0x48cd, {0x98, 0xf7, 0x5a, 0x10, 0x06, 0xf1, 0xad, 0x60}};
constexpr GUID GUID_DISPATCHER_CORE = {0x147b2d32, 0x8b8d, 0x4695, {0x89, 0x68, 0x9d, 0xa3, 0x27, 0x8c, 0x79, 0x22}};
constexpr GUID GUID_MAIN_WINDOW = {0x3826DD3C, 0x0AA8, 0x4F09, {0xA8, 0xC3, 0x6E, 0xB6, 0x00, 0x73, 0x44, 0xD2}};

} // namespace Tz
