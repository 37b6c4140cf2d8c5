// Frames of the graph painter read pixel by pixel: background, ruler, grid, separators, the three curve drawings,
// the overlays, inspection, and the direct pixel path against one painter call per shape.
#include "FrameFixture.h"
#include "Scales.h"

#include <gtest/gtest.h>

#include <QDir>

#include <cmath>
#include <string>

namespace
{
// The first two are the painter's background and its grey for the ruler and label strip. The other
// three are curve colours passed to Show.
constexpr uint32_t BACKGROUND = 0xF5F5F5;
constexpr uint32_t STRIP = 0xD3D3D3;
constexpr uint32_t GREEN = 0x00A000;
constexpr uint32_t BLUE = 0x2040C0;
constexpr uint32_t RED = 0xC02020;

// Rows of a column that differ from the background, counted as runs.
int Runs(const QImage& image, int x, int from, int to)
{
    int  runs = 0;
    bool inside = false;
    for (int y = from; y < to; y++)
    {
        const bool marked = Rgb(image, x, y) != BACKGROUND;
        // A run starts at a marked row that follows a background row, so a line several rows thick
        // counts once.
        runs += marked && !inside;
        inside = marked;
    }
    return runs;
}

// Counts pixels of area, including its right and bottom edges, whose grey level is below 100. This
// finds text without depending on the font.
int Dark_Pixels(const QImage& image, const QRect& area)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); y++)
    {
        for (int x = area.left(); x <= area.right(); x++)
        {
            count += qGray(image.pixel(x, y)) < 100;
        }
    }
    return count;
}

// Saved pictures go into the current working directory.
QString Shot(const char* name)
{
    return QDir::current().filePath(QString::fromLatin1(name));
}
} // namespace

TEST(GraphFrame, RulerLabelsAndGridDivisions)
{
    // Ticks are counted so that 10 is one microsecond and 10000000 is one second. Each label shows
    // one decimal with the largest unit up to hours, so 1.8e19 still reads in hours. 0 carries no
    // unit.
    const struct
    {
        double      ticks;
        const char* text;
    } labels[] = {
        {0, "0.0 "},
        {10, "1.0 \xC2\xB5s"},
        {1000000, "100.0 ms"},
        {9000000, "900.0 ms"},
        {10000000, "1.0 s"},
        {11000000, "1.1 s"},
        {600000000, "1.0 m"},
        {36000000000.0, "1.0 h"},
        {1.8e19, "500000000.0 h"},
    };
    for (const auto& c : labels)
    {
        char text[64];
        QRenderer2D::Ruler_Label(c.ticks, text, sizeof(text));
        EXPECT_STREQ(c.text, text) << c.ticks;
    }
    const struct
    {
        double height;
        bool   grid;
        int    divisions;
    } grids[] = {{60, true, 2}, {130, true, 4}, {300, true, 10}, {45, true, 0}, {24, true, 0}, {300, false, 1}};
    for (const auto& c : grids)
    {
        EXPECT_EQ(c.divisions, QRenderer2D::Grid_Divisions(c.height, c.grid)) << c.height;
    }
}

TEST(GraphFrame, AdjacentRulerLabelsAlwaysDiffer)
{
    // Every scale of the scale box, on a narrow and on a very wide graph: the ruler crosses from one unit to the
    // next (seconds to minutes at 500 ms per point once read "1.2 m" twice).
    for (const sScale& scale : g_pScales)
    {
        for (const int width : {800, 4000})
        {
            const QStringList labels = QRenderer2D::Ruler_Labels(static_cast<double>(scale.ticks), width);
            // One label per 60 px after the first 45 px, rounded up. A width of 800 gives (755 +
            // 59) / 60 = 13 labels, and 4000 gives 66.
            ASSERT_EQ((width - 45 + 59) / 60, labels.size()) << scale.text;
            for (int i = 1; i < labels.size(); ++i)
            {
                EXPECT_NE(labels[i - 1], labels[i]) << scale.text << " at tick " << i;
            }
        }
    }
    // Where one decimal tells the ticks apart it is all there is, as before.
    const struct
    {
        double      scale;
        int         index;
        const char* text;
    } cases[] = {
        {100000, 10, "1.0 s"},                // 10 ms per point: 100 ms per tick
        {5000000, 13, "1.08 m"},              // 500 ms per point: 5 s per tick
        {5000000, 14, "1.17 m"},
        {5000000, 15, "1.25 m"},
        {2000000, 31, "1.03 m"},              // 200 ms per point: 2 s per tick
        {10000000, 7, "1.2 m"},               // 1 s per point: 10 s per tick
    };
    // Label i sits i ticks from the left. At 5 s per tick, index 13 is 65 s, shown as 1.08 m,
    // because one decimal would repeat somewhere along the ruler at this step. At 10 s per tick,
    // index 7 is 70 s and keeps one decimal.
    for (const auto& c : cases)
    {
        const QStringList labels = QRenderer2D::Ruler_Labels(c.scale, 4000);
        ASSERT_LT(c.index, labels.size());
        EXPECT_EQ(c.text, labels[c.index].toStdString()) << c.scale << " at tick " << c.index;
    }
}

