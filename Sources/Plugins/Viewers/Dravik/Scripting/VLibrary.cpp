// The script library dialog; see VLibrary.h.
#include "VLibrary.h"
#include "ScreenFit.h"

#include "IScriptsIdeOwner.h"
#include "ScriptFile.h"
#include "ScriptResources.h"
#include "ui_VLibrary.h"

#include "Interfaces/TzBNode.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QShowEvent>

#include <sys/stat.h>

// A Qt resource path; SLT_Script_New copies its bytes into each new script, and an unreadable or
// empty resource makes the creation fail with "Can't create file!".
const char* const CScriptLibraryDlg::TEMPLATE = ":/Lua/Lua/Example.lua";

namespace
{
// Shared by the open and save dialogs, so both list only .lua files.
const char* const g_pFilter = "Lua script (*.lua)";

// Releases an element handle when the walk leaves it.
struct CNodeRef
{
    // Out-parameters such as GetChildFirst write straight into p, so p is null before each such
    // call; whatever handle lands there is released by Reset or the destructor.
    Tz::IBNode* p = nullptr;
    CNodeRef() = default;
    // Not copyable, so each handle is released exactly once.
    CNodeRef(const CNodeRef&) = delete;
    CNodeRef& operator=(const CNodeRef&) = delete;
    ~CNodeRef() { Reset(nullptr); }
    // Releases the held handle before taking node; Reset(nullptr) only releases. In the walk in
    // Load, GetNext has already fetched the sibling when the current item is released.
    void Reset(Tz::IBNode* node)
    {
        if (p)
        {
            p->Release();
        }
        p = node;
    }
};

// stat follows links, so a link to a regular file counts; a missing path, a folder or a device
// gives false.
bool Is_Regular_File(const QString& path)
{
    struct stat status = {};
    return stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}
} // namespace

