// One frame of the telemetry graph: 50 visible counters of 1,000 display points each on a 6,000 x 1,015 image
// (50 sections of 20 px, grid on), per curve drawing. Beside it, on the same image size and with the same points:
// the per-point shapes drawn with one painter call each (the reference the direct pixel path is tested against),
// and a plain frame of one painter polyline per counter over a filled background (no markers, ruler or labels).
#include "Dravik/Graph/FrameFixture.h"

#include <QApplication>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
constexpr unsigned WIDTH = 6000;
constexpr unsigned HEIGHT = 1015;
constexpr uint32_t POINTS = 1000;
constexpr uint16_t COUNTERS = 50;

double Wave(uint16_t id, uint32_t j)
{
    return 50 + 45 * std::sin(j * 0.05 * (1 + id % 7) + id);
}

std::unique_ptr<sFrameRig> Make_Rig(CCounterItemBase::eAlgo algo)
{
    auto rig = std::make_unique<sFrameRig>(WIDTH, HEIGHT);
    for (uint16_t id = 1; id <= COUNTERS; id++)
    {
        const std::string name = "group/c" + std::to_string(id);
        rig->Show(id, name.c_str(), algo, 0x102030u * id);
        rig->Fill(id, POINTS, [id](uint32_t j, ICurves::sValue& value) {
            const double wave = Wave(id, j);
            Spread(value, wave - 2, wave - 5, wave, wave + 5, wave + 1, wave > 90 ? 2 : 1);
        });
    }
    CFrameProbe::sSettings settings;
    settings.grid = 1;
    rig->probe.Apply(settings);
    return rig;
}

void Frame(benchmark::State& state, bool plain)
{
    auto rig = Make_Rig(static_cast<CCounterItemBase::eAlgo>(state.range(0)));
    rig->probe.Set_Plain_Drawing(plain);
    for (auto _ : state)
    {
        QImage image = rig->probe.Frame();
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * POINTS * COUNTERS);
}

void BM_Frame(benchmark::State& state)
{
    Frame(state, false);
}

void BM_FramePerShapePainterCalls(benchmark::State& state)
{
    Frame(state, true);
}

void BM_PlainPolylines(benchmark::State& state)
{
    QImage   image(WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied);
    QPainter painter;
    const double height = (HEIGHT - 15.0) / COUNTERS;
    std::vector<std::vector<QPointF>> lines(COUNTERS);
    for (uint16_t id = 1; id <= COUNTERS; id++)
    {
        for (uint32_t j = 0; j < POINTS; j++)
        {
            lines[id - 1].emplace_back(45 + 6.0 * j, 15 + id * height - 2 - (height - 4) * Wave(id, j) / 100);
        }
    }
    for (auto _ : state)
    {
        painter.begin(&image);
        painter.fillRect(image.rect(), QColor(0xF5, 0xF5, 0xF5));
        for (uint16_t id = 1; id <= COUNTERS; id++)
        {
            painter.setPen(QPen(QColor(static_cast<QRgb>(0x102030u * id)), 1));
            painter.drawPolyline(lines[id - 1].data(), static_cast<int>(POINTS));
        }
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * POINTS * COUNTERS);
}
} // namespace

BENCHMARK(BM_Frame)->ArgName("algo")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramePerShapePainterCalls)->ArgName("algo")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPolylines)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