TEST(GraphFrame, BackgroundRulerTicksLabelStripAndTexts)
{
    // 215 rows are the 15 px ruler plus one 200 px section. Ticks fall every 60 px from x 45, so
    // 105 is the first and 585 the last. Columns left of about 45 form the label strip.
    sFrameRig frame(600, 215);
    frame.Show(1, "a", CCounterItemBase::eSimple, GREEN);
    frame.probe.Apply({});
    const QImage image = frame.probe.Frame();
    ASSERT_EQ(QSize(600, 215), image.size());
    EXPECT_EQ(BACKGROUND, Rgb(image, 300, 100));
    EXPECT_EQ(STRIP, Rgb(image, 10, 5)) << "ruler";
    EXPECT_EQ(STRIP, Rgb(image, 43, 100)) << "label strip";
    EXPECT_EQ(0u, Rgb(image, 105, 8)) << "tick";
    EXPECT_EQ(0u, Rgb(image, 585, 8)) << "last tick";
    EXPECT_EQ(BACKGROUND, Rgb(image, 105, 100)) << "no grid";
    EXPECT_GT(Dark_Pixels(image, QRect(46, 0, 55, 14)), 0) << "first ruler label";
    EXPECT_GT(Dark_Pixels(image, QRect(0, 16, 41, 198)), 0) << "Y labels";
}

TEST(GraphFrame, GridLinesFollowTheSectionHeight)
{
    const struct
    {
        int height;
        int lines;
    } cases[] = {{60, 1}, {130, 3}, {300, 9}, {45, 0}};
    for (const auto& c : cases)
    {
        // The image is the 15 px ruler plus a single section of the case's height.
        sFrameRig frame(600, static_cast<unsigned>(15 + c.height));
        frame.Show(1, "a", CCounterItemBase::eSimple, GREEN);
        CFrameProbe::sSettings settings;
        settings.grid = 1;
        frame.probe.Apply(settings);
        const QImage image = frame.probe.Frame();
        // Column 500 misses every vertical line (465 and 525 are the nearest), so the runs below
        // the ruler are the horizontal grid lines, one fewer than the divisions: 60 px gives 2
        // divisions and 1 line.
        EXPECT_EQ(c.lines, Runs(image, 500, 16, image.height())) << c.height;
        // Column 105 is the first ruler tick. Half a section down, the vertical grid line there is
        // a light colour, not black.
        const QRgb grid = image.pixel(105, 15 + c.height / 2 + 1);
        EXPECT_NE(BACKGROUND, grid & 0xFFFFFFu) << "vertical grid line";
        EXPECT_GT(qRed(grid), 200) << "faint";
    }
}

TEST(GraphFrame, SeparatorsBetweenSections)
{
    // 195 = 15 + three sections of 60 px, so the separators fall near rows 75 and 135.
    sFrameRig frame(600, 195);
    frame.Show(1, "a", CCounterItemBase::eSimple, GREEN);
    frame.Show(2, "b", CCounterItemBase::eSimple, BLUE);
    frame.Show(3, "c", CCounterItemBase::eSimple, RED);
    frame.probe.Apply({});
    const QImage image = frame.probe.Frame();
    // No points were filled, so column 500 shows only the two separators.
    EXPECT_EQ(2, Runs(image, 500, 16, image.height()));
    for (int y : {75, 135})
    {
        const int grey = qRed(image.pixel(500, y));
        EXPECT_GT(grey, 150) << y;
        EXPECT_LT(grey, 180) << y;
    }
}

