// Arbitrary message, file and function texts (separated by NUL bytes; a missing part is a null name) exported as
// one CSV record and read back by a strict RFC 4180 reader: the file must parse and give the texts back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "CsvReader.h"
#include "Export.h"

namespace
{

// Serves one record at index 0 and fails any other index. The filter calls report not done or
// failure, and Add_Ref and Release return 1 without doing anything, so the stack object outlives
// the export that uses it.
class COneRecordReader final : public Tz::ITraceReader
{
public:
    std::string text;
    std::string file;
    std::string function;
    bool        hasFile = false;
    bool        hasFunction = false;

    int32_t Get_Counters(const uint64_t**) override { return Tz::eNotDone; }
    int32_t Get_Count(uint64_t* count) override
    {
        *count = 1;
        return Tz::eOk;
    }
    int32_t Get_Trace(uint64_t index, Tz::stTrace* record, unsigned int withTexts) override
    {
        if (index != 0)
        {
            return Tz::eFailure;
        }
        // A sequence above 2^31, checked as the text "4000000000" in the first column, so the
        // number must be written as unsigned.
        record->dwSequence = 4000000000u;
        // A missing part becomes a null name. An empty part gives &file[0], which points at the
        // empty string's terminating NUL, so it stays an empty name rather than a null one.
        record->pFileName = hasFile ? &file[0] : nullptr;
        record->pFunction = hasFunction ? &function[0] : nullptr;
        if (withTexts == 1)
        {
            // Copies at most the buffer size minus one, so the terminator written next always
            // fits.
            const size_t size = std::min<size_t>(text.size(), static_cast<size_t>(record->qwTextSize) - 1);
            memcpy(record->pText, text.data(), size);
            record->pText[size] = 0;
        }
        return Tz::eOk;
    }
    int32_t Set_Filter(Tz::ITraceFilter*, const char*, Tz::ITraceReader**) override { return Tz::eNotDone; }
    int32_t Get_Filter_Status(uint32_t*) override { return Tz::eFailure; }
    int32_t Clr_Filter(unsigned int) override { return Tz::eFailure; }
    int32_t Add_Ref() override { return 1; }
    int32_t Release() override { return 1; }
};

std::string Path()
{
    // Uses /dev/shm when it is writable and /tmp otherwise. The process id in the name keeps
    // parallel fuzzing processes from sharing a file.
    const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(folder) + "/zelmar_csv_fuzz_" + std::to_string(getpid()) + ".csv";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Static, so the path is built once per process.
    static const std::string path = Path();
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at no more than two NULs, so the third part keeps any later ones. For example,
    // "a\0b\0c\0d" gives "a", "b" and "c\0d"; "a" gives only the message; "a\0" gives an empty
    // file name and no function.
    while (parts.size() < 2)
    {
        const size_t end = input.find('\0', start);
        if (end == std::string::npos)
        {
            break;
        }
        parts.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    parts.push_back(input.substr(start));

    COneRecordReader reader;
    // A message longer than the export's buffer is cut there, as a reader cuts it.
    reader.text = parts[0].substr(0, std::min<size_t>(strnlen(parts[0].c_str(), parts[0].size()),
                                                      CExport::TEXT_CAPACITY - 1));
    reader.hasFile = parts.size() > 1;
    reader.file = reader.hasFile ? parts[1] : std::string();
    reader.hasFunction = parts.size() > 2;
    // The last part may hold more NULs: a name ends at the first.
    reader.function = reader.hasFunction ? std::string(parts[2].c_str()) : std::string();

    // Selects every column. The check below reads columns 0, 7, 8 and 9, which hold the sequence,
    // the text, the file and the function in header order.
    uint32_t columns[CExport::COLUMNS];
    CExport::Select_Columns(true, nullptr, columns);
    CExport worker;
    worker.Initialize(0, nullptr, columns, &reader, path.c_str(), CExport::eFormatCsv);
    // Called directly on this thread, so the file is complete when the call returns.
    worker.SLT_Export_Csv();

    std::ifstream stream(path, std::ios::binary);
    std::stringstream bytes;
    bytes << stream.rdbuf();
    const std::string csv = bytes.str();
    // The file is removed before the checks, so a run that traps leaves nothing behind.
    unlink(path.c_str());
    bool wellFormed = false;
    // Skips the three-byte BOM. A shorter file parses as no rows and so fails the row count.
    const auto rows = Parse_Csv(csv.size() >= 3 ? csv.substr(3) : std::string(), &wellFormed);
    // Expects two rows: the header and the record. A null name must read back as an empty field,
    // which is what reader.file holds then.
    if (!wellFormed || rows.size() != 2 || rows[1].size() != CExport::COLUMNS || rows[1][0] != "4000000000" ||
        rows[1][7] != reader.text || rows[1][8] != reader.file || rows[1][9] != reader.function)
    {
        fprintf(stderr, "CSV does not give the texts back\n");
        __builtin_trap();
    }
    return 0;
}
