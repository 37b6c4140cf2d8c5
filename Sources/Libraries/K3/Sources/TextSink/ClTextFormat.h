// Layout of the text sink's lines: a "/K3.Format=" string of two-letter directives and literal text, parsed
// once into a list of nodes and rendered for each decoded record into a line buffer that only grows.
#pragma once

#include "ClTextSink.h"

#include <cstdint>

class CClTextFormat
{
public:
    // Appends one field of the line record at the write position.
    typedef void (*tDirective)(CClTextFormat* format, CClTextSink::sLog& line);

    struct sNode
    {
        char*      pText;      // owned, NUL-terminated; null when the node carries no text
        uint64_t   qwLength;
        tDirective pFunction;  // null for a node that only carries text
        sNode*     pNext;
    };

    static constexpr const char* DEFAULT_FORMAT = "%cn #%ix [%tf] %lv Tr:#%ti:%tn CPU:%cc Md:%mn {%fs:%fl:%fn} %ms";
    static constexpr uint64_t LINE_INITIAL = 4096;

    CClTextFormat() = default;
    ~CClTextFormat();
    CClTextFormat(const CClTextFormat&) = delete;
    CClTextFormat& operator=(const CClTextFormat&) = delete;

    // The format of "/K3.Format=" when it parses, else the default; 0, or 2 when not even that can be made.
    uint32_t Init(char** arguments, int32_t count);
    // 0 when at least one directive was found and every node was made; 2 otherwise (no node is kept then).
    uint32_t ParseFormat(const char* format);
    // The directive named by the first two characters of text, or null.
    static tDirective GetFormatFunction(const char* name);

    // Builds the line of one record; the text stays valid until the next call. False without a line buffer.
    bool Render(CClTextSink::sLog& line, const char*& text, uint64_t& length);

    const sNode* Get_Nodes() const { return m_pFirst; }

    // Used by the directives: appends bytes after making sure `spare` more bytes than them are free.
    void Append(const char* text, uint64_t length, uint64_t spare);
    // A number field: Field answers where it starts, with at least 320 free bytes behind (null when the line
    // cannot grow); Commit takes its end.
    char* Field();
    void Commit(char* end);

private:
    bool Make_Room(uint64_t need, uint64_t grow);
    sNode* AddFormatNode(const char* text, uint64_t length, tDirective function);
    void Clear();

    sNode*   m_pFirst = nullptr;
    sNode*   m_pLast = nullptr;
    char*    m_pLine = nullptr;
    uint64_t m_qwPosition = 0;
    uint64_t m_qwCapacity = 0;
};
