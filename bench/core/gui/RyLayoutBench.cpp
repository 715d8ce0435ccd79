// One layout pass per iteration (the owner's width alternates, so every
// resize is due): a box of N widgets and a two-column grid form of N rows.
// Items per second counts widgets placed. Policies are looked up by name on
// every pass, so this is also the cost of the uncached policy reads.
#include "core/gui/layout/RyGridLayout.h"
#include "core/gui/layout/RyHorizontalLayout.h"
#include "core/gui/base/RyWidget.h"

#include <benchmark/benchmark.h>

namespace {

void BM_HorizontalLayoutPass(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    RyWidget owner;
    owner.resize(4000, 40);
    auto* layout = new RyHorizontalLayout(nullptr);
    for (int i = 0; i < count; ++i) {
        auto* w = new RyWidget(nullptr);
        w->setMinimumSize(20, 10);
        layout->addWidget(w, i % 3);
    }
    owner.setLayout(layout);
    int width = 4000;
    for (auto _ : state) {
        width = width == 4000 ? 3000 : 4000;
        owner.resize(width, 40);
        benchmark::DoNotOptimize(layout->lastGeometry());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_HorizontalLayoutPass)->Arg(8)->Arg(64);

void BM_GridFormPass(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    RyWidget owner;
    owner.resize(600, rows * 50);
    auto* grid = new RyGridLayout(nullptr);
    grid->setMargin(0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < 2; ++c) {
            auto* w = new RyWidget(nullptr);
            w->setMinimumSize(40, 34);
            grid->addWidget(w, r, c);
        }
    }
    owner.setLayout(grid);
    int width = 600;
    for (auto _ : state) {
        width = width == 600 ? 500 : 600;
        owner.resize(width, rows * 50);
        benchmark::DoNotOptimize(grid->lastGeometry());
    }
    state.SetItemsProcessed(state.iterations() * rows * 2);
}
BENCHMARK(BM_GridFormPass)->Arg(4)->Arg(32);

}  // namespace
