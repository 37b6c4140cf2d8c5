/*
 * Loads colour schemes from the "Colors" child of a settings node, lets the user edit them in a
 * dialog, writes them back, and compiles one scheme's rules into brushes and matchers that colour
 * traces. Settings_Load fills m_cSchemes; Show lists them in the combo, and Ddl_Sheme fills the
 * table from one scheme. When the selection moves, Ddl_Sheme copies the table rows back with
 * Store_Predicates. m_iShown names the scheme the table rows belong to; it is set to -1 before any
 * reload or delete so those rows never land in another scheme. Btn_Ok and Select compile a scheme
 * with Create_Predicates, map this viewer's key to it with Update_Keys and save, and Get_Color
 * then answers per trace from the compiled array.
 */
#include "ColorsDlg.h"
#include "ScreenFit.h"

#include <QCloseEvent>
#include <QColorDialog>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMessageBox>
#include <QTextBrowser>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "K3Trace.h"
#include "Predicate_Trace.h"
#include "SorlenLog.h"
#include "ui_ColorsDlg.h"

// Outside any namespace, as the resource initialiser requires.
static void Init_Sorlen_Resources()
{
    // Registers the Sorlen resource bundle so the qrc: help page in HELP_URL can be loaded; the
    // constructor calls this for every dialog it builds.
    Q_INIT_RESOURCE(Sorlen);
}

namespace
{

// Predicate text that Btn_Predicate_Add gives a new rule.
const char* const NEW_PREDICATE = "$Level$ = \"DEBUG\"";

// Stream keys compare with ASCII case folding only, whatever the locale.
bool Same_Text(const char* left, const char* right)
{
    // Walks both strings together and stops at the first differing byte or at a shared terminator.
    // "Trace" and "TRACE" are equal; for "Tr" and "Trace", index 2 compares 0 with 'a' and returns
    // false. Bytes outside A-Z are compared unchanged.
    for (;; ++left, ++right)
    {
        unsigned char a = static_cast<unsigned char>(*left);
        unsigned char b = static_cast<unsigned char>(*right);
        if (a >= 'A' && a <= 'Z')
        {
            a = static_cast<unsigned char>(a - 'A' + 'a');
        }
        if (b >= 'A' && b <= 'Z')
        {
            b = static_cast<unsigned char>(b - 'A' + 'a');
        }
        if (a != b)
        {
            return false;
        }
        // a equals b here, so a zero means both strings ended at the same place.
        if (a == 0)
        {
            return true;
        }
    }
}

// Unpacks red from the low byte, then green and blue, with alpha in the top byte. 0x80FF0000 gives
// red 0, green 0, blue 255, alpha 128. Pick_Color packs colours in the same layout.
QColor To_QColor(uint32_t color)
{
    QColor result;
    result.setRgb(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                  static_cast<int>((color >> 16) & 0xFF), static_cast<int>(color >> 24));
    return result;
}

// A handle that releases itself.
struct CNodeRef
{
    // Holds one reference to a node. Reset releases the held node before taking the new one, so
    // the loops below fetch the next sibling first and then call Reset(next), which drops each
    // node after its successor is known.
    Tz::IBNode* p = nullptr;
    CNodeRef() = default;
    explicit CNodeRef(Tz::IBNode* node) : p(node) {}
    CNodeRef(const CNodeRef&) = delete;
    CNodeRef& operator=(const CNodeRef&) = delete;
    ~CNodeRef() { Reset(); }
    void Reset(Tz::IBNode* node = nullptr)
    {
        if (p)
        {
            p->Release();
        }
        p = node;
    }
};

// Gives an empty string when the read fails or the value is null; present tells an absent
// attribute apart from an empty one.
std::string Attr_Text(Tz::IBNode* node, const char* name, bool* present = nullptr)
{
    char* value = nullptr;
    const bool found = node->GetAttrText(name, &value) == Tz::eOk && value;
    if (present)
    {
        *present = found;
    }
    return found ? std::string(value) : std::string();
}

// Case-folded name test; false when the name can't be read.
bool Named(Tz::IBNode* node, const char* name)
{
    char* text = nullptr;
    return node->GetName(&text) == Tz::eOk && text && Same_Text(text, name);
}

} // namespace

const char* const CColorsDlg::HELP_URL = "qrc:/Sorlen/Resources/Colors.html";

