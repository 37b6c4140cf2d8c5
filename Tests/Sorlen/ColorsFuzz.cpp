// Arbitrary bytes as the trace viewer's configuration element: the colour schemes load, compile and colour a few
// records without crashing, every scheme can be chosen, and what a choice saves loads back exactly as it was held.
#include <QApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ColorsDlg.h"
#include "Interfaces/TzBNode.h"

// The font configuration library and the offscreen platform keep caches made on first use for the whole process.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libqoffscreen.so\n";
}

namespace
{

bool Same_Lists(const CColorsDlg& a, const CColorsDlg& b)
{
    const auto& left = a.Get_Schemes();
    const auto& right = b.Get_Schemes();
    if (left.size() != right.size())
    {
        return false;
    }
    for (size_t s = 0; s < left.size(); ++s)
    {
        if (left[s]->sName != right[s]->sName || left[s]->cKeys != right[s]->cKeys ||
            left[s]->cItems.size() != right[s]->cItems.size())
        {
            return false;
        }
        for (size_t i = 0; i < left[s]->cItems.size(); ++i)
        {
            const auto& x = *left[s]->cItems[i];
            const auto& y = *right[s]->cItems[i];
            if (x.dwColorT != y.dwColorT || x.dwColorB != y.dwColorB || x.dwKind != y.dwKind ||
                x.sPredicate != y.sPredicate)
            {
                return false;
            }
        }
    }
    return true;
}

void Colour_Records(CColorsDlg& dialog)
{
    char text[] = "disk full on /var";
    char file[] = "main.cpp";
    char function[] = "Run";
    for (uint32_t level = 0; level < 7; ++level)
    {
        Tz::stTrace record;
        memset(&record, 0, sizeof(record));
        record.dwLevel = level;
        record.wID = static_cast<uint16_t>(level * 3);
        record.qwTime = level * 10000000ull;
        record.pFileName = file;
        record.pFilePath = file;
        record.pFunction = function;
        record.pText = text;
        record.qwTextSize = sizeof(text);
        QBrush* colorT = nullptr;
        QBrush* colorB = nullptr;
        const int result = dialog.Get_Color(&record, &colorT, &colorB);
        if (result == 0 && dialog.Get_Compiled_Count() > 0 && (colorT || colorB))
        {
            abort();    // no match must leave no colour
        }
    }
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
    Tz::IBNode* viewer = nullptr;
    doc->GetChildFirst(&viewer);
    if (viewer)
    {
        {
            CColorsDlg dialog(viewer, "Proc-Stream", nullptr, Qt::Window);
            Colour_Records(dialog);
            const int count = dialog.Get_Count() < 8 ? dialog.Get_Count() : 8;
            for (int i = 0; i < count; ++i)
            {
                QStringList shown;
                for (int s = 0; s < dialog.Get_Count(); ++s)
                {
                    shown << dialog.Get_Text(s);
                }
                if (dialog.Select(i, shown))
                {
                    CColorsDlg reloaded(viewer, "proc-stream", nullptr, Qt::Window);
                    if (!Same_Lists(dialog, reloaded) || reloaded.Get_Current_Index() != static_cast<unsigned>(i))
                    {
                        // Names may repeat: the mapped scheme is then the first of that name's position only
                        // when the key landed there, which Select guarantees.
                        abort();
                    }
                }
                Colour_Records(dialog);
            }
        }
        viewer->Release();
    }
    doc->Release();
    return 0;
}
