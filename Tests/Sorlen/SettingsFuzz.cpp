// Arbitrary bytes as the trace viewer's configuration element: a window opens over it, shows and closes (which
// stores its session), and a second window of the same stream must come back with the columns, their order, the
// time presentation and the description panel the first one left.
#include <QApplication>
#include <QHeaderView>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Interfaces/TzBNode.h"
#include "Sorlen.h"
#include "TraceFakes.h"

// The font configuration library and the offscreen platform keep caches made on first use for the whole process.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libqoffscreen.so\n";
}

namespace
{

struct sState
{
    std::vector<bool> hidden;
    std::vector<int>  order;
    int               format = 0;
    bool              description = false;

    bool operator==(const sState& other) const
    {
        return hidden == other.hidden && order == other.order && format == other.format &&
               description == other.description;
    }
};

// Opens a window on the stream over the element, shows it, takes its state and closes it as the user does.
sState Open_And_Close(Tz::IBNode* element, TraceFakes::CFakeStreamReader* reader)
{
    auto* viewer = new CSorlen(nullptr, element, reader, nullptr, nullptr, nullptr);
    viewer->Show();
    sState state;
    auto* table = viewer->findChild<QTableWidget*>(QString::fromLatin1("m_pTraces"));
    for (int column = 0; column < CSorlen::COLUMNS; ++column)
    {
        state.hidden.push_back(table->isColumnHidden(column));
        state.order.push_back(table->horizontalHeader()->logicalIndex(column));
    }
    state.format = viewer->Get_Time_Format();
    state.description = !viewer->findChild<QWidget*>(QString::fromLatin1("m_pWidget_1100"))->isHidden();
    viewer->Close();
    viewer->Release();
    return state;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* s_pApplication = new QApplication(*argc, *argv);
    (void)s_pApplication;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IBDoc* doc = IBDoc_Load_Buffer(data, size);
    if (!doc)
    {
        return 0;
    }
    Tz::IBNode* element = nullptr;
    doc->GetChildFirst(&element);
    if (element)
    {
        auto* traces = new TraceFakes::CFakeTraceReader();
        traces->Set_Generator(20, [](uint64_t index, TraceFakes::sRecord& record) {
            record.sequence = static_cast<uint32_t>(index);
        });
        auto* reader = new TraceFakes::CFakeStreamReader(traces);
        Tz::stStreamInfo& info = reader->Info();
        TraceFakes::Set_Info_Text(info.pProcessName, sizeof(info.pProcessName), "Proc");
        TraceFakes::Set_Info_Text(info.pStreamName, sizeof(info.pStreamName), "Stream");

        const sState first = Open_And_Close(element, reader);
        const sState second = Open_And_Close(element, reader);
        if (!(first == second))
        {
            abort();    // what a window stored does not bring it back
        }
        reader->Release();
        traces->Release();
        element->Release();
    }
    doc->Release();
    return 0;
}
