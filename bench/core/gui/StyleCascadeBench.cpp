// The style cascade over a widget tree: 1,000 nodes, four children each
// (depth 6), the root's own sheet holding 200 rules and every node a class
// default sheet. Each node keeps an effective sheet (its chain's default
// sheets, then its chain's own sheets, merged) and one resolved record, both
// rebuilt only when stale, as the widget base keeps them.
// "StyleCascade/root": the root's sheet is parsed anew, every node goes
// stale, and every node's style is read (1,000 merges and resolutions).
// "StyleCascade/leaf": one leaf's sheet changes and every node is read.
// "StyleCascade/widgetRoot" and "StyleCascade/widgetLeaf" do the same on
// real widgets: the sheet setters, the tree invalidation with its repaint
// requests (no window: they go nowhere) and resolvedStyle() on each widget.
// Reported per widget; the last lines give the ratios root / leaf.
#include "core/gui/style/RyStyleResolution.h"
#include "core/gui/style/RyStyleSheet.h"
#include "core/gui/base/RyWidget.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Measures style rebuilding on one tree shape in two forms. CascadeTree keeps its own stale flags
// and calls buildEffectiveStyleSheet and resolveStyle itself, while CascadeWidgetTree leaves all
// of that to RyWidget. Both constructors end with a full read, so the timed loops start with
// nothing stale. Each pass then replaces one sheet and reads all the styles, which is when
// rebuilding takes place in CascadeTree. CascadeRatioReporter picks the times out by benchmark
// name and prints the ratios at the end.
constexpr int kNodes = 1000;
constexpr int kFanOut = 4;
constexpr int kRootRules = 200;

// The variant only shifts the red part of the backgrounds, so all variants have the same selectors
// and nearly the same length. Rule 10 of variant 0 reads "RyFrame#node10:hover" with background
// rgb(10, 10, 20) and font size 12px.
std::string rootSheetText(int variant)
{
    static const char* const classes[] = {"RyWidget", "RyLabel", "RyPushButton", "QFrame", "RyFrame", "*"};
    static const char* const states[] = {"", ":hover", ":pressed", ":disabled", ":focus", ":hover:pressed"};
    std::string text;
    for (int i = 0; i < kRootRules; ++i) {
        text += classes[i % 6];
        if (i % 7 == 3)
            text += "#node" + std::to_string(i);
        // Dividing by 6 moves to the next state only after each class has had a rule, so 36 rules
        // go through all pairs of class and state before they repeat.
        text += states[(i / 6) % 6];
        text += " { background-color: rgb(" + std::to_string((i + variant) % 256) +
                ", 10, 20); border: 1px solid rgb(1, 2, 3); padding: 4px 8px; font-size: " +
                std::to_string(10 + i % 8) + "px; border-radius-hover: 3px }\n";
    }
    return text;
}

const char* const kLabelDefault = "RyLabel { color: rgb(24, 28, 36); font-size: 14px; }";
const char* const kButtonDefault =
    "RyPushButton { background-color: rgb(243, 243, 243); border-color: rgb(173, 173, 173); color: rgb(18, 18, 18); "
    "border-radius: 4px; padding: 8px 14px; border-width: 1px; font-size: 14px; }"
    "RyPushButton:hover { background-color: rgb(229, 241, 251); border-color: rgb(0, 120, 215); }"
    "RyPushButton:pressed { background-color: rgb(204, 228, 247); border-color: rgb(0, 84, 153); }"
    "RyPushButton:checked { background-color: rgb(214, 231, 248); border-color: rgb(0, 120, 215); }"
    "RyPushButton:disabled { background-color: rgb(244, 244, 244); color: rgb(122, 122, 122); }";

// The effective sheet and the resolved record are valid only while stale is false. It starts as
// true, so the first read builds them.
struct CascadeNode {
    int parent = -1;
    RyList<RyString> classNames;
    RyString objectName;
    RyStyleSheet defaultSheet;
    RyStyleSheet ownSheet;
    RyStyleSheet effective;
    bool stale = true;
    RyResolvedStyle resolved;
};

class CascadeTree {
public:
    CascadeTree()
    {
        nodes_.resize(kNodes);
        for (int i = 0; i < kNodes; ++i) {
            CascadeNode& node = nodes_[std::size_t(i)];
            // Parents come before their children: nodes 1 to 4 belong to node 0, nodes 5 to 8 to
            // node 1, and node 999 to node 249. The -1 of the root ends the walk up the chain.
            node.parent = i == 0 ? -1 : (i - 1) / kFanOut;
            // The widget tree uses the same test on the index, so both trees have 333 buttons in
            // the same places.
            const bool button = i % 3 == 2;
            node.classNames = styleClassNamesFor(button ? RyList<RyString>{"RyPushButton", "RyWidget", "RyObject"}
                                                        : RyList<RyString>{"RyLabel", "RyFrame", "RyWidget", "RyObject"});
            node.objectName = RyString("node" + std::to_string(i));
            node.defaultSheet.parse(button ? kButtonDefault : kLabelDefault, RyStyleOrigin::BuiltIn);
        }
        nodes_[0].ownSheet.parse(rootSheetText(0));
        readAll();
    }

