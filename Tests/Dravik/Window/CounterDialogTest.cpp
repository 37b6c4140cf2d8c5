// The counter dialog offscreen: what it shows, what Apply passes on (and what it leaves alone), the colour dialog,
// the scripts list against the library, and the library button.
#include "Dravik/Counters/CountersFixture.h"
#include "Dravik/Scripting/ScriptIdeOwners.h"
#include "Dravik/Scripting/ScriptsFixture.h"
#include "TextTrace.h"

#include "IScriptsManager.h"
#include "ScriptShell.h"
#include "VCounter.h"
#include "VLibrary.h"

#include "Support/Qt/ModalAnswerer.h"

#include <QColorDialog>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <cfloat>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace
{
// Remembers which shells left the list; a destroyed shell leaves it from its destructor.
class CRecordingManager : public IScriptsManager
{
public:
    // Any non-null shell is accepted.
    int AddScript(CScriptShell* shell) override { return shell ? 1 : 0; }
    int DelScript(CScriptShell* shell) override
    {
        // Every removal is recorded in order; tests compare this list with the shells expected to
        // go.
        dels.push_back(shell);
        return 1;
    }
    std::vector<CScriptShell*> dels;
};

bool Bits_Equal(double a, double b)
{
    // Compares bits, so a value written back through the spin box after rounding, or 0.0 against
    // -0.0, counts as a change.
    return memcmp(&a, &b, sizeof(a)) == 0;
}

class CounterDialog : public CScriptsFixture
{
public:
    void SetUp() override
    {
        CScriptsFixture::SetUp();
        m_pTrace = new CTextTrace();
        // Four scripts on disk, while the library lists only a, b and d, so c is attached to the
        // counter but outside the library.
        for (const char* file : {"a.lua", "b.lua", "c.lua", "d.lua"})
        {
            Write_Bytes(Path(file), "function K3_Telemetry_Push_Sample() end\n");
        }
        Store_Library({Path("a.lua"), Path("b.lua"), Path("d.lua")});
        m_pLibrary.reset(new CScriptLibraryDlg(&m_cOwner, m_pNode, nullptr, Qt::Window));
        // Counter id 1 "Net/Load" with graph minimum 0 and maximum 100, the values Cancel must
        // keep.
        m_pCounter = m_cRig.Counter(1, "Net/Load", 0, 100);
        m_cRig.model->Push(m_pCounter);
    }
    void TearDown() override
    {
        // The dialog holds the library pointer, so it goes first; the trace is released after
        // both.
        m_pDialog.reset();
        m_pLibrary.reset();
        m_pTrace->Release();
        CScriptsFixture::TearDown();
    }

    void Store_Library(const QStringList& files)
    {
        Tz::IBNode* old = nullptr;
        // Any existing "Scripts" node is removed first, so the library holds exactly the given
        // files in the given order.
        if (m_pNode->GetChildFirst("Scripts", &old) == 0 && old)
        {
            m_pNode->DelChild(old);
            old->Release();
        }
        Tz::IBNode* scripts = nullptr;
        ASSERT_EQ(m_pNode->AddChildEmpty("Scripts", &scripts), 0);
        for (const QString& file : files)
        {
            Tz::IBNode* item = nullptr;
            ASSERT_EQ(scripts->AddChildEmpty("Item", &item), 0);
            item->SetAttrText("File", file.toUtf8().constData());
            item->Release();
        }
        scripts->Release();
    }

    CScriptShell* Attach(const char* file)
    {
        auto* shell = new CScriptShell(&m_cManager, Path(file));
        // The model files the shell as a child of the counter and keeps it; the pointer is only
        // for comparison.
        m_cRig.model->Push(m_pCounter, shell);
        return shell;
    }
    std::vector<CCounterItemBase*> Children()
    {
        std::vector<CCounterItemBase*> children;
        for (int i = 0; i < m_pCounter->GetChildCount(); i++)
        {
            children.push_back(m_pCounter->GetChild(i));
        }
        return children;
    }

    CCounterDlg* Open()
    {
        // Each Open destroys the previous dialog and builds a new one over the same model,
        // counter, manager, library and trace.
        m_pDialog.reset(new CCounterDlg(m_cRig.model, m_pCounter, &m_cManager, m_pLibrary.get(), m_pTrace, nullptr,
                                        Qt::Dialog));
        m_pDialog->show();
        return m_pDialog.get();
    }
    template <class T>
    T* Find(const char* name)
    {
        return m_pDialog->findChild<T*>(QString::fromLatin1(name));
    }
    void Click(const char* button) { QTest::mouseClick(Find<QPushButton>(button), Qt::LeftButton); }
    // Row texts in list order, or only the checked rows.
    QStringList Rows(bool checkedOnly)
    {
        QStringList rows;
        QListWidget* list = Find<QListWidget>("m_pLiwScripts");
        for (int i = 0; i < list->count(); i++)
        {
            if (!checkedOnly || list->item(i)->checkState() == Qt::Checked)
            {
                rows << list->item(i)->text();
            }
        }
        return rows;
    }
    void Tick(const QString& file, Qt::CheckState state)
    {
        QListWidget* list = Find<QListWidget>("m_pLiwScripts");
        for (int i = 0; i < list->count(); i++)
        {
            // Every row with exactly this text is set, case included.
            if (list->item(i)->text() == file)
            {
                list->item(i)->setCheckState(state);
            }
        }
    }

    // Destroyed last: shells still in the tree leave the manager when the model goes.
    CRecordingManager                  m_cManager;
    sModelRig                          m_cRig;
    CRecordingOwner                    m_cOwner;
    CTextTrace*                        m_pTrace = nullptr;
    std::unique_ptr<CScriptLibraryDlg> m_pLibrary;
    CCounterItem*                      m_pCounter = nullptr;
    // TearDown resets the dialog explicitly before the library it points to.
    std::unique_ptr<CCounterDlg>       m_pDialog;
};

TEST_F(CounterDialog, ShowsTheCounterInTheForm)
{
    m_pCounter->SetFullUserName(QStringLiteral("Net/In/Load"));
    m_pCounter->SetMax(250.125);
    m_pCounter->SetAlgo(CCounterItemBase::eSimple);
    Attach("a.lua");
    Attach("c.lua");
    Write_Bytes(Path("A.lua"), "");
    // "A.lua" differs from "a.lua" only in case; the list follows the library order and shows no
    // c.lua.
    Store_Library({Path("a.lua"), Path("b.lua"), Path("A.lua"), Path("d.lua")});
    Open();

    EXPECT_EQ(m_pDialog->objectName(), QStringLiteral("VCounterDlg"));
    EXPECT_EQ(m_pDialog->windowTitle(), QStringLiteral("Counter's properties"));
    EXPECT_EQ(m_pDialog->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(m_pDialog->testAttribute(Qt::WA_NativeWindow));
    for (const char* name : {"frame", "m_pWidget_20", "m_pLblName", "m_pLblYMax", "m_pLblYMin", "m_pLblAlarmMax",
                             "m_pLblAlarmMin", "m_pLblDrawAlgo", "m_pLblColor", "m_pLblColor_3", "m_pBtnColor",
                             "m_pBtnLuaLibrary", "m_pBtnCancel", "m_pBtnApply"})
    {
        EXPECT_NE(Find<QWidget>(name), nullptr) << name;
    }
    EXPECT_EQ(Find<QLineEdit>("m_pLedName")->text(), QStringLiteral("Net/In/Load"));
    QDoubleSpinBox* yMax = Find<QDoubleSpinBox>("m_pDsbYMax");
    EXPECT_EQ(yMax->decimals(), 6);
    EXPECT_EQ(yMax->value(), 250.125);
    // The range is every finite double, so no stored limit is clipped on display.
    EXPECT_EQ(yMax->minimum(), -DBL_MAX);
    EXPECT_EQ(yMax->maximum(), DBL_MAX);
    EXPECT_EQ(Find<QDoubleSpinBox>("m_pDsbYMin")->value(), 0.0);
    auto* algo = Find<QComboBox>("m_pCbxDrawingAlgo");
    ASSERT_EQ(algo->count(), 3);
    EXPECT_EQ(algo->itemText(2), QStringLiteral("Cyclogram"));
    // eSimple is shown as the first entry.
    EXPECT_EQ(algo->currentIndex(), 0);
    EXPECT_EQ(Rows(false), (QStringList{Path("a.lua"), Path("b.lua"), Path("A.lua"), Path("d.lua")}));
    EXPECT_EQ(Rows(true), QStringList{Path("a.lua")}) << "file names match exactly, case included";
    // Same cache key means the button shows the counter's own icon object.
    EXPECT_EQ(Find<QPushButton>("m_pBtnColor")->icon().cacheKey(), m_pCounter->GetIcon()->cacheKey());

    EXPECT_TRUE(m_pDialog->grab().save(QStringLiteral("DravikCounterDialog.png")));
}

TEST_F(CounterDialog, ApplyUntouchedKeepsEveryLimitAndAnswersZero)
{
    // 1e-7 shows as 0 at 6 decimals; if Apply wrote the spin box back, the alarm minimum would
    // become 0.
    const double limits[] = {0.001, -0.5, 1e30, 1e-7};
    m_pCounter->SetMax(limits[0]);
    m_pCounter->SetMin(limits[1]);
    m_pCounter->SetMaxAlert(limits[2]);
    m_pCounter->SetMinAlert(limits[3]);
    const uint32_t modified = m_pCounter->GetModified();
    Open();
    Click("m_pBtnApply");

    // With no change Apply answers 0 and leaves the modified flags as they were.
    EXPECT_EQ(m_pDialog->result(), 0);
    EXPECT_TRUE(Bits_Equal(m_pCounter->GetMax(), limits[0])) << m_pCounter->GetMax();
    EXPECT_TRUE(Bits_Equal(m_pCounter->GetMin(), limits[1]));
    EXPECT_TRUE(Bits_Equal(m_pCounter->GetMaxAlert(), limits[2]));
    EXPECT_TRUE(Bits_Equal(m_pCounter->GetMinAlert(), limits[3])) << m_pCounter->GetMinAlert();
    EXPECT_EQ(m_pCounter->GetModified(), modified);
    EXPECT_EQ(m_pCounter->GetFullUserName(), QStringLiteral("Net/Load"));
}

TEST_F(CounterDialog, CancelAndEscapeChangeNothing)
{
    for (const bool escape : {false, true})
    {
        // Both closings run on a fresh dialog each time; modified must stay 0 after either.
        SCOPED_TRACE(escape ? "escape" : "cancel");
        Open();
        Find<QLineEdit>("m_pLedName")->setText(QStringLiteral("Other"));
        Find<QDoubleSpinBox>("m_pDsbYMax")->setValue(7);
        if (escape)
        {
            QTest::keyClick(m_pDialog.get(), Qt::Key_Escape);
        }
        else
        {
            Click("m_pBtnCancel");
        }
        EXPECT_FALSE(m_pDialog->isVisible());
        EXPECT_EQ(m_pDialog->result(), 0);
        EXPECT_EQ(m_pCounter->GetFullUserName(), QStringLiteral("Net/Load"));
        EXPECT_EQ(m_pCounter->GetMax(), 100.0);
        EXPECT_EQ(m_pCounter->GetModified(), 0u);
    }
}

TEST_F(CounterDialog, ChangedFieldsArePassedOnAndAnswerOne)
{
    struct Case
    {
        const char* name;
        std::function<void(CounterDialog&)> edit;
        std::function<bool(CCounterItem*)> check;
        int result;
    };
    // Each case edits one field and gives the expected answer of Apply and a check on the counter.
    const Case cases[] = {
        {"name", [](CounterDialog& t) { t.Find<QLineEdit>("m_pLedName")->setText(QStringLiteral("Net/Out")); },
         [](CCounterItem* c) { return c->GetFullUserName() == QStringLiteral("Net/Out"); }, 1},
        {"graph maximum", [](CounterDialog& t) { t.Find<QDoubleSpinBox>("m_pDsbYMax")->setValue(250.5); },
         [](CCounterItem* c) { return c->GetMax() == 250.5 && (c->GetModified() & CCounterItem::eModMax); }, 1},
        {"alarm minimum", [](CounterDialog& t) { t.Find<QDoubleSpinBox>("m_pDsbAlarmMin")->setValue(-3); },
         [](CCounterItem* c) { return c->GetMinAlert() == -3 && c->GetMin() == 0; }, 1},
        {"algorithm", [](CounterDialog& t) { t.Find<QComboBox>("m_pCbxDrawingAlgo")->setCurrentIndex(2); },
         [](CCounterItem* c) { return c->GetAlgo() == CCounterItemBase::eCyclogram; }, 1},
        {"same value typed again",
         [](CounterDialog& t) {
             auto* box = t.Find<QDoubleSpinBox>("m_pDsbYMin");
             // Changing and returning to the original value is not a change: no eModMin and result
             // 0.
             box->setValue(5);
             box->setValue(0);
         },
         [](CCounterItem* c) { return !(c->GetModified() & CCounterItem::eModMin); }, 0},
    };
    uint16_t id = 1;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_pDialog.reset();
        // The previous case's counter is taken out and deleted, so each case starts from untouched
        // flags.
        m_cRig.model->Pull(m_pCounter);
        delete m_pCounter;
        // The id table keeps a taken-out counter's id: each case files its counter under a new one.
        m_pCounter = m_cRig.Counter(++id, "Net/Load", 0, 100);
        m_cRig.model->Push(m_pCounter);
        ASSERT_NE(m_pCounter->GetParent(), nullptr);
        // A known algorithm before the dialog opens, so index 2 differs from it.
        m_pCounter->SetAlgo(CCounterItemBase::eRange);
        Open();
        c.edit(*this);
        Click("m_pBtnApply");
        EXPECT_EQ(m_pDialog->result(), c.result);
        EXPECT_TRUE(c.check(m_pCounter));
    }
}

TEST_F(CounterDialog, ColourThenCancelLeavesTheCounterAndApplyTakesIt)
{
    const uint32_t original = m_pCounter->GetColor();
    QColor         offered;
    QColor         pick(10, 20, 30, 128);
    // again is set when the colour dialog runs once more; only the first run records the offered
    // colour, every run sets pick and accepts.
    CModalAnswerer answerer({}, [&offered, &pick](QDialog* dialog, bool again) {
        if (auto* colours = qobject_cast<QColorDialog*>(dialog))
        {
            if (!again)
            {
                offered = colours->currentColor();
            }
            colours->setCurrentColor(pick);
            colours->accept();
        }
    });
    int runs = 0;
    // The runner counts runs, runs the dialog's loop, and returns true to say the window is still
    // there.
    Open()->Set_Nested_Loop_Runner([&runs](const std::function<void()>& loop) {
        runs++;
        loop();
        return true;
    });
    Click("m_pBtnColor");
    EXPECT_EQ(runs, 1);
    // The offered colour is the counter's RGB at full alpha, whatever alpha the stored colour has.
    EXPECT_EQ(offered, QColor::fromRgb(qRed(original), qGreen(original), qBlue(original)));
    EXPECT_EQ(offered.alpha(), 255);
    QIcon* picked = m_cRig.model->GetIcons()->GetIcon(0x800A141Eu);
    // Before Apply the button already shows the model's icon for the colour Apply then stores.
    EXPECT_EQ(Find<QPushButton>("m_pBtnColor")->icon().cacheKey(), picked->cacheKey());
    // Cancel after a pick leaves the colour and eModColor untouched.
    Click("m_pBtnCancel");
    EXPECT_EQ(m_pDialog->result(), 0);
    EXPECT_EQ(m_pCounter->GetColor(), original);
    EXPECT_FALSE(m_pCounter->GetModified() & CCounterItem::eModColor);

    Open();
    Click("m_pBtnColor");
    Click("m_pBtnApply");
    EXPECT_EQ(m_pDialog->result(), 1);
    EXPECT_EQ(m_pCounter->GetColor(), 0x800A141Eu);
    EXPECT_EQ(m_pCounter->GetIcon(), picked);
    // Two "Select Color" dialogs: one for each Open in this part.
    EXPECT_EQ(answerer.Dialogs().count(QStringLiteral("Select Color")), 2)
        << answerer.Dialogs().join(',').toStdString();

    // A window that goes during the colour dialog: nothing more is touched.
    pick = QColor(200, 0, 0);
    // Returning false tells the dialog its window went while the loop ran.
    Open()->Set_Nested_Loop_Runner([](const std::function<void()>& loop) {
        loop();
        return false;
    });
    Click("m_pBtnColor");
    Click("m_pBtnApply");
    // The pick made during that loop is dropped: Apply answers 0 and the colour stays.
    EXPECT_EQ(m_pDialog->result(), 0);
    EXPECT_EQ(m_pCounter->GetColor(), 0x800A141Eu);
}

TEST_F(CounterDialog, UntickedScriptsGoAndScriptsOutsideTheLibraryStay)
{
    CScriptShell* c = Attach("c.lua");
    CScriptShell* b = Attach("b.lua");
    CScriptShell* a = Attach("a.lua");
    Open();
    // c.lua isn't in the library, so it has no row to tick.
    EXPECT_EQ(Rows(true), (QStringList{Path("a.lua"), Path("b.lua")}));
    Tick(Path("b.lua"), Qt::Unchecked);
    Tick(Path("d.lua"), Qt::Checked);
    Click("m_pBtnApply");

    EXPECT_EQ(m_pDialog->result(), 0) << "scripts never change the result";
    // b goes, a new shell for d takes its place between a and c, and c outside the library stays.
    const std::vector<CCounterItemBase*> children = Children();
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0], a);
    auto* d = dynamic_cast<CScriptShell*>(children[1]);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetFileName(), Path("d.lua"));
    // The shell added for d is new, not taken from elsewhere.
    EXPECT_EQ(d->GetState(), CScriptShell::eNew);
    EXPECT_EQ(children[2], c);
    EXPECT_EQ(m_cManager.dels, std::vector<CScriptShell*>{b}) << "only the unticked script is destroyed";
    EXPECT_TRUE(m_pCounter->GetModified() & CCounterItem::eModScripts);
    // After the change every child's parent is the counter and its rows run 0, 1, 2.
    for (int i = 0; i < 3; i++)
    {
        EXPECT_EQ(children[static_cast<size_t>(i)]->GetParent(), m_pCounter);
        EXPECT_EQ(children[static_cast<size_t>(i)]->GetRow(), i);
    }
}

