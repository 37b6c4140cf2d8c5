/*
 * Paints each frame of the counters graph on the render thread. Render takes one copy of the
 * commanded state under the command lock, then draws on the off-screen image: background, ruler,
 * grid and separators, then a curve per visible counter through Draw_Curve, Draw_CurveP or
 * Draw_Cyclogram chosen by its algorithm, then the left strip, labels and overlays, before
 * emitting the image. The drawers share a per-section band, the colour in m_uColor and the point
 * buffer m_cLine, and write pixels through m_pBits, which is set only between the painter's begin
 * and end. Pick stores the value nearest the cursor in the point that the GUI reads under the same
 * lock.
 */
#include "qrenderer2d.h"

#include "qcountersmodel.h"

#include "Shared/Clock.h"

#include <QColor>
#include <QFontMetrics>
#include <QStringList>
#include <QPen>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace
{
// Opaque background colour; Fill_Box writes it directly because its alpha byte is full, and hollow
// markers clear their centre pixel with it.
constexpr uint32_t BACKGROUND = 0xFFF5F5F5u;
// Ruler and left-strip colour without an alpha byte: QColor built from a QRgb ignores alpha, so
// the strips paint opaque, and Color(STRIP, 0.5) sets alpha explicitly.
constexpr uint32_t STRIP = 0xD3D3D3u;
// Pixels between ruler ticks and between vertical grid lines: 10 display points of 6 pixels each.
constexpr int      TICK = 60;

// Builds a colour from a 0xRRGGBB value and an alpha in 0..1; any alpha byte in rgb is dropped by
// the QRgb constructor and then replaced.
QColor Color(uint32_t rgb, double alpha)
{
    QColor color(static_cast<QRgb>(rgb));
    color.setAlphaF(alpha);
    return color;
}
} // namespace

QRenderer2D::QRenderer2D(QWidget* widget, unsigned width, unsigned height)
    : QRendererThread(widget)
    , m_uWidth(width)
    , m_uHeight(height)
{
}

QRenderer2D::~QRenderer2D()
{
    // The thread calls this object's operations, so it has to end while this object still exists.
    if (isRunning())
    {
        UnInitialize();
    }
    // Runs again after run() has released everything; each pointer was nulled there, so these
    // deletes find null and do nothing.
    Release_Resources();
}

int QRenderer2D::Alloc_Resources()
{
    // The sync brush acts as the flag for the whole set: every resource is created in this one
    // call and nulled together in Release_Resources, so a repeated call returns at once.
    if (m_pSyncBrush)
    {
        return 1;
    }
    m_pBackground = new QBrush(QColor(static_cast<QRgb>(BACKGROUND)), Qt::SolidPattern);
    m_pBrush = new QBrush(Qt::black, Qt::SolidPattern);
    m_pLargeFont = new QFont(QStringLiteral("Tahoma"), 14);
    m_pNormalFont = new QFont(QStringLiteral("Tahoma"), 9);
    m_pSmallFont = new QFont(QStringLiteral("Tahoma"), 8);
    m_pSyncBrush = new QBrush(QColor(0x22, 0x8B, 0x22), Qt::SolidPattern);
    // The image takes the size current at allocation; Resize replaces it afterwards.
    m_pImage = new QImage(static_cast<int>(m_uWidth), static_cast<int>(m_uHeight), QImage::Format_ARGB32_Premultiplied);
    m_pPainter = new QPainter();
    return 1;
}

int QRenderer2D::Release_Resources()
{
    // A painter still bound to the image is ended before either of them is deleted.
    if (m_pPainter && m_pPainter->isActive())
    {
        m_pPainter->end();
    }
    delete m_pPainter;
    m_pPainter = nullptr;
    delete m_pImage;
    m_pImage = nullptr;
    delete m_pSyncBrush;
    m_pSyncBrush = nullptr;
    delete m_pSmallFont;
    m_pSmallFont = nullptr;
    delete m_pNormalFont;
    m_pNormalFont = nullptr;
    delete m_pLargeFont;
    m_pLargeFont = nullptr;
    delete m_pBrush;
    m_pBrush = nullptr;
    delete m_pBackground;
    m_pBackground = nullptr;
    return 1;
}

int QRenderer2D::Resize(unsigned width, unsigned height)
{
    // Stored even when no image exists yet, so that the Alloc_Resources run by the Render below
    // creates the image at the new size.
    m_uWidth = width;
    m_uHeight = height;
    if (m_pImage)
    {
        *m_pImage = QImage(static_cast<int>(width), static_cast<int>(height), QImage::Format_ARGB32_Premultiplied);
    }
    Render(0);
    return 1;
}

// ------------------------------------------------------------------------------------------------------------
// Pixels