CScriptLibraryDlg::CScriptLibraryDlg(IScriptsIdeOwner* owner, Tz::IBNode* node, QWidget* parent,
                                     Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , m_pUi(new Ui::VLibraryDlg)
    , m_pNode(node)
    , m_pOwner(owner)
{
    Load_Script_Resources();
    m_pUi->setupUi(this);
    CScreenFit::Install(this);
    setAttribute(Qt::WA_NativeWindow);
    // A null node is allowed: nothing is then loaded or stored. The reference taken here is
    // dropped in the destructor.
    if (m_pNode)
    {
        m_pNode->Add_Ref();
    }

    connect(m_pUi->m_pBtn_Add_Script, &QPushButton::released, this, &CScriptLibraryDlg::SLT_Script_Add);
    connect(m_pUi->m_pBtn_Del_Script, &QPushButton::released, this, &CScriptLibraryDlg::SLT_Script_Del);
    // The cast picks the overload without arguments, which opens every selected row; the
    // double-click connection below picks the one taking the clicked item.
    connect(m_pUi->m_pBtn_Edit_Script, &QPushButton::released, this,
            static_cast<void (CScriptLibraryDlg::*)()>(&CScriptLibraryDlg::SLT_Script_Edit));
    connect(m_pUi->m_pBtn_New_Script, &QPushButton::released, this, &CScriptLibraryDlg::SLT_Script_New);
    connect(m_pUi->m_pBtnOk, &QPushButton::released, this, &CScriptLibraryDlg::SLT_Ok);
    connect(m_pUi->m_pBtnCancel, &QPushButton::released, this, &CScriptLibraryDlg::SLT_Cancel);
    connect(m_pUi->m_pScripts, &QListWidget::itemSelectionChanged, this, &CScriptLibraryDlg::SLT_Script_Select);
    connect(m_pUi->m_pScripts, &QListWidget::itemDoubleClicked, this,
            static_cast<void (CScriptLibraryDlg::*)(QListWidgetItem*)>(&CScriptLibraryDlg::SLT_Script_Edit));

    // No row is current yet; Set_Buttons enables both buttons once one is.
    m_pUi->m_pBtn_Del_Script->setEnabled(false);
    m_pUi->m_pBtn_Edit_Script->setEnabled(false);
}

CScriptLibraryDlg::~CScriptLibraryDlg()
{
    if (m_pNode)
    {
        m_pNode->Release();
        m_pNode = nullptr;
    }
}

// show() returns at once, so this answers the flag left by the last OK or Cancel (0 before the
// first).
uint32_t CScriptLibraryDlg::Show()
{
    show();
    return m_uOk;
}

bool CScriptLibraryDlg::GetItems(QStringList& list)
{
    return Load(list, m_pNode);
}

// Walks the "Scripts" element's "Item" children in order. The list is cleared first, so a false
// answer (null node, no "Scripts" element, or no entry naming a regular file) always leaves it
// empty.
bool CScriptLibraryDlg::Load(QStringList& list, Tz::IBNode* node)
{
    list.clear();
    if (!node)
    {
        return false;
    }
    CNodeRef scripts;
    if (node->GetChildFirst("Scripts", &scripts.p) != 0 || !scripts.p)
    {
        return false;
    }
    CNodeRef item;
    // A failing lookup is treated as having no items.
    if (scripts.p->GetChildFirst("Item", &item.p) != 0)
    {
        item.Reset(nullptr);
    }
    while (item.p)
    {
        char* file = nullptr;
        if (item.p->GetAttrText("File", &file) == 0 && file)
        {
            const QString path = QString::fromUtf8(file);
            if (!path.isEmpty() && Is_Regular_File(path))
            {
                list.append(Normalize(path));
            }
        }
        Tz::IBNode* next = nullptr;
        // A failing GetNext ends the walk as if this were the last sibling.
        if (item.p->GetNext(&next) != 0)
        {
            next = nullptr;
        }
        item.Reset(next);
    }
    return !list.isEmpty();
}

// Example: "C:\a\\b.lua" becomes "C:/a//b.lua" and then "C:/a/b.lua". Because the pass runs once,
// "a///b" becomes "a//b", and a leading "//" shrinks to "/".
QString CScriptLibraryDlg::Normalize(const QString& path)
{
    QString result = path;
    result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    result.replace(QStringLiteral("//"), QStringLiteral("/"));
    return result;
}

// Each show rebuilds the rows from the node, so rows added or removed during a show that was not
// stored are gone. The buttons are set while the list is still empty, which disables them.
void CScriptLibraryDlg::showEvent(QShowEvent* event)
{
    m_pUi->m_pScripts->clear();
    Set_Buttons();
    QStringList list;
    if (Load(list, m_pNode))
    {
        m_pUi->m_pScripts->addItems(list);
    }
    QDialog::showEvent(event);
}

void CScriptLibraryDlg::SLT_Script_Select()
{
    Set_Buttons();
}

void CScriptLibraryDlg::Set_Buttons()
{
    // Follows the current item rather than the selection.
    const bool current = m_pUi->m_pScripts->currentItem() != nullptr;
    m_pUi->m_pBtn_Del_Script->setEnabled(current);
    m_pUi->m_pBtn_Edit_Script->setEnabled(current);
}

bool CScriptLibraryDlg::Is_Listed(const QString& path) const
{
    for (int i = 0; i < m_pUi->m_pScripts->count(); i++)
    {
        // CScriptFile::Same_Path rather than text equality, so two spellings of one file count as
        // one entry.
        if (CScriptFile::Same_Path(m_pUi->m_pScripts->item(i)->text(), path))
        {
            return true;
        }
    }
    return false;
}

bool CScriptLibraryDlg::Ask_Existing_Files(QStringList& files)
{
    // Made for each use and gone after it: a file dialog watches the file system with a descriptor and a thread of
    // its own, which every open viewer would otherwise hold. It opens in the folder used last all the same.
    QPointer<QFileDialog> dialog(new QFileDialog(this, tr("Open Lua scripts"), m_sOpenFolder));
    dialog->setNameFilter(QString::fromLatin1(g_pFilter));
    dialog->setViewMode(QFileDialog::Detail);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    int result = QDialog::Rejected;
    // A false answer means this dialog was deleted during the loop, and no member may be touched.
    // A null pointer with a true answer means only the file dialog went away, which counts as
    // choosing nothing.
    if (!Run_Nested([&dialog, &result]() { result = dialog ? dialog->exec() : QDialog::Rejected; }))
    {
        return false;
    }
    if (!dialog)
    {
        return true;
    }
    if (result == QDialog::Accepted)
    {
        files = dialog->selectedFiles();
    }
    // The folder is remembered even when the user cancels.
    m_sOpenFolder = dialog->directory().absolutePath();
    delete dialog;
    return true;
}

bool CScriptLibraryDlg::Ask_New_File(QString& path)
{
    // Overwriting is asked below, with the library's own question.
    return Run_Nested([this, &path]() {
        // A cancelled dialog leaves path empty; the caller stops on that.
        path = QFileDialog::getSaveFileName(this, tr("New Lua script"), QString(), QString::fromLatin1(g_pFilter),
                                            nullptr, QFileDialog::DontConfirmOverwrite);
    });
}

void CScriptLibraryDlg::SLT_Script_Add()
{
    // A nested event loop may delete this dialog with its viewer; every one is checked on return.
    QStringList files;
    if (!Ask_Existing_Files(files))
    {
        return;
    }
    for (const QString& file : files)
    {
        // Normalised before the duplicate check, so a row's text is the form that Load would
        // produce.
        const QString path = Normalize(file);
        if (!path.isEmpty() && !Is_Listed(path))
        {
            m_pUi->m_pScripts->addItem(path);
        }
    }
}

void CScriptLibraryDlg::SLT_Script_Del()
{
    // Deleting the items takes them out of the list widget. No selection is left, so both buttons
    // go off.
    qDeleteAll(m_pUi->m_pScripts->selectedItems());
    m_pUi->m_pBtn_Del_Script->setEnabled(false);
    m_pUi->m_pBtn_Edit_Script->setEnabled(false);
}

void CScriptLibraryDlg::Open(const QString& path)
{
    if (!m_pOwner)
    {
        return;
    }
    // A modal library opens the editor through ShowModalScriptIde and a modeless one through
    // AddScriptIde.
    if (isModal())
    {
        m_pOwner->ShowModalScriptIde(path);
    }
    else
    {
        m_pOwner->AddScriptIde(path);
    }
}

void CScriptLibraryDlg::SLT_Script_Edit()
{
    QStringList paths;
    for (QListWidgetItem* item : m_pUi->m_pScripts->selectedItems())
    {
        paths.append(item->text());
    }
    if (paths.isEmpty())
    {
        return;
    }
    // When modal, only the first selected script is opened; otherwise each selected script gets
    // its own editor.
    if (isModal())
    {
        Open(paths.first());
        return;
    }
    for (const QString& path : paths)
    {
        Open(path);
    }
}

void CScriptLibraryDlg::SLT_Script_Edit(QListWidgetItem* item)
{
    if (item)
    {
        Open(item->text());
    }
}

void CScriptLibraryDlg::SLT_Script_New()
{
    QString path;
    if (!Ask_New_File(path))
    {
        return;
    }
    path = Normalize(path);
    if (path.isEmpty())
    {
        return;
    }
    // "new" becomes "new.lua"; "A.LUA" is kept as it is.
    if (!path.endsWith(QStringLiteral(".lua"), Qt::CaseInsensitive))
    {
        path += QStringLiteral(".lua");
    }

    const QByteArray name = QFile::encodeName(path);
    struct stat      entry = {};
    // lstat does not follow links, so a dangling link counts as present, while Is_Regular_File
    // follows them. A folder, a device or a dangling link is therefore refused.
    const bool       present = lstat(name.constData(), &entry) == 0;
    if (present && !Is_Regular_File(path))
    {
        // A folder, a device or a link leading nowhere: nothing there is the user's script to replace.
        Run_Nested([this]() { QMessageBox::critical(this, tr("File"), tr("Can't create file!"), QMessageBox::Ok); });
        return;
    }
    if (present)
    {
        int answer = QMessageBox::No;
        if (!Run_Nested([this, &answer]() {
                answer = QMessageBox::warning(this, tr("File"), tr("File isn't empty, overwrite?"),
                                              QMessageBox::Yes | QMessageBox::No);
            }) ||
            answer != QMessageBox::Yes)
        {
            return;
        }
    }

    QFile            resource(QString::fromLatin1(TEMPLATE));
    QByteArray       bytes;
    // An empty template counts as a failed read.
    const bool       read = resource.open(QIODevice::ReadOnly) && !(bytes = resource.readAll()).isEmpty();
    CScriptFile::eReplace result = CScriptFile::eWriteFailed;
    if (read)
    {
        result = CScriptFile::Replace(path, bytes, false);
    }
    if (result != CScriptFile::eReplaced)
    {
        // "Can't rewrite" is shown only when a file was already there and the rename step failed;
        // every other failure reports "Can't create".
        const QString text = present && result == CScriptFile::eRenameFailed ? tr("Can't rewrite file!")
                                                                              : tr("Can't create file!");
        Run_Nested([this, &text]() { QMessageBox::critical(this, tr("File"), text, QMessageBox::Ok); });
        return;
    }

    m_pUi->m_pScripts->addItem(path);
    Open(path);
}

void CScriptLibraryDlg::SLT_Ok()
{
    // closeEvent reads this flag to decide whether to store.
    m_uOk = 1;
    close();
}

void CScriptLibraryDlg::SLT_Cancel()
{
    m_uOk = 0;
    close();
}

void CScriptLibraryDlg::keyReleaseEvent(QKeyEvent* event)
{
    // Escape closes without touching m_uOk, so the close stores or discards according to the last
    // OK or Cancel.
    if (event->key() == Qt::Key_Escape)
    {
        close();
    }
    else if (event->key() == Qt::Key_F2)
    {
        // F2 opens the selected scripts, as the Edit button does.
        SLT_Script_Edit();
    }
    QDialog::keyReleaseEvent(event);
}

void CScriptLibraryDlg::closeEvent(QCloseEvent* event)
{
    if (m_pOwner)
    {
        // Every editor is closed before the list is stored or dropped.
        m_pOwner->CloseAllScriptIde();
    }
    // The list is stored only when there is a node and OK was the last choice.
    if (!m_pNode || !m_uOk)
    {
        done(QDialog::Rejected);
    }
    else
    {
        Store();
        done(QDialog::Accepted);
    }
    event->accept();
}

void CScriptLibraryDlg::Store()
{
    // Store replaces the whole "Scripts" element: the old one is deleted and the rows are written
    // in list order as "Item" children with a "File" attribute. If the new element cannot be
    // added, the node is left with no "Scripts" element.
    CNodeRef old;
    if (m_pNode->GetChildFirst("Scripts", &old.p) == 0 && old.p)
    {
        m_pNode->DelChild(old.p);
    }
    CNodeRef scripts;
    if (m_pNode->AddChildEmpty("Scripts", &scripts.p) != 0 || !scripts.p)
    {
        return;
    }
    for (int i = 0; i < m_pUi->m_pScripts->count(); i++)
    {
        CNodeRef item;
        if (scripts.p->AddChildEmpty("Item", &item.p) == 0 && item.p)
        {
            item.p->SetAttrText("File", m_pUi->m_pScripts->item(i)->text().toUtf8().constData());
        }
    }
}
