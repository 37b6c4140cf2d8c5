// The trace viewer's help window: a text browser over the pages in the viewer's resources, with a Back button.
#pragma once

#include <QWidget>

#include "ui_HelpDlg.h"

class CHelpDlg : public QWidget
{
    Q_OBJECT

public:
    CHelpDlg(QWidget* parent, Qt::WindowFlags flags);

    void Show(const QString& url);
    QTextBrowser* Browser() const { return m_cUi.m_pTbr_Help; }

public slots:
    void Btn_Back();

private:
    Ui_VHelpDlg m_cUi;
};
