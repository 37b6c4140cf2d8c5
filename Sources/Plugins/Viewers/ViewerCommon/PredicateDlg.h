// The history of accepted match expressions, kept under a viewer's configuration element ("Predicates" with one
// "Item" per expression, oldest first), and the pop-up list that offers it, newest first. Both viewers use them.
#pragma once

#include <QListWidget>
#include <QString>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

namespace Tz
{
class IBNode;
}

// Adds `text` as the newest entry: an entry equal ignoring ASCII case is removed first, and the oldest entries go
// while more than PREDICATES_HISTORY_MAX remain. 0 when the element cannot give or create "Predicates".
constexpr int PREDICATES_HISTORY_MAX = 48;
int Predicates_History_Add(Tz::IBNode* node, const char* text);
// The remembered texts, oldest first; empty when there are none or the element cannot give "Predicates".
QStringList Predicates_History_Read(Tz::IBNode* node);

class CPredicateDlg : public QWidget
{
    Q_OBJECT

public:
    // The flags are not used: the window is always a pop-up.
    CPredicateDlg(QWidget* parent, Qt::WindowFlags flags);

    void Show(int x, int y, int width, int height, QObject* receiver, Tz::IBNode* node);

    QListWidget* List() const { return m_pLwt_Predicates; }

signals:
    void OnClose(QObject* receiver, QString& text);

public slots:
    void SLT_Select(QListWidgetItem* item);

protected:
    void keyReleaseEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QVBoxLayout*     m_pLayout = nullptr;
    QListWidget*     m_pLwt_Predicates = nullptr;
    QObject*         m_pReceiver = nullptr;     // not owned
    QListWidgetItem* m_pChoice = nullptr;
};
