// The help window of the telemetry viewer: one of its HTML help pages in a text browser with a Back button.
#pragma once

#include <QWidget>

class QFrame;
class QHBoxLayout;
class QPushButton;
class QTextBrowser;
class QVBoxLayout;

class CHelpDlg : public QWidget
{
    Q_OBJECT

public:
    // Help pages, opened by their resource addresses.
    static const char* const SCRIPTING;
    static const char* const SEARCH;

    // Builds the window, loads the page at url and shows the window.
    CHelpDlg(const QString& url, QWidget* parent, Qt::WindowFlags flags);

    // The viewer keeps one help window: deletes current (when there is one) and opens url in a new top-level window
    // of parent, which it answers.
    static CHelpDlg* Replace(CHelpDlg* current, const QString& url, QWidget* parent);

    QTextBrowser* Browser() const { return m_pTbr_Help; }

public slots:
    void Btn_Back();

private:
    QVBoxLayout*  verticalLayout;
    QFrame*       m_pWidget_10;
    QHBoxLayout*  horizontalLayout;
    QPushButton*  m_pBtn_Back;
    QFrame*       m_pWidget_20;
    QVBoxLayout*  verticalLayout_2;
    QTextBrowser* m_pTbr_Help;
};
