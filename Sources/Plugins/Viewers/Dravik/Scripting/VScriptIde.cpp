// The script editor; see VScriptIde.h.
#include "VScriptIde.h"
#include "ScreenFit.h"

#include "IScriptsIdeOwner.h"
#include "LuaHighlighter.h"
#include "Property.h"
#include "Script.h"
#include "ScriptDebugRun.h"
#include "ScriptFile.h"
#include "ScriptResources.h"
#include "ScriptSave.h"
#include "ui_VScriptIde.h"

#include <QCloseEvent>
#include <QColor>
#include <QKeyEvent>
#include <QMessageBox>
#include <QRegExp>
#include <QTimer>

namespace
{
const int g_iFontSizeMin = 7;
const int g_iFontSizeMax = 128;

// The colour settings in the order they are read and created.
enum eColourKey
{
    eBackground = 0,
    eText,
    eFunction,
    eKeyWord,
    eValue,
    eQuote,
    eComment,
    eColourKeys
};

struct sColourKey
{
    const char* key;
    const char* colour;
};

const sColourKey g_aColourKeys[eColourKeys] = {
    {"Script Ide/Colors/Background", "black"}, {"Script Ide/Colors/Text", "white"},
    {"Script Ide/Colors/Function", "darkGreen"}, {"Script Ide/Colors/KeyWord", "green"},
    {"Script Ide/Colors/Value", "darkMagenta"}, {"Script Ide/Colors/Quote", "red"},
    {"Script Ide/Colors/Comment", "darkGray"},
};

// The Int at key, created with its range and value when missing; def when it has another type.
long long Read_Int(CProperty* settings, const char* key, long long def)
{
    CProperty* property = nullptr;
    long long  value = def;
    if (settings->Get_SubItem(key, property) && property)
    {
        if (property->Get_Type() != CProperty::eInt || !property->Get_Value(value))
        {
            value = def;
        }
    }
    else if (CProperty::Create(settings, CProperty::eInt, key, property) && property)
    {
        property->Set_Range(g_iFontSizeMin, g_iFontSizeMax);
        property->Set_Value(def);
    }
    if (property)
    {
        property->Release();
    }
    return value;
}

// The text at key, created (with the flags given) when missing; def when it has another type or no text.
QString Read_Text(CProperty* settings, const char* key, const QString& def, uint32_t flags)
{
    CProperty* property = nullptr;
    QString    value = def;
    if (settings->Get_SubItem(key, property) && property)
    {
        std::string text;
        bool        isNull = true;
        if (property->Get_Value_Copy(text, &isNull) && !isNull)
        {
            value = QString::fromUtf8(text.c_str());
        }
    }
    else if (CProperty::Create(settings, CProperty::eText, key, property) && property)
    {
        if (flags)
        {
            property->Add_Flags(flags);
        }
        property->Set_Value(def.toUtf8().constData());
    }
    if (property)
    {
        property->Release();
    }
    return value;
}
} // namespace

