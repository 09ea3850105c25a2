// Histograms for every statistics type: kernels, builds, layouts, observed
// bins and subtraction, each checked against a naive histogram that reads one
// table cell at a time and adds each row in list order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/ensemble/table_views.h"
#include "core/tree/histogram.h"
#include "core/tree/histogram_kernels.h"
#include "core/tree/partition.h"
#include "core/tree/stats.h"
#include "random_tables.h"

namespace kestrune {
namespace {

using test_fixtures::random_mixed_table;
using test_fixtures::random_sparse_table;
using test_fixtures::Targets;

// ---------------------------------------------------------------------------
// One case per statistics type: its statistics object, random row values and
// the naive way a row enters a slot, written out field by field.

struct ClassCountsCase {
    using S = ClassCountStats;
    // Number of classes. Each row value is a class index below it, and it sets the statistics
    // width, so each bin slot holds one count per class.
    std::size_t n_classes;

    S stats() const { return S{n_classes}; }
    // Class indices are drawn uniformly as gen() % n_classes, so every value can index a slot
    // directly in naive_add.
    std::vector<S::Value> values(std::size_t n, std::uint64_t seed) const {
        std::mt19937_64 gen(seed);
        std::vector<S::Value> v(n);
        for (auto& c : v) c = static_cast<std::uint32_t>(gen() % n_classes);
        return v;
    }
    // The slot is a run of per-class counts: a row adds one to the cell of its own class, so the
    // value must be below the slot width.
    static void naive_add(S::Cell* slot, const S::Value& v) { slot[v] += 1; }
    // A slot of `rows` rows spread over the classes; counts carry no residue.
    std::vector<S::Cell> slot_with(std::uint64_t rows, double /*residue*/) const {
        std::vector<S::Cell> slot(n_classes, 0);
        // Splits the rows between the first and last class. For rows = 5: slot[0] = 2 and
        // slot[n_classes - 1] gets 3, giving {2, 3} for two classes and {2, 0, 3} for three. The
        // cells always sum to `rows`, so a slot is observed exactly when `rows` is nonzero.
        slot[0] = static_cast<S::Cell>(rows / 2);
        slot[n_classes - 1] += static_cast<S::Cell>(rows - rows / 2);
        return slot;
    }
    // Counts are integers and subtract exactly, so the scale is ignored and equality is required.
    static void expect_close(const S::Cell& a, const S::Cell& b, const S::Cell& /*scale*/) { EXPECT_EQ(a, b); }
};

// Two classes run the kernels' compile-time width; three the runtime one.
struct TwoClasses : ClassCountsCase {
    // Used by CaseNames as the suffix of each typed test's name.
    static constexpr const char* kName = "TwoClasses";
    TwoClasses() : ClassCountsCase{2} {}
};
struct ThreeClasses : ClassCountsCase {
    static constexpr const char* kName = "ThreeClasses";
    ThreeClasses() : ClassCountsCase{3} {}
};

// Regression case: each cell is a RegressionBinStats holding a row count, a sum of values and a
// sum of squared values, one cell per bin slot.
struct Moments {
    using S = MomentStats;
    static constexpr const char* kName = "Moments";

    // The statistics object is default-built and carries no parameters.
    S stats() const { return S{}; }
    // Reals of mixed magnitude: sums depend on the order rows are added.
    std::vector<S::Value> values(std::size_t n, std::uint64_t seed) const {
        std::mt19937_64 gen(seed);
        std::normal_distribution<double> normal(3.0, 40.0);
        std::vector<double> v(n);
        // About one draw in seven (gen() % 7 == 0) is scaled by 1000, which mixes values near 40
        // with values near 40000. Exact equality with the naive histogram then holds only if rows
        // are summed in the same order.
        for (auto& y : v) y = normal(gen) * (gen() % 7 == 0 ? 1e3 : 1.0);
        return v;
    }
    // A row adds one to the count, its value to the sum and its square to the sum of squares.
    static void naive_add(S::Cell* slot, const S::Value& y) {
        slot->count += 1;
        slot->sum += y;
        slot->sum_squares += y * y;
    }
    std::vector<S::Cell> slot_with(std::uint64_t rows, double residue) const {
        // One cell, built as if every row had the value 1.5 (1.5 squared is 2.25), with `residue`
        // added to the sum only. For rows = 0 and residue = 1e-17, the cell has count 0 but a
        // nonzero sum: float noise left in a bin that holds no rows.
        return {RegressionBinStats{rows, residue + 1.5 * static_cast<double>(rows), 2.25 * static_cast<double>(rows)}};
    }
    // Equal up to the rounding of sums as large as `scale`'s.
    static void expect_close(const S::Cell& a, const S::Cell& b, const S::Cell& scale) {
        EXPECT_EQ(a.count, b.count);
        // The tolerance grows with the pre-subtraction parent cell. For scale.sum = 100 and
        // scale.sum_squares = 1e6, it is 1e-12 * (1 + 100 + 1e6), about 1e-6.
        EXPECT_NEAR(a.sum, b.sum, 1e-12 * (1 + std::fabs(scale.sum) + scale.sum_squares));
        EXPECT_NEAR(a.sum_squares, b.sum_squares, 1e-12 * (1 + scale.sum_squares));
    }
};

// Gradient-boosting case: each cell holds a row count, a gradient sum and a hessian sum.
struct Gradients {
    using S = GradientStats;
    static constexpr const char* kName = "Gradients";

