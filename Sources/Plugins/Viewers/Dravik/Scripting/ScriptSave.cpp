// The editor's save in the background; see ScriptSave.h.
#include "ScriptSave.h"

#include "ScriptFile.h"
#include "VScriptIde.h"

CScriptSave::CScriptSave(const QString& path, const QByteArray& bytes, CScriptIde* receiver, quint64 id)
    : m_sPath(path)
    , m_cBytes(bytes)
    , m_qwId(id)
    , m_pReceiver(receiver)
{
    Start();
}

CScriptSave::~CScriptSave()
{
    Join();
}

void CScriptSave::Let_Go()
{
    std::lock_guard<std::mutex> guard(m_cLock);
    m_pReceiver = nullptr;
}

void CScriptSave::Run()
{
    m_bSaved = CScriptFile::Replace(m_sPath, m_cBytes, true) == CScriptFile::eReplaced;
    std::lock_guard<std::mutex> guard(m_cLock);
    if (!m_pReceiver)
    {
        return;
    }
    // Connected and emitted while the editor cannot go: it lets go of the save under the same lock first.
    CScriptSaveRelay relay;
    QObject::connect(&relay, &CScriptSaveRelay::SIG_Saved, m_pReceiver, &CScriptIde::SLT_Saved,
                     Qt::QueuedConnection);
    emit relay.SIG_Saved(m_qwId, m_bSaved.load());
}
