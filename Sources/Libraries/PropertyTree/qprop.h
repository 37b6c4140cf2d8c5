// Entry point of the properties dialog and the in-place value editors it installs on its tree. Every binary that
// shows the dialog compiles its own copy; nothing here is exported.
#pragma once

#include "Property.h"

#include <QColor>
#include <QComboBox>
#include <QItemDelegate>
#include <QMetaType>
#include <QString>

Q_DECLARE_METATYPE(CProperty*)

// Tree cells carry their node under this role as a "CProperty*" value.
constexpr int PROPERTY_ROLE = Qt::UserRole;

// Registers the "CProperty*" meta-type once; safe to call from every user.
void QProp_Register_Meta_Type();

// Runs the modal properties dialog over the subtree of root (root itself as a row only when showRoot is set).
// Edits reach the nodes at once through their setters; Cancel undoes them. False for a null root, or when the
// tree could not be filled; otherwise the dialog's own result, which is never an acceptance.
bool QProp_Exec(const QString& title, CProperty* root, bool showRoot, QWidget* parent, Qt::WindowFlags flags);

// Combo box of the named colours, each entry with its swatch.
class CColorListEditor : public QComboBox
{
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor USER true)

public:
    explicit CColorListEditor(QWidget* parent = nullptr);

    QColor color() const;
    void   setColor(const QColor& color);

    // Index of the first entry showing exactly this colour, or -1.
    int Find_Color(const QColor& color) const;
};

// Creates the editor that fits a node's type and flags, and stores committed values through the node's setters
// so that its applyer may veto them.
class CDelegate : public QItemDelegate
{
    Q_OBJECT

public:
    explicit CDelegate(QObject* parent);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void     setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void     setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void     updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const override;

signals:
    // One kept change: the node now holds the new value; oldValue is the value it replaced (a null QString for a
    // Text node that had no value, the decimal value for an Int, the decimal index for an Enum).
    void SIG_Close(CProperty* node, QString& oldValue);
    // An entry the node could not take as typed (an Int out of its range, brought into it, or not a number), told
    // in words for the user; after SIG_Close when the node changed all the same.
    void SIG_Note(const QString& note);

public slots:
    void SLT_Browse();
};