    S stats() const { return S{}; }
    std::vector<S::Value> values(std::size_t n, std::uint64_t seed) const {
        std::mt19937_64 gen(seed);
        std::normal_distribution<double> normal(0.0, 2.0);
        std::uniform_real_distribution<double> positive(0.01, 0.25);
        std::vector<GradientPair> v(n);
        // Gradients are normal with standard deviation 2, and hessians are drawn from [0.01,
        // 0.25), so every hessian is positive.
        for (auto& p : v) p = GradientPair{normal(gen), positive(gen)};
        return v;
    }
    // A row adds one to the count and its gradient and hessian to the two sums.
    static void naive_add(S::Cell* slot, const S::Value& p) {
        slot->count += 1;
        slot->gradient += p.gradient;
        slot->hessian += p.hessian;
    }
    std::vector<S::Cell> slot_with(std::uint64_t rows, double residue) const {
        // One cell, as if every row had gradient -0.5 and hessian 0.25, with `residue` added to
        // the gradient sum alone.
        return {GradientBinStats{rows, residue - 0.5 * static_cast<double>(rows), 0.25 * static_cast<double>(rows)}};
    }
    static void expect_close(const S::Cell& a, const S::Cell& b, const S::Cell& scale) {
        EXPECT_EQ(a.count, b.count);
        // As for Moments, the allowed error scales with the magnitudes the parent cell held before
        // subtraction.
        EXPECT_NEAR(a.gradient, b.gradient, 1e-12 * (1 + std::fabs(scale.gradient) + scale.hessian));
        EXPECT_NEAR(a.hessian, b.hessian, 1e-12 * (1 + scale.hessian));
    }
};

// Name generator for TYPED_TEST_SUITE. It ignores the type index and returns the case's kName, so
// a failure names the statistics type.
struct CaseNames {
    template <class Case>
    static std::string GetName(int) {
        return Case::kName;
    }
};

using StatsCases = ::testing::Types<TwoClasses, ThreeClasses, Moments, Gradients>;

// Typed fixture holding one default-built case. The helpers give naive reference histograms that
// every kernel and builder result is compared with.
template <class Case>
class Histograms : public ::testing::Test {
protected:
    using S = typename Case::S;
    using Cell = typename S::Cell;
    using Value = typename S::Value;

    Case test_case;
    // Number of cells per bin slot, taken from the statistics object, so every offset is bin *
    // width().
    std::size_t width() const { return test_case.stats().width(); }

    // A naive histogram: each listed row, in list order, added to the slot of
    // its storage row's bin, on top of what `cells` holds.
    void naive_accumulate(std::vector<Cell>& cells, std::span<const RowIndex> rows, std::span<const Value> values,
                          const std::function<std::uint32_t(std::size_t)>& bin_of_storage_row,
                          const std::vector<std::uint32_t>* row_map) const {
        // `r` indexes `values`, and the row map, when given, turns it into the storage row whose
        // bin is read. A mapped row therefore keeps its own value even when several rows share one
        // storage row. ASSERT_LT returns from this helper only, and leaves the remaining rows
        // unadded.
        for (RowIndex r : rows) {
            const std::size_t s = row_map ? (*row_map)[r] : r;
            const std::size_t slot = bin_of_storage_row(s) * width();
            ASSERT_LT(slot, cells.size());
            Case::naive_add(cells.data() + slot, values[r]);
        }
    }

    // A feature's histogram over a node's rows through TableAccess only.
    std::vector<Cell> naive_feature_histogram(const TableAccess& table, std::size_t f, std::span<const RowIndex> rows,
                                              std::span<const Value> values) const {
        // Binary features are read through the boolean accessor, with true going to slot 1. Every
        // other feature uses its stored bin number.
        const bool binary = table.is_binary_binned_feature(f);
        // Zeroed cells sized to the feature's slot count times the width, laid out as a single
        // feature in a HistogramLayout.
        std::vector<Cell> cells(table.bin_slot_count(f) * width(), Cell{});
        for (RowIndex r : rows) {
            const std::size_t bin = binary ? (*table.binned_boolean_value(f, r) ? 1 : 0) : table.binned_value(f, r);
            EXPECT_LT(bin, table.bin_slot_count(f));
            Case::naive_add(cells.data() + bin * width(), values[r]);
        }
        return cells;
    }