CScriptIde::CScriptIde(IScriptsIdeOwner* owner, ITimeFormatter* formatter, const QString& file, CProperty* settings,
                       QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , m_pUi(new Ui::VScriptIde)
    , m_sFile(file)
    , m_pOwner(owner)
    , m_pFormatter(formatter)
{
    Load_Script_Resources();
    m_pUi->setupUi(this);
    CScreenFit::Install(this);
    setAttribute(Qt::WA_NativeWindow);
    m_pUi->m_pTabScript->setCurrentIndex(0);
    Update_Title();

    Apply_Settings(settings);
    LoadFile();

    m_pTimer = new QTimer(this);
    connect(m_pTimer, &QTimer::timeout, this, &CScriptIde::SLT_Timer);
    m_pTimer->start(2000);

    connect(m_pUi->m_pTbx_Script, &QTextEdit::textChanged, this, &CScriptIde::SLT_TextChanged);
    connect(m_pUi->m_pBtnDebug, &QPushButton::released, this, &CScriptIde::SLT_Debug);
}

CScriptIde::~CScriptIde()
{
    Stop_Debug();
    delete m_pHighlighter;
    m_pHighlighter = nullptr;
    delete m_pTimer;
    m_pTimer = nullptr;
    SaveFile();
}

void CScriptIde::Apply_Settings(CProperty* settings)
{
    long long size = 11;
    QString   family = QStringLiteral("Lucida Console");
    QColor    colours[eColourKeys];
    for (int i = 0; i < eColourKeys; i++)
    {
        colours[i] = QColor(QString::fromLatin1(g_aColourKeys[i].colour));
    }

    if (settings)
    {
        size = Read_Int(settings, "Script Ide/Font size", size);
        family = Read_Text(settings, "Script Ide/Font Name", family, 0);
        for (int i = 0; i < eColourKeys; i++)
        {
            // A stored colour is kept as the lower-case #rrggbb form of its name.
            const QString stored = Read_Text(settings, g_aColourKeys[i].key, colours[i].name(), CProperty::eColor);
            const QColor  colour(stored);
            if (colour.isValid())
            {
                colours[i] = colour;
            }
        }
    }
    if (size < g_iFontSizeMin || size > g_iFontSizeMax)
    {
        size = size < g_iFontSizeMin ? g_iFontSizeMin : g_iFontSizeMax;
    }

    // The stored family may not exist here: the style hint lets the font matcher pick a fixed-pitch face instead.
    QFont font = m_pUi->m_pTbx_Script->font();
    font.setFamily(family);
    font.setPointSize(static_cast<int>(size));
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    m_pUi->m_pTbx_Script->setFont(font);

    const QColor& background = colours[eBackground];
    m_pUi->m_pTbx_Script->setStyleSheet(QStringLiteral("background-color: rgb(%1, %2, %3);")
                                            .arg(background.red())
                                            .arg(background.green())
                                            .arg(background.blue()));
    QPalette palette = m_pUi->m_pTbx_Script->palette();
    palette.setColor(QPalette::Text, colours[eText]);
    m_pUi->m_pTbx_Script->setPalette(palette);
    m_pUi->m_pTbx_Script->setTextColor(colours[eText]);

    const QColor highlight[CLuaHighlighter::eColours] = {colours[eFunction], colours[eKeyWord], colours[eValue],
                                                         colours[eQuote], colours[eComment]};
    m_pHighlighter = new CLuaHighlighter(highlight, m_pUi->m_pTbx_Script->document());
}

void CScriptIde::Update_Title()
{
    QString title = QStringLiteral("Lua script IDE {") + m_sFile + QStringLiteral("}");
    if (!m_bLoaded)
    {
        title += QStringLiteral(" (not loaded)");
    }
    else if (m_bSaveFailed)
    {
        title += QStringLiteral(" (not saved)");
    }
    setWindowTitle(title);
}

bool CScriptIde::IsFileName(const QString& file) const
{
    return CScriptFile::Same_Path(m_sFile, file);
}

bool CScriptIde::LoadFile()
{
    QString text;
    m_bLoaded = CScriptFile::Load(m_sFile, text) == CScriptFile::eLoaded;
    if (m_bLoaded)
    {
        m_pUi->m_pTbx_Script->setPlainText(text);
        // Line breaks other than "\n", non-breaking spaces and the like come back changed from the editor, and a
        // save would then rewrite bytes the user never touched.
        if (m_pUi->m_pTbx_Script->toPlainText() != text)
        {
            m_bLoaded = false;
        }
    }
    if (!m_bLoaded)
    {
        m_pUi->m_pTbx_Script->clear();
    }
    m_pUi->m_pTbx_Script->setReadOnly(!m_bLoaded);
    m_uModified = 0;
    m_bSaveFailed = false;
    Update_Title();
    return m_bLoaded;
}

bool CScriptIde::SaveFile()
{
    Finish_Save();
    if (!m_uModified || !m_bLoaded || m_bRetired)
    {
        return false;
    }
    const QByteArray bytes = CScriptFile::Encode(m_pUi->m_pTbx_Script->toPlainText());
    const bool       saved = CScriptFile::Replace(m_sFile, bytes, true) == CScriptFile::eReplaced;
    if (saved)
    {
        m_uModified = 0;
    }
    Saved(saved);
    return saved;
}

void CScriptIde::Saved(bool saved)
{
    if (!saved)
    {
        m_uModified = 1;
    }
    if (m_bSaveFailed == saved)
    {
        m_bSaveFailed = !saved;
        Update_Title();
    }
}

void CScriptIde::Finish_Save()
{
    if (!m_pSave)
    {
        return;
    }
    // Rare: a save by hand (or the close) while the periodic one is still writing; the older text must not land
    // after the newer one.
    while (!m_pSave->Wait_End(1000))
    {
    }
    const bool saved = m_pSave->Saved();
    // Its queued result, should it come, is ignored by its number.
    ++m_qwSave;
    CScriptReaper::Stop(std::move(m_pSave));
    Saved(saved);
}

bool CScriptIde::Report_Save_Failure()
{
    return Run_Nested_Loop(m_fnRunner, this, [this]() {
        QMessageBox::critical(this, tr("File access"), tr("Can't save file"), QMessageBox::Ok);
    });
}

void CScriptIde::SLT_Timer()
{
    if (m_pSave || !m_uModified || !m_bLoaded || m_bRetired)
    {
        return;
    }
    // Writing flushes to disk, which a busy disk can make slow: the periodic save writes on a thread of its own.
    // An edit made meanwhile marks the text changed again for the next save.
    const QByteArray bytes = CScriptFile::Encode(m_pUi->m_pTbx_Script->toPlainText());
    m_uModified = 0;
    m_pSave.reset(new CScriptSave(m_sFile, bytes, this, ++m_qwSave));
    if (!m_pSave->Is_Started())
    {
        m_pSave.reset();
        m_uModified = 1;
        SaveFile();
    }
}

void CScriptIde::SLT_Saved(quint64 save, bool saved)
{
    if (save != m_qwSave || !m_pSave)
    {
        return;
    }
    // The save has handed its result over and is ending: the reaper frees it.
    CScriptReaper::Stop(std::move(m_pSave));
    Saved(saved);
}

void CScriptIde::SLT_TextChanged()
{
    m_uModified = 1;
}

void CScriptIde::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape)
    {
        close();
    }
    else if (event->key() == Qt::Key_S && event->modifiers() == Qt::ControlModifier)
    {
        // A background save that fails leaves the text changed, so the key saves it again and says so.
        Finish_Save();
        if (m_uModified && m_bLoaded && !m_bRetired && !SaveFile() && !Report_Save_Failure())
        {
            return;
        }
    }
    QDialog::keyReleaseEvent(event);
}