TEST_F(CounterDialog, AChildThatIsNoShellStopsDetachingWithAnError)
{
    // A child that is not a CScriptShell, pushed straight onto the counter.
    auto* stranger = new CTestScript();
    ASSERT_TRUE(m_pCounter->PushChild(stranger, nullptr));
    Open();
    Click("m_pBtnApply");
    EXPECT_EQ(m_pDialog->result(), 0);
    // The error stops detaching and the child stays.
    EXPECT_EQ(Children(), std::vector<CCounterItemBase*>{stranger});
    // Exactly one line is logged, at error level, from SLT_Apply under "Tel/Vwr/Cnt".
    const std::vector<CTextTrace::sLine> lines = m_pTrace->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, EK3TRACE_LEVEL_ERROR);
    EXPECT_EQ(lines[0].module, "Tel/Vwr/Cnt");
    EXPECT_EQ(lines[0].function, "SLT_Apply");
    EXPECT_EQ(lines[0].text, "Counter item child isn't ScripShell!");

    // Without a trace channel the same happens, unlogged.
    m_pDialog.reset(new CCounterDlg(m_cRig.model, m_pCounter, &m_cManager, m_pLibrary.get(), nullptr, nullptr,
                                    Qt::Dialog));
    m_pDialog->show();
    Click("m_pBtnApply");
    EXPECT_EQ(Children(), std::vector<CCounterItemBase*>{stranger});
    // m_pTrace still holds only the first dialog's line.
    EXPECT_EQ(m_pTrace->Lines().size(), 1u);
}

TEST_F(CounterDialog, LibraryRefillsTheListOnlyWhenItEndsWithOk)
{
    bool accept = false;
    CModalAnswerer answerer({}, [&accept](QDialog* dialog) {
        if (auto* library = qobject_cast<CScriptLibraryDlg*>(dialog))
        {
            // Ends the library dialog with Ok or Cancel as accept says.
            accept ? library->SLT_Ok() : library->SLT_Cancel();
        }
    });
    Open();
    // The library changes before the button is clicked, so a refill would show d and c.
    Store_Library({Path("d.lua"), Path("c.lua")});
    Click("m_pBtnLuaLibrary");
    // After Cancel the list keeps the rows it had when the dialog opened.
    EXPECT_EQ(Rows(false), (QStringList{Path("a.lua"), Path("b.lua"), Path("d.lua")}));
    accept = true;
    Click("m_pBtnLuaLibrary");
    // After Ok the list is rebuilt from the stored library, in its order.
    EXPECT_EQ(Rows(false), (QStringList{Path("d.lua"), Path("c.lua")}));
    EXPECT_EQ(answerer.Dialogs().count(QStringLiteral("Lua scripts library")), 2);
}
} // namespace