    // Values in list order: position i holds values[rows[i]], which is the input ValuesByPosition
    // expects.
    std::vector<Value> gathered(std::span<const RowIndex> rows, std::span<const Value> values) const {
        std::vector<Value> out;
        for (RowIndex r : rows) out.push_back(values[r]);
        return out;
    }
};

TYPED_TEST_SUITE(Histograms, StatsCases, CaseNames);

// Consecutive row indices starting at `first`; identity_rows(3, 17) gives {17, 18, 19}.
std::vector<RowIndex> identity_rows(std::size_t n, RowIndex first = 0) {
    std::vector<RowIndex> rows(n);
    std::iota(rows.begin(), rows.end(), first);
    return rows;
}

// About two thirds of the rows, shuffled.
std::vector<RowIndex> some_rows(std::size_t n_rows, std::uint64_t seed) {
    // Each row is kept when gen() % 3 != 0. The same generator then shuffles the list, so the seed
    // fixes both the subset and its order.
    std::vector<RowIndex> rows;
    std::mt19937_64 gen(seed);
    for (RowIndex r = 0; r < n_rows; ++r) {
        if (gen() % 3 != 0) rows.push_back(r);
    }
    std::shuffle(rows.begin(), rows.end(), gen);
    return rows;
}

// ---------------------------------------------------------------------------
// Kernels

// One column of each storage kind over the same storage rows, and a row map
// with repeats (a bootstrap sample).
struct KernelColumns {
    // Storage rows shared by every column. A row map may repeat them.
    std::size_t storage_rows = 600;
    // 8-bit bins, drawn below 200, so some of the kernel's 256 slots stay empty.
    std::vector<std::uint8_t> u8;
    // 16-bit bins, drawn below 700, matching the 700 slots the test gives this kind.
    std::vector<std::uint16_t> u16;
    // Bit column, 64 rows per word: (600 + 63) / 64 = 10 words, and the last one is partly used.
    std::vector<std::uint64_t> words;
    // Sparse column as the storage rows whose bin is 1. They are pushed in increasing order, so
    // the list is sorted.
    std::vector<std::size_t> ones;
    // 450 random storage rows, repeats allowed, as a bootstrap sample would give.
    std::vector<std::uint32_t> map;

    KernelColumns() {
        // A fixed seed makes every KernelColumns hold the same data.
        std::mt19937_64 gen(11);
        u8.resize(storage_rows);
        u16.resize(storage_rows);
        words.assign((storage_rows + 63) / 64, 0);
        for (std::size_t s = 0; s < storage_rows; ++s) {
            u8[s] = static_cast<std::uint8_t>(gen() % 200);
            u16[s] = static_cast<std::uint16_t>(gen() % 700);
            if (gen() % 3 == 0) words[s >> 6] |= std::uint64_t{1} << (s & 63);
            if (gen() % 4 == 0) ones.push_back(s);
        }
        map.resize(450);
        for (auto& m : map) m = static_cast<std::uint32_t>(gen() % storage_rows);
    }