void CScriptIde::closeEvent(QCloseEvent* event)
{
    Finish_Save();
    if (m_uModified && m_bLoaded && !m_bRetired && !SaveFile())
    {
        // Closing would hide the only copy of the change: the window stays, and the timer keeps retrying.
        if (Report_Save_Failure())
        {
            event->ignore();
        }
        return;
    }
    m_pTimer->stop();
    m_bRetired = true;
    if (m_pOwner)
    {
        m_pOwner->DelScriptIde(m_sFile);
    }
    QDialog::closeEvent(event);
}

QVector<CScriptIde::sSample> CScriptIde::Parse_Samples(const QString& text, int& parts)
{
    QString kept = text;
    kept.remove(QRegExp(QStringLiteral("[^0123456789.,;+\\-eE]")));
    const QStringList pieces = kept.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    parts = pieces.size();
    QVector<sSample> samples;
    samples.reserve(parts);
    for (const QString& piece : pieces)
    {
        const QStringList fields = piece.split(QLatin1Char(','), Qt::KeepEmptyParts);
        if (fields.size() < 2)
        {
            continue;
        }
        bool          valueRead = false;
        bool          timeRead = false;
        const double  value = fields[0].toDouble(&valueRead);
        const qlonglong time = fields[1].toLongLong(&timeRead, 10);
        // Telemetry times count ticks from the stream start and are never negative.
        if (valueRead && timeRead && time >= 0)
        {
            samples.append(sSample{value, static_cast<int64_t>(time)});
        }
    }
    return samples;
}

void CScriptIde::Stop_Debug()
{
    CScriptReaper::Stop(std::move(m_pDebug));
}

void CScriptIde::SLT_Debug()
{
    // A new run replaces one still under way; its report, should it come, is ignored by its number.
    Stop_Debug();
    CScriptDebugRun::sRun run;
    run.samples = Parse_Samples(m_pUi->m_pTedSamples->toPlainText(), run.parts);
    // The text being edited is what runs, not the file; it runs on a thread of its own under the engine's time
    // budget, so no script holds this window (or any other) up.
    run.text = m_pUi->m_pTbx_Script->toPlainText();
    run.name = m_pUi->m_pLedName->text();
    run.min = m_pUi->m_pDsbMin->value();
    run.max = m_pUi->m_pDsbMax->value();
    run.path = m_sFile;
    m_pDebug.reset(new CScriptDebugRun(run, m_pFormatter, this, ++m_qwDebugRun));
    m_pUi->m_pTedReport->setPlainText(tr("Running..."));
}

void CScriptIde::SLT_Debug_Done(quint64 run, const QString& report)
{
    if (run != m_qwDebugRun || !m_pDebug)
    {
        return;
    }
    // The run has handed its report over and is ending: this frees it.
    Stop_Debug();
    m_sDebugReport = report;
    m_pUi->m_pTedReport->setHtml(report);
}
