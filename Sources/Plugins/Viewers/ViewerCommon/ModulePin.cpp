// The viewer library's pin against unloading.
#include "ModulePin.h"

#include <dlfcn.h>
#include <mutex>

namespace
{
// An address inside the library that dladdr maps back to its file.
const char g_cAnchor = 0;
} // namespace

void Pin_Viewer_Module()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info{};
        if (dladdr(&g_cAnchor, &info) != 0 && info.dli_fname)
        {
            // The reference this takes is never given back: the host's own close then leaves the library mapped.
            dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
    });
}