    // For s = 70 this reads bit 6 of word 1.
    std::uint32_t bit(std::size_t s) const { return (words[s >> 6] >> (s & 63)) & 1u; }
    // The binary search relies on `ones` being sorted ascending.
    std::uint32_t one(std::size_t s) const { return std::binary_search(ones.begin(), ones.end(), s) ? 1u : 0u; }
};

TYPED_TEST(Histograms, KernelMatchesNaiveForEveryStorageKindWithAndWithoutRowMap) {
    using Cell = typename TestFixture::Cell;
    using Value = typename TestFixture::Value;
    const KernelColumns k;
    const auto stats = this->test_case.stats();
    const std::size_t w = this->width();
    std::mt19937_64 gen(5);

    // One storage kind: its view, the number of bin slots it needs, and a reference function that
    // reads the same data directly.
    struct Kind {
        BinnedColumnView view;
        std::size_t slots;
        std::function<std::uint32_t(std::size_t)> bin;
    };
    const std::vector<Kind> kinds = {
        {BinnedColumnView{BinnedColumnView::U8{k.u8.data()}, {}}, 256, [&](std::size_t s) { return k.u8[s]; }},
        {BinnedColumnView{BinnedColumnView::U16{k.u16.data()}, {}}, 700, [&](std::size_t s) { return k.u16[s]; }},
        {BinnedColumnView{BinnedColumnView::Bits{k.words.data()}, {}}, 2, [&](std::size_t s) { return k.bit(s); }},
        {BinnedColumnView{BinnedColumnView::SparseRows{k.ones}, {}}, 2, [&](std::size_t s) { return k.one(s); }},
    };

    for (bool mapped : {false, true}) {
        // Unmapped, rows are the 600 storage rows. Mapped, they index the 450 map entries, and
        // values are given per mapped row.
        const std::size_t n_rows = mapped ? k.map.size() : k.storage_rows;
        const std::vector<Value> values = this->test_case.values(n_rows, mapped ? 7 : 8);
        std::vector<RowIndex> shuffled = identity_rows(n_rows);
        std::shuffle(shuffled.begin(), shuffled.end(), gen);
        // Keeps two thirds of the rows in shuffled order: 400 unmapped, 300 mapped.
        shuffled.resize(n_rows * 2 / 3);
        std::vector<RowIndex> ascending = shuffled;
        std::sort(ascending.begin(), ascending.end());
        // Storage rows ascending through the map: the sparse merge walk.
        std::vector<RowIndex> storage_ascending = shuffled;
        // Without a map this list stays in shuffled order. With one, stable_sort keeps repeated
        // storage rows in their shuffled order.
        if (mapped) {
            std::stable_sort(storage_ascending.begin(), storage_ascending.end(),
                             [&](RowIndex a, RowIndex b) { return k.map[a] < k.map[b]; });
        }
        const std::vector<std::uint32_t>* map = mapped ? &k.map : nullptr;

        for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
            BinnedColumnView view = kinds[kind].view;
            // The kernel translates rows through the view's map, just as naive_accumulate does
            // with `map`.
            if (mapped) view.row_map = k.map;
            const std::size_t cells = kinds[kind].slots * w;
            for (const auto* rows : {&shuffled, &ascending, &storage_ascending}) {
                SCOPED_TRACE(testing::Message() << "kind " << kind << " mapped " << mapped);
                std::vector<Cell> expected(cells, Cell{});
                this->naive_accumulate(expected, *rows, values, kinds[kind].bin, map);

                std::vector<Cell> out(cells, Cell{});
                accumulate_column(stats, view, ListedRows{rows->data(), rows->size()}, ValuesByRow<Value>{values.data()},
                                  std::span<Cell>(out));
                // Exact equality even for floating sums, so the kernel must add rows in list order
                // as the naive histogram does.
                EXPECT_EQ(out, expected);

                // The same rows, with values given by position in the list instead of by row
                // index.
                const std::vector<Value> in_order = this->gathered(*rows, values);
                std::vector<Cell> by_position(cells, Cell{});
                accumulate_column(stats, view, ListedRows{rows->data(), rows->size()},
                                  ValuesByPosition<Value>{in_order.data()}, std::span<Cell>(by_position));
                EXPECT_EQ(by_position, expected);

                // Rows are added on top of what the slots hold.
                accumulate_column(stats, view, ListedRows{rows->data(), rows->size()}, ValuesByRow<Value>{values.data()},
                                  std::span<Cell>(out));
                // The reference adds the rows a second time, so each slot should hold twice the
                // rows.
                this->naive_accumulate(expected, *rows, values, kinds[kind].bin, map);
                EXPECT_EQ(out, expected);
            }
            // A run of consecutive rows (values by position start at the run).
            const std::vector<RowIndex> run = identity_rows(n_rows - 40, 17);
            const std::vector<Value> in_order = this->gathered(run, values);
            std::vector<Cell> out(cells, Cell{});
            accumulate_column(stats, view, ConsecutiveRows{17, run.size()}, ValuesByPosition<Value>{in_order.data()},
                              std::span<Cell>(out));
            std::vector<Cell> expected(cells, Cell{});
            this->naive_accumulate(expected, run, values, kinds[kind].bin, map);
            EXPECT_EQ(out, expected) << "consecutive, kind " << kind << " mapped " << mapped;
        }
    }
}

TYPED_TEST(Histograms, KernelReadsSparseColumnsOfEveryDensity) {
    // Merge walk (ascending rows) and binary search (shuffled rows) over
    // empty, tiny, dense and full ones lists.
    using Cell = typename TestFixture::Cell;
    using Value = typename TestFixture::Value;
    // Every row here is a storage row, since no map is used.
    const std::size_t n = 300;
    std::mt19937_64 gen(3);
    const std::vector<Value> values = this->test_case.values(n, 4);
    // Density 0.0 leaves `ones` empty, because no uniform draw is below zero.
    for (double density : {0.0, 0.01, 0.5, 0.99, 1.0}) {
        std::vector<std::size_t> ones;
        for (std::size_t s = 0; s < n; ++s) {
            if (std::uniform_real_distribution<double>(0, 1)(gen) < density || density == 1.0) ones.push_back(s);
        }
        // A sparse view needs two slots: bin 0 for rows absent from `ones` and bin 1 for rows in
        // it.
        const BinnedColumnView view{BinnedColumnView::SparseRows{ones}, {}};
        std::vector<RowIndex> rows;
        for (RowIndex r = 0; r < n; ++r) {
            // About four fifths of the rows, kept in ascending order for the first pass.
            if (gen() % 5 != 0) rows.push_back(r);
        }
        for (int order = 0; order < 2; ++order) {
            // The second pass shuffles the same rows, so both read paths must give the same
            // histogram.
            if (order == 1) std::shuffle(rows.begin(), rows.end(), gen);
            std::vector<Cell> out(2 * this->width(), Cell{});
            accumulate_column(this->test_case.stats(), view, ListedRows{rows.data(), rows.size()},
                              ValuesByRow<Value>{values.data()}, std::span<Cell>(out));
            std::vector<Cell> expected(2 * this->width(), Cell{});
            this->naive_accumulate(
                expected, rows, values,
                [&](std::size_t s) { return std::binary_search(ones.begin(), ones.end(), s) ? 1u : 0u; }, nullptr);
            EXPECT_EQ(out, expected) << "density " << density << " order " << order;
        }
    }
}

TYPED_TEST(Histograms, RowGroupKernelMatchesColumns) {
    using Cell = typename TestFixture::Cell;
    using Value = typename TestFixture::Value;
    const KernelColumns k;
    const std::size_t w = this->width();
    // Five features (u8, bits, u8 / 2, bits, u8 again): past the kernel's
    // four-at-a-time step, laid out as 256, 2, 256, 2 and 256 slots.
    const std::size_t group_width = 5;
    // Every bin fits in a byte: u8 bins are below 200, halved ones below 100, and bits are 0 or 1.
    const std::vector<std::function<std::uint32_t(std::size_t)>> bin_of = {
        [&](std::size_t s) { return k.u8[s]; }, [&](std::size_t s) { return k.bit(s); },
        [&](std::size_t s) { return k.u8[s] / 2u; }, [&](std::size_t s) { return k.bit(s); },
        [&](std::size_t s) { return k.u8[s]; }};
    const std::vector<std::size_t> slots = {256, 2, 256, 2, 256};
    // Row-major packing: storage row s takes group_width bytes, and byte j is feature j's bin.
    std::vector<std::uint8_t> packed(k.storage_rows * group_width);
    for (std::size_t s = 0; s < k.storage_rows; ++s) {
        for (std::size_t j = 0; j < group_width; ++j) packed[s * group_width + j] = static_cast<std::uint8_t>(bin_of[j](s));
    }
    // Starting cell of each feature in the output. With slots {256, 2, 256, 2, 256}, the bases are
    // 0, 256w, 258w, 514w and 516w, out of 772 slots.
    std::vector<std::size_t> cell_base;
    std::size_t total_slots = 0;
    for (std::size_t s : slots) {
        cell_base.push_back(total_slots * w);
        total_slots += s;
    }
    // 500 of the 600 storage rows, shuffled, with no map.
    std::vector<RowIndex> rows = identity_rows(k.storage_rows);
    std::shuffle(rows.begin(), rows.end(), std::mt19937_64(2));
    rows.resize(500);
    const std::vector<Value> values = this->test_case.values(k.storage_rows, 9);

    // Per-feature naive histograms concatenated in layout order, matching the offsets in
    // cell_base.
    std::vector<Cell> expected;
    for (std::size_t j = 0; j < group_width; ++j) {
        std::vector<Cell> feature(slots[j] * w, Cell{});
        this->naive_accumulate(feature, rows, values, bin_of[j], nullptr);
        expected.insert(expected.end(), feature.begin(), feature.end());
    }
    std::vector<Cell> by_row(total_slots * w, Cell{});
    accumulate_row_group(this->test_case.stats(), packed.data(), group_width, cell_base, rows,
                         ValuesByRow<Value>{values.data()}, std::span<Cell>(by_row));
    EXPECT_EQ(by_row, expected);
    const std::vector<Value> in_order = this->gathered(rows, values);
    std::vector<Cell> by_position(total_slots * w, Cell{});
    accumulate_row_group(this->test_case.stats(), packed.data(), group_width, cell_base, rows,
                         ValuesByPosition<Value>{in_order.data()}, std::span<Cell>(by_position));
    EXPECT_EQ(by_position, expected);
}

// ---------------------------------------------------------------------------
// Layout and blocks

TYPED_TEST(Histograms, LayoutGivesEachFeatureItsBinSlotCount) {
    // Fixed(300): the 6-value column holds 6 slots, the 1000-value column
    // (16-bit) 300, binary columns 2.
    const Table table = random_mixed_table(500, 1, 1, Targets::Real, NumericBins::fixed(300));
    // Builds only the layout; no histogram is accumulated here.
    const TableAccess& t = table.access();
    const auto values = this->test_case.values(t.n_rows(), 1);
    const HistogramBuilder<typename TestFixture::S> builder(t, this->test_case.stats(), values);
    const HistogramLayout& layout = builder.layout();
    ASSERT_EQ(layout.feature_count(), t.binned_feature_count());
    EXPECT_EQ(layout.width, this->width());
    // Offsets run from 0 to the total cell count, one entry past the last feature.
    EXPECT_EQ(layout.offsets.front(), 0u);
    bool some_coarse = false;
    for (std::size_t f = 0; f < t.binned_feature_count(); ++f) {
        EXPECT_EQ(layout.bin_slots(f), t.bin_slot_count(f)) << "feature " << f;
        EXPECT_EQ(layout.offsets[f + 1] - layout.offsets[f], t.bin_slot_count(f) * this->width());
        EXPECT_EQ(layout.binary[f] != 0, t.is_binary_binned_feature(f));
        // A non-binary feature with fewer slots than the cap, such as the 6-value column, shows
        // that slot counts follow each feature rather than the cap.
        if (!t.is_binary_binned_feature(f) && t.bin_slot_count(f) < t.numeric_bin_cap()) some_coarse = true;
    }
    EXPECT_TRUE(some_coarse);
    EXPECT_EQ(layout.cell_count(), layout.offsets.back());
    // A block's cells are sized from the layout, and its feature views report the same slot counts
    // and binary flags.
    const HistogramBlock<typename TestFixture::S> block(layout);
    EXPECT_EQ(block.cells().size(), layout.cell_count());
    for (std::size_t f = 0; f < t.binned_feature_count(); ++f) {
        EXPECT_EQ(block.feature(f).bin_slots(), t.bin_slot_count(f));
        EXPECT_EQ(block.feature(f).binary, t.is_binary_binned_feature(f));
    }
}

TYPED_TEST(Histograms, BuildMatchesNaiveForDenseSparseAndMappedTables) {
    using S = typename TestFixture::S;
    using Value = typename TestFixture::Value;
    using Cell = typename TestFixture::Cell;
    // Fixed(300) gives 8-bit columns next to a 16-bit one.
    const Table dense = random_mixed_table(900, 1, 1, Targets::Real, NumericBins::fixed(300));
    const Table sparse = random_sparse_table(700, 2, 2, Targets::Real);
    std::mt19937_64 gen(9);
    // 800 draws from 900 dense rows, so some storage rows repeat and others are left out.
    std::vector<std::uint32_t> map(800);
    for (auto& m : map) m = static_cast<std::uint32_t>(gen() % 900);
    const SampledTable mapped(dense.access(), map);
    // 500 draws from the 700 sparse rows.
    std::vector<std::uint32_t> sparse_map(500);
    for (auto& m : sparse_map) m = static_cast<std::uint32_t>(gen() % 700);
    const SampledTable sparse_mapped(sparse.access(), sparse_map);

    // The dense tables have 8-bit and bit columns to group; the sparse ones
    // too few.
    const struct {
        const TableAccess* table;
        bool groups;
    } sources[] = {{&dense.access(), true}, {&sparse.access(), false}, {&mapped, true}, {&sparse_mapped, false}};
    for (const auto& source : sources) {
        const TableAccess* table = source.table;
        // Seeding with the row count gives each of the four sources (900, 700, 800 and 500 rows)
        // its own values.
        const std::vector<Value> values = this->test_case.values(table->n_rows(), table->n_rows());
        // All rows in order first: a row-group build then copies as it counts.
        const std::vector<RowIndex> all = identity_rows(table->n_rows());
        const std::vector<RowIndex> subset = some_rows(table->n_rows(), 4);
        const std::vector<RowIndex> ascending = [&] {
            std::vector<RowIndex> sorted = subset;
            std::sort(sorted.begin(), sorted.end());
            return sorted;
        }();
        // Rows 11 through n_rows - 20, a consecutive run.
        const std::vector<RowIndex> run = identity_rows(table->n_rows() - 30, 11);
        for (RowPacking packing : {RowPacking::Columns, RowPacking::RowGroups}) {
            for (std::size_t threads : {1, 2, 3}) {
                HistogramBuilder<S> builder(*table, this->test_case.stats(), values, packing, threads);
                // Row groups exist only when packing asks for them and the table has enough 8-bit
                // and bit columns.
                EXPECT_EQ(builder.row_group_count() > 0, source.groups && packing == RowPacking::RowGroups);
                HistogramBlock<S> block(builder.layout());
                // The block is reused across row lists, with `all` again at the end. Each result
                // is compared with a fresh naive histogram, so build must replace what the block
                // held.
                for (const std::vector<RowIndex>* rows : {&all, &subset, &ascending, &run, &all}) {
                    for (bool give_gathered : {false, true}) {
                        SCOPED_TRACE(testing::Message() << "packing " << static_cast<int>(packing) << " threads "
                                                        << threads << " rows " << rows->size() << " gathered "
                                                        << give_gathered);
                        // An empty vector leaves the builder to read values by row index.
                        const std::vector<Value> in_order =
                            give_gathered ? this->gathered(*rows, values) : std::vector<Value>{};
                        // The returned work count is rows times binned features; for example, 900
                        // rows and F features give 900F.
                        EXPECT_EQ(builder.build(block, *rows, in_order, threads),
                                  rows->size() * table->binned_feature_count());
                        for (std::size_t f = 0; f < table->binned_feature_count(); ++f) {
                            const auto cells = block.feature_cells(f);
                            // Exact equality for every thread count, so splitting work across
                            // threads must not change the order in which rows are summed into a
                            // cell.
                            EXPECT_EQ(std::vector<Cell>(cells.begin(), cells.end()),
                                      this->naive_feature_histogram(*table, f, *rows, values))
                                << "feature " << f;
                        }
                    }
                }
            }
        }
    }
}

TEST(RowGroups, GroupEightBitAndBitColumnsAndCoverEveryFeatureOnce) {
    const Table dense = random_mixed_table(300, 1, 2, Targets::Real);
    const Table sparse = random_sparse_table(300, 2, 2, Targets::Real);
    for (const TableAccess* table : {&dense.access(), &sparse.access()}) {
        std::vector<BinnedColumnView> views;
        for (std::size_t f = 0; f < table->binned_feature_count(); ++f) views.push_back(table->binned_column_view(f));
        // Every feature gets the same byte budget, enough for 256 slots of HistogramCount.
        const std::vector<std::size_t> bytes(views.size(), 256 * sizeof(HistogramCount));
        // Column packing never forms row groups.
        EXPECT_EQ(RowGroups(views, bytes, table->n_rows(), RowPacking::Columns, 2).group_count(), 0u);
        for (std::size_t threads : {1, 2}) {
            const RowGroups groups(views, bytes, table->n_rows(), RowPacking::RowGroups, threads);
            // Counts how often each feature appears. Every feature must land in exactly one group
            // or in the column list.
            std::vector<std::size_t> seen(views.size(), 0);
            for (std::size_t g = 0; g < groups.group_count(); ++g) {
                const auto features = groups.group_features(g);
                EXPECT_TRUE(std::ranges::is_sorted(features));
                for (std::size_t f : features) {
                    // Only features whose views are packable may be grouped.
                    EXPECT_TRUE(packable(views[f])) << "feature " << f;
                    ++seen[f];
                }
            }
            for (std::size_t f : groups.column_features()) ++seen[f];
            EXPECT_EQ(seen, std::vector<std::size_t>(views.size(), 1));
            // The dense table has enough groupable columns for the group count to be a nonzero
            // multiple of the thread count.
            if (table == &dense.access()) {
                EXPECT_GE(groups.group_count(), threads);
                EXPECT_EQ(groups.group_count() % threads, 0u);
            }
        }
    }
}

TYPED_TEST(Histograms, ObservedBinsComeFromRowCounts) {
    using S = typename TestFixture::S;
    using Cell = typename TestFixture::Cell;
    const std::size_t w = this->width();
    HistogramLayout layout;
    layout.width = w;
    // Offsets in cells: feature 0 spans 4 slots (cells 0 to 4w) and feature 1 spans 2 (4w to 6w).
    layout.offsets = {0, 4 * w, 6 * w};  // feature 0: 4 numeric slots; feature 1: binary
    layout.binary = {0, 1};
    HistogramBlock<S> parent(layout);
    HistogramBlock<S> child(layout);
    // Feature 0 holds rows in bins 1 and 3, and a float residue without rows
    // in bin 0; the child holds bin 3's rows and all of feature 1's true side.
    const auto fill = [&](HistogramBlock<S>& block, const std::vector<std::pair<std::uint64_t, double>>& slots) {
        std::vector<Cell> cells;
        for (auto [rows, residue] : slots) {
            const std::vector<Cell> slot = this->test_case.slot_with(rows, residue);
            cells.insert(cells.end(), slot.begin(), slot.end());
        }
        ASSERT_EQ(cells.size(), layout.cell_count());
        // Writes the hand-made cells straight into the block through its writable span.
        std::ranges::copy(cells, block.all_cells().begin());
    };
    // Feature 0's slots hold 0, 3, 0 and 4 rows, with a 1e-17 residue and no rows in bin 0;
    // feature 1's hold 1 and 4. Observed bins follow row counts, so feature 0 gives {1, 3}.
    fill(parent, {{0, 1e-17}, {3, 0.0}, {0, 0.0}, {4, 0.0}, {1, 0.0}, {4, 0.0}});
    // Subtracting leaves feature 0's bin 3 with 4 - 4 = 0 rows and feature 1's bin 1 with 0 rows.
    fill(child, {{0, 0.0}, {0, 0.0}, {0, 0.0}, {4, 0.0}, {0, 0.0}, {4, 0.0}});
    EXPECT_EQ(parent.feature(0).observed_bins(), (std::vector<std::uint16_t>{1, 3}));
    EXPECT_EQ(parent.feature(1).observed_bins(), (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(parent.feature(0).rows(1), 3u);
    EXPECT_EQ(parent.feature(0).rows(3), 4u);
    EXPECT_FALSE(parent.feature(0).observed(0));
    parent.subtract(child);
    // Emptied bins are no longer observed, whatever their sums hold.
    EXPECT_EQ(parent.feature(0).observed_bins(), (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(parent.feature(1).observed_bins(), (std::vector<std::uint16_t>{0}));
    // Row counts of untouched bins survive the subtraction.
    EXPECT_EQ(parent.feature(0).rows(1), 3u);
}

TYPED_TEST(Histograms, SubtractionEqualsBuildingExactlyForCountsAndKeepsCountsForSums) {
    using S = typename TestFixture::S;
    using Value = typename TestFixture::Value;
    const Table dense = random_mixed_table(1000, 3, 1, Targets::Real);
    const Table sparse = random_sparse_table(800, 5, 1, Targets::Real);
    for (const TableAccess* table : {&dense.access(), &sparse.access()}) {
        const std::vector<Value> values = this->test_case.values(table->n_rows(), 21);
        for (RowPacking packing : {RowPacking::Columns, RowPacking::RowGroups}) {
            SCOPED_TRACE(testing::Message() << "packing " << static_cast<int>(packing) << " rows " << table->n_rows());
            // Two threads go to the builder's setup. Each build call below passes its own count.
            HistogramBuilder<S> builder(*table, this->test_case.stats(), values, packing, 2);
            HistogramPool<S> pool(builder.layout());
            std::vector<RowIndex> rows = some_rows(table->n_rows(), 8);
            auto parent = pool.acquire();
            // The parent histogram covers the whole row subset, built with one thread.
            builder.build(*parent, rows, {}, 1);
            // Split by feature 0's bin, the way a node partitions.
            const std::size_t threshold = table->is_binary_binned_feature(0) ? 0 : 20;
            // Reorders `rows` in place so the first k form one child and the rest the other; both
            // children must be non-empty.
            const std::size_t k =
                partition_rows_by_bin(std::span<RowIndex>(rows), table->binned_column_view(0), threshold);
            const std::span<const RowIndex> left(rows.data(), k);
            const std::span<const RowIndex> right(rows.data() + k, rows.size() - k);
            ASSERT_GT(left.size(), 0u);
            ASSERT_GT(right.size(), 0u);
            // The smaller child is built; the larger is the parent minus it, and `direct` builds
            // the larger one for comparison.
            const bool left_built = choose_built_child(left.size(), right.size()) == BuiltChild::Left;
            auto built = pool.acquire();
            builder.build(*built, left_built ? left : right, {}, 2);
            auto direct = pool.acquire();
            builder.build(*direct, left_built ? right : left, {}, 1);
            // A copy of the parent before subtraction, used as the scale of the floating
            // tolerance.
            const std::vector<typename TestFixture::Cell> before(parent->cells().begin(), parent->cells().end());
            parent->subtract(*built);
            // Exact statistics must match a direct build cell for cell. Floating sums only need to
            // agree within the rounding of the parent's magnitudes.
            if constexpr (S::kExact) {
                EXPECT_TRUE(std::ranges::equal(parent->cells(), direct->cells()));
            } else {
                const auto a = parent->cells();
                const auto b = direct->cells();
                ASSERT_EQ(a.size(), b.size());
                for (std::size_t i = 0; i < a.size(); ++i) TypeParam::expect_close(a[i], b[i], before[i]);
            }
            for (std::size_t f = 0; f < table->binned_feature_count(); ++f) {
                // Observed bins must agree exactly even for floating sums, since they come from
                // row counts, which subtract exactly.
                EXPECT_EQ(parent->feature(f).observed_bins(), direct->feature(f).observed_bins()) << "feature " << f;
            }
            // The parent, built child and direct child each came from a separate acquire, so three
            // blocks exist.
            EXPECT_EQ(pool.blocks_created(), 3u);
        }
    }
}

TEST(BuiltChild, SmallerChildIsBuiltLeftOnTies) {
    // The child with fewer rows is built, and equal sizes, zero included, pick the left child.
    EXPECT_EQ(choose_built_child(3, 5), BuiltChild::Left);
    EXPECT_EQ(choose_built_child(5, 3), BuiltChild::Right);
    EXPECT_EQ(choose_built_child(4, 4), BuiltChild::Left);
    EXPECT_EQ(choose_built_child(0, 0), BuiltChild::Left);
}

}  // namespace
}  // namespace kestrune
