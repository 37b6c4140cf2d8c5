// Where the viewer's graph marks its active point, read off the painted widget.
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

#include <cstdlib>

// The first graph column painted in the light red of the active point (the band that marks a hit), or -1.
inline int Marked_Column(QWidget* graph)
{
    const QImage image = graph->grab().toImage();
    for (int x = 45; x < image.width(); x++)
    {
        int reddish = 0;
        int rows = 0;
        for (int y = 15; y < image.height() - 5; y++, rows++)
        {
            const QColor c = image.pixelColor(x, y);
            reddish += c.red() > c.green() + 20 && c.red() > c.blue() + 20 && std::abs(c.green() - c.blue()) < 30;
        }
        if (rows && reddish * 2 > rows)
        {
            return x;
        }
    }
    return -1;
}