    // Marking has to go with each change of a sheet. Without it readAll() would hand back the old
    // records and the benchmark would time plain lookups.
    void setOwnSheet(int index, const std::string& text)
    {
        nodes_[std::size_t(index)].ownSheet.parse(text);
        markStale(index);
    }

    // Every node's style read once; stale ones rebuild.
    void readAll()
    {
        for (int i = 0; i < kNodes; ++i)
            benchmark::DoNotOptimize(resolved(i).borderWidth);
    }

private:
    void markStale(int index)
    {
        // Children of node p are p*4+1 ... p*4+4, so a subtree is a run of
        // index ranges that widen by four per level.
        int first = index;
        int last = index;
        while (first < kNodes) {
            for (int i = first; i <= last && i < kNodes; ++i)
                nodes_[std::size_t(i)].stale = true;
            // From the root the ranges are 0, 1-4, 5-20, 21-84, 85-340 and 341-1364, the last one
            // cut at 999 by the inner loop's check. From node 999 the next range starts at 3997,
            // so only the node itself is marked.
            first = first * kFanOut + 1;
            last = last * kFanOut + kFanOut;
        }
    }

    const RyResolvedStyle& resolved(int index)
    {
        CascadeNode& node = nodes_[std::size_t(index)];
        if (node.stale) {
            std::vector<RyStyleSheetLayer> chain;
            // Walks up from the node but inserts at the front, so the layers run from the root
            // down to the node. For node 999 the walk is 999, 249, 62, 15, 3, 0, which gives six
            // layers.
            for (int i = index; i >= 0; i = nodes_[std::size_t(i)].parent)
                chain.insert(chain.begin(),
                             RyStyleSheetLayer{&nodes_[std::size_t(i)].defaultSheet, &nodes_[std::size_t(i)].ownSheet});
            buildEffectiveStyleSheet(node.effective, chain);
            // Resolves against the sheet merged just above, so the two calls cannot change places.
            // State 0 and a default font are passed for all nodes, so a node's record does not
            // depend on its parent's record.
            node.resolved = resolveStyle(&node.effective, node.classNames, node.objectName, 0, RyFont());
            node.stale = false;
        }
        return node.resolved;
    }

    std::vector<CascadeNode> nodes_;
};

