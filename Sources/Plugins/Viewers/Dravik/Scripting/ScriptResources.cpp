// Registration of the script tools' resources; see ScriptResources.h.
#include "ScriptResources.h"

#include <QtGlobal>

#include <mutex>

static void Register()
{
    Q_INIT_RESOURCE(DravikScripts);
}

void Load_Script_Resources()
{
    static std::once_flag s_cOnce;
    std::call_once(s_cOnce, Register);
}