int QRenderer2D::Edge(double v)
{
    // Rounds half up to the pixel edge: Edge(2.5) = 3, Edge(2.4) = 2, Edge(-0.5) = 0. A box edge
    // at y covers rows from this value on.
    return static_cast<int>(std::floor(v + 0.5));
}

int QRenderer2D::sBand::Row(double y) const
{
    // Example with rowTop 17 and rowBot 112: y 16.8 gives 17, y 60.9 gives 60, y 130 gives 112.
    double row = std::floor(y);
    if (row > rowBot)
    {
        row = rowBot;
    }
    if (row < rowTop)
    {
        row = rowTop;
    }
    return static_cast<int>(row);
}

void QRenderer2D::sBand::Keep(double& top, double& bottom) const
{
    // Shifted up first, then down, so a box taller than the band ends aligned with the band's top.
    // Example with yTop 17 and yBot 113: [111, 114] becomes [110, 113].
    if (bottom > yBot)
    {
        top -= bottom - yBot;
        bottom = yBot;
    }
    if (top < yTop)
    {
        bottom += yTop - top;
        top = yTop;
    }
}

void QRenderer2D::Fill_Box(int x0, int y0, int x1, int y1, uint32_t argb)
{
    // The comparison path: the same rectangle through the painter, with no clipping or blending
    // done here.
    if (m_bPlain)
    {
        m_pPainter->fillRect(QRect(x0, y0, x1 - x0, y1 - y0), QColor::fromRgba(argb));
        return;
    }
    const int width = static_cast<int>(m_uWidth);
    const int height = static_cast<int>(m_uHeight);
    // Clipped to the image because the loops below index memory with no bounds checks; an empty or
    // inverted rectangle makes them run zero times.
    x0 = x0 < 0 ? 0 : x0;
    y0 = y0 < 0 ? 0 : y0;
    x1 = x1 > width ? width : x1;
    y1 = y1 > height ? height : y1;
    // Opaque colour: the pixel is simply replaced, which is the premultiplied result for alpha
    // 255.
    if (qAlpha(argb) == 255)
    {
        for (int y = y0; y < y1; y++)
        {
            auto* row = reinterpret_cast<uint32_t*>(m_pBits + y * m_iStride);
            for (int x = x0; x < x1; x++)
            {
                row[x] = argb;
            }
        }
        return;
    }
    // Source over a premultiplied pixel, rounded as the raster painter rounds it.
    const uint32_t source = qPremultiply(argb);
    // Each pixel becomes source + pixel * (255 - source alpha) / 255, two channels at a time: t
    // holds blue and red, u alpha and green, each product spread over 16 bits. Example for a
    // channel of 200 with inverse 128: 25600 + 100 + 128 = 25828, which shifted right by 8 gives
    // 100.
    const uint32_t inverse = 255 - qAlpha(source);
    for (int y = y0; y < y1; y++)
    {
        auto* row = reinterpret_cast<uint32_t*>(m_pBits + y * m_iStride);
        for (int x = x0; x < x1; x++)
        {
            uint32_t       pixel = row[x];
            uint32_t       t = (pixel & 0xFF00FFu) * inverse;
            t = (t + ((t >> 8) & 0xFF00FFu) + 0x800080u) >> 8;
            t &= 0xFF00FFu;
            uint32_t u = ((pixel >> 8) & 0xFF00FFu) * inverse;
            // No final shift: these channels were shifted down by 8 before multiplying, so the
            // result bytes already sit at the alpha and green positions that the mask keeps.
            u = (u + ((u >> 8) & 0xFF00FFu) + 0x800080u);
            u &= 0xFF00FF00u;
            row[x] = source + (t | u);
        }
    }
}

void QRenderer2D::HLine(int x0, int x1, int y, uint32_t argb)
{
    if (x1 < x0)
    {
        std::swap(x0, x1);
    }
    // Both ends inclusive: HLine(3, 5, y) fills x = 3, 4 and 5 of row y.
    Fill_Box(x0, y, x1 + 1, y + 1, argb);
}

void QRenderer2D::VLine(int x, int y0, int y1, uint32_t argb)
{
    if (y1 < y0)
    {
        std::swap(y0, y1);
    }
    Fill_Box(x, y0, x + 1, y1 + 1, argb);
}

