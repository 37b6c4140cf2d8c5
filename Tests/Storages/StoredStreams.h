// Stored streams written the way the server writes them, for the tests of the storages: a writer fed with a
// channel's records and let go. Apart from StorageModule.h, which benchmarks include too, because it checks each step
// with GoogleTest.
#pragma once

#include "StorageModule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Feeds a new stream's writer the records, ends the stream as its sender says (finish) or leaves it as a writer
// gone without a finish does, and lets the writer go: the folder the stream is kept in, empty without a writer.
inline std::string Store_Records(Zelmar::IStreamWriter* writer, const std::vector<std::vector<uint8_t>>& records,
                                 bool finish)
{
    EXPECT_NE(nullptr, writer);
    if (!writer)
    {
        return std::string();
    }
    EXPECT_EQ(0, Feed(writer, records));
    if (finish)
    {
        EXPECT_EQ(0, writer->Finish());
    }
    Tz::IStorageReader* reader = nullptr;
    EXPECT_EQ(0, writer->Get_Reader(&reader));
    writer->Release();
    const std::string folder = Reader_Path(reader);
    if (reader)
    {
        reader->Release();
    }
    return folder;
}