TEST(GraphFrame, SimpleMarkersAreKeptInTheBandHollowOrSolid)
{
    sFrameRig frame(600, 115);   // one section 100 px high: band rows 17 .. 112
    frame.Show(1, "a", CCounterItemBase::eSimple, GREEN);
    // Points sit 6 px apart starting at x 45, so points 11, 13 and 15 are at x 111, 123 and 135.
    // Markers are 3 px squares: hollow for state 1 and solid for state 2.
    frame.Fill(1, 20, [](uint32_t j, ICurves::sValue& value) {
        if (j == 11)
        {
            Level(value, 0);
        }
        else if (j == 13)
        {
            Level(value, 100);
        }
        else if (j == 15)
        {
            Level(value, 50, 2);
        }
    });
    frame.probe.Apply({});
    const QImage image = frame.probe.Frame();
    // 0 % at x 111: rows 110 .. 112, bottom edge on the band's bottom.
    EXPECT_EQ(GREEN, Rgb(image, 110, 112));
    EXPECT_EQ(GREEN, Rgb(image, 112, 110));
    EXPECT_EQ(BACKGROUND, Rgb(image, 111, 111)) << "hollow";
    EXPECT_EQ(BACKGROUND, Rgb(image, 111, 113));
    // 100 % at x 123: rows 17 .. 19.
    EXPECT_EQ(GREEN, Rgb(image, 123, 17));
    EXPECT_EQ(BACKGROUND, Rgb(image, 123, 16));
    EXPECT_EQ(BACKGROUND, Rgb(image, 123, 18)) << "hollow";
    // Alarm at 50 %: solid.
    EXPECT_EQ(GREEN, Rgb(image, 135, 65));
    EXPECT_EQ(GREEN, Rgb(image, 134, 64));
    EXPECT_EQ(BACKGROUND, Rgb(image, 135, 63));
    // The line between the first two markers.
    int line = 0;
    // Column 117 lies between points 11 and 13, where the line from the bottom marker climbs to
    // the top one.
    for (int y = 20; y < 110; y++)
    {
        line += Rgb(image, 117, y) == GREEN;
    }
    EXPECT_GT(line, 5) << "a line joins them";
}

TEST(GraphFrame, EmptyPointsAreBridgedAndTheOffsetShifts)
{
    sFrameRig frame(600, 115);
    frame.Show(1, "a", CCounterItemBase::eSimple, GREEN);
    frame.Fill(1, 20, [](uint32_t j, ICurves::sValue& value) {
        // Only points 2, 5 and 11 hold values. The rest keep state 0 and count as empty.
        if (j == 2 || j == 5 || j == 11)
        {
            Level(value, 50);
        }
    });
    frame.probe.Apply({});
    QImage image = frame.probe.Frame();
    // x 66 lies between point 2 at x 57 and point 5 at x 75, so empty points 3 and 4 are bridged
    // by a line.
    EXPECT_EQ(GREEN, Rgb(image, 66, 65)) << "line from point 2 to point 5";
    EXPECT_EQ(BACKGROUND, Rgb(image, 63, 64)) << "no marker for an empty point";
    EXPECT_EQ(GREEN, Rgb(image, 110, 64));
    // Offset 6 shifts the drawing left by one point. Point 11 now sits at x 105, its marker covers
    // 104 to 106, and x 111 is clear.
    image = frame.probe.Frame(6);
    EXPECT_EQ(GREEN, Rgb(image, 104, 64)) << "one point further left";
    EXPECT_EQ(BACKGROUND, Rgb(image, 111, 64));
}

