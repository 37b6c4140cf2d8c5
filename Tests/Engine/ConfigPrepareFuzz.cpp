// libFuzzer target: preparing the configuration file at start-up (read, upgrade, back up, replace) with any bytes in
// the file. Whatever it holds, preparing leaves a usable configuration at the path, and the user's bytes either in
// that file (loaded, perhaps upgraded) or byte for byte in the backup beside it: nothing of theirs is lost. Each
// input gets a fresh file in one private folder, emptied after every input and removed at the end of the run.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Engine/BNode.h"
#include "Engine/XmlMerge.h"
#include "Support/TempFolder.h"

namespace {

std::string Read_All(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void Empty(const std::string& folder)
{
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CTempFolder folder;
    if (folder.Path().empty()) {
        __builtin_trap();
    }
    const std::string path = folder / "Zelmar.xml";
    const std::string given(reinterpret_cast<const char*>(data), size);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << given;

    std::string backup;
    if (!Prepare_Configuration(path.c_str(), backup)) {
        __builtin_trap();  // a writable folder always ends with a usable file
    }
    IBDoc* prepared = IBDoc_Load(path.c_str());
    if (prepared == nullptr || !Validate(prepared, CONFIG_OLDEST_USABLE)) {
        __builtin_trap();
    }
    prepared->Release();
    if (!backup.empty() && Read_All(backup) != given) {
        __builtin_trap();  // the user's file is kept as it was
    }
    Empty(folder.Path());
    return 0;
}
