// How our providers hand a stream's records to our storages. The core passes the Tz::IStorage that a storage
// plug-in's Create_Storage made, unchanged, to the provider that asked for it; our storages make an
// IStreamWriter, and our providers write every record of the stream through it and take the stream's reader
// from it for Register_New_Stream. Both sides are built from this header, so the layout is theirs alone.
#pragma once

#include <cstdint>

#include "Interfaces/TzPlugin.h"

namespace Zelmar
{

class IStreamWriter : public Tz::IStorage
{
public:
    // One whole K3 record of the stream's channel, starting with its header word (K3_Record_Header: type,
    // subtype, size) and exactly K3_Record_Size(header) bytes long, in the order the sender produced them.
    // The writer copies what it keeps. Answers 0 when stored, 4 when the record was refused (malformed or
    // storage failure; the writer counts it), 8 after Finish.
    virtual int32_t Write(const void* record, uint32_t size) = 0;
    // Adds records lost before they reached the storage (transport loss, provider memory limit); the storage
    // shows the total in its description.
    virtual int32_t Add_Lost(uint64_t records) = 0;
    // No more records will come: the storage flushes and keeps the stream as a finished one.
    virtual int32_t Finish() = 0;
    // The stream's reader, with a reference for the caller (given to Register_New_Stream, which takes it).
    virtual int32_t Get_Reader(Tz::IStorageReader** reader) = 0;
    // The writer starts with one reference, the one Create_Storage hands out.
    virtual int32_t Add_Ref() = 0;
    virtual int32_t Release() = 0;
    // Adds to what the transport knows it lost around the stream while it was live: datagrams the system dropped
    // at the provider's socket (a count for the whole socket, not only this stream's) and the times the sender
    // was evicted to make room for others. The storage shows non-zero totals in its description. Last in the
    // table so that writers built before it keep their layout; those answer Tz::eNotDone.
    virtual int32_t Add_Transport_Loss(uint64_t /*socketDrops*/, uint64_t /*evictions*/) { return Tz::eNotDone; }
    // Whole records of the stream back to back, each stored (or refused and counted) as Write would; one call for
    // a batch saves the writer its per-record lock and clock. Writers that take records one at a time answer
    // Tz::eNotDone and store nothing: the caller then writes each record with Write. Answers 0 when every record
    // was stored, 4 when some were refused, 8 after Finish (nothing stored). After Add_Transport_Loss in the table
    // for the same reason.
    virtual int32_t Write_Records(const void* /*records*/, uint32_t /*size*/) { return Tz::eNotDone; }
    // Puts what the writer holds of the records written so far into the stream's file, written to the system (not
    // synced): a server killed from then on loses none of them. Answers 0 when they are there (or the stream has
    // ended), 4 when the file refused them (they wait in memory and count as lost if they never get there).
    // Writers built before it answer Tz::eNotDone.
    virtual int32_t Write_Out() { return Tz::eNotDone; }
    // Adds records that the sender numbered and that never reached the provider: refused by the sender, discarded
    // at a dropped connection, or lost on the way. The storage keeps the total in the stream's head and shows it
    // when it is not 0.
    virtual int32_t Add_Unarrived(uint64_t /*records*/) { return Tz::eNotDone; }
    // The sender's program ended without a bye (it died, or was taken for gone after a long silence): what it held
    // when it ended never came. The storage keeps it in the stream's head and says so in its description.
    virtual int32_t Note_No_Bye() { return Tz::eNotDone; }
    // The stream's first record is not its channel's first, and why (eStart): the storage keeps it in the stream's
    // head and says where the stream starts and where the records before it are, or that they were not stored.
    virtual int32_t Note_Start(uint32_t /*start*/) { return Tz::eNotDone; }
    // The server is out of descriptors and the stream has been silent a while: everything the writer holds is
    // written out and the stream's files are closed, while the stream stays live (readers open the files again for
    // each read). Answers 0 once they are closed, 4 when something could not be written out (they stay open).
    virtual int32_t Give_Back_Files() { return Tz::eNotDone; }
    // Opens the files given back again, to write on where they end: 0 when they are open (or were never given
    // back), 4 when they cannot be opened (errno tells why); nothing written then reaches them.
    virtual int32_t Take_Back_Files() { return Tz::eNotDone; }
    // What the writer holds of the stream in memory besides the buffers of its records (the stream's state, its
    // tables and its describing records), in bytes: the provider counts it against the bound on what its live
    // streams hold. Writers built before it answer Tz::eNotDone.
    virtual int32_t Get_Held(uint64_t* /*bytes*/) { return Tz::eNotDone; }
    // Adds values of counters (telemetry), or calls and thread or module records (trace), that the provider refused
    // because the stream (or the server) held all the counters or describing records it may: the storage keeps the
    // total in the stream's head and shows it when it is not 0. Writers built before it answer Tz::eNotDone.
    virtual int32_t Add_Refused_Values(uint64_t /*values*/) { return Tz::eNotDone; }
    // The stream's records ended inside one (eShortage_Cut: a log file cut short) or at one that cannot be read
    // (eShortage_Damaged), so that more of them may have been sent than it holds: the storage keeps it in the
    // stream's head and its description says so, in the colour of a loss. Writers built before it answer
    // Tz::eNotDone.
    virtual int32_t Note_Shortage(uint32_t /*shortage*/) { return Tz::eNotDone; }
    // The stream's program holds more than its share of what the live streams may hold: what the writer holds in
    // memory that it can read again from the stream's files (its copy of the describing records) is written out and
    // let go now, though the stream is not quiet (it is read again when needed). Answers 0 when something was let go
    // or nothing was held, 4 when what it holds could not be written out. Writers built before it answer
    // Tz::eNotDone.
    virtual int32_t Give_Back_Held() { return Tz::eNotDone; }
};

// Where the records before a stream's first one are, when that is not its channel's first.
enum eStart : uint32_t
{
    eStart_First = 0,       // the stream starts with its channel's first record
    eStart_Earlier = 1,     // the records before it are in an earlier stream of its program that this server stored
    eStart_Unknown = 2,     // they may be in a stream stored before the server's restart: this run never saw them
    eStart_Not_Stored = 3,  // this server refused or reset its sender's stream earlier: they were never stored
};

// How the records of a stream ended (Note_Shortage).
enum eShortage : uint32_t
{
    eShortage_Whole = 0,
    eShortage_Cut = 1,      // inside a record: what came after it is not there
    eShortage_Damaged = 2,  // at a record that cannot be read
};

} // namespace Zelmar