TEST(GraphFrame, RangeBarsSpanMinToMaxWithAtLeastThreePixels)
{
    sFrameRig frame(600, 115);
    frame.Show(1, "a", CCounterItemBase::eRange, GREEN);
    frame.Fill(1, 20, [](uint32_t j, ICurves::sValue& value) {
        // Point 11 has min equal to max at 50 %. Point 15 spans 20 % to 80 % around an average of
        // 50 %.
        if (j == 11)
        {
            Level(value, 50);
        }
        else if (j == 15)
        {
            Spread(value, 30, 20, 50, 80, 60);
        }
    });
    frame.probe.Apply({});
    const QImage image = frame.probe.Frame();
    for (int y : {64, 66})
    {
        EXPECT_EQ(GREEN, Rgb(image, 111, y)) << y;
    }
    EXPECT_EQ(BACKGROUND, Rgb(image, 111, 65)) << "3 px bar, hollow";
    EXPECT_EQ(BACKGROUND, Rgb(image, 111, 63));
    EXPECT_EQ(BACKGROUND, Rgb(image, 111, 67));
    // In the band of rows 17 .. 112, 80 % falls on row 36 and 20 % on row 93.
    EXPECT_EQ(GREEN, Rgb(image, 135, 36)) << "top at 80 %";
    EXPECT_EQ(GREEN, Rgb(image, 134, 93)) << "bottom at 20 %";
    EXPECT_EQ(BACKGROUND, Rgb(image, 134, 94));
    EXPECT_EQ(BACKGROUND, Rgb(image, 134, 35));
    EXPECT_EQ(BACKGROUND, Rgb(image, 135, 60)) << "inside the bar, the line does not show";
    EXPECT_EQ(GREEN, Rgb(image, 123, 65)) << "line between the averages";
}

TEST(GraphFrame, CyclogramStepsOnlyWhereTheLevelChanges)
{
    sFrameRig frame(600, 115);
    frame.Show(1, "a", CCounterItemBase::eCyclogram, GREEN);
    frame.Fill(1, 20, [](uint32_t j, ICurves::sValue& value) {
        // Points 11 and 13 share 20 %, and point 15 rises to 80 %, so the only step is at point
        // 15.
        if (j == 11 || j == 13)
        {
            Level(value, 20);
        }
        else if (j == 15)
        {
            Level(value, 80);
        }
    });
    frame.probe.Apply({});
    const QImage image = frame.probe.Frame();
    EXPECT_EQ(GREEN, Rgb(image, 117, 93)) << "same level: horizontal line";
    EXPECT_EQ(BACKGROUND, Rgb(image, 123, 60)) << "no step at a constant level";
    EXPECT_EQ(GREEN, Rgb(image, 129, 93)) << "towards the change";
    EXPECT_EQ(GREEN, Rgb(image, 135, 60)) << "the step at the changed point";
    EXPECT_EQ(GREEN, Rgb(image, 134, 37)) << "square at the new level";
    EXPECT_EQ(BACKGROUND, Rgb(image, 141, 37)) << "nothing after the last point";
}

TEST(GraphFrame, OverlaysSelectedSectionActivePointAndProgress)
{
    sFrameRig frame(600, 215);
    frame.Show(1, "a", CCounterItemBase::eSimple, GREEN);
    CFrameProbe::sSettings settings;
    // Active point 20 is at x 45 + 20 * 6 = 165. Its 6 px column covers 164 but not 158, where the
    // selected band shows unchanged.
    settings.selected = 1;
    settings.active = 20;
    settings.progress = 42.5;
    frame.probe.Apply(settings);
    QImage image = frame.probe.Frame();
    const QRgb selected = image.pixel(300, 150);
    EXPECT_GT(qBlue(selected), qRed(selected) + 8) << "blue band";
    const QRgb active = image.pixel(164, 150);
    EXPECT_GT(qRed(active), qGreen(active) + 15) << "red column";
    EXPECT_EQ(selected & 0xFFFFFFu, Rgb(image, 158, 150)) << "the column is 6 px wide";
    // The progress box sits near the top right corner. The value 42.5 is printed inside it, and it
    // disappears at 100.
    const QRgb box = image.pixel(600 - 88, 42);
    EXPECT_LT(qRed(box), 235);
    EXPECT_GT(qRed(box), 210) << "half-transparent grey under the faint blue band";
    EXPECT_GT(Dark_Pixels(image, QRect(600 - 90, 23, 90, 39)), 0) << "the percentage";

    settings.selected = 0;   // no section 0: nothing above the graph
    settings.active = -1;
    settings.progress = 100.0;
    frame.probe.Apply(settings);
    image = frame.probe.Frame();
    EXPECT_EQ(BACKGROUND, Rgb(image, 300, 150));
    EXPECT_EQ(BACKGROUND, Rgb(image, 164, 150));
    EXPECT_EQ(BACKGROUND, Rgb(image, 600 - 88, 42));
}