// The connecting lines of a curve, one pixel wide, each segment from its start to its end pixel inclusive
// (Bresenham). Written directly in both drawing modes: a painter call per segment costs more than the whole frame.
void QRenderer2D::Polyline(int count)
{
    const int width = static_cast<int>(m_uWidth);
    const int height = static_cast<int>(m_uHeight);
    // Each segment starts at the previous one's end, so that pixel is written twice with the same
    // colour. Pixels outside the image are skipped but the walk goes on, so the part of a segment
    // inside the image is still drawn.
    for (int i = 1; i < count; i++)
    {
        int       x = m_cLine[i - 1].x();
        int       y = m_cLine[i - 1].y();
        const int x1 = m_cLine[i].x();
        const int y1 = m_cLine[i].y();
        // dy is negative so that error = dx + dy balances the two axes; each step moves x, y or
        // both, whichever keeps the error nearest zero.
        const int dx = std::abs(x1 - x);
        const int dy = -std::abs(y1 - y);
        const int sx = x < x1 ? 1 : -1;
        const int sy = y < y1 ? 1 : -1;
        int       error = dx + dy;
        for (;;)
        {
            if (x >= 0 && y >= 0 && x < width && y < height)
            {
                // Written unblended; Render makes m_uColor opaque before any drawer runs.
                reinterpret_cast<uint32_t*>(m_pBits + y * m_iStride)[x] = m_uColor;
            }
            if (x == x1 && y == y1)
            {
                break;
            }
            const int twice = 2 * error;
            if (twice >= dy)
            {
                error += dy;
                x += sx;
            }
            if (twice <= dx)
            {
                error += dx;
                y += sy;
            }
        }
    }
}

bool QRenderer2D::Band(CCounterItem* item, sBand& band)
{
    const double height = m_dbSectionHeight;
    const double section = item->GetSection();
    // Section s, counted from 1, spans y from GRAPH_TOP + (s - 1) * H to GRAPH_TOP + s * H, and
    // the band leaves 2 pixels at each end. Example with GRAPH_TOP 15, H 100 and section 1: base
    // 113, span 96, yTop 17, rows 17 to 112.
    band.base = GRAPH_TOP + section * height - 2.0;
    band.span = height - 4.0;
    band.yBot = band.base;
    band.yTop = band.base - band.span;
    band.rowTop = Edge(band.yTop);
    band.rowBot = Edge(band.yBot) - 1;
    // False when the band has no row: H 4 gives span 0 and rowBot one below rowTop, and the
    // drawers then draw nothing.
    return band.rowBot >= band.rowTop;
}

void QRenderer2D::Pick(unsigned id, int x, const ICurves::sValue& value, int64_t& best)
{
    // Only the inspected counter is matched, and only while the cursor lies inside the graph as
    // Render published it for this frame.
    if (!m_bInspectFrame || id != m_sPoint.counterId || m_sPoint.cursorX < 0)
    {
        return;
    }
    const int64_t cursor = m_sPoint.cursorX;
    const int64_t distance = std::llabs(cursor - x);
    // best holds the x of the nearest point so far; its start value lies far enough left that the
    // first point always wins, and equal distances keep the earlier point.
    if (distance < std::llabs(cursor - best))
    {
        // The GUI thread copies m_sPoint through Get_Point_Under_Cursor, so all fields change
        // together under the command lock.
        CLock guard(&m_cCmdLock);
        m_sPoint.first = value.first;
        m_sPoint.min = value.min;
        m_sPoint.avg = value.average;
        m_sPoint.max = value.max;
        m_sPoint.last = value.last;
        m_sPoint.count = value.count;
        m_sPoint.found = 1;
        m_sPoint.pointX = x;
        best = x;
    }
}

// ------------------------------------------------------------------------------------------------------------
// Curves

int QRenderer2D::Draw_Curve(CCounterItem* item, unsigned id, unsigned points, int offset)
{
    // Simple algorithm: one point per display slot j at its average value; slots without a value
    // or with state 0 are skipped in both loops.
    sBand band{};
    if (!points || !Band(item, band))
    {
        return 1;
    }
    // The connecting lines first, as one polyline; the markers then cover the lines' ends, so a normal point shows
    // as a hollow square and an alarm point as a solid one.
    int drawn = 0;
    for (unsigned j = 0; j < points; j++)
    {
        const ICurves::sValue* value = m_pCurves->Get_Value(id, j);
        if (!value || value->state == 0)
        {
            continue;
        }
        // A marker is a 3 x 3 box around its centre row. Example: an average at y 50.2 gives top
        // 48.7, Edge 49, so the centre lies on row 50 and the box covers rows 49 to 51.
        double top = band.Y(value->averagePercent) - 1.5;
        double bottom = top + 3.0;
        band.Keep(top, bottom);
        // Render grows m_cLine to the point count before any drawer runs, so drawn never passes
        // its size.
        m_cLine[drawn++] = QPoint(static_cast<int>(GRAPH_LEFT) + 6 * static_cast<int>(j) - offset, Edge(top) + 1);
    }
    Polyline(drawn);

    int64_t best = -2147483647;
    int     k = 0;
    for (unsigned j = 0; j < points; j++)
    {
        const ICurves::sValue* value = m_pCurves->Get_Value(id, j);
        if (!value || value->state == 0)
        {
            continue;
        }
        // This loop skips exactly the slots the first one skipped, so the k-th kept value is the
        // one whose centre was stored at index k.
        const QPoint& centre = m_cLine[k++];
        Fill_Box(centre.x() - 1, centre.y() - 1, centre.x() + 2, centre.y() + 2, m_uColor);
        // State 2 keeps the solid square; any other drawn state clears the centre pixel to the
        // background, leaving a hollow ring.
        if (value->state != 2)
        {
            Fill_Box(centre.x(), centre.y(), centre.x() + 1, centre.y() + 1, BACKGROUND);
        }
        Pick(id, centre.x(), *value, best);
    }
    return 1;
}

