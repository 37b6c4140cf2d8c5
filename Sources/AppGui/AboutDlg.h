// The about box: the program's name and version, a copyright line, the project's link and the loaded plug-ins.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QTableWidget;

// The box's widgets, placed at fixed positions.
class Ui_CAboutDialog
{
public:
    QWidget* widget = nullptr;
    QLabel* m_pVersion = nullptr;
    QLabel* m_pCopyRight = nullptr;
    QLabel* m_pCompany = nullptr;
    QTableWidget* m_pPlugins = nullptr;
    QPushButton* m_pClose = nullptr;

    void setupUi(QWidget* box);
};

class CAboutDlg : public QWidget
{
    Q_OBJECT

public:
    static constexpr int WIDTH = 465;
    static constexpr int HEIGHT = 220;
    static constexpr const char* VERSION = "5.4.0.0";

    explicit CAboutDlg(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

    void Plugins_Clear();
    void Plugins_Add(QString& name);

    Ui_CAboutDialog& Form() { return m_cUi; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    Ui_CAboutDialog m_cUi;
};
