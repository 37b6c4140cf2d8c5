// Trace records for the match-expression tests, filled into a Tz::stTrace as a stream reader fills one.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "Predicate_Trace.h"

struct sTestRecord
{
    uint32_t    level = 2;
    uint16_t    id = 1;
    uint32_t    sequence = 0;
    uint8_t     cpu = 0;
    uint32_t    module = 0;
    uint32_t    thread = 0;
    uint64_t    time = 0;
    uint16_t    line = 0;
    const char* file = "main.cpp";
    const char* func = "Run";
    const char* text = "hello";     // null: a record without a message

    // Setters that chain, for tables of cases.
    sTestRecord& Level(uint32_t v) { level = v; return *this; }
    sTestRecord& ID(uint16_t v) { id = v; return *this; }
    sTestRecord& Sequence(uint32_t v) { sequence = v; return *this; }
    sTestRecord& Cpu(uint8_t v) { cpu = v; return *this; }
    sTestRecord& Module(uint32_t v) { module = v; return *this; }
    sTestRecord& Thread(uint32_t v) { thread = v; return *this; }
    sTestRecord& Time(uint64_t v) { time = v; return *this; }
    sTestRecord& Line(uint16_t v) { line = v; return *this; }
    sTestRecord& File(const char* v) { file = v; return *this; }
    sTestRecord& Func(const char* v) { func = v; return *this; }
    sTestRecord& Text(const char* v) { text = v; return *this; }

    // The record points into this object's own strings; the message goes into `buffer` as a reader copies it.
    Tz::stTrace Fill(std::string& buffer) const
    {
        Tz::stTrace trace;
        memset(&trace, 0, sizeof(trace));
        trace.dwLevel = level;
        trace.wID = id;
        trace.dwSequence = sequence;
        trace.bCPU = cpu;
        trace.dwModuleID = module;
        trace.dwThreadID = thread;
        trace.qwTime = time;
        trace.wLine = line;
        trace.pFilePath = const_cast<char*>(file);
        trace.pFileName = const_cast<char*>(file);
        trace.pFunction = const_cast<char*>(func);
        if (text)
        {
            buffer.assign(text);
            buffer.push_back('\0');
            trace.pText = &buffer[0];
            trace.qwTextSize = buffer.size();
        }
        return trace;
    }
};

// A predicate owned the way the viewer owns one: made on the heap, ended through Release.
struct sPredicateHolder
{
    CPr_Trace* p = new CPr_Trace();
    sPredicateHolder() = default;
    sPredicateHolder(const sPredicateHolder&) = delete;
    sPredicateHolder& operator=(const sPredicateHolder&) = delete;
    ~sPredicateHolder() { p->Release(); }
    CPr_Trace* operator->() const { return p; }

    bool Matches(const sTestRecord& record) const
    {
        std::string buffer;
        const Tz::stTrace trace = record.Fill(buffer);
        return p->Check(&trace) == 0;
    }
};
