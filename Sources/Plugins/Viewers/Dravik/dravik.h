// The telemetry viewer window: one top-level window per opened telemetry stream. It binds the stream's readers and
// the K3 logging channels, owns the sample processor, and carries the viewer's life as the host sees it: creation
// that may fail, the first and later shows, closing (which stops the workers and saves the settings), reference
// counting, and a teardown that never runs under a nested event loop of its own.
#pragma once

#include "IScriptsIdeOwner.h"
#include "IScriptsManager.h"
#include "ITimeFormatter.h"
#include "Processor.h"
#include "ui_dravik.h"

#include "Interfaces/TzPlugin.h"
#include "K3.h"
#include "Shared/Lists.h"

#include <QWidget>

#include <atomic>
#include <cstdint>
#include <utility>

class CProperty;

// Shells listed by the window; the counters tree owns them, so the list never deletes one.
class CShellList : public CListPool<CScriptShell*>
{
public:
    CShellList()
        : CListPool<CScriptShell*>(16)
    {
    }
    ~CShellList() override { Clear(0); }
    int Data_Release(CScriptShell*) override { return 1; }
};

class CDravik : public QWidget, public Tz::IViewer, public ITimeFormatter, public IScriptsIdeOwner,
                public IScriptsManager
{
    Q_OBJECT

public:
    CDravik(void* parent, Tz::IBNode* node, Tz::IStorageReader* reader, Tz::IStreamEx* stream, CProperty* properties,
            Tz::IViewersEnumerator* viewers);
    ~CDravik() override;

    // Tz::IViewer
    int32_t Show() override;
    int32_t Close() override;
    int32_t Set_Position(Tz::IViewer* sender, unsigned int year, unsigned int month, unsigned int day,
                         unsigned int hour, unsigned int minute, unsigned int second, unsigned int millisecond,
                         unsigned int microsecond, unsigned int hundred_ns) override;
    int32_t Set_Visible(unsigned int visible) override;
    int32_t Closed() override;
    int32_t Add_Ref() override;
    int32_t Release() override;

    // ITimeFormatter: the local date and time of a time relative to the stream start. Safe on any thread.
    bool Format_Time(uint64_t time, char* buffer, size_t size) override;

    // IScriptsIdeOwner: no script editor can be opened yet, so every request is refused.
    int AddScriptIde(const QString& file) override;
    int ShowModalScriptIde(const QString& file) override;
    int DelScriptIde(const QString& file) override;
    int CloseAllScriptIde() override;

    // IScriptsManager: the shells listed for the analysis report, each once, never null.
    int AddScript(CScriptShell* shell) override;
    int DelScript(CScriptShell* shell) override;

    uint32_t Is_Failed() const { return m_uFailed; }
    // 1 when one screen holds both the top-left corner and the centre of the rectangle.
    static int IsOnDisplay(int x, int y, int w, int h);

    // Marks a nested event loop of the window (a dialog, a message box, an event pump) for as long as it lives. A
    // last Release meanwhile only closes and hides the window; it is deleted when the outermost loop is left.
    class CNestedLoop
    {
    public:
        explicit CNestedLoop(CDravik* window)
            : m_pWindow(window)
        {
            m_pWindow->m_uNestedLoops++;
        }
        ~CNestedLoop() { Leave(); }
        CNestedLoop(const CNestedLoop&) = delete;
        CNestedLoop& operator=(const CNestedLoop&) = delete;

        // Ends the mark; false when the window was released meanwhile and is now deleted.
        bool Leave()
        {
            CDravik* window = m_pWindow;
            if (!window)
            {
                return m_bAlive;
            }
            m_pWindow = nullptr;
            if (--window->m_uNestedLoops == 0 && window->m_bDeletePending)
            {
                m_bAlive = false;
                delete window;
            }
            return m_bAlive;
        }

    private:
        CDravik* m_pWindow;
        bool     m_bAlive = true;
    };

    // Runs loop() as a nested event loop of the window; false when the window is gone afterwards, and then the
    // caller must not touch it any more.
    template <class Loop>
    bool Run_Nested_Loop(Loop&& loop)
    {
        CNestedLoop mark(this);
        std::forward<Loop>(loop)();
        return mark.Leave();
    }

    uint32_t Get_Nested_Loops() const { return m_uNestedLoops; }
    uint64_t Get_Stream_Start() const { return m_qwStreamStart; }
    CProcessor* Get_Processor() { return &m_cProcessor; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Close_Steps();
    void First_Show();
    void Save_Settings();
    bool Is_On_Top() const { return false; }
    void Make_Title(const Tz::stStreamInfo& info);

    std::atomic<int32_t>    m_iRefCount{1};
    uint32_t                m_uClosed = 0;
    uint32_t                m_uFailed = 0;
    uint32_t                m_uShownOnce = 0;
    IK3_Trace*              m_pTrace = nullptr;
    void*                   m_pModule = nullptr;
    IK3_Telemetry*          m_pTelemetry = nullptr;
    Tz::IBNode*             m_pNode;
    Tz::IStorageReader*     m_iReader;
    Tz::ITelemetryReader*   m_pTelemetryReader = nullptr;
    Tz::IStreamEx*          m_pStream;
    Tz::IViewersEnumerator* m_pViewers;
    CProperty*              m_pProperties;
    uint64_t                m_qwStreamStart = 0;
    uint32_t                m_uNestedLoops = 0;
    bool                    m_bDeletePending = false;
    CShellList              m_cScripts;
    CProcessor              m_cProcessor;
};