// Range algorithm: the polyline joins the averages, each on its own row inside the band, and each
// point then gets a bar 3 pixels wide from its max to its min.
int QRenderer2D::Draw_CurveP(CCounterItem* item, unsigned id, unsigned points, int offset)
{
    sBand band{};
    if (!points || !Band(item, band))
    {
        return 1;
    }
    int drawn = 0;
    for (unsigned j = 0; j < points; j++)
    {
        const ICurves::sValue* value = m_pCurves->Get_Value(id, j);
        if (!value || value->state == 0)
        {
            continue;
        }
        m_cLine[drawn++] = QPoint(static_cast<int>(GRAPH_LEFT) + 6 * static_cast<int>(j) - offset,
                                  band.Row(band.Y(value->averagePercent)));
    }
    Polyline(drawn);

    int64_t best = -2147483647;
    for (unsigned j = 0; j < points; j++)
    {
        const ICurves::sValue* value = m_pCurves->Get_Value(id, j);
        if (!value || value->state == 0)
        {
            continue;
        }
        const int x = static_cast<int>(GRAPH_LEFT) + 6 * static_cast<int>(j) - offset;
        double    top = band.Y(value->maxPercent);
        double    bottom = band.Y(value->minPercent);
        // A bar shorter than 3 pixels is replaced by one 3 pixels tall centred on the average, so
        // a flat point still shows.
        if (bottom - top < 3.0)
        {
            const double y = band.Y(value->averagePercent);
            top = y - 1.5;
            bottom = y + 1.5;
        }
        band.Keep(top, bottom);
        const int y0 = Edge(top);
        const int y1 = Edge(bottom);
        // The outer box covers columns x - 1 to x + 1; the inner one keeps a one-pixel outline at
        // top and bottom and, unless the state is 2, clears the middle column. Example: top 40.3,
        // bottom 52.6 outline rows 40 to 52 and clear rows 41 to 51.
        Fill_Box(x - 1, y0, x + 2, y1, m_uColor);
        Fill_Box(x, y0 + 1, x + 1, y1 - 1, value->state == 2 ? m_uColor : BACKGROUND);
        Pick(id, x, *value, best);
    }
    return 1;
}

// Cyclogram: each point draws a vertical line over its min-max range with a 3 x 3 square at its
// bottom, and a horizontal step at the previous point's last value from that point to this one.
int QRenderer2D::Draw_Cyclogram(CCounterItem* item, unsigned id, unsigned points, int offset)
{
    sBand band{};
    if (!points || !Band(item, band))
    {
        return 1;
    }
    int64_t                best = -2147483647;
    const ICurves::sValue* previous = nullptr;
    int                    previousX = 0;
    for (unsigned j = 0; j < points; j++)
    {
        const ICurves::sValue* value = m_pCurves->Get_Value(id, j);
        if (!value || value->state == 0)
        {
            continue;
        }
        const int x = static_cast<int>(GRAPH_LEFT) + 6 * static_cast<int>(j) - offset;
        double    top = band.Y(value->maxPercent);
        double    bottom = band.Y(value->minPercent);
        // A range under 3 pixels is widened by 1.5 on each side around itself, not around the
        // average.
        if (bottom - top < 3.0)
        {
            bottom += 1.5;
            top -= 1.5;
        }
        band.Keep(top, bottom);
        VLine(x, band.Row(top), band.Row(bottom), m_uColor);
        // The square spans [bottom - 1.5, bottom + 1.5), centred on the range's bottom. Example:
        // bottom 80.0 gives rows 79 to 81.
        const int square = Edge(bottom - 1.5);
        Fill_Box(x - 1, square, x + 2, square + 3, m_uColor);
        if (previous)
        {
            const int level = band.Row(band.Y(previous->lastPercent));
            HLine(previousX, x, level, m_uColor);
            // A flat point that opens at another level than the previous one closed also gets a
            // vertical jump at x from that level to its own first value.
            if (value->minPercent == value->maxPercent && previous->lastPercent != value->firstPercent)
            {
                VLine(x, level, band.Row(band.Y(value->firstPercent)), m_uColor);
            }
        }
        Pick(id, x, *value, best);
        // Only points with a value become the previous one, so a run of empty slots is bridged by
        // one horizontal line.
        previous = value;
        previousX = x;
    }
    return 1;
}