TEST(GraphFrame, EmptyGraphShowsTheMessageAndTinyImagesOnlyTheRuler)
{
    {
        sFrameRig frame(600, 215);
        frame.probe.Apply({});
        const QImage image = frame.probe.Frame();
        // With no counter shown, text fills the middle of the image instead of curves.
        EXPECT_GT(Dark_Pixels(image, QRect(50, 60, 500, 100)), 50) << "message";
    }
    // Heights that leave the section at most one row, including 0, still give an image of exactly
    // that height.
    for (unsigned height : {15u, 16u, 0u})
    {
        sFrameRig frame(600, height);
        frame.Show(1, "a", CCounterItemBase::eSimple, GREEN);
        frame.probe.Apply({});
        const QImage image = frame.probe.Frame();
        EXPECT_EQ(static_cast<int>(height), image.height());
    }
    {
        sFrameRig frame(200, 40);   // 25 px for more sections than pixels
        frame.rig.model->SetSectionsCount(50);
        for (uint16_t id = 1; id <= 40; id++)
        {
            frame.Show(id, ("c" + std::to_string(id)).c_str(), CCounterItemBase::eSimple, GREEN);
            frame.Fill(id, 30, [](uint32_t, ICurves::sValue& value) { Level(value, 50); });
        }
        frame.probe.Apply({});
        const QImage image = frame.probe.Frame();
        // 40 counters in 50 sections share 40 - 15 = 25 px, less than a pixel each, so no curve is
        // drawn and row 30 stays background.
        EXPECT_EQ(BACKGROUND, Rgb(image, 100, 30)) << "no curves in sections under a pixel";
    }
}

TEST(GraphFrame, ResizeReplacesTheImage)
{
    sFrameRig frame(300, 100);
    frame.probe.Apply({});
    EXPECT_EQ(QSize(300, 100), frame.probe.Frame().size());
    EXPECT_EQ(QSize(420, 160), frame.probe.Resized(420, 160).size());
    unsigned frames = 0;
    // busy starts at 7 so the read shows it is overwritten. Frame and Resized count as two frames,
    // and a second read finds both values reset to 0.
    unsigned busy = 7;
    frame.probe.Get_Rendering_Info(&frames, &busy);
    EXPECT_EQ(2u, frames);
    frame.probe.Get_Rendering_Info(&frames, &busy);
    EXPECT_EQ(0u, frames) << "reset on read";
    EXPECT_EQ(0u, busy);
}

TEST(GraphFrame, InspectPicksTheNearestPointTheLeftOneOnATie)
{
    sFrameRig frame(600, 115);
    frame.Show(1, "a", CCounterItemBase::eSimple, GREEN);
    frame.Show(2, "b", CCounterItemBase::eSimple, BLUE);
    frame.Fill(1, 20, [](uint32_t j, ICurves::sValue& value) {
        // Counter 1 has value j * 5 % and count j at point j, so the count tells which point was
        // picked. Counter 2 lies flat at 90 %.
        Level(value, j * 5.0);
        value.count = j;
    });
    frame.Fill(2, 20, [](uint32_t, ICurves::sValue& value) { Level(value, 90); });
    frame.probe.Apply({});
    frame.probe.Set_Inspect(true, 1);

    const struct
    {
        int      x;
        bool     inside;
        uint32_t found;
        int      pointX;
        uint32_t count;
    } cases[] = {
        {112, true, 1, 111, 11},   // nearest point 11 at x 111
        {114, true, 1, 111, 11},   // 111 and 117 at the same distance: the left one
        {116, true, 1, 117, 12},
        {20, true, 0, -2147483647, 0},   // over the label strip: outside the graph area
        {300, false, 0, -2147483647, 0}, // the cursor left the widget
    };
    for (const auto& c : cases)
    {
        // Each case draws a frame between setting the cursor and reading the point, so the point
        // that is read belongs to that cursor position.
        frame.probe.Set_Cursor(c.x, 60, c.inside);
        frame.probe.Frame();
        QRendererThread::sPoint point{};
        frame.probe.Get_Point_Under_Cursor(point);
        EXPECT_EQ(c.found, point.found) << c.x;
        EXPECT_EQ(c.pointX, point.pointX) << c.x;
        EXPECT_EQ(c.count, point.count) << c.x;
        if (c.found)
        {
            EXPECT_DOUBLE_EQ(c.count * 5.0, point.avg) << c.x;
        }
        else
        {
            EXPECT_EQ(0.0, point.avg) << "values cleared when nothing was found";
        }
    }
}