void StyleCascadeRoot(benchmark::State& state)
{
    CascadeTree tree;
    const std::string texts[2] = {rootSheetText(1), rootSheetText(2)};
    int flip = 0;
    for (auto _ : state) {
        // The flip comes before the index, so the passes use texts 1, 0, 1, 0 and each sheet
        // differs from the one it replaces. The constructor used variant 0, so this holds for the
        // first pass too.
        tree.setOwnSheet(0, texts[flip ^= 1]);
        tree.readAll();
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
    // The rate is the value times the iterations divided by the seconds, and inverting it gives
    // time per widget. With 1000 nodes the value is 0.001, so a pass of 2 ms shows as 0.002 /
    // 0.001 = 2 microseconds.
    state.counters["us_per_widget"] = benchmark::Counter(
        double(kNodes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void StyleCascadeLeaf(benchmark::State& state)
{
    CascadeTree tree;
    // Node 999 is a label, since 999 % 3 is 0, so these RyLabel rules match it. A last node that
    // was a button would need another selector.
    const std::string texts[2] = {"RyLabel { color: red; padding: 2px }", "RyLabel { color: blue; padding: 3px }"};
    int flip = 0;
    for (auto _ : state) {
        // The last node has no children, so a single rebuild is timed together with 999 reads of
        // kept records.
        tree.setOwnSheet(kNodes - 1, texts[flip ^= 1]);
        tree.readAll();
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
    state.counters["us_per_widget"] = benchmark::Counter(
        double(kNodes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A widget answering the style class names of the node kinds above.
class CascadeWidget : public RyWidget {
public:
    CascadeWidget(RyWidget* parent, bool button) : RyWidget(parent), button_(button) {}
    RyString className() const override { return RyString(button_ ? "RyPushButton" : "RyLabel"); }
    // Lists the same names in the same order as the class lists in CascadeTree. Keep the two in
    // step, or the rules would match differently in the two trees.
    RyList<RyString> classHierarchy() const override
    {
        return button_ ? RyList<RyString>{"RyPushButton", "RyWidget", "RyObject"}
                       : RyList<RyString>{"RyLabel", "RyFrame", "RyWidget", "RyObject"};
    }

private:
    bool button_;
};

class CascadeWidgetTree {
public:
    CascadeWidgetTree()
    {
        widgets_.reserve(kNodes);
        root_ = std::make_unique<CascadeWidget>(nullptr, false);
        widgets_.push_back(root_.get());
        // The parent's index is smaller than i, so the parent is already in the list. Index 0 is
        // made separately above because it has no parent and is held by root_.
        for (int i = 1; i < kNodes; ++i)
            widgets_.push_back(new CascadeWidget(widgets_[std::size_t((i - 1) / kFanOut)], i % 3 == 2));
        for (int i = 0; i < kNodes; ++i) {
            RyWidget* w = widgets_[std::size_t(i)];
            w->setObjectName(RyString("node" + std::to_string(i)));
            w->setDefaultStyleSheet(RyString(i % 3 == 2 ? kButtonDefault : kLabelDefault));
        }
        // Comes after the names and default sheets are set. The read that follows resolves each
        // widget once, so this setup work stays out of the timed loop.
        root_->setStyleSheet(RyString(rootSheetText(0)));
        readAll();
    }

    void setOwnSheet(int index, const RyString& text) { widgets_[std::size_t(index)]->setStyleSheet(text); }

    void readAll()
    {
        for (RyWidget* w : widgets_)
            benchmark::DoNotOptimize(w->resolvedStyle(0).borderWidth);
    }

private:
    std::unique_ptr<CascadeWidget> root_;
    // The pointers are good only as long as root_ lives, so they must not be deleted one by one.
    std::vector<RyWidget*> widgets_;  // owned by the root
};

void StyleCascadeWidgetRoot(benchmark::State& state)
{
    CascadeWidgetTree tree;
    const RyString texts[2] = {RyString(rootSheetText(1)), RyString(rootSheetText(2))};
    int flip = 0;
    for (auto _ : state) {
        tree.setOwnSheet(0, texts[flip ^= 1]);
        tree.readAll();
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
    state.counters["us_per_widget"] = benchmark::Counter(
        double(kNodes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void StyleCascadeWidgetLeaf(benchmark::State& state)
{
    CascadeWidgetTree tree;
    const RyString texts[2] = {RyString("RyLabel { color: red; padding: 2px }"),
                               RyString("RyLabel { color: blue; padding: 3px }")};
    int flip = 0;
    for (auto _ : state) {
        tree.setOwnSheet(kNodes - 1, texts[flip ^= 1]);
        tree.readAll();
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
    state.counters["us_per_widget"] = benchmark::Counter(
        double(kNodes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Prints the root / leaf ratio of real time after the usual table.
class CascadeRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // The function name is the registered name without the suffixes, such as the one for
            // real time, that the printed name carries. A comparison with the printed name would
            // not match.
            const std::string name = run.run_name.function_name;
            // A run without iterations has no time per iteration, and this avoids dividing by
            // zero.
            if (run.iterations == 0)
                continue;
            // Seconds per iteration, whatever unit the table prints in.
            const double seconds = run.real_accumulated_time / double(run.iterations);
            if (name == "StyleCascade/root")
                root_ = seconds;
            else if (name == "StyleCascade/leaf")
                leaf_ = seconds;
            else if (name == "StyleCascade/widgetRoot")
                widgetRoot_ = seconds;
            else if (name == "StyleCascade/widgetLeaf")
                widgetLeaf_ = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // A time still at 0 means that the case did not run, for instance because a filter left it
        // out, and then no ratio is printed. A root pass of 2 ms and a leaf pass of 20
        // microseconds would print 100.0.
        if (root_ > 0 && leaf_ > 0)
            std::printf("StyleCascade root / leaf: %.1f\n", root_ / leaf_);
        if (widgetRoot_ > 0 && widgetLeaf_ > 0)
            std::printf("StyleCascade widgetRoot / widgetLeaf: %.1f\n", widgetRoot_ / widgetLeaf_);
    }

private:
    double root_ = 0;
    double leaf_ = 0;
    double widgetRoot_ = 0;
    double widgetLeaf_ = 0;
};

} // namespace

// These names must match the strings compared in ReportRuns, or the ratio lines go missing. The
// units may differ between cases, as the ratios are taken from seconds.
BENCHMARK(StyleCascadeRoot)->Name("StyleCascade/root")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StyleCascadeLeaf)->Name("StyleCascade/leaf")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(StyleCascadeWidgetRoot)->Name("StyleCascade/widgetRoot")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StyleCascadeWidgetLeaf)->Name("StyleCascade/widgetLeaf")->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // A main of its own is needed to pass this reporter to the run. It must outlive
    // RunSpecifiedBenchmarks, which calls it as results arrive.
    CascadeRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