// ------------------------------------------------------------------------------------------------------------
// The frame

void QRenderer2D::Ruler_Label(double ticks, char* text, size_t size, double step)
{
    // Each entry's from is one unit of its label in 100 ns ticks, largest first; the first unit
    // not above ticks is used, and below the smallest one the raw tick count is printed with an
    // empty unit.
    static const struct
    {
        double      from;
        const char* unit;
    } units[] = {
        {36000000000.0, "h"}, {600000000.0, "m"}, {10000000.0, "s"}, {10000.0, "ms"}, {10.0, "\xC2\xB5s"},
    };
    const char* unit = "";
    double      shown = ticks;
    double      divisor = 1;
    for (const auto& entry : units)
    {
        if (ticks >= entry.from)
        {
            unit = entry.unit;
            divisor = entry.from;
            shown = ticks / divisor;
            break;
        }
    }
    // Values at least one unit of the last decimal apart never round to the same text.
    int    decimals = 1;
    double resolution = 10;
    // decimals grows while one step is smaller than a unit of the last decimal. Example in
    // seconds, divisor 10000000: a step of 100000 needs 2 decimals, a step of 1000000 keeps 1, and
    // a step of 0 keeps 1.
    while (step > 0 && decimals < 4 && step * resolution < divisor)
    {
        decimals++;
        resolution *= 10;
    }
    snprintf(text, size, "%.*f %s", decimals, shown, unit);
}

int QRenderer2D::Grid_Divisions(double sectionHeight, bool grid)
{
    if (!grid)
    {
        return 1;
    }
    // Example: height 130 gives 5, rounded down to 4; 300 gives 12, capped at 10; 40 gives 1,
    // which becomes 0, so no inner grid lines are drawn.
    const int divisions = static_cast<int>(sectionHeight / 25);
    return divisions > 10 ? 10 : divisions & ~1;
}

QStringList QRenderer2D::Ruler_Labels(double scale, int width)
{
    QStringList labels;
    // The same walk over x as in Ruler, so labels and ticks match one to one.
    for (int x = static_cast<int>(GRAPH_LEFT); x < width; x += TICK)
    {
        char text[64];
        // (x - GRAPH_LEFT) / 6 is the display point under the tick, times scale ticks per point;
        // the step is 10 points. Example with scale 100000: the second tick is 1000000 ticks,
        // printed as 100.0 ms.
        Ruler_Label(static_cast<double>((x - static_cast<int>(GRAPH_LEFT)) / 6) * scale, text, sizeof(text),
                    TICK / 6 * scale);
        labels.append(QString::fromUtf8(text));
    }
    return labels;
}

void QRenderer2D::Ruler(double scale)
{
    const int width = static_cast<int>(m_uWidth);
    // A 16-pixel strip across the top, under the ticks and labels.
    m_pPainter->fillRect(QRectF(0, 0, width, 16), QColor(static_cast<QRgb>(STRIP)));
    m_pPainter->setPen(QPen(Qt::black, 1));
    // Where the named face is missing, a wider one takes its place: when a label would reach the next tick, the
    // whole ruler is written in the small font, so that labels never run into each other.
    const QStringList labels = Ruler_Labels(scale, width);
    int widest = 0;
    const QFontMetrics normal(*m_pNormalFont);
    for (const QString& label : labels)
    {
        widest = qMax(widest, normal.horizontalAdvance(label));
    }
    // Example: a widest label of 56 pixels or more switches every label to the small font.
    m_pPainter->setFont(widest < TICK - 4 ? *m_pNormalFont : *m_pSmallFont);
    int index = 0;
    for (int x = static_cast<int>(GRAPH_LEFT); x < width; x += TICK)
    {
        m_pPainter->drawLine(x, 0, x, 15);
        const QString& label = labels[index++];
        // Each label sits right of its tick, in the space up to the next tick.
        m_pPainter->drawText(QRectF(x + 1, 0, TICK - 1, 15), Qt::AlignLeft | Qt::AlignTop, label);
    }
}

