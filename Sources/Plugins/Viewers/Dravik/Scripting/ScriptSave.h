// The script editor's periodic save in the background: the bytes of one save are written on a thread of its own,
// since writing flushes them to disk and a busy disk can take long over that. The result reaches the editor through
// a queued signal; an editor that goes lets go of the save, which the reaper frees once it has written.
#pragma once

#include "ScriptReaper.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>

class CScriptIde;

// Made on the save's thread for the moment of handing over the result: the signal is queued to the editor.
class CScriptSaveRelay : public QObject
{
    Q_OBJECT

signals:
    void SIG_Saved(quint64 save, bool saved);
};

class CScriptSave : public CScriptJob
{
public:
    // Starts writing bytes to path (CScriptFile::Replace, refusing an original this process may not write); the
    // result goes to receiver's SLT_Saved with the id given. Is_Started tells whether the thread could be made.
    CScriptSave(const QString& path, const QByteArray& bytes, CScriptIde* receiver, quint64 id);
    ~CScriptSave() override;

    // Whether the file was replaced; valid once the thread has ended (Has_Ended, Wait_End).
    bool Saved() const { return m_bSaved.load(); }

    // A write is not cut: it ends by itself.
    void Request_Stop() override {}
    // The write goes on at full speed: the text must reach the disk before the program ends.
    bool Idles_When_Stopped() const override { return false; }
    void Let_Go() override;

protected:
    void Run() override;

private:
    const QString     m_sPath;
    const QByteArray  m_cBytes;
    const quint64     m_qwId;
    // Guards the receiver, which the editor takes back when it goes.
    std::mutex        m_cLock;
    CScriptIde*       m_pReceiver;
    std::atomic<bool> m_bSaved{false};
};
