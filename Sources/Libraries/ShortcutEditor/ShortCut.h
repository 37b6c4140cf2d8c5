// Modal dialog that reassigns the keyboard shortcuts of a list of actions. It edits copies and writes them
// back into the caller's actions only on Ok after at least one assignment.
#pragma once

#include <QAction>
#include <QDialog>
#include <QList>

#include "ui_ShortCut.h"

class QShowEvent;

class CShortCut : public QDialog
{
    Q_OBJECT

public:
    CShortCut(QList<QAction*>& actions, QWidget* parent, Qt::WindowFlags flags);
    ~CShortCut() override;

    // True once Ok has copied the shortcuts back.
    bool IsModified() const { return m_bModified; }

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void SLT_Select_Action(int currentRow, int currentColumn, int previousRow, int previousColumn);
    void SLT_Assign();
    void SLT_Ok();
    void SLT_Cancel();

private:
    bool             m_bAssigned;
    bool             m_bModified;
    Ui_ShortCut      m_cUi;
    QList<QAction*>  m_cCopies;
    QList<QAction*>& m_rActions;
};
