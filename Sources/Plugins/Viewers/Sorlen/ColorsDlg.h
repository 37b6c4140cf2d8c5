// Colour schemes of the trace viewer. One CColorsDlg per viewer window is at once the scheme store (the "Colors"
// element of the viewer's configuration element and the stream-key mapping), the compiled colour lookup the table
// asks for every visible row, and the window that edits the schemes. GUI thread only.
#pragma once

#include <QBrush>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Interfaces/TzPlugin.h"

class CPr_Trace;
class IK3_Trace;
class QCloseEvent;
class QKeyEvent;
class QTextBrowser;
class Ui_VColorsDlg;

class CColorsDlg : public QWidget
{
    Q_OBJECT

public:
    // Colours are 0xAABBGGRR: red in the low byte, alpha in the high one.
    enum eKind : uint32_t
    {
        eKindText = 0,
        eKindBack = 1,
        eKindBoth = 2,
    };

    struct CScheme_Item
    {
        uint32_t    dwColorT = 1;
        uint32_t    dwColorB = 1;
        uint32_t    dwKind = eKindText;
        std::string sPredicate;
    };

    struct CScheme
    {
        std::string                                sName;
        std::vector<std::unique_ptr<CScheme_Item>> cItems;     // in evaluation order
        std::vector<std::string>                   cKeys;      // stream keys mapped to this scheme
    };

    // One compiled rule: a null brush gives no colour of that kind.
    struct sPredicate
    {
        QBrush*    pBrushT = nullptr;
        QBrush*    pBrushB = nullptr;
        CPr_Trace* pMatcher = nullptr;
    };

    static constexpr uint32_t COLOR_BLACK = 0xFF000000u;
    static constexpr uint32_t COLOR_GREY = 0xFFF0F0F0u;
    static const char* const  HELP_URL;

    CColorsDlg(Tz::IBNode* node, const char* key, QWidget* parent, Qt::WindowFlags flags);
    ~CColorsDlg() override;

    // Makes the scheme chosen in the viewer's box the one in force for this stream and stores the mapping. The
    // stored schemes are reloaded first, so another viewer's mappings survive: index picks by position while the
    // stored names still equal shown (the box's names), else the first scheme named shown[index]. 0 when no such
    // scheme exists or it cannot be compiled, or while the editing window is open (its edits are not thrown away);
    // then the colours in force stay and nothing is stored.
    int Select(int index, const QStringList& shown);

    void    Show();
    int     Get_Count() const { return static_cast<int>(m_cSchemes.size()); }
    QString Get_Text(int index) const;
    unsigned Get_Current_Index() const;

    // Added to record times before $Time$ is compared (the stream's start time); applies to the rules in force too.
    void Set_Time_Offset(uint64_t offset);

    // The scheme list as loaded or edited, for those who look from outside (tests).
    const std::vector<std::unique_ptr<CScheme>>& Get_Schemes() const { return m_cSchemes; }
    int Get_Compiled_Count() const { return static_cast<int>(m_uPredicates); }

signals:
    void OnClose(int i_bResult);

public slots:
    // 1 and the brushes of one record (null: the table's default for that kind), 0 when no rule matches or no
    // scheme is in force (the outputs are then left as they are). The brushes live until the next compile.
    int Get_Color(const Tz::stTrace* i_pTrace, QBrush** o_pBrushT, QBrush** o_pBrushB);

private slots:
    void Btn_Help();
    void Btn_Ok();
    void Btn_Cancel();
    void Ddl_Sheme(int i_Index);
    void Cbx_Color(int i_iIndex);
    void Btn_Scheme_Add();
    void Btn_Scheme_Del();
    void Btn_Scheme_Edit();
    void Btn_Scheme_Copy();
    void Btn_Predicate_ColorT();
    void Btn_Predicate_ColorB();
    void Tbl_Predicates_Click(int i_iCurrentRow, int i_iCurrentColumn, int i_iPreviousRow, int i_iPreviousColumn);
    void Btn_Predicate_Add();
    void Btn_Predicate_Del();
    void Btn_Predicate_Up();
    void Btn_Predicate_Down();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void  Settings_Load();
    int   Settings_Save();
    bool  Save_Scheme(Tz::IBNode* colors, const CScheme& scheme);
    int   Create_Predicates(const CScheme* scheme);
    static void Delete_Predicates(sPredicate* predicates, unsigned count);
    static QBrush* Create_BrushB(uint32_t color);
    CScheme* Find_Scheme(const char* key, uint32_t* index) const;
    void  Update_Keys(CScheme* scheme);
    void  Store_Predicates(CScheme* scheme);
    void  Add_Predicate(const CScheme_Item* item);
    void  Draw_Row(int row, const CScheme_Item* item);
    void  Disable_Scheme(bool disable);
    void  Disable_Predicate();
    CScheme*      Get_Current_Scheme() const;
    CScheme_Item* Get_Current_Item() const;
    bool  Name_Exists(const QString& name, const CScheme* except) const;
    bool  Ask_Name(QString& text);
    void  Pick_Color(bool text);
    void  Move_Predicate(int from, int to);
    void  Log(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    std::unique_ptr<Ui_VColorsDlg>        m_pUi;
    Tz::IBNode*                           m_pNode = nullptr;
    std::vector<std::unique_ptr<CScheme>> m_cSchemes;
    std::string                           m_sKey;
    sPredicate*                           m_pPredicates = nullptr;
    unsigned                              m_uPredicates = 0;
    int                                   m_iShown = -1;         // the scheme whose rules the table shows
    int                                   m_iResult = 0;
    uint64_t                              m_qwTimeOffset = 0;
    QPointer<QTextBrowser>                m_pHelp;
    CPr_Trace*                            m_pCheck = nullptr;     // validates expressions on Ok
    IK3_Trace*                            m_pK3 = nullptr;
    void*                                 m_pK3Module = nullptr;
};