// The constructor takes its own reference on node, which the destructor releases; a null key
// becomes an empty key. m_pCheck is a separate matcher, used only to validate predicates in
// Btn_Ok.
CColorsDlg::CColorsDlg(Tz::IBNode* node, const char* key, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
    , m_pUi(new Ui_VColorsDlg())
    , m_pNode(node)
    , m_sKey(key ? key : "")
    , m_pCheck(new CPr_Trace())
{
    Init_Sorlen_Resources();
    if (m_pNode)
    {
        m_pNode->Add_Ref();
    }
    m_pK3 = K3_Get_Shared_Trace("TZ:Tr");
    if (m_pK3)
    {
        // The module handle filled here is what Log passes with every message.
        m_pK3->Register_Module("Trc/Vwr/Colors", &m_pK3Module);
    }

    m_pUi->setupUi(this);
    CScreenFit::Install(this);
    setAttribute(Qt::WA_NativeWindow);
    m_pUi->m_pTbl_Predicates->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // With no kind selected, the colour buttons stay disabled until a row is chosen.
    m_pUi->m_pCbx_Colors->setCurrentIndex(-1);

    Ui_VColorsDlg& ui = *m_pUi;
    connect(ui.m_pBtn_Help, &QPushButton::clicked, this, &CColorsDlg::Btn_Help);
    connect(ui.m_pBtn_Ok, &QPushButton::clicked, this, &CColorsDlg::Btn_Ok);
    connect(ui.m_pBtn_Cancel, &QPushButton::clicked, this, &CColorsDlg::Btn_Cancel);
    connect(ui.m_pDdl_Scheme, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &CColorsDlg::Ddl_Sheme);
    connect(ui.m_pCbx_Colors, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &CColorsDlg::Cbx_Color);
    connect(ui.m_pBtn_Scheme_Add, &QPushButton::clicked, this, &CColorsDlg::Btn_Scheme_Add);
    connect(ui.m_pBtn_Scheme_Del, &QPushButton::clicked, this, &CColorsDlg::Btn_Scheme_Del);
    connect(ui.m_pBtn_Scheme_Edit, &QPushButton::clicked, this, &CColorsDlg::Btn_Scheme_Edit);
    connect(ui.m_pBtn_Scheme_Copy, &QPushButton::clicked, this, &CColorsDlg::Btn_Scheme_Copy);
    connect(ui.m_pBtn_Predicate_TColor, &QPushButton::clicked, this, &CColorsDlg::Btn_Predicate_ColorT);
    connect(ui.m_pBtn_Predicate_BColor, &QPushButton::clicked, this, &CColorsDlg::Btn_Predicate_ColorB);
    connect(ui.m_pTbl_Predicates, &QTableWidget::currentCellChanged, this, &CColorsDlg::Tbl_Predicates_Click);
    connect(ui.m_pBtn_Predicate_Add, &QPushButton::clicked, this, &CColorsDlg::Btn_Predicate_Add);
    connect(ui.m_pBtn_Predicate_Del, &QPushButton::clicked, this, &CColorsDlg::Btn_Predicate_Del);
    connect(ui.m_pBtn_Predicate_Up, &QPushButton::clicked, this, &CColorsDlg::Btn_Predicate_Up);
    connect(ui.m_pBtn_Predicate_Down, &QPushButton::clicked, this, &CColorsDlg::Btn_Predicate_Down);

    // Compiles the scheme mapped to this viewer's key, or else the first one. With no schemes, or
    // a first scheme with no rules, nothing is compiled and Get_Color returns 0.
    Settings_Load();
    uint32_t index = 0;
    CScheme* initial = Find_Scheme(m_sKey.c_str(), &index);
    if (!initial && !m_cSchemes.empty())
    {
        initial = m_cSchemes.front().get();
    }
    Create_Predicates(initial);
}

CColorsDlg::~CColorsDlg()
{
    // The destructor frees the help window and the compiled rules, then drops the references the
    // constructor took.
    delete m_pHelp;
    Delete_Predicates(m_pPredicates, m_uPredicates);
    m_pCheck->Release();
    if (m_pNode)
    {
        m_pNode->Release();
    }
    if (m_pK3)
    {
        m_pK3->Release();
    }
}

void CColorsDlg::Log(uint32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Passes the arguments on as a va_list. The line, file and function recorded are those of Log
    // itself, not of its caller.
    Sorlen_Log(m_pK3, m_pK3Module, level, static_cast<uint16_t>(__LINE__), __FILE__, __FUNCTION__, format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------------------------------------------
// Store

void CColorsDlg::Settings_Load()
{
    // The table no longer shows a scheme of the list: its rows must never be stored into the new one.
    m_iShown = -1;
    // Cleared before the node checks, so with no node or no "Colors" element the list ends up
    // empty.
    m_cSchemes.clear();
    if (!m_pNode)
    {
        return;
    }
    Tz::IBNode* found = nullptr;
    // Only the first "Colors" element is read. Settings_Save removes every older one, so only one
    // should exist.
    m_pNode->GetChildFirst("Colors", &found);
    CNodeRef colors(found);
    if (!colors.p)
    {
        return;
    }
    // Only the three known element names count: a stray element becomes neither a scheme nor an empty rule.
    Tz::IBNode* first = nullptr;
    colors.p->GetChildFirst("Scheme", &first);
    for (CNodeRef node(first); node.p;)
    {
        auto scheme = std::make_unique<CScheme>();
        scheme->sName = Attr_Text(node.p, "Name");
        Tz::IBNode* childFirst = nullptr;
        // The unnamed GetChildFirst walks every child; Named picks out Map and Item, and other
        // children are skipped.
        node.p->GetChildFirst(&childFirst);
        for (CNodeRef child(childFirst); child.p;)
        {
            if (Named(child.p, "Map"))
            {
                bool present = false;
                std::string key = Attr_Text(child.p, "Key", &present);
                // A Map without a Key attribute adds nothing, but a Key with an empty value is
                // kept.
                if (present)
                {
                    scheme->cKeys.push_back(std::move(key));
                }
            }
            else if (Named(child.p, "Item"))
            {
                auto item = std::make_unique<CScheme_Item>();
                int value = 0;
                // An attribute that is missing or fails to read keeps the item's default colour.
                if (child.p->GetAttrInt32("ColorT", &value) == Tz::eOk)
                {
                    item->dwColorT = static_cast<uint32_t>(value);
                }
                if (child.p->GetAttrInt32("ColorB", &value) == Tz::eOk)
                {
                    item->dwColorB = static_cast<uint32_t>(value);
                }
                if (item->dwColorT == 0 && item->dwColorB == 0)
                {
                    item->dwColorT = COLOR_BLACK;    // an invisible text colour helps nobody
                }
                // A colour of 0 means unused. ColorT 0xFF000000 with ColorB 0 gives eKindText;
                // ColorT 0 with ColorB 0x80FFFFFF gives eKindBack; both non-zero gives eKindBoth.
                item->dwKind = item->dwColorB == 0 ? eKindText : (item->dwColorT != 0 ? eKindBoth : eKindBack);
                item->sPredicate = Attr_Text(child.p, "Predicate");
                scheme->cItems.push_back(std::move(item));
            }
            Tz::IBNode* next = nullptr;
            child.p->GetNext(&next);
            child.Reset(next);
        }
        // A scheme is kept even when it has no Map or Item children.
        m_cSchemes.push_back(std::move(scheme));
        Tz::IBNode* next = nullptr;
        node.p->GetNext("Scheme", &next);
        node.Reset(next);
    }
}

// Writes one Scheme element with its Name, one Map per key and one Item per rule. Any failing call
// returns false at once and leaves a partial element, which Settings_Save removes along with the
// whole new "Colors". The CNodeRef handles release every node on each path.
bool CColorsDlg::Save_Scheme(Tz::IBNode* colors, const CScheme& scheme)
{
    Tz::IBNode* made = nullptr;
    if (colors->AddChildEmpty("Scheme", &made) != Tz::eOk || !made)
    {
        return false;
    }
    CNodeRef node(made);
    if (node.p->SetAttrText("Name", scheme.sName.c_str()) != Tz::eOk)
    {
        return false;
    }
    for (const std::string& key : scheme.cKeys)
    {
        Tz::IBNode* map = nullptr;
        if (node.p->AddChildEmpty("Map", &map) != Tz::eOk || !map)
        {
            return false;
        }
        CNodeRef mapRef(map);
        if (map->SetAttrText("Key", key.c_str()) != Tz::eOk)
        {
            return false;
        }
    }
    for (const auto& item : scheme.cItems)
    {
        Tz::IBNode* rule = nullptr;
        if (node.p->AddChildEmpty("Item", &rule) != Tz::eOk || !rule)
        {
            return false;
        }
        CNodeRef ruleRef(rule);
        // Colours are stored as the int32 bit pattern of the packed value; Settings_Load casts
        // them back, so alpha values above 127 survive the round trip.
        if (rule->SetAttrInt32("ColorT", static_cast<int>(item->dwColorT)) != Tz::eOk ||
            rule->SetAttrInt32("ColorB", static_cast<int>(item->dwColorB)) != Tz::eOk ||
            rule->SetAttrText("Predicate", item->sPredicate.c_str()) != Tz::eOk)
        {
            return false;
        }
    }
    return true;
}

int CColorsDlg::Settings_Save()
{
    // Returns 1 when everything is written. It returns 0 when there is no node or a write fails,
    // and then the stored elements are left as they were.
    if (!m_pNode)
    {
        return 0;
    }
    // The new element is built complete beside the old ones, which go only once nothing can be lost. Every old
    // "Colors" goes then: a stale duplicate left in front of the new one would be what the next load reads.
    std::vector<std::unique_ptr<CNodeRef>> old;
    // The old elements are collected before the new one is added, so the new element can never be
    // among those deleted below.
    Tz::IBNode* found = nullptr;
    m_pNode->GetChildFirst("Colors", &found);
    while (found)
    {
        old.push_back(std::make_unique<CNodeRef>(found));
        found = nullptr;
        old.back()->p->GetNext("Colors", &found);
    }
    Tz::IBNode* made = nullptr;
    if (m_pNode->AddChildEmpty("Colors", &made) != Tz::eOk || !made)
    {
        Log(EK3TRACE_LEVEL_ERROR, "Colors element can't be created, schemes are not saved");
        return 0;
    }
    CNodeRef fresh(made);
    for (const auto& scheme : m_cSchemes)
    {
        if (!Save_Scheme(fresh.p, *scheme))
        {
            // Drops the half-built element; the old ones have not been touched yet.
            m_pNode->DelChild(fresh.p);
            Log(EK3TRACE_LEVEL_ERROR, "Scheme \"%s\" can't be stored, color schemes are not saved",
                scheme->sName.c_str());
            return 0;
        }
    }
    for (const auto& element : old)
    {
        // The references in old are still held here and are released when the vector goes out of
        // scope.
        m_pNode->DelChild(element->p);
    }
    return 1;
}

// Schemes are searched in list order, and the first whose keys contain key (case-folded) wins.
// index is written only on a match.
CColorsDlg::CScheme* CColorsDlg::Find_Scheme(const char* key, uint32_t* index) const
{
    for (size_t i = 0; i < m_cSchemes.size(); ++i)
    {
        for (const std::string& mapped : m_cSchemes[i]->cKeys)
        {
            if (Same_Text(mapped.c_str(), key))
            {
                if (index)
                {
                    *index = static_cast<uint32_t>(i);
                }
                return m_cSchemes[i].get();
            }
        }
    }
    return nullptr;
}

void CColorsDlg::Update_Keys(CScheme* scheme)
{
    // Removes m_sKey from every scheme, including the target and any duplicate entries, then
    // appends it to the target. Afterwards exactly one scheme maps the key, once. With "A" in
    // schemes 0 and 2 and target 2, both entries go and scheme 2 gets it back.
    for (const auto& each : m_cSchemes)
    {
        auto& keys = each->cKeys;
        for (auto it = keys.begin(); it != keys.end();)
        {
            // erase returns the element after the one removed, so advancing only on a keep skips
            // nothing.
            it = Same_Text(it->c_str(), m_sKey.c_str()) ? keys.erase(it) : it + 1;
        }
    }
    scheme->cKeys.push_back(m_sKey);
}

int CColorsDlg::Select(int index, const QStringList& shown)
{
    // Applies a scheme picked from a list of names shown elsewhere. It is refused while the dialog
    // is visible, because the reload below would throw away edits in progress.
    if (index < 0 || index >= shown.size() || isVisible())
    {
        return 0;
    }
    // Another viewer may have saved since this copy was loaded: start from what is stored.
    Settings_Load();
    // If the stored names still match the shown list in order, index is used as is. Otherwise the
    // first exact, case-sensitive name match is used. With shown ["Day","Night"] and stored
    // ["Day","Dusk","Night"], index 1 finds "Night" at stored position 2.
    bool same = static_cast<int>(m_cSchemes.size()) == shown.size();
    for (int i = 0; same && i < shown.size(); ++i)
    {
        same = QString::fromUtf8(m_cSchemes[static_cast<size_t>(i)]->sName.c_str()) == shown[i];
    }
    CScheme* scheme = nullptr;
    if (same)
    {
        scheme = m_cSchemes[static_cast<size_t>(index)].get();
    }
    else
    {
        const QByteArray name = shown[index].toUtf8();
        for (const auto& each : m_cSchemes)
        {
            if (each->sName == name.constData())
            {
                scheme = each.get();
                break;
            }
        }
    }
    // An unknown name, a scheme with no rules or a bad predicate returns 0. Nothing is saved and
    // the rules already compiled stay in use.
    if (!scheme || !Create_Predicates(scheme))
    {
        return 0;
    }
    Update_Keys(scheme);
    // The save result is not checked; 1 is returned even if storing failed.
    Settings_Save();
    return 1;
}

QString CColorsDlg::Get_Text(int index) const
{
    if (index < 0 || index >= Get_Count())
    {
        // An out-of-range index gets "?" rather than failing.
        return QStringLiteral("?");
    }
    return QString::fromUtf8(m_cSchemes[static_cast<size_t>(index)]->sName.c_str());
}

unsigned CColorsDlg::Get_Current_Index() const
{
    uint32_t index = 0;
    // A key mapped to no scheme gives 0, the first scheme.
    return Find_Scheme(m_sKey.c_str(), &index) ? index : 0u;
}

// ---------------------------------------------------------------------------------------------------------------
// Compiled lookup

void CColorsDlg::Set_Time_Offset(uint64_t offset)
{
    // Stored so that matchers built later by Create_Predicates start with it too.
    m_qwTimeOffset = offset;
    for (unsigned i = 0; i < m_uPredicates; ++i)
    {
        m_pPredicates[i].pMatcher->Set_Time_Offset(offset);
    }
}

QBrush* CColorsDlg::Create_BrushB(uint32_t color)
{
    // Full colour along the cell's middle line, half as opaque towards its edges.
    QLinearGradient gradient(0.5, 0.5, 0.5, 1.0);
    gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
    gradient.setSpread(QGradient::ReflectSpread);
    QColor full = To_QColor(color);
    QColor half = full;
    // Alpha is half the packed alpha, rounded down: 0xFF gives 127, 0xC0 gives 96.
    half.setAlpha(static_cast<int>((color >> 24) / 2));
    gradient.setColorAt(0.0, full);
    gradient.setColorAt(1.0, half);
    return new QBrush(gradient);
}

void CColorsDlg::Delete_Predicates(sPredicate* predicates, unsigned count)
{
    // Accepts null. count must be the length the array was created with.
    if (!predicates)
    {
        return;
    }
    for (unsigned i = 0; i < count; ++i)
    {
        delete predicates[i].pBrushB;
        delete predicates[i].pBrushT;
        if (predicates[i].pMatcher)
        {
            predicates[i].pMatcher->Release();
        }
    }
    delete[] predicates;
}

int CColorsDlg::Create_Predicates(const CScheme* scheme)
{
    // The new array is built completely before the current one is replaced. An empty scheme or any
    // bad predicate returns 0 and leaves the compiled rules as they were.
    if (!scheme || scheme->cItems.empty())
    {
        return 0;
    }
    const unsigned count = static_cast<unsigned>(scheme->cItems.size());
    auto* made = new sPredicate[count];
    for (unsigned i = 0; i < count; ++i)
    {
        const CScheme_Item& item = *scheme->cItems[i];
        if (item.dwKind == eKindText || item.dwKind == eKindBoth)
        {
            made[i].pBrushT = new QBrush(To_QColor(item.dwColorT), Qt::SolidPattern);
        }
        if (item.dwKind == eKindBack || item.dwKind == eKindBoth)
        {
            made[i].pBrushB = Create_BrushB(item.dwColorB);
        }
        made[i].pMatcher = new CPr_Trace();
        // The offset is set before the predicate is parsed, so each rule matches with the current
        // time offset.
        made[i].pMatcher->Set_Time_Offset(m_qwTimeOffset);
        if (!made[i].pMatcher->Set_Predicate(item.sPredicate.c_str()))
        {
            // Rule numbers in the log are zero-based item indexes.
            Log(EK3TRACE_LEVEL_WARNING, "Scheme \"%s\": predicate #%u is wrong: %s", scheme->sName.c_str(), i,
                made[i].pMatcher->Get_Error());
            Delete_Predicates(made, count);
            return 0;
        }
    }
    Delete_Predicates(m_pPredicates, m_uPredicates);
    m_pPredicates = made;
    m_uPredicates = count;
    return 1;
}

int CColorsDlg::Get_Color(const Tz::stTrace* i_pTrace, QBrush** o_pBrushT, QBrush** o_pBrushB)
{
    if (!m_pPredicates)
    {
        return 0;
    }
    QBrush* text = nullptr;
    QBrush* back = nullptr;
    int result = 0;
    // Rules are tried in order; Check returning 0 is a match. Text comes from the first matching
    // rule with a text brush. The background is the latest matching one at the moment both are
    // known. With R0 and R1 background-only and R2 text-only all matching, the result is R2's text
    // and R1's background.
    for (const sPredicate* rule = m_pPredicates, *end = m_pPredicates + m_uPredicates; rule != end; ++rule)
    {
        if (rule->pMatcher->Check(i_pTrace) == 0)
        {
            if (rule->pBrushT && !text)
            {
                text = rule->pBrushT;
            }
            if (rule->pBrushB)
            {
                back = rule->pBrushB;
            }
            // Reports 1 for any match; an output brush may still be null when no matching rule
            // supplies that kind.
            result = 1;
        }
        if (text && back)
        {
            break;
        }
    }
    *o_pBrushT = text;
    *o_pBrushB = back;
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Editing

void CColorsDlg::Show()
{
    Ui_VColorsDlg& ui = *m_pUi;
    // Reset before clear(), so the index change that clear() causes doesn't store the emptied
    // table into a scheme.
    m_iShown = -1;
    ui.m_pDdl_Scheme->clear();
    ui.m_pTbl_Predicates->setRowCount(0);
    // Only Btn_Ok sets this to 1; closeEvent reads it to decide whether to keep the edits.
    m_iResult = 0;
    // Reloads so that edits abandoned in an earlier session don't reappear.
    Settings_Load();
    for (const auto& scheme : m_cSchemes)
    {
        ui.m_pDdl_Scheme->addItem(QString::fromUtf8(scheme->sName.c_str()));
    }
    if (!m_cSchemes.empty())
    {
        // Adding the first item already selected index 0 and filled the table through Ddl_Sheme.
        // This moves the selection to the scheme mapped to the viewer.
        ui.m_pDdl_Scheme->setCurrentIndex(static_cast<int>(Get_Current_Index()));
        ui.m_pCbx_Colors->setCurrentIndex(-1);
    }
    else
    {
        // With no schemes, only scheme creation stays available.
        Disable_Scheme(true);
    }
    show();
    raise();
    activateWindow();
}

void CColorsDlg::Disable_Scheme(bool disable)
{
    Ui_VColorsDlg& ui = *m_pUi;
    // The scheme Add button is not in this list, so a scheme can always be created.
    for (QWidget* widget : {static_cast<QWidget*>(ui.m_pWidget_200), static_cast<QWidget*>(ui.m_pBtn_Scheme_Del),
                            static_cast<QWidget*>(ui.m_pBtn_Scheme_Edit), static_cast<QWidget*>(ui.m_pBtn_Scheme_Copy),
                            static_cast<QWidget*>(ui.m_pBtn_Ok)})
    {
        widget->setEnabled(!disable);
    }
}

void CColorsDlg::Disable_Predicate()
{
    Ui_VColorsDlg& ui = *m_pUi;
    // Clearing the kind first makes Cbx_Color see -1 and disable both colour buttons.
    ui.m_pCbx_Colors->setCurrentIndex(-1);
    for (QWidget* widget : {static_cast<QWidget*>(ui.m_pLbl_Colors), static_cast<QWidget*>(ui.m_pCbx_Colors),
                            static_cast<QWidget*>(ui.m_pBtn_Predicate_TColor),
                            static_cast<QWidget*>(ui.m_pBtn_Predicate_BColor),
                            static_cast<QWidget*>(ui.m_pBtn_Predicate_Del),
                            static_cast<QWidget*>(ui.m_pBtn_Predicate_Up),
                            static_cast<QWidget*>(ui.m_pBtn_Predicate_Down)})
    {
        widget->setEnabled(false);
    }
}

CColorsDlg::CScheme* CColorsDlg::Get_Current_Scheme() const
{
    // Follows the combo's current index, not m_iShown.
    const int index = m_pUi->m_pDdl_Scheme->currentIndex();
    return index >= 0 && index < Get_Count() ? m_cSchemes[static_cast<size_t>(index)].get() : nullptr;
}

CColorsDlg::CScheme_Item* CColorsDlg::Get_Current_Item() const
{
    CScheme* scheme = Get_Current_Scheme();
    const int row = m_pUi->m_pTbl_Predicates->currentRow();
    if (!scheme || row < 0 || row >= static_cast<int>(scheme->cItems.size()))
    {
        return nullptr;
    }
    return scheme->cItems[static_cast<size_t>(row)].get();
}

// Copies edited predicate texts back from the table by row index and zeroes the colour the kind
// doesn't use. A background-only rule with ColorT 0xFF000000 is saved with ColorT 0, so loading
// derives eKindBack again. It must only be called while the table shows this scheme's rows.
void CColorsDlg::Store_Predicates(CScheme* scheme)
{
    QTableWidget* table = m_pUi->m_pTbl_Predicates;
    for (size_t i = 0; i < scheme->cItems.size(); ++i)
    {
        CScheme_Item& item = *scheme->cItems[i];
        if (item.dwKind == eKindText)
        {
            item.dwColorB = 0;
        }
        else if (item.dwKind == eKindBack)
        {
            item.dwColorT = 0;
        }
        if (static_cast<int>(i) < table->rowCount())
        {
            QTableWidgetItem* cell = table->item(static_cast<int>(i), 0);
            // A row without a cell gives an empty predicate.
            item.sPredicate = cell ? cell->text().toUtf8().constData() : "";
        }
    }
}

void CColorsDlg::Draw_Row(int row, const CScheme_Item* item)
{
    QTableWidgetItem* cell = m_pUi->m_pTbl_Predicates->item(row, 0);
    if (!cell)
    {
        return;
    }
    const bool text = item->dwKind == eKindText || item->dwKind == eKindBoth;
    const bool back = item->dwKind == eKindBack || item->dwKind == eKindBoth;
    // An unused colour is previewed as black text or a grey background.
    cell->setForeground(QBrush(text ? To_QColor(item->dwColorT) : To_QColor(COLOR_BLACK)));
    std::unique_ptr<QBrush> brush(Create_BrushB(back ? item->dwColorB : COLOR_GREY));
    // setBackground keeps its own copy, so the temporary brush can be freed here.
    cell->setBackground(*brush);
}

void CColorsDlg::Add_Predicate(const CScheme_Item* item)
{
    QTableWidget* table = m_pUi->m_pTbl_Predicates;
    const int row = table->rowCount();
    table->insertRow(row);
    auto* cell = new QTableWidgetItem(QString::fromUtf8(item->sPredicate.c_str()));
    cell->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Editable, so predicate texts are changed directly in the table and collected by
    // Store_Predicates.
    cell->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled);
    table->setItem(row, 0, cell);
    Draw_Row(row, item);
}

void CColorsDlg::Ddl_Sheme(int i_Index)
{
    Ui_VColorsDlg& ui = *m_pUi;
    // Before switching, rows still on screen are stored into the scheme they came from, so
    // switching keeps the edits.
    if (m_iShown >= 0 && m_iShown < Get_Count())
    {
        Store_Predicates(m_cSchemes[static_cast<size_t>(m_iShown)].get());
    }
    m_iShown = i_Index;
    ui.m_pTbl_Predicates->setRowCount(0);
    ui.m_pCbx_Colors->setCurrentIndex(-1);
    if (i_Index >= 0 && i_Index < Get_Count())
    {
        for (const auto& item : m_cSchemes[static_cast<size_t>(i_Index)]->cItems)
        {
            Add_Predicate(item.get());
        }
        // No row is selected, so the rule controls stay disabled until one is picked.
        ui.m_pTbl_Predicates->setCurrentCell(-1, -1);
        Disable_Scheme(false);
        Disable_Predicate();
    }
    else
    {
        // An index of -1 comes from a cleared combo; nothing is shown and scheme editing is
        // disabled.
        m_iShown = -1;
        Disable_Scheme(true);
    }
}

void CColorsDlg::Tbl_Predicates_Click(int i_iCurrentRow, int, int, int)
{
    Ui_VColorsDlg& ui = *m_pUi;
    CScheme* scheme = Get_Current_Scheme();
    if (!scheme || i_iCurrentRow < 0 || i_iCurrentRow >= static_cast<int>(scheme->cItems.size()))
    {
        Disable_Predicate();
        return;
    }
    ui.m_pLbl_Colors->setEnabled(true);
    ui.m_pCbx_Colors->setEnabled(true);
    // The combo index is the kind value itself; setting it runs Cbx_Color, which enables the
    // matching colour buttons.
    ui.m_pCbx_Colors->setCurrentIndex(static_cast<int>(scheme->cItems[static_cast<size_t>(i_iCurrentRow)]->dwKind));
    ui.m_pBtn_Predicate_Add->setEnabled(true);
    ui.m_pBtn_Predicate_Del->setEnabled(true);
    // Up is disabled on the first row and Down on the last.
    ui.m_pBtn_Predicate_Up->setEnabled(i_iCurrentRow != 0);
    ui.m_pBtn_Predicate_Down->setEnabled(i_iCurrentRow + 1 < static_cast<int>(scheme->cItems.size()));
}

void CColorsDlg::Cbx_Color(int i_iIndex)
{
    Ui_VColorsDlg& ui = *m_pUi;
    CScheme_Item* item = Get_Current_Item();
    if (!item || i_iIndex < 0)
    {
        ui.m_pBtn_Predicate_TColor->setEnabled(false);
        ui.m_pBtn_Predicate_BColor->setEnabled(false);
        return;
    }
    // The combo order must match the eKind values, since the index is stored as the kind.
    item->dwKind = static_cast<uint32_t>(i_iIndex);
    ui.m_pBtn_Predicate_TColor->setEnabled(item->dwKind == eKindText || item->dwKind == eKindBoth);
    ui.m_pBtn_Predicate_BColor->setEnabled(item->dwKind == eKindBack || item->dwKind == eKindBoth);
    // Also runs when Tbl_Predicates_Click selects a row, and then redraws that row unchanged.
    Draw_Row(ui.m_pTbl_Predicates->currentRow(), item);
}

void CColorsDlg::Pick_Color(bool text)
{
    CScheme_Item* item = Get_Current_Item();
    if (!item)
    {
        return;
    }
    uint32_t& target = text ? item->dwColorT : item->dwColorB;
    // Opens modally on the current colour, with alpha editable.
    QColorDialog dialog(To_QColor(target), this);
    dialog.setOptions(QColorDialog::ShowAlphaChannel | QColorDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted)
    {
        return;
    }
    const QColor color = dialog.selectedColor();
    // Packs in the same layout To_QColor unpacks: red in the low byte, alpha in the top byte.
    uint32_t packed = static_cast<uint32_t>(color.red()) | static_cast<uint32_t>(color.green()) << 8 |
                      static_cast<uint32_t>(color.blue()) << 16 | static_cast<uint32_t>(color.alpha()) << 24;
    if ((packed >> 24) == 0)
    {
        packed += COLOR_BLACK;    // a fully transparent choice would paint nothing
    }
    target = packed;
    Draw_Row(m_pUi->m_pTbl_Predicates->currentRow(), item);
}

void CColorsDlg::Btn_Predicate_ColorT()
{
    Pick_Color(true);
}

void CColorsDlg::Btn_Predicate_ColorB()
{
    Pick_Color(false);
}

void CColorsDlg::Btn_Predicate_Add()
{
    CScheme* scheme = Get_Current_Scheme();
    if (!scheme)
    {
        return;
    }
    // The new item is drawn before it moves into the scheme; the row appended last matches the
    // index push_back gives it.
    auto item = std::make_unique<CScheme_Item>();
    item->dwKind = eKindBoth;
    item->dwColorT = COLOR_BLACK;
    item->dwColorB = COLOR_GREY;
    item->sPredicate = NEW_PREDICATE;
    Add_Predicate(item.get());
    scheme->cItems.push_back(std::move(item));
    // Selecting the new row fires currentCellChanged, which enables the rule controls.
    m_pUi->m_pTbl_Predicates->setCurrentCell(m_pUi->m_pTbl_Predicates->rowCount() - 1, 0);
}

void CColorsDlg::Btn_Predicate_Del()
{
    CScheme* scheme = Get_Current_Scheme();
    QTableWidget* table = m_pUi->m_pTbl_Predicates;
    const int row = table->currentRow();
    if (!scheme || row < 0 || row >= static_cast<int>(scheme->cItems.size()))
    {
        return;
    }
    // The item and the row are removed at the same index, so the table stays aligned with cItems.
    scheme->cItems.erase(scheme->cItems.begin() + row);
    table->removeRow(row);
    table->setCurrentCell(-1, -1);
    Disable_Predicate();
}

void CColorsDlg::Move_Predicate(int from, int to)
{
    CScheme* scheme = Get_Current_Scheme();
    QTableWidget* table = m_pUi->m_pTbl_Predicates;
    // Stored first because both rows are rewritten from the items below; text typed since the last
    // store would otherwise be lost. Callers pass two valid indexes.
    Store_Predicates(scheme);
    std::swap(scheme->cItems[static_cast<size_t>(from)], scheme->cItems[static_cast<size_t>(to)]);
    for (int row : {from, to})
    {
        const CScheme_Item* item = scheme->cItems[static_cast<size_t>(row)].get();
        table->item(row, 0)->setText(QString::fromUtf8(item->sPredicate.c_str()));
        Draw_Row(row, item);
    }
    // Keeps the selection on the moved rule and re-runs Tbl_Predicates_Click, which updates Up and
    // Down.
    table->setCurrentCell(to, 0);
}

void CColorsDlg::Btn_Predicate_Up()
{
    CScheme* scheme = Get_Current_Scheme();
    const int row = m_pUi->m_pTbl_Predicates->currentRow();
    if (scheme && row > 0 && row < static_cast<int>(scheme->cItems.size()))
    {
        Move_Predicate(row, row - 1);
    }
}

void CColorsDlg::Btn_Predicate_Down()
{
    CScheme* scheme = Get_Current_Scheme();
    const int row = m_pUi->m_pTbl_Predicates->currentRow();
    if (scheme && row >= 0 && row + 1 < static_cast<int>(scheme->cItems.size()))
    {
        Move_Predicate(row, row + 1);
    }
}

bool CColorsDlg::Name_Exists(const QString& name, const CScheme* except) const
{
    // Names compare case-folded; every caller passes null for except, so no scheme is skipped.
    const QByteArray text = name.toUtf8();
    for (const auto& scheme : m_cSchemes)
    {
        if (scheme.get() != except && Same_Text(scheme->sName.c_str(), text.constData()))
        {
            return true;
        }
    }
    return false;
}

// Asks until the name is good or the user gives up; text holds the field's starting text and then the answer.
bool CColorsDlg::Ask_Name(QString& text)
{
    // Empty starting text means a new scheme. After a refusal a rename keeps the rejected text for
    // correction, while a new name starts empty again.
    const bool renaming = !text.isEmpty();
    for (;;)
    {
        QInputDialog dialog(this);
        dialog.setWindowTitle(tr("Create new color scheme"));
        dialog.setLabelText(tr("Unique Name:"));
        dialog.setTextEchoMode(QLineEdit::Normal);
        dialog.setTextValue(text);
        if (dialog.exec() != QDialog::Accepted)
        {
            return false;
        }
        text = dialog.textValue();
        if (text.isEmpty())
        {
            QMessageBox::critical(this, tr("Oops !"), tr("Empty name is not allowed"));
        }
        else if (Name_Exists(text, nullptr))
        {
            // The scheme's own name counts as well: a rename that changes only letter case is refused.
            QMessageBox::critical(this, tr("Oops !"), tr("This name is not unique !"));
        }
        else
        {
            return true;
        }
        if (!renaming)
        {
            text.clear();
        }
    }
}

void CColorsDlg::Btn_Scheme_Add()
{
    QString name;
    if (!Ask_Name(name))
    {
        return;
    }
    auto scheme = std::make_unique<CScheme>();
    // A new scheme has no rules and no keys. Selecting it runs Ddl_Sheme, which stores the table
    // into the scheme shown before.
    scheme->sName = name.toUtf8().constData();
    m_cSchemes.push_back(std::move(scheme));
    m_pUi->m_pDdl_Scheme->addItem(name);
    m_pUi->m_pDdl_Scheme->setCurrentIndex(Get_Count() - 1);
}

void CColorsDlg::Btn_Scheme_Edit()
{
    CScheme* scheme = Get_Current_Scheme();
    if (!scheme)
    {
        return;
    }
    QString name = QString::fromUtf8(scheme->sName.c_str());
    if (!Ask_Name(name))
    {
        return;
    }
    scheme->sName = name.toUtf8().constData();
    // Only the name changes; m_iShown and the table stay as they were.
    m_pUi->m_pDdl_Scheme->setItemText(m_pUi->m_pDdl_Scheme->currentIndex(), name);
}

void CColorsDlg::Btn_Scheme_Copy()
{
    const CScheme* scheme = Get_Current_Scheme();
    if (!scheme)
    {
        return;
    }
    // '*' is appended until the name is unique case-folded: if "Day*" exists too, the copy is
    // "Day**".
    QString name = QString::fromUtf8(scheme->sName.c_str()) + QLatin1Char('*');
    while (Name_Exists(name, nullptr))
    {
        name += QLatin1Char('*');
    }
    auto copy = std::make_unique<CScheme>();
    copy->sName = name.toUtf8().constData();
    // Rules are copied as last stored and keys are not copied, so the copy is mapped to no viewer.
    // Table edits not yet stored go to the original when the selection moves to the copy.
    for (const auto& item : scheme->cItems)
    {
        copy->cItems.push_back(std::make_unique<CScheme_Item>(*item));
    }
    m_cSchemes.push_back(std::move(copy));
    m_pUi->m_pDdl_Scheme->addItem(name);
    m_pUi->m_pDdl_Scheme->setCurrentIndex(Get_Count() - 1);
}

void CColorsDlg::Btn_Scheme_Del()
{
    const int index = m_pUi->m_pDdl_Scheme->currentIndex();
    if (index < 0 || index >= Get_Count())
    {
        return;
    }
    // The last scheme cannot be deleted.
    if (Get_Count() < 2)
    {
        QMessageBox::warning(this, tr("Oops !"), tr("At least one scheme should be in the list !"));
        return;
    }
    // The table's rows belong to the scheme going away: drop them rather than store them into its successor.
    m_iShown = -1;
    m_cSchemes.erase(m_cSchemes.begin() + index);
    m_pUi->m_pDdl_Scheme->removeItem(index);
    // removeItem already runs Ddl_Sheme with m_iShown at -1; this then shows the first scheme.
    m_pUi->m_pDdl_Scheme->setCurrentIndex(0);
}

void CColorsDlg::Btn_Ok()
{
    if (m_iShown >= 0 && m_iShown < Get_Count())
    {
        // Stores the rows on screen first, so the checks and the save see the latest text.
        Store_Predicates(m_cSchemes[static_cast<size_t>(m_iShown)].get());
    }
    bool refused = false;
    for (const auto& scheme : m_cSchemes)
    {
        for (size_t i = 0; i < scheme->cItems.size(); ++i)
        {
            // Every predicate of every scheme is parsed with the separate checker, so the compiled
            // rules stay untouched.
            if (!m_pCheck->Set_Predicate(scheme->cItems[i]->sPredicate.c_str()))
            {
                refused = true;
                QMessageBox::critical(this, tr("Error"),
                                      QString::fromLatin1("Predicate #%1 inside scheme \"%2\" is wrong\n%3")
                                          .arg(QString::number(i), QString::fromUtf8(scheme->sName.c_str()),
                                               QString::fromUtf8(m_pCheck->Get_Error())));
                // Leaves only this scheme's loop; the other schemes are still checked, so each bad
                // scheme gets one message.
                break;
            }
        }
    }
    m_pCheck->Clear();
    if (refused)
    {
        return;
    }
    CScheme* scheme = Get_Current_Scheme();
    // The scheme selected in the combo is compiled; one with no rules fails here and the dialog
    // stays open.
    if (!Create_Predicates(scheme))
    {
        QMessageBox::critical(this, tr("Error"), tr("Not possible to create predicates"));
        return;
    }
    Update_Keys(scheme);
    Settings_Save();
    // Set before close(), so closeEvent keeps the saved state.
    m_iResult = 1;
    close();
}

void CColorsDlg::Btn_Cancel()
{
    close();
}

void CColorsDlg::Btn_Help()
{
    if (!m_pHelp)
    {
        // Created on the first request and reused afterwards.
        m_pHelp = new QTextBrowser(this);
        m_pHelp->setWindowFlags(Qt::Window);
        m_pHelp->setWindowTitle(tr("Help"));
        m_pHelp->resize(700, 500);
        m_pHelp->setSource(QUrl(QString::fromLatin1(HELP_URL)));
    }
    m_pHelp->show();
    m_pHelp->raise();
}

void CColorsDlg::closeEvent(QCloseEvent* event)
{
    delete m_pHelp;
    if (!m_iResult)
    {
        // Edits the user walked away from must not be saved by a later choice in the viewer's box.
        QSignalBlocker blockBox(m_pUi->m_pDdl_Scheme);
        QSignalBlocker blockTable(m_pUi->m_pTbl_Predicates);
        m_pUi->m_pDdl_Scheme->clear();
        m_pUi->m_pTbl_Predicates->setRowCount(0);
        Settings_Load();
    }
    QWidget::closeEvent(event);
    // Sends 1 after a successful OK and 0 for every other way of closing.
    emit OnClose(m_iResult);
}

void CColorsDlg::keyReleaseEvent(QKeyEvent* event)
{
    // Escape closes the dialog like Cancel; the event is still passed on to the base class.
    if (event->key() == Qt::Key_Escape)
    {
        close();
    }
    QWidget::keyReleaseEvent(event);
}
