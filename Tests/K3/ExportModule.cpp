// A plug-in-like shared module with its own copy of the K3 library: only the K3 entry points may be visible.
#include "K3.h"

namespace
{

// Keeps the library's entry points in the module without exporting anything of the module's own.
[[maybe_unused]] void* const g_pEntries[] = {
    reinterpret_cast<void*>(&K3_Create_Client),     reinterpret_cast<void*>(&K3_Last_Error),
    reinterpret_cast<void*>(&K3_Get_Shared),        reinterpret_cast<void*>(&K3_Flush),
    reinterpret_cast<void*>(&K3_Exceptional_Flush), reinterpret_cast<void*>(&K3_Set_Crash_Handler),
    reinterpret_cast<void*>(&K3_Clr_Crash_Handler),
};

} // namespace