int QRenderer2D::Render(int offset)
{
    // Returns 0 without painting until the renderer holds a model and curves; the first frame also
    // allocates the resources.
    if (!m_uInitialized || !m_pModel || !m_pCurves || !Alloc_Resources())
    {
        return 0;
    }
    eSectionInfo info;
    uint32_t     recalculate;
    uint32_t     grid;
    double       scale;
    int32_t      selected;
    int32_t      active;
    int32_t      sync;
    {
        // One consistent copy of the commanded state per frame; the recalculation request is
        // consumed here, so it runs once per request.
        CLock guard(&m_cCmdLock);
        info = m_eSectionInfo;
        recalculate = m_uRecalculate;
        m_uRecalculate = 0;
        grid = m_uGrid;
        scale = static_cast<double>(m_qwScale);
        selected = m_iSelectedSection;
        active = m_iActivePoint;
        sync = m_iSyncPoint;
    }
    m_qwFrameDuration = 0;
    m_qwFrameStart = GetPerformanceCounter();
    m_pModel->RemapSections();
    if (info == eSectionInfoName)
    {
        // The legend row counters restart each frame; each visible counter then takes the next row
        // of its section.
        memset(m_aLegendRows, 0, sizeof(m_aLegendRows));
    }

    m_cFrameLock.Lock();
    const int    width = static_cast<int>(m_uWidth);
    const int    height = static_cast<int>(m_uHeight);
    const double fwidth = width;
    const double fheight = height;
    {
        // The cursor as the graph widget published it: the render thread never asks a widget itself.
        CLock guard(&m_cCmdLock);
        m_bInspectFrame = m_bInspect;
        if (m_bInspect)
        {
            // The cursor counts only right of the left strip and below the ruler; otherwise
            // cursorX -1 makes Pick do nothing, and found 0 marks that nothing is picked yet.
            const bool inside = m_bCursorInside && m_iCursorX >= GRAPH_LEFT && m_iCursorY >= GRAPH_TOP &&
                                m_iCursorX <= width && m_iCursorY <= height;
            m_sPoint.cursorX = inside ? m_iCursorX : -1;
            m_sPoint.pointX = -2147483647;
            m_sPoint.found = 0;
        }
    }

    if (width <= 0 || height <= 0)
    {
        // Nothing can be painted on an empty image; the frame is empty.
        m_pImage->fill(static_cast<QRgb>(BACKGROUND));
    }
    else
    {
        // Detached before the painter starts, so the pixels written directly are those the painter paints on and
        // never the copy the GUI thread holds.
        m_pBits = m_pImage->bits();
        m_iStride = m_pImage->bytesPerLine();
        m_pPainter->begin(m_pImage);
        // Antialiasing off keeps the painter's shapes on whole pixels like the directly written
        // ones.
        m_pPainter->setRenderHint(QPainter::Antialiasing, false);
        m_pBackground->setColor(QColor(static_cast<QRgb>(BACKGROUND)));
        m_pPainter->fillRect(QRect(0, 0, width, height), *m_pBackground);
        Ruler(scale);

        const uint32_t sections = m_pModel->GetSectionsCount();
        // With no sections the division is by 1, giving one section over the whole graph height.
        const double   sectionHeight = (fheight - GRAPH_TOP) / (sections ? sections : 1);
        {
            CLock guard(&m_cCmdLock);
            // Published for the GUI through Get_Section_Heigh and read by Band for every curve of
            // this frame.
            m_dbSectionHeight = sectionHeight;
        }
        // Too small to hold a section: background and ruler only.
        if (height > 15 && sectionHeight >= 1.0)
        {
            if (sync >= 0)
            {
                // A 10-pixel band centred on the sync point's x, with no scroll offset applied.
                m_pPainter->fillRect(QRectF(GRAPH_LEFT + 6.0 * sync - 5, GRAPH_TOP, 10, fheight - GRAPH_TOP),
                                     *m_pSyncBrush);
            }
            // A result of 0 or 1 means no inner horizontal grid lines; the loop below needs at
            // least 2.
            const int divisions = Grid_Divisions(sectionHeight, grid != 0);
            // Long axis-parallel lines, blended straight into the pixels as well.
            const int left = static_cast<int>(GRAPH_LEFT);
            if (grid)
            {
                // Translucent grey; rgba() gives the non-premultiplied value that Fill_Box
                // premultiplies before blending it into the pixels.
                const uint32_t color = Color(0x808080, 0.1).rgba();
                for (int x = left; x < width; x += TICK)
                {
                    VLine(x, static_cast<int>(GRAPH_TOP), height - 1, color);
                }
                for (uint32_t s = 0; divisions >= 2 && s < sections; s++)
                {
                    for (int j = 1; j < divisions; j++)
                    {
                        const double y = GRAPH_TOP + s * sectionHeight + j * sectionHeight / divisions;
                        // Division j of section s lies at GRAPH_TOP + s * H + j * H / divisions,
                        // floored. Example with GRAPH_TOP 15, H 100, 4 divisions and s 0: rows 40,
                        // 65 and 90.
                        HLine(left, width - 1, static_cast<int>(std::floor(y)), color);
                    }
                }
            }
            const uint32_t separator = Color(0x808080, 0.7).rgba();
            for (uint32_t k = 1; k < sections; k++)
            {
                // Separators only between sections; the top of the first section is the ruler's
                // lower edge.
                HLine(left, width - 1, static_cast<int>(std::floor(GRAPH_TOP + k * sectionHeight)), separator);
            }

            // Counters.
            const uint32_t visible = m_pModel->GetVisibleItemsCount();
            // The curve data stays locked while it is recalculated and read by every drawer, and
            // is unlocked before the overlays are painted.
            m_pCurves->Lock();
            if (recalculate)
            {
                m_pCurves->Recalculate();
            }
            uint32_t counters = 0;
            uint32_t points = 0;
            m_pCurves->Get_Count(&counters, &points);
            // Grown so the drawers can store one centre per point; it is never shrunk.
            if (m_cLine.size() < static_cast<int>(points))
            {
                m_cLine.resize(static_cast<int>(points));
            }
            for (uint32_t i = 0; i < visible; i++)
            {
                CCounterItem* item = m_pModel->GetVisibleItem(i);
                if (!item)
                {
                    continue;
                }
                const uint32_t section = item->GetSection();
                // Legend rows are counted only for sections 1 to 50, the size of m_aLegendRows.
                if (info == eSectionInfoName && section >= 1 && section <= 50)
                {
                    const uint32_t row = m_aLegendRows[section - 1]++;
                    // A row is drawn only if it fits in its section. Example with H 50: rows 0 to
                    // 2 fit (15, 30, 45), while the fourth and later counters of that section get
                    // no legend line, though their curves still draw.
                    if (sectionHeight > (row + 1) * 15.0)
                    {
                        const double y = GRAPH_TOP + (section - 1) * sectionHeight + 2 + 15.0 * row;
                        m_pBrush->setColor(QColor(static_cast<QRgb>(item->GetColor() | 0xFF000000u)));
                        m_pPainter->setBrush(*m_pBrush);
                        m_pPainter->setPen(QPen(Color(0, 0.5), 1));
                        m_pPainter->drawEllipse(QRectF(51.5, y + 2.5, 10, 10));
                        m_pPainter->setPen(QPen(Qt::black, 1));
                        m_pPainter->setFont(*m_pNormalFont);
                        m_pPainter->drawText(QRectF(68, y, 477, 15), Qt::AlignLeft | Qt::AlignVCenter,
                                             item->GetFullUserName());
                    }
                }
                // Forced opaque so Fill_Box and Polyline write it directly, without blending.
                m_uColor = item->GetColor() | 0xFF000000u;
                m_pBrush->setColor(QColor::fromRgba(m_uColor));
                m_pPainter->setBrush(*m_pBrush);
                m_pPainter->setPen(QPen(*m_pBrush, 1));
                // Any other algorithm draws nothing for this counter.
                switch (item->GetAlgo())
                {
                case CCounterItemBase::eSimple:
                    Draw_Curve(item, item->GetId(), points, offset);
                    break;
                case CCounterItemBase::eRange:
                    Draw_CurveP(item, item->GetId(), points, offset);
                    break;
                case CCounterItemBase::eCyclogram:
                    Draw_Cyclogram(item, item->GetId(), points, offset);
                    break;
                default:
                    break;
                }
            }
            m_pCurves->Unlock();

            // Painted after the curves, so points that the offset moves left of GRAPH_LEFT are
            // covered by the strip that holds the scale labels.
            m_pPainter->fillRect(QRectF(0, GRAPH_TOP, GRAPH_LEFT - 0.5, fheight), QColor(static_cast<QRgb>(STRIP)));

            // Section numbers only in index mode and only when each section is at least 20 pixels
            // high.
            if (info == eSectionInfoIndex && sectionHeight >= 20)
            {
                m_pPainter->setPen(QPen(Color(0, 0.4), 1));
                m_pPainter->setFont(*m_pNormalFont);
                for (uint32_t k = 1; k <= sections; k++)
                {
                    m_pPainter->drawText(QRectF(49, GRAPH_TOP + (k - 1) * sectionHeight + 2, 46, 18),
                                         Qt::AlignLeft | Qt::AlignTop, QString::number(k));
                }
            }

            const int lines = divisions ? divisions : 1;
            // The model prepares its scale labels for this division count before GetScale is asked
            // for them.
            m_pModel->RemapScales(static_cast<unsigned>(divisions));
            if (sectionHeight >= 20)
            {
                m_pPainter->setPen(QPen(Qt::black, 1));
                m_pPainter->setFont(*m_pSmallFont);
                const double step = sectionHeight / lines;
                for (uint32_t s = 0; s < sections; s++)
                {
                    const double y0 = GRAPH_TOP + s * sectionHeight;
                    for (int j = 0; j <= lines; j++)
                    {
                        // lines + 1 labels per section at index lines - j, so the highest index
                        // goes on top. The first is top-aligned at the section's top, the middle
                        // ones are centred on their division, and the last is bottom-aligned at
                        // the section's bottom, so no label leaves its section.
                        const char* label = m_pModel->GetScale(s, static_cast<unsigned>(lines - j));
                        const QString text = label ? QString::fromLatin1(label) : QString();
                        if (j == 0)
                        {
                            m_pPainter->drawText(QRectF(0, y0, 41, step), Qt::AlignRight | Qt::AlignTop, text);
                        }
                        else if (j < lines)
                        {
                            m_pPainter->drawText(QRectF(0, y0 + (j - 0.5) * step, 41, step),
                                                 Qt::AlignRight | Qt::AlignVCenter, text);
                        }
                        else
                        {
                            m_pPainter->drawText(QRectF(0, y0 + (lines - 1) * step, 41, step),
                                                 Qt::AlignRight | Qt::AlignBottom, text);
                        }
                    }
                }
            }

            // Shown at the top right until progress reaches 100.
            if (m_dbProgress < 100.0)
            {
                m_pPainter->setPen(Qt::NoPen);
                m_pPainter->setBrush(Color(STRIP, 0.5));
                m_pPainter->drawRoundedRect(QRectF(fwidth - 90, 22.5, 90, 40), 7, 7);
                char text[32];
                snprintf(text, sizeof(text), "%.02f%%", m_dbProgress);
                m_pPainter->setPen(QPen(Qt::black, 1));
                m_pPainter->setFont(*m_pLargeFont);
                m_pPainter->drawText(QRectF(fwidth - 90, 22.5, 90, 40), Qt::AlignCenter, QString::fromLatin1(text));
            }

            // Section 0 does not exist: its band would lie above the graph.
            if (selected >= 1)
            {
                m_pPainter->fillRect(QRectF(0.5, GRAPH_TOP + (selected - 1) * sectionHeight, fwidth, sectionHeight),
                                     Color(0x0000FF, 0.05));
            }
            if (active >= 0)
            {
                // A 6-pixel column centred on the active point, shifted by the offset like the
                // curves.
                m_pPainter->fillRect(QRectF(GRAPH_LEFT + 6.0 * active - offset - 3, GRAPH_TOP, 6, fheight),
                                     Color(0xFF0000, 0.1));
            }
            if (m_bInspectFrame)
            {
                CLock guard(&m_cCmdLock);
                // A picked point leaves pointX above 0; the inspection line is drawn only within
                // the selected section.
                if (m_sPoint.pointX > 0 && selected >= 1)
                {
                    m_pPainter->setPen(QPen(Color(0x0000FF, 0.25), 1));
                    m_pPainter->drawLine(QPointF(m_sPoint.pointX, GRAPH_TOP + (selected - 1) * sectionHeight),
                                         QPointF(m_sPoint.pointX, GRAPH_TOP + selected * sectionHeight));
                }
                if (!m_sPoint.found)
                {
                    // Nothing was picked this frame: the values are zeroed so the GUI does not
                    // read those of an earlier frame.
                    m_sPoint.first = m_sPoint.min = m_sPoint.avg = m_sPoint.max = m_sPoint.last = 0;
                    m_sPoint.count = 0;
                }
            }
            if (visible == 0)
            {
                m_pPainter->setPen(QPen(Qt::black, 1));
                m_pPainter->setFont(*m_pLargeFont);
                m_pPainter->drawText(QRectF(0, 0, fwidth, fheight), Qt::AlignCenter | Qt::TextWordWrap,
                                     QStringLiteral("No visible counters, please activate 'visible' column to show "
                                                    "counter's graph"));
            }
        }
        m_pPainter->end();
        // The direct pixel writers may only run while the painter is active, inside this block.
        m_pBits = nullptr;
    }
    m_cFrameLock.Unlock();

    m_qwFrameEnd = GetPerformanceCounter();
    m_qwFrameDuration += m_qwFrameEnd - m_qwFrameStart;
    {
        CLock guard(&m_cCmdLock);
        m_uFrames++;
        // Scaled to hundredths, truncated, then divided to whole milliseconds. Example: a frame
        // lasting one fiftieth of the counter frequency adds 2000 / 100 = 20.
        m_uFramesMs += static_cast<uint32_t>(m_qwFrameDuration * 100000 / m_qwFrameFrequency) / 100;
    }
    emit renderedImage(*m_pImage);
    return 1;
}
