// The properties dialog: a two-column tree (name, value) over a property subtree, edited in place with undo.
#pragma once

#include "Property.h"
#include "Shared/Lists.h"

#include <QDialog>
#include <QString>
#include <vector>

#include "ui_properties.h"

class QKeyEvent;
class QProgressDialog;
class QTreeWidgetItem;

class CProperties : public QDialog
{
    Q_OBJECT

public:
    // One recorded change: the node (held by the dialog), the value it had before, and the row showing it.
    struct sUndo
    {
        CProperty*       pProperty;
        QString          sOld;
        QTreeWidgetItem* pRow;
    };

    CProperties(QWidget* parent, Qt::WindowFlags flags);
    ~CProperties() override;

    // Fills the tree and runs the dialog modally; false when nothing could be shown.
    bool Exec(const QString& title, CProperty* root, bool showRoot);

    bool             Insert(CProperty* property, QTreeWidgetItem* parentRow);
    bool             Update(QTreeWidgetItem* row, bool valueOnly);
    QTreeWidgetItem* Find(CProperty* property, QTreeWidgetItem* row);

public slots:
    void SLT_Editor_Close(CProperty* property, QString& oldValue);
    // Shows what the last edit could not take as typed, until the next change or undo.
    void SLT_Note(const QString& note);
    void SLT_Undo();
    void SLT_Cancel();
    void SLT_Close();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void Busy_Check();
    void Show_Undo_Count();

    Ui_CDlgProperties m_cUi;
    CAList<sUndo*>    m_cUndo;
    uint32_t          m_uStartTick;
    uint32_t          m_uPumpTick;
    QProgressDialog*  m_pBusy;
    QWidget*          m_pParent;
    // One reference per shown node, so rows and undo records never outlive their nodes.
    std::vector<CProperty*> m_cHeld;
};
