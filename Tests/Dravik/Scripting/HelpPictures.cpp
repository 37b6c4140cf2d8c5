// Draws the two pictures of the search help page: the search controls with a predicate typed in, and a graph with
// the found samples centred and marked. Run by hand when the pictures change:
//   QT_QPA_PLATFORM=offscreen DravikHelpPictures <folder of the help resources>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace
{
QPixmap Search_Page()
{
    QWidget page;
    page.setFont(QFont(QStringLiteral("Tahoma"), 10));
    page.resize(560, 190);
    auto* layout = new QVBoxLayout(&page);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(3);

    auto* tree = new QTreeWidget(&page);
    tree->setHeaderLabels({QStringLiteral("Counter"), QStringLiteral("Value")});
    auto* group = new QTreeWidgetItem(tree, {QStringLiteral("Engine")});
    new QTreeWidgetItem(group, {QStringLiteral("Temperature"), QStringLiteral("71")});
    auto* selected = new QTreeWidgetItem(group, {QStringLiteral("Pressure"), QStringLiteral("1012")});
    new QTreeWidgetItem(group, {QStringLiteral("Speed"), QStringLiteral("3200")});
    tree->expandAll();
    tree->setCurrentItem(selected);
    tree->header()->resizeSection(0, 300);
    layout->addWidget(tree);

    auto* frame = new QFrame(&page);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(3, 3, 3, 3);
    row->setSpacing(3);
    row->addWidget(new QLabel(QStringLiteral("Search"), frame));
    auto* edit = new QLineEdit(QStringLiteral("( Value2 - Value1 ) > 100"), frame);
    edit->setCursorPosition(0);
    row->addWidget(edit, 1);
    for (const char* text : {"History", "Prev", "Next", "?"})
    {
        auto* button = new QPushButton(QString::fromLatin1(text), frame);
        button->setMaximumWidth(text[1] ? 70 : 30);
        row->addWidget(button);
    }
    layout->addWidget(frame);
    page.show();
    return page.grab();
}

QPixmap Centred_Hit()
{
    const int width = 560;
    const int height = 220;
    const int left = 45;
    const int top = 15;
    QPixmap   picture(width, height);
    picture.fill(QColor(24, 24, 24));
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(QFont(QStringLiteral("Tahoma"), 8));

    const QRect area(left, top, width - left - 10, height - top - 30);
    painter.setPen(QPen(QColor(70, 70, 70), 1, Qt::DotLine));
    for (int i = 0; i <= 10; i++)
    {
        const int x = area.left() + area.width() * i / 10;
        painter.drawLine(x, area.top(), x, area.bottom());
    }
    for (int i = 0; i <= 4; i++)
    {
        const int y = area.top() + area.height() * i / 4;
        painter.drawLine(area.left(), y, area.right(), y);
        painter.setPen(QColor(180, 180, 180));
        painter.drawText(QRect(0, y - 8, left - 4, 16), Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(1200 - i * 100));
        painter.setPen(QPen(QColor(70, 70, 70), 1, Qt::DotLine));
    }

    // A slowly varying value with one jump of more than 100 in the middle of the window.
    const int    points = 60;
    QPainterPath curve;
    QPointF      hit;
    for (int i = 0; i < points; i++)
    {
        double value = 1020 + 15 * std::sin(i * 0.45);
        if (i >= points / 2)
        {
            value += 130;
        }
        const QPointF at(area.left() + area.width() * i / (points - 1.0),
                         area.top() + area.height() * (1200 - value) / 400.0);
        if (i == 0)
        {
            curve.moveTo(at);
        }
        else
        {
            curve.lineTo(at);
        }
        if (i == points / 2 - 1)
        {
            hit = at;
        }
    }
    painter.setPen(QPen(QColor(80, 200, 255), 2));
    painter.drawPath(curve);

    const int middle = static_cast<int>(hit.x());
    painter.setPen(QPen(QColor(255, 210, 0), 1, Qt::DashLine));
    painter.drawLine(middle, area.top(), middle, area.bottom());
    painter.setPen(QPen(QColor(255, 210, 0), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(hit, 6, 6);
    painter.setPen(QColor(255, 210, 0));
    painter.drawText(QPointF(hit.x() + 10, hit.y() + 20), QStringLiteral("Value1, Time1"));

    painter.setPen(QColor(180, 180, 180));
    const char* labels[] = {"12:00:00.000", "12:00:05.000", "12:00:10.000"};
    for (int i = 0; i < 3; i++)
    {
        const int x = area.left() + area.width() * i / 2;
        const int flags = i == 0 ? Qt::AlignLeft : (i == 1 ? Qt::AlignHCenter : Qt::AlignRight);
        const int from = i == 0 ? x : (i == 1 ? x - 50 : x - 100);
        painter.drawText(QRect(from, area.bottom() + 6, 100, 16), flags | Qt::AlignVCenter,
                         QString::fromLatin1(labels[i]));
    }
    painter.setPen(QColor(80, 200, 255));
    painter.drawText(QPointF(area.left() + 6, area.top() + 14), QStringLiteral("Engine/Pressure"));
    painter.end();
    return picture;
}
} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const bool saved = Search_Page().save(folder + QStringLiteral("/Step1.png")) &&
                       Centred_Hit().save(folder + QStringLiteral("/Step2.png"));
    return saved ? 0 : 1;
}
