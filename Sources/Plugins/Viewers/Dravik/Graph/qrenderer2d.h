// The graph painter: composes every frame of the telemetry graph on the render thread from scratch on an
// off-screen image (background, time ruler, sections with grid and separators, one curve per visible counter,
// legend or section numbers, Y-axis labels and the overlays) and hands it to the graph widget.
//
// Geometry: display point j of the window lies at x = 45 + 6*j - offset, a percentage p of section s at
// y = 15 + s*H - 2 - (H - 4)*p/100. The small shapes drawn per point (markers, bars, axis-parallel lines) are written
// straight into the image's pixels: one painter call per shape would cost several times the whole frame. A shape
// covers the pixels whose centres lie inside it, so a box [t, b) covers the rows floor(t + 0.5) .. floor(b + 0.5) - 1
// and a point at y lies on row floor(y). The plain drawing mode draws the same shapes with one painter call each;
// it is the reference the direct path is compared with.
#pragma once

#include "qrendererthread.h"

#include <QBrush>
#include <QFont>
#include <QImage>
#include <QStringList>
#include <QPainter>
#include <QPoint>
#include <QVector>

class CCounterItem;

class QRenderer2D : public QRendererThread
{
    Q_OBJECT

public:
    QRenderer2D(QWidget* widget, unsigned width, unsigned height);
    ~QRenderer2D() override;

    // Draws the per-point shapes with one painter call each instead of writing pixels (for comparison only).
    void Set_Plain_Drawing(bool plain) { m_bPlain = plain; }

    // The ruler's label for a time in 100 ns ticks ("0.0 " for none, then µs, ms, s, m and h). One decimal, or as
    // many more (up to 4) as it takes for labels step ticks apart to read differently in the label's unit.
    static void Ruler_Label(double ticks, char* text, size_t size, double step = 0);
    // The labels of the ruler's ticks, left to right, for a scale (ticks per point) and an image width.
    static QStringList Ruler_Labels(double scale, int width);
    // Horizontal grid divisions of a section of this height: up to 10, else even; 1 without the grid.
    static int Grid_Divisions(double sectionHeight, bool grid);

protected:
    int Create() override { return 1; }
    int Alloc_Resources() override;
    int Render(int offset) override;
    int Resize(unsigned width, unsigned height) override;
    int Release_Resources() override;
    int Release() override { return 1; }

    virtual int Draw_Curve(CCounterItem* item, unsigned id, unsigned points, int offset);
    virtual int Draw_CurveP(CCounterItem* item, unsigned id, unsigned points, int offset);
    virtual int Draw_Cyclogram(CCounterItem* item, unsigned id, unsigned points, int offset);

    unsigned m_uWidth;
    unsigned m_uHeight;

private:
    // The drawable band of section s: its rows and the y of a percentage.
    struct sBand
    {
        double yTop;
        double yBot;
        double base;    // y of 0 %
        double span;    // pixels from 0 % to 100 %
        int    rowTop;  // first row inside the band
        int    rowBot;  // last row inside the band
        double Y(double percent) const { return base - span * percent / 100.0; }
        // The row of a point, kept inside the band.
        int Row(double y) const;
        // Moves the box [top, bottom] into the band without changing its size.
        void Keep(double& top, double& bottom) const;
    };

    bool  Band(CCounterItem* item, sBand& band);
    void  Fill_Box(int x0, int y0, int x1, int y1, uint32_t argb);   // [x0, x1) x [y0, y1)
    void  HLine(int x0, int x1, int y, uint32_t argb);                // inclusive ends
    void  VLine(int x, int y0, int y1, uint32_t argb);
    void  Pick(unsigned id, int x, const ICurves::sValue& value, int64_t& best);
    void  Polyline(int count);
    void  Ruler(double scale);
    static int Edge(double v);

    QBrush*         m_pBackground = nullptr;
    QBrush*         m_pBrush = nullptr;
    QFont*          m_pLargeFont = nullptr;
    QFont*          m_pNormalFont = nullptr;
    QFont*          m_pSmallFont = nullptr;
    QBrush*         m_pSyncBrush = nullptr;
    QImage*         m_pImage = nullptr;
    QPainter*       m_pPainter = nullptr;
    uchar*          m_pBits = nullptr;
    qsizetype       m_iStride = 0;
    uint32_t        m_uColor = 0;
    bool            m_bPlain = false;
    bool            m_bInspectFrame = false;
    QVector<QPoint> m_cLine;
    uint32_t        m_aLegendRows[50] = {};
};