// The per-point shapes written straight into the pixels give exactly what one painter call per shape gives.
TEST(GraphFrame, DirectPixelsMatchOnePainterCallPerShape)
{
    // 315 = 15 + three sections of 100 px, one for each drawing.
    sFrameRig frame(640, 315);
    frame.Show(1, "a/simple", CCounterItemBase::eSimple, GREEN);
    frame.Show(2, "b/range", CCounterItemBase::eRange, BLUE);
    frame.Show(3, "c/cyclogram", CCounterItemBase::eCyclogram, RED);
    for (uint16_t id = 1; id <= 3; id++)
    {
        frame.Fill(id, 110, [id](uint32_t j, ICurves::sValue& value) {
            // Every ninth point, shifted by id, stays empty. Values swing from -20 % to 120 %, so
            // clipping at the band edges is compared too. Every fifth point is a single level, and
            // state 2 appears where j % 7 is 3.
            if ((j + id) % 9 == 0)
            {
                return;   // empty
            }
            const double wave = 50 + 70 * std::sin(j * 0.37 + id);   // also beyond 0 .. 100 %
            const double spread = 4 + (j * 7 % 23);
            Spread(value, wave - 1, wave - spread, wave, wave + spread, wave + 2, (j % 7 == 3) ? 2 : 1);
            if (j % 5 == 0)
            {
                Level(value, wave, value.state);
            }
        });
    }
    // Offset 6 shifts by one point to the left and -12 by two to the right, so shifted frames are
    // compared as well.
    for (int offset : {0, 6, -12})
    {
        CFrameProbe::sSettings settings;
        settings.grid = 1;
        frame.probe.Apply(settings);
        // The same frame is drawn with direct pixels and then with plain painter calls. One
        // differing pixel fails the offset.
        frame.probe.Set_Plain_Drawing(false);
        const QImage direct = frame.probe.Frame(offset);
        frame.probe.Set_Plain_Drawing(true);
        const QImage plain = frame.probe.Frame(offset);
        ASSERT_EQ(direct.size(), plain.size());
        int differing = 0;
        for (int y = 0; y < direct.height(); y++)
        {
            for (int x = 0; x < direct.width(); x++)
            {
                differing += direct.pixel(x, y) != plain.pixel(x, y);
            }
        }
        EXPECT_EQ(0, differing) << offset;
    }
}

// Pictures of each drawing for the eye: sine waves with alarms, the grid and the legend.
TEST(GraphFrame, SavesPicturesOfEachDrawing)
{
    const struct
    {
        CCounterItemBase::eAlgo algo;
        const char*             file;
    } cases[] = {{CCounterItemBase::eSimple, "DravikFrameSimple.png"},
                 {CCounterItemBase::eRange, "DravikFrameRange.png"},
                 {CCounterItemBase::eCyclogram, "DravikFrameCyclogram.png"}};
    for (const auto& c : cases)
    {
        sFrameRig frame(800, 415);
        frame.Show(1, "Network/Packets in", c.algo, 0x1F77B4);
        frame.Show(2, "Network/Packets out", c.algo, 0xD62728);
        frame.Show(3, "Disk/Queue", c.algo, 0x2CA02C);
        for (uint16_t id = 1; id <= 3; id++)
        {
            frame.Fill(id, 130, [id](uint32_t j, ICurves::sValue& value) {
                if (id == 3 && (j == 40 || j == 41))
                {
                    return;
                }
                // Counters 1 and 2 spread around a sine wave. Counter 3 rounds to steps of 20 %
                // and leaves points 40 and 41 empty. Values above 85 % get state 2.
                const double wave = 50 + 40 * std::sin(j * 0.15 * id);
                const double spread = 3 + 6 * std::fabs(std::cos(j * 0.3));
                const uint32_t state = wave > 85 ? 2 : 1;
                if (id == 3)
                {
                    Level(value, std::round(wave / 20) * 20, state);
                }
                else
                {
                    Spread(value, wave - spread / 2, wave - spread, wave, wave + spread, wave + spread / 2, state);
                }
            });
        }
        CFrameProbe::sSettings settings;
        settings.grid = 1;
        settings.info = QRendererThread::eSectionInfoName;
        settings.selected = 2;
        settings.active = 60;
        frame.probe.Apply(settings);
        const QImage image = frame.probe.Frame();
        // A picture that cannot be saved fails the test, naming the file.
        EXPECT_TRUE(image.save(Shot(c.file))) << c.file;
    }
}
