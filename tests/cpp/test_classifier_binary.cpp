#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "core/ensemble/table_views.h"
#include "core/tree/candidates.h"
#include "core/tree/class_histogram.h"
#include "core/tree/class_histogram_block.h"
#include "core/tree/class_targets.h"
#include "core/tree/classifier.h"
#include "core/tree/criteria.h"
#include "core/tree/grow_binary_classifier.h"
#include "data/seeded_rng.h"
#include "data/table.h"
#include "data/total_order.h"

namespace kestrune {
namespace {

// ---------------------------------------------------------------------------
// Helpers

Table make_table(const std::vector<std::vector<double>>& rows, std::vector<double> targets, std::size_t canaries = 0,
                 NumericBins bins = NumericBins::automatic()) {
    auto table = Table::with_options(rows, std::move(targets), canaries, bins);
    EXPECT_TRUE(table.has_value());
    return std::move(*table);
}

const TreeStructure::Standard& standard(const TreeStructure& structure) {
    return std::get<TreeStructure::Standard>(structure.kind);
}
const TreeStructure::Standard& standard(const DecisionTreeClassifier& model) { return standard(model.structure); }

DecisionTreeClassifier train(const TableAccess& table, TreeType type, const LearnerOptions& options = {},
                             std::size_t threads = 1, Criterion criterion = Criterion::Gini) {
    auto model = train_classifier(table, type, criterion, threads, options);
    EXPECT_TRUE(model.has_value());
    return std::move(*model);
}

std::size_t split_count(const TreeStructure::Standard& tree) {
    return static_cast<std::size_t>(std::count_if(tree.nodes.begin(), tree.nodes.end(), [](const TreeNode& node) {
        return std::holds_alternative<TreeNode::BinarySplit>(node.kind);
    }));
}

// Random mixed table: numeric columns with few and many distinct values, 0/1
// columns, a three-class target that depends on some features.
Table random_mixed_table(std::size_t n_rows, std::uint64_t seed, std::size_t canaries,
                         NumericBins bins = NumericBins::automatic()) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<std::vector<double>> rows(n_rows);
    std::vector<double> targets(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        const double a = uniform(gen);
        const double b = std::floor(uniform(gen) * 6);        // 6 distinct values
        const double c = uniform(gen) < 0.3 ? 1.0 : 0.0;      // binary
        const double d = std::floor(uniform(gen) * 1000);     // many values
        const double e = uniform(gen) < 0.5 ? 1.0 : 0.0;      // binary noise
        const double f = uniform(gen);                        // noise
        rows[r] = {a, b, c, d, e, f};
        const double z = a + 0.2 * b + (c > 0 ? 0.7 : 0.0) + 0.3 * uniform(gen);
        targets[r] = z < 0.9 ? 0.0 : (z < 1.6 ? 1.0 : 2.0);
    }
    return make_table(rows, std::move(targets), canaries, bins);
}

Table random_sparse_table(std::size_t n_rows, std::uint64_t seed, std::size_t canaries) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<std::vector<double>> rows(n_rows);
    std::vector<double> targets(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        std::vector<double> row(5);
        const double density[5] = {0.05, 0.2, 0.5, 0.8, 0.3};
        for (std::size_t f = 0; f < 5; ++f) row[f] = uniform(gen) < density[f] ? 1.0 : 0.0;
        targets[r] = (row[1] + row[2] + (uniform(gen) < 0.2 ? 1.0 : 0.0)) >= 2 ? 1.0 : 0.0;
        rows[r] = std::move(row);
    }
    return make_table(rows, std::move(targets), canaries);
}

// ---------------------------------------------------------------------------
// Naive references

// counts[bin * n_classes + class] of the listed rows, reading one cell at a time.
std::vector<HistogramCount> naive_counts(std::size_t slots, std::size_t n_classes, std::span<const RowIndex> rows,
                                         const std::vector<std::uint32_t>& class_of_row,
                                         const std::function<std::uint32_t(std::size_t)>& bin_of_storage_row,
                                         const std::vector<std::uint32_t>* row_map) {
    std::vector<HistogramCount> counts(slots * n_classes, 0);
    for (RowIndex r : rows) {
        const std::size_t s = row_map ? (*row_map)[r] : r;
        ++counts[bin_of_storage_row(s) * n_classes + class_of_row[r]];
    }
    return counts;
}

// A feature's histogram over a node's rows through TableAccess only.
std::vector<HistogramCount> naive_feature_histogram(const TableAccess& table, std::size_t f,
                                                    std::span<const RowIndex> rows,
                                                    const std::vector<std::uint32_t>& class_of_row,
                                                    std::size_t n_classes) {
    const bool binary = table.is_binary_binned_feature(f);
    const std::size_t slots = binary ? 2 : table.numeric_bin_cap();
    std::vector<HistogramCount> counts(slots * n_classes, 0);
    for (RowIndex r : rows) {
        const std::size_t bin = binary ? (*table.binned_boolean_value(f, r) ? 1 : 0) : table.binned_value(f, r);
        ++counts[bin * n_classes + class_of_row[r]];
    }
    return counts;
}

// The growth rules written out as plainly as possible: per-cell table reads, fresh
// histograms at every node, the threshold seed hashed row by row.
class NaiveBinaryGrower {
public:
    NaiveBinaryGrower(const TableAccess& table, const std::vector<std::uint32_t>& class_of_row, std::size_t n_classes,
                      TreeType type, Criterion criterion, const LearnerOptions& options)
        : t_(table), cls_(class_of_row), c_(n_classes), type_(type), criterion_(criterion), o_(options) {}

    TreeStructure grow(std::vector<RowIndex>& rows) {
        const std::size_t root = build(rows, 0);
        return TreeStructure{TreeStructure::Standard{std::move(nodes_), root}};
    }

private:
    ClassCounts counts_of(std::span<const RowIndex> rows) const {
        ClassCounts counts(c_, 0);
        for (RowIndex r : rows) ++counts[cls_[r]];
        return counts;
    }

    std::optional<SplitCandidate> score(std::size_t f, std::span<const RowIndex> rows,
                                              const ClassCounts& parent) const {
        const std::uint64_t n = rows.size();
        const double parent_impurity = impurity(parent, n, criterion_);
        auto qualify_and_score = [&](const ClassCounts& left, std::uint64_t nl, std::uint16_t threshold)
            -> std::optional<SplitCandidate> {
            const std::uint64_t nr = n - nl;
            if (nl < o_.min_samples_leaf || nr < o_.min_samples_leaf) return std::nullopt;
            ClassCounts right(c_);
            for (std::size_t k = 0; k < c_; ++k) right[k] = parent[k] - left[k];
            const double s = binary_split_score(parent_impurity, n, nl, impurity(left, nl, criterion_), nr,
                                                impurity(right, nr, criterion_));
            return SplitCandidate{f, s, threshold};
        };
        if (t_.is_binary_binned_feature(f)) {
            ClassCounts left(c_, 0);
            std::uint64_t nl = 0;
            for (RowIndex r : rows) {
                if (!*t_.binned_boolean_value(f, r)) {
                    ++left[cls_[r]];
                    ++nl;
                }
            }
            return qualify_and_score(left, nl, 0);
        }
        std::vector<ClassCounts> bins(t_.numeric_bin_cap(), ClassCounts(c_, 0));
        std::vector<bool> seen(t_.numeric_bin_cap(), false);
        for (RowIndex r : rows) {
            ++bins[t_.binned_value(f, r)][cls_[r]];
            seen[t_.binned_value(f, r)] = true;
        }
        std::vector<std::uint16_t> observed;
        for (std::size_t b = 0; b < bins.size(); ++b) {
            if (seen[b]) observed.push_back(static_cast<std::uint16_t>(b));
        }
        ClassCounts left(c_, 0);
        std::uint64_t nl = 0;
        if (type_ == TreeType::Cart) {
            if (observed.size() < 2) return std::nullopt;
            std::optional<SplitCandidate> best;
            for (std::size_t i = 0; i + 1 < observed.size(); ++i) {
                for (std::size_t k = 0; k < c_; ++k) {
                    left[k] += bins[observed[i]][k];
                    nl += bins[observed[i]][k];
                }
                const auto candidate = qualify_and_score(left, nl, observed[i]);
                if (candidate && (best ? candidate->score > best->score : !std::isnan(candidate->score))) {
                    best = candidate;
                }
            }
            return best;
        }
        if (observed.empty()) return std::nullopt;
        std::uint64_t s = ((static_cast<std::uint64_t>(f) << 32) | 0xC1A551F1ull) ^ n;
        for (RowIndex r : rows) s = s * 0x5851F42D4C957F2Dull + r + 1;
        SeededRng rng = SeededRng::from_seed(s);
        const std::uint16_t threshold = observed[rng.bounded_u64(observed.size())];
        for (std::size_t b = 0; b <= threshold; ++b) {
            for (std::size_t k = 0; k < c_; ++k) {
                left[k] += bins[b][k];
                nl += bins[b][k];
            }
        }
        return qualify_and_score(left, nl, threshold);
    }

    std::size_t build(std::span<RowIndex> rows, std::size_t depth) {
        ClassCounts counts = counts_of(rows);
        const std::size_t n = rows.size();
        auto leaf = [&] {
            nodes_.push_back(TreeNode{TreeNode::Leaf{majority_class(counts), n, counts}});
            return nodes_.size() - 1;
        };
        if (n == 0 || depth >= o_.max_depth || n < o_.min_samples_split) return leaf();
        if (std::all_of(rows.begin(), rows.end(), [&](RowIndex r) { return cls_[r] == cls_[rows[0]]; })) {
            return leaf();
        }
        std::uint64_t h = std::rotl(static_cast<std::uint64_t>(depth) * 0x9E3779B97F4A7C15ull, 11) ^ o_.seed ^
                          0xC1A55EEDull;
        for (RowIndex r : rows) h = (h * 0xA0761D6478BD642Full) ^ (static_cast<std::uint64_t>(r) + 0xE7037ED1A0B428DBull);
        std::vector<std::size_t> candidates(t_.binned_feature_count());
        std::iota(candidates.begin(), candidates.end(), std::size_t{0});
        if (o_.max_features) candidates = sample_feature_subset(t_.binned_feature_count(), *o_.max_features, h);
        std::optional<SplitCandidate> best;
        for (std::size_t f : candidates) {
            const auto candidate = score(f, rows, counts);
            if (candidate && (!best || total_order_key(candidate->score) >= total_order_key(best->score))) {
                best = candidate;
            }
        }
        if (!best || t_.is_canary_binned_feature(best->feature_index) || !(best->score > 0)) return leaf();
        const double node_impurity = impurity(counts, n, criterion_);
        const std::size_t f = best->feature_index;
        const std::size_t k = partition_rows(rows, [&](RowIndex r) {
            if (t_.is_binary_binned_feature(f)) return !*t_.binned_boolean_value(f, r);
            return t_.binned_value(f, r) <= best->threshold_bin;
        });
        const std::size_t left = build(rows.first(k), depth + 1);
        const std::size_t right = build(rows.subspan(k), depth + 1);
        nodes_.push_back(TreeNode{TreeNode::BinarySplit{f, best->threshold_bin, left, right, n, node_impurity,
                                                        best->score, counts}});
        return nodes_.size() - 1;
    }

    const TableAccess& t_;
    const std::vector<std::uint32_t>& cls_;
    std::size_t c_;
    TreeType type_;
    Criterion criterion_;
    LearnerOptions o_;
    std::vector<TreeNode> nodes_;
};

// ---------------------------------------------------------------------------
// The histogram kernel

struct KernelCase {
    std::size_t storage_rows = 600;
    std::vector<std::uint8_t> u8;
    std::vector<std::uint16_t> u16;
    std::vector<std::uint64_t> words;
    std::vector<std::size_t> ones;
    std::vector<std::uint32_t> map;       // wrapper rows -> storage rows (with repeats)
    std::vector<std::uint32_t> classes;   // per wrapper row (or storage row without a map)
};

KernelCase kernel_case() {
    KernelCase k;
    std::mt19937_64 gen(11);
    k.u8.resize(k.storage_rows);
    k.u16.resize(k.storage_rows);
    k.words.assign((k.storage_rows + 63) / 64, 0);
    for (std::size_t s = 0; s < k.storage_rows; ++s) {
        k.u8[s] = static_cast<std::uint8_t>(gen() % 200);
        k.u16[s] = static_cast<std::uint16_t>(gen() % 700);
        if (gen() % 3 == 0) k.words[s >> 6] |= std::uint64_t{1} << (s & 63);
        if (gen() % 4 == 0) k.ones.push_back(s);
    }
    k.map.resize(450);
    for (auto& m : k.map) m = static_cast<std::uint32_t>(gen() % k.storage_rows);
    k.classes.resize(k.storage_rows);
    for (auto& c : k.classes) c = static_cast<std::uint32_t>(gen() % 3);
    return k;
}

TEST(ClassHistogramKernel, MatchesNaiveCountsForEveryStorageKindWithAndWithoutRowMap) {
    const KernelCase k = kernel_case();
    const std::size_t n_classes = 3;
    std::mt19937_64 gen(5);

    const std::vector<std::pair<BinnedColumnView, std::size_t>> kinds = {
        {BinnedColumnView{BinnedColumnView::U8{k.u8.data()}, {}}, 256},
        {BinnedColumnView{BinnedColumnView::U16{k.u16.data()}, {}}, 700},
        {BinnedColumnView{BinnedColumnView::Bits{k.words.data()}, {}}, 2},
        {BinnedColumnView{BinnedColumnView::SparseRows{k.ones}, {}}, 2},
    };
    auto storage_bin = [&](std::size_t kind, std::size_t s) -> std::uint32_t {
        switch (kind) {
            case 0: return k.u8[s];
            case 1: return k.u16[s];
            case 2: return (k.words[s >> 6] >> (s & 63)) & 1u;
            default: return std::binary_search(k.ones.begin(), k.ones.end(), s) ? 1u : 0u;
        }
    };

    for (bool mapped : {false, true}) {
        const std::size_t n_rows = mapped ? k.map.size() : k.storage_rows;
        // Classes of the rows the view exposes.
        std::vector<std::uint32_t> class_of_row(n_rows);
        for (std::size_t r = 0; r < n_rows; ++r) class_of_row[r] = k.classes[(r * 7) % k.storage_rows];

        std::vector<RowIndex> shuffled(n_rows);
        std::iota(shuffled.begin(), shuffled.end(), RowIndex{0});
        std::shuffle(shuffled.begin(), shuffled.end(), gen);
        shuffled.resize(n_rows * 2 / 3);
        std::vector<RowIndex> ascending = shuffled;
        std::sort(ascending.begin(), ascending.end());
        // Storage rows in ascending order through the map (the sparse merge walk).
        std::vector<RowIndex> storage_ascending = shuffled;
        if (mapped) {
            std::sort(storage_ascending.begin(), storage_ascending.end(),
                      [&](RowIndex a, RowIndex b) { return k.map[a] < k.map[b]; });
        }

        for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
            BinnedColumnView view = kinds[kind].first;
            if (mapped) view.row_map = k.map;
            const std::size_t slots = kinds[kind].second;
            const auto bin = [&](std::size_t s) { return storage_bin(kind, s); };
            for (const auto* rows : {&shuffled, &ascending, &storage_ascending}) {
                SCOPED_TRACE(testing::Message() << "kind " << kind << " mapped " << mapped);
                const auto expected =
                    naive_counts(slots, n_classes, *rows, class_of_row, bin, mapped ? &k.map : nullptr);

                std::vector<HistogramCount> counts(slots * n_classes, 0);
                add_class_counts(view, *rows, class_of_row, n_classes, counts);
                EXPECT_EQ(counts, expected);

                std::vector<std::uint32_t> gathered(rows->size());
                for (std::size_t i = 0; i < rows->size(); ++i) gathered[i] = class_of_row[(*rows)[i]];
                std::fill(counts.begin(), counts.end(), 0);
                add_gathered_class_counts(view, *rows, gathered, n_classes, counts);
                EXPECT_EQ(counts, expected);

                // Counts accumulate on top of what is there.
                add_class_counts(view, *rows, class_of_row, n_classes, counts);
                for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], 2 * expected[i]);
            }
            // A run of consecutive rows.
            std::vector<RowIndex> run(n_rows - 40);
            std::iota(run.begin(), run.end(), RowIndex{17});
            std::vector<std::uint32_t> gathered(run.size());
            for (std::size_t i = 0; i < run.size(); ++i) gathered[i] = class_of_row[run[i]];
            std::vector<HistogramCount> counts(slots * n_classes, 0);
            add_consecutive_class_counts(view, 17, gathered, n_classes, counts);
            EXPECT_EQ(counts, naive_counts(slots, n_classes, run, class_of_row, bin, mapped ? &k.map : nullptr));
        }
    }
}

TEST(ClassHistogramKernel, SparseColumnsOfEveryDensity) {
    // Merge walk and binary search over empty, tiny, dense and full ones lists.
    const std::size_t n = 300;
    std::mt19937_64 gen(3);
    std::vector<std::uint32_t> class_of_row(n);
    for (auto& c : class_of_row) c = static_cast<std::uint32_t>(gen() % 2);
    for (double density : {0.0, 0.01, 0.5, 0.99, 1.0}) {
        std::vector<std::size_t> ones;
        for (std::size_t s = 0; s < n; ++s) {
            if (std::uniform_real_distribution<double>(0, 1)(gen) < density || density == 1.0) ones.push_back(s);
        }
        const BinnedColumnView view{BinnedColumnView::SparseRows{ones}, {}};
        std::vector<RowIndex> rows;
        for (RowIndex r = 0; r < n; ++r) {
            if (gen() % 5 != 0) rows.push_back(r);
        }
        for (int order = 0; order < 2; ++order) {
            if (order == 1) std::shuffle(rows.begin(), rows.end(), gen);
            std::vector<HistogramCount> counts(4, 0);
            add_class_counts(view, rows, class_of_row, 2, counts);
            const auto expected = naive_counts(
                2, 2, rows, class_of_row,
                [&](std::size_t s) { return std::binary_search(ones.begin(), ones.end(), s) ? 1u : 0u; }, nullptr);
            EXPECT_EQ(counts, expected) << "density " << density << " order " << order;
        }
    }
}

TEST(ClassHistogramKernel, RowGroupsMatchColumns) {
    const KernelCase k = kernel_case();
    const std::size_t n_classes = 3;
    const std::size_t width = 3;  // u8, bits, u8 again
    std::vector<std::uint8_t> packed(k.storage_rows * width);
    for (std::size_t s = 0; s < k.storage_rows; ++s) {
        packed[s * width] = k.u8[s];
        packed[s * width + 1] = (k.words[s >> 6] >> (s & 63)) & 1u;
        packed[s * width + 2] = static_cast<std::uint8_t>(k.u8[s] / 2);
    }
    std::vector<RowIndex> rows(k.storage_rows);
    std::iota(rows.begin(), rows.end(), RowIndex{0});
    std::shuffle(rows.begin(), rows.end(), std::mt19937_64(2));
    rows.resize(500);
    for (std::size_t c : {std::size_t{2}, n_classes}) {
        std::vector<std::uint32_t> class_of_row(k.classes);
        for (auto& v : class_of_row) v %= c;
        // Three features laid out as 256, 2 and 256 slots.
        const std::vector<std::size_t> cell_base = {0, 256 * c, 258 * c};
        std::vector<HistogramCount> cells(514 * c, 0);
        add_row_group_class_counts(packed.data(), width, cell_base, rows, class_of_row, c, cells);
        std::vector<HistogramCount> expected;
        const auto a = naive_counts(256, c, rows, class_of_row, [&](std::size_t s) { return k.u8[s]; }, nullptr);
        const auto b = naive_counts(
            2, c, rows, class_of_row, [&](std::size_t s) { return (k.words[s >> 6] >> (s & 63)) & 1u; }, nullptr);
        const auto d = naive_counts(256, c, rows, class_of_row, [&](std::size_t s) { return k.u8[s] / 2u; }, nullptr);
        expected.insert(expected.end(), a.begin(), a.end());
        expected.insert(expected.end(), b.begin(), b.end());
        expected.insert(expected.end(), d.begin(), d.end());
        EXPECT_EQ(cells, expected) << c << " classes";
    }
}

// ---------------------------------------------------------------------------
// Histogram blocks

std::vector<RowIndex> some_rows(std::size_t n_rows, std::uint64_t seed) {
    std::vector<RowIndex> rows;
    std::mt19937_64 gen(seed);
    for (RowIndex r = 0; r < n_rows; ++r) {
        if (gen() % 3 != 0) rows.push_back(r);
    }
    std::shuffle(rows.begin(), rows.end(), gen);
    return rows;
}

void expect_block_matches_naive(const TableAccess& table, const ClassHistogramBlock& block,
                                std::span<const RowIndex> rows, const std::vector<std::uint32_t>& class_of_row,
                                std::size_t n_classes) {
    for (std::size_t f = 0; f < table.binned_feature_count(); ++f) {
        const auto cells = block.feature_cells(f);
        const auto expected = naive_feature_histogram(table, f, rows, class_of_row, n_classes);
        EXPECT_EQ(std::vector<HistogramCount>(cells.begin(), cells.end()), expected) << "feature " << f;
        EXPECT_EQ(block.feature(f).binary, table.is_binary_binned_feature(f));
    }
}

TEST(ClassHistogramBlock, BuildMatchesNaiveForDenseSparseAndMappedTables) {
    // Fixed(300) gives 8-bit columns next to a 16-bit one (1000 distinct values).
    const Table dense = random_mixed_table(900, 1, 1, NumericBins::fixed(300));
    const Table sparse = random_sparse_table(700, 2, 2);
    std::vector<std::uint32_t> map(800);
    std::mt19937_64 gen(9);
    for (auto& m : map) m = static_cast<std::uint32_t>(gen() % 900);
    const SampledTable mapped(dense.access(), map);
    std::vector<std::uint32_t> sparse_map(500);
    for (auto& m : sparse_map) m = static_cast<std::uint32_t>(gen() % 700);
    const SampledTable sparse_mapped(sparse.access(), sparse_map);

    for (const TableAccess* table :
         {&dense.access(), &sparse.access(), static_cast<const TableAccess*>(&mapped),
          static_cast<const TableAccess*>(&sparse_mapped)}) {
        const auto targets = prepare_class_targets(*table);
        ASSERT_TRUE(targets.has_value());
        const std::size_t n_classes = targets->class_labels.size();
        std::vector<RowIndex> all(table->n_rows());
        std::iota(all.begin(), all.end(), RowIndex{0});
        std::vector<RowIndex> subset = some_rows(table->n_rows(), 4);
        std::vector<RowIndex> ascending = subset;
        std::sort(ascending.begin(), ascending.end());
        for (ColumnPacking packing : {ColumnPacking::Columns, ColumnPacking::RowGroups}) {
            for (std::size_t threads : {1, 2, 3}) {
                ClassHistogramBuilder builder(*table, targets->class_of_row, n_classes, packing, threads);
                ClassHistogramBlock block(builder.layout());
                for (const std::vector<RowIndex>* rows : {&all, &subset, &ascending}) {
                    SCOPED_TRACE(testing::Message() << "packing " << static_cast<int>(packing) << " threads "
                                                    << threads << " rows " << rows->size());
                    EXPECT_EQ(builder.build(block, *rows, threads),
                              rows->size() * table->binned_feature_count());
                    expect_block_matches_naive(*table, block, *rows, targets->class_of_row, n_classes);
                }
            }
        }
    }
}

TEST(ClassHistogramBlock, RowGroupsAreUsedForEightBitAndBitColumns) {
    const Table dense = random_mixed_table(300, 1, 2);
    const auto targets = prepare_class_targets(dense.access());
    ClassHistogramBuilder columns(dense.access(), targets->class_of_row, 3, ColumnPacking::Columns, 1);
    EXPECT_EQ(columns.row_group_count(), 0u);
    ClassHistogramBuilder grouped(dense.access(), targets->class_of_row, 3, ColumnPacking::RowGroups, 2);
    EXPECT_GE(grouped.row_group_count(), 2u);
    EXPECT_EQ(grouped.row_group_count() % 2, 0u);
}

TEST(ClassHistogramBlock, SubtractionEqualsBuildingExactly) {
    const Table dense = random_mixed_table(1000, 3, 1);
    const Table sparse = random_sparse_table(800, 5, 1);
    for (const TableAccess* table : {&dense.access(), &sparse.access()}) {
        const auto targets = prepare_class_targets(*table);
        const std::size_t n_classes = targets->class_labels.size();
        for (ColumnPacking packing : {ColumnPacking::Columns, ColumnPacking::RowGroups}) {
            ClassHistogramBuilder builder(*table, targets->class_of_row, n_classes, packing, 2);
            std::vector<RowIndex> rows = some_rows(table->n_rows(), 8);
            ClassHistogramPool pool(builder.layout());
            auto parent = pool.acquire();
            builder.build(*parent, rows, 1);
            // Split by feature 0's bin, the way a node partitions.
            const std::size_t k = partition_rows(std::span<RowIndex>(rows), [&](RowIndex r) {
                return table->binned_value(0, r) <= (table->is_binary_binned_feature(0) ? 0 : 20);
            });
            const std::span<const RowIndex> left(rows.data(), k);
            const std::span<const RowIndex> right(rows.data() + k, rows.size() - k);
            ASSERT_GT(left.size(), 0u);
            ASSERT_GT(right.size(), 0u);
            const bool left_built = choose_built_child(left.size(), right.size()) == BuiltChild::Left;
            auto built = pool.acquire();
            builder.build(*built, left_built ? left : right, 2);
            auto direct = pool.acquire();
            builder.build(*direct, left_built ? right : left, 1);
            parent->subtract(*built);
            EXPECT_TRUE(std::ranges::equal(parent->cells(), direct->cells()));
            for (std::size_t f = 0; f < table->binned_feature_count(); ++f) {
                EXPECT_EQ(parent->feature(f).observed_bins(), direct->feature(f).observed_bins());
            }
            EXPECT_EQ(pool.blocks_created(), 3u);
        }
    }
}

TEST(ClassHistogramBlock, ObservedBinsComeFromCounts) {
    ClassHistogramLayout layout;
    layout.n_classes = 2;
    layout.offsets = {0, 8, 12};
    layout.binary = {0, 1};
    ClassHistogramBlock block(layout);
    ClassHistogramBlock child(layout);
    // Feature 0: 4 bins; rows in bins 1 and 3. The child holds bin 3's rows.
    const std::vector<HistogramCount> parent_cells = {0, 0, 2, 1, 0, 0, 0, 3, 1, 0, 0, 4};
    const std::vector<HistogramCount> child_cells = {0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4};
    std::ranges::copy(parent_cells, block.all_cells().begin());
    std::ranges::copy(child_cells, child.all_cells().begin());
    EXPECT_EQ(block.feature(0).observed_bins(), (std::vector<std::uint16_t>{1, 3}));
    EXPECT_EQ(block.feature(1).observed_bins(), (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(block.feature(0).bin_total(1), 3u);
    block.subtract(child);
    // Bin 3 is empty after subtraction, so it is no longer observed.
    EXPECT_EQ(block.feature(0).observed_bins(), (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(block.feature(1).observed_bins(), (std::vector<std::uint16_t>{0}));
}

TEST(ClassHistogramBlock, SmallerChildIsBuiltLeftOnTies) {
    EXPECT_EQ(choose_built_child(3, 5), BuiltChild::Left);
    EXPECT_EQ(choose_built_child(5, 3), BuiltChild::Right);
    EXPECT_EQ(choose_built_child(4, 4), BuiltChild::Left);
    EXPECT_EQ(choose_built_child(0, 0), BuiltChild::Left);
}

// ---------------------------------------------------------------------------
// Partition

// The partition rule written the obvious way: swap each left row forward.
template <class GoesLeft>
std::size_t swap_partition(std::span<RowIndex> rows, GoesLeft&& goes_left) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (goes_left(rows[i])) std::swap(rows[i], rows[k++]);
    }
    return k;
}

TEST(BinaryPartition, BranchlessPartitionMakesTheSameSwaps) {
    std::mt19937_64 gen(4);
    for (std::size_t n : {0, 1, 2, 7, 100, 1000}) {
        for (int pattern = 0; pattern < 4; ++pattern) {
            std::vector<RowIndex> a(n);
            std::iota(a.begin(), a.end(), RowIndex{0});
            std::shuffle(a.begin(), a.end(), gen);
            std::vector<RowIndex> b = a;
            std::vector<bool> left(n + 1);
            for (std::size_t r = 0; r < n; ++r) {
                left[r] = pattern == 0 ? true : pattern == 1 ? false : pattern == 2 ? gen() % 2 == 0 : r % 3 != 0;
            }
            const auto goes_left = [&](RowIndex r) { return static_cast<bool>(left[r]); };
            const std::size_t ka = swap_partition(std::span<RowIndex>(a), goes_left);
            const std::size_t kb = partition_rows(std::span<RowIndex>(b), goes_left);
            EXPECT_EQ(ka, kb);
            EXPECT_EQ(a, b);
        }
    }
}

// ---------------------------------------------------------------------------
// Scoring

TEST(BinaryScoring, RandomThresholdSeedEqualsTheRowByRowHash) {
    std::mt19937_64 gen(1);
    for (std::size_t n : {0, 1, 2, 17, 1000}) {
        std::vector<RowIndex> rows(n);
        for (auto& r : rows) r = static_cast<RowIndex>(gen());
        const RowHash hash = random_threshold_row_hash(rows);
        for (std::size_t feature : {0, 3, 200}) {
            std::uint64_t s = ((static_cast<std::uint64_t>(feature) << 32) | 0xC1A551F1ull) ^ n;
            for (RowIndex r : rows) s = s * 0x5851F42D4C957F2Dull + r + 1;
            EXPECT_EQ(random_threshold_seed(feature, n, hash), s);
        }
    }
}

TEST(BinaryScoring, CartKeepsTheFirstBestBinAndNeverTheLastObserved) {
    // Two classes, bins 0..3; rows: bin 0 {2,0}, bin 1 {0,2}, bin 2 {2,0}, bin 3 {0,2}.
    ClassHistogramLayout layout;
    layout.n_classes = 2;
    layout.offsets = {0, 8};
    layout.binary = {0};
    ClassHistogramBlock block(layout);
    std::ranges::copy(std::vector<HistogramCount>{2, 0, 0, 2, 2, 0, 0, 2}, block.all_cells().begin());
    const ClassCounts parent = {4, 4};
    BinaryNodeScoring node{parent, 8, impurity(parent, 8, Criterion::Gini), Criterion::Gini, 1, TreeType::Cart};
    const auto best = score_binary_split_choice_from_hist(0, block.feature(0), node);
    ASSERT_TRUE(best.has_value());
    // Thresholds 0 and 2 both give 1/6 - ... : bin 0 (left {2,0}) and bin 2
    // (left {4,2}) score equally by symmetry; the lower bin wins.
    const double at0 = 0.5 - (2.0 / 8 * 0.0 + 6.0 / 8 * impurity(ClassCounts{2, 4}, 6, Criterion::Gini));
    const double at2 = 0.5 - (6.0 / 8 * impurity(ClassCounts{4, 2}, 6, Criterion::Gini) + 2.0 / 8 * 0.0);
    ASSERT_EQ(at0, at2);
    EXPECT_EQ(best->threshold_bin, 0);
    EXPECT_EQ(best->score, at0);

    // Only one observed bin: no candidate.
    std::ranges::copy(std::vector<HistogramCount>{0, 0, 3, 5, 0, 0, 0, 0}, block.all_cells().begin());
    const ClassCounts one_bin = {3, 5};
    BinaryNodeScoring single{one_bin, 8, impurity(one_bin, 8, Criterion::Gini), Criterion::Gini, 1, TreeType::Cart};
    EXPECT_FALSE(score_binary_split_choice_from_hist(0, block.feature(0), single).has_value());
    // min_samples_leaf larger than any side: no candidate.
    std::ranges::copy(std::vector<HistogramCount>{2, 0, 0, 2, 2, 0, 0, 2}, block.all_cells().begin());
    node.min_samples_leaf = 5;
    EXPECT_FALSE(score_binary_split_choice_from_hist(0, block.feature(0), node).has_value());
}

TEST(BinaryScoring, BinaryFeatureUsesFalseLeftAndTrueRight) {
    ClassHistogramLayout layout;
    layout.n_classes = 2;
    layout.offsets = {0, 4};
    layout.binary = {1};
    ClassHistogramBlock block(layout);
    std::ranges::copy(std::vector<HistogramCount>{3, 1, 0, 4}, block.all_cells().begin());
    const ClassCounts parent = {3, 5};
    BinaryNodeScoring node{parent, 8, impurity(parent, 8, Criterion::Entropy), Criterion::Entropy, 1,
                           TreeType::Randomized};
    const auto candidate = score_binary_split_choice_from_hist(7, block.feature(0), node);
    ASSERT_TRUE(candidate.has_value());
    EXPECT_EQ(candidate->feature_index, 7u);
    EXPECT_EQ(candidate->threshold_bin, 0);
    const ClassCounts left = {3, 1};
    const ClassCounts right = {0, 4};
    const auto direct = score_binary_cart_split_choice_from_counts(7, node, left, 4, right, 4);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(candidate->score, direct->score);
    node.min_samples_leaf = 5;
    EXPECT_FALSE(score_binary_split_choice_from_hist(7, block.feature(0), node).has_value());
}

// ---------------------------------------------------------------------------
// Trees

TEST(BinaryTree, AllEqualTargetsGiveOneLeaf) {
    const Table table = make_table({{1}, {2}, {3}, {4}}, {7, 7, 7, 7});
    const auto model = train(table.access(), TreeType::Cart);
    EXPECT_EQ(model.class_labels, (std::vector<double>{7.0}));
    const auto& tree = standard(model);
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_EQ(tree.root, 0u);
    const auto& leaf = std::get<TreeNode::Leaf>(tree.nodes[0].kind);
    EXPECT_EQ(leaf.class_index, 0u);
    EXPECT_EQ(leaf.sample_count, 4u);
    EXPECT_EQ(leaf.class_counts, (ClassCounts{4}));
}

TEST(BinaryTree, ClassLabelsAreSortedTargets) {
    const Table table = make_table({{1}, {2}, {3}}, {2.0, 1.0, 2.0});
    const auto targets = prepare_class_targets(table.access());
    ASSERT_TRUE(targets.has_value());
    EXPECT_EQ(targets->class_labels, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(targets->class_of_row, (std::vector<std::uint32_t>{1, 0, 1}));
    const auto model = train(table.access(), TreeType::Cart);
    EXPECT_EQ(model.class_labels, (std::vector<double>{1.0, 2.0}));
}

TEST(BinaryTree, MaxDepthOneGivesLeftLeafRightLeafSplit) {
    // Cart on a numeric feature; Randomized on a binary one (its only
    // threshold), so both split once.
    const Table numeric = make_table({{1}, {2}, {3}, {4}, {5}, {6}}, {0, 0, 1, 1, 0, 1}, 0, NumericBins::fixed(128));
    const Table binary = make_table({{0}, {0}, {1}, {1}, {0}, {1}}, {0, 0, 1, 1, 1, 1});
    LearnerOptions options;
    options.max_depth = 1;
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
        const TableAccess& table = type == TreeType::Cart ? numeric.access() : binary.access();
        const auto model = train(table, type, options);
        const auto& tree = standard(model);
        ASSERT_EQ(tree.nodes.size(), 3u);
        EXPECT_EQ(tree.root, 2u);
        EXPECT_TRUE(std::holds_alternative<TreeNode::Leaf>(tree.nodes[0].kind));
        EXPECT_TRUE(std::holds_alternative<TreeNode::Leaf>(tree.nodes[1].kind));
        const auto& split = std::get<TreeNode::BinarySplit>(tree.nodes[2].kind);
        EXPECT_EQ(split.left_child, 0u);
        EXPECT_EQ(split.right_child, 1u);
        EXPECT_EQ(split.sample_count, 6u);
        EXPECT_GT(split.gain, 0.0);
    }
    // Cart's best threshold: the bins of 1..6 are 0..5; left {1, 2} is pure.
    const auto cart = train(numeric.access(), TreeType::Cart, options);
    const auto& split = std::get<TreeNode::BinarySplit>(standard(cart).nodes[2].kind);
    EXPECT_EQ(split.threshold_bin, 1);
    EXPECT_EQ(split.class_counts, (ClassCounts{3, 3}));
    EXPECT_EQ(split.impurity, 0.5);
    EXPECT_EQ(std::get<TreeNode::Leaf>(standard(cart).nodes[0].kind).class_counts, (ClassCounts{2, 0}));
    EXPECT_EQ(std::get<TreeNode::Leaf>(standard(cart).nodes[1].kind).class_counts, (ClassCounts{1, 3}));
    // Randomized on the binary feature: false left, true right.
    const auto randomized = train(binary.access(), TreeType::Randomized, options);
    const auto& bsplit = std::get<TreeNode::BinarySplit>(standard(randomized).nodes[2].kind);
    EXPECT_EQ(bsplit.threshold_bin, 0);
    EXPECT_EQ(std::get<TreeNode::Leaf>(standard(randomized).nodes[0].kind).class_counts, (ClassCounts{2, 1}));
    EXPECT_EQ(std::get<TreeNode::Leaf>(standard(randomized).nodes[1].kind).class_counts, (ClassCounts{0, 3}));
}

TEST(BinaryTree, EqualClassCountsPredictTheFirstClass) {
    const Table table = make_table({{1}, {1}, {1}, {1}, {1}, {1}}, {5, 9, 5, 9, 5, 9});
    const auto model = train(table.access(), TreeType::Cart);
    const auto& tree = standard(model);
    ASSERT_EQ(tree.nodes.size(), 1u);
    const auto& leaf = std::get<TreeNode::Leaf>(tree.nodes[0].kind);
    EXPECT_EQ(leaf.class_counts, (ClassCounts{3, 3}));
    EXPECT_EQ(leaf.class_index, 0u);
    EXPECT_EQ(model.predict_row(table.access(), 0), 5.0);
}

TEST(BinaryTree, MinSamplesLeafAboveHalfTheRowsGivesOneLeaf) {
    const Table table = random_mixed_table(200, 4, 0);
    LearnerOptions options;
    options.min_samples_leaf = 101;
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
        const auto model = train(table.access(), type, options);
        ASSERT_EQ(standard(model).nodes.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<TreeNode::Leaf>(standard(model).nodes[0].kind));
    }
    options.min_samples_leaf = 100;
    EXPECT_GT(standard(train(table.access(), TreeType::Cart, options)).nodes.size(), 1u);
}

TEST(BinaryTree, RealFeatureTiesGoToTheLaterCandidate) {
    // f0 and f1 are identical: equal scores everywhere, so f1 splits at the
    // same threshold f0 would have used.
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (int i = 0; i < 20; ++i) {
        rows.push_back({static_cast<double>(i), static_cast<double>(i)});
        targets.push_back(i < 8 ? 0 : 1);
    }
    const Table table = make_table(rows, targets);
    const auto model = train(table.access(), TreeType::Cart);
    const auto& tree = standard(model);
    const auto& root = std::get<TreeNode::BinarySplit>(tree.nodes[tree.root].kind);
    EXPECT_EQ(root.feature_index, 1u);
    EXPECT_EQ(root.threshold_bin, table.access().binned_value(0, 7));
}

TEST(BinaryTree, CanaryTiedWithARealFeatureWins) {
    // One binary feature and its canary (a shuffled copy). Targets are 1
    // exactly where both are 1, so both split the rows into the same class
    // counts: equal scores, and the canary is the later candidate.
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 40; ++i) rows.push_back({i % 2 == 0 ? 1.0 : 0.0});
    const Table probe = make_table(rows, std::vector<double>(40, 0.0), 1);
    std::vector<double> targets(40);
    for (std::size_t r = 0; r < 40; ++r) {
        targets[r] = probe.access().binned_value(0, r) == 1 && probe.access().binned_value(1, r) == 1 ? 1.0 : 0.0;
    }
    const Table table = make_table(rows, targets, 1);
    ASSERT_TRUE(table.access().is_canary_binned_feature(1));
    for (std::size_t r = 0; r < 40; ++r) ASSERT_EQ(table.access().binned_value(1, r), probe.access().binned_value(1, r));

    const auto targets_of = prepare_class_targets(table.access());
    std::vector<RowIndex> all(40);
    std::iota(all.begin(), all.end(), RowIndex{0});
    ClassHistogramBuilder builder(table.access(), targets_of->class_of_row, 2);
    ClassHistogramBlock block(builder.layout());
    builder.build(block, all, 1);
    ClassCounts parent(2, 0);
    for (auto c : targets_of->class_of_row) ++parent[c];
    const BinaryNodeScoring node{parent, 40, impurity(parent, 40, Criterion::Gini), Criterion::Gini, 1,
                                 TreeType::Cart};
    const auto real = score_binary_split_choice_from_hist(0, block.feature(0), node);
    const auto canary = score_binary_split_choice_from_hist(1, block.feature(1), node);
    ASSERT_TRUE(real && canary);
    ASSERT_GT(real->score, 0.0);
    ASSERT_EQ(real->score, canary->score);

    const auto model = train(table.access(), TreeType::Cart);
    ASSERT_EQ(standard(model).nodes.size(), 1u);
    // Without the canary the real feature splits.
    const Table plain = make_table(rows, targets, 0);
    EXPECT_EQ(standard(train(plain.access(), TreeType::Cart)).nodes.size(), 3u);
}

TEST(BinaryTree, WinningCanaryMakesALeafWhileItsSiblingGrows) {
    // f0 (binary) separates a mostly-0 half A from a mostly-1 half B. In A the
    // ones are exactly the rows with f1 > 0.9; in B the zeros are exactly the
    // rows whose canary copy of f2 has a low bin, so in B a canary is the best
    // split (with a positive score) and B stops, while A splits on f1.
    const std::size_t n = 400;
    std::mt19937_64 gen(21);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<std::vector<double>> rows(n);
    for (std::size_t r = 0; r < n; ++r) rows[r] = {r % 2 == 0 ? 0.0 : 1.0, uniform(gen), uniform(gen)};
    const Table probe = make_table(rows, std::vector<double>(n, 0.0), 1);
    const std::size_t canary_f2 = 3 + 0 * 3 + 2;
    std::vector<std::uint16_t> b_bins;
    for (std::size_t r = 1; r < n; r += 2) b_bins.push_back(probe.access().binned_value(canary_f2, r));
    std::sort(b_bins.begin(), b_bins.end());
    const std::uint16_t low = b_bins[b_bins.size() / 10];
    std::vector<double> targets(n);
    for (std::size_t r = 0; r < n; ++r) {
        if (r % 2 == 0) {
            targets[r] = rows[r][1] > 0.9 ? 1.0 : 0.0;
        } else {
            targets[r] = probe.access().binned_value(canary_f2, r) <= low ? 0.0 : 1.0;
        }
    }
    const Table table = make_table(rows, targets, 1);
    const TableAccess& t = table.access();
    ASSERT_TRUE(t.is_canary_binned_feature(canary_f2));

    const auto model = train(t, TreeType::Cart);
    const auto& tree = standard(model);
    const auto& root = std::get<TreeNode::BinarySplit>(tree.nodes[tree.root].kind);
    EXPECT_EQ(root.feature_index, 0u);
    // B (f0 true, right) is a leaf although it holds both classes at depth 1.
    const auto& b = std::get<TreeNode::Leaf>(tree.nodes[root.right_child].kind);
    EXPECT_EQ(b.sample_count, n / 2);
    EXPECT_GT(b.class_counts[0], 0u);
    EXPECT_GT(b.class_counts[1], 0u);
    // A (left) keeps growing: it splits on f1.
    const auto& a = std::get<TreeNode::BinarySplit>(tree.nodes[root.left_child].kind);
    EXPECT_EQ(a.feature_index, 1u);

    // In B the best candidate is a canary with a positive score.
    const auto targets_of = prepare_class_targets(t);
    std::vector<RowIndex> b_rows;
    for (RowIndex r = 1; r < n; r += 2) b_rows.push_back(r);
    ClassHistogramBuilder builder(t, targets_of->class_of_row, 2);
    ClassHistogramBlock block(builder.layout());
    builder.build(block, b_rows, 1);
    const BinaryNodeScoring node{b.class_counts, b.sample_count, impurity(b.class_counts, b.sample_count, Criterion::Gini),
                                 Criterion::Gini, 1, TreeType::Cart};
    std::vector<std::optional<SplitCandidate>> scored;
    for (std::size_t f = 0; f < t.binned_feature_count(); ++f) {
        scored.push_back(score_binary_split_choice_from_hist(f, block.feature(f), node));
    }
    const auto best = best_candidate(std::move(scored));
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->feature_index, canary_f2);
    EXPECT_GT(best->score, 0.0);
}

TEST(BinaryTree, RandomizedTreesIgnoreTheSeedWithoutMaxFeatures) {
    const Table table = random_mixed_table(500, 6, 1);
    LearnerOptions a;
    a.seed = 1;
    LearnerOptions b;
    b.seed = 987654321;
    const auto first = train(table.access(), TreeType::Randomized, a);
    const auto second = train(table.access(), TreeType::Randomized, b);
    EXPECT_EQ(first.structure, second.structure);
    EXPECT_GT(standard(first).nodes.size(), 3u);
    // With max_features the seed picks the candidates.
    a.max_features = 2;
    b.max_features = 2;
    EXPECT_NE(train(table.access(), TreeType::Randomized, a).structure,
              train(table.access(), TreeType::Randomized, b).structure);
}

TEST(BinaryTree, SameTreeOnOneTwoAndEightThreads) {
    const Table dense = random_mixed_table(3000, 7, 1);
    const Table sparse = random_sparse_table(2000, 8, 1);
    for (const TableAccess* table : {&dense.access(), &sparse.access()}) {
        for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
            for (std::optional<std::uint64_t> max_features : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{5}}) {
                LearnerOptions options;
                options.max_features = max_features;
                options.max_depth = 10;
                // A seed whose tree grows (with few candidates a canary may
                // win at the root for some seeds).
                std::optional<DecisionTreeClassifier> grown;
                for (options.seed = 1; options.seed < 30; ++options.seed) {
                    grown = train(*table, type, options, 1);
                    if (split_count(standard(*grown)) > 3) break;
                }
                const DecisionTreeClassifier& one = *grown;
                EXPECT_GT(split_count(standard(one)), 3u) << "type " << static_cast<int>(type);
                for (std::size_t threads : {2, 8}) {
                    EXPECT_EQ(train(*table, type, options, threads), one)
                        << "threads " << threads << " type " << static_cast<int>(type);
                }
            }
        }
    }
}

TEST(BinaryTree, MatchesTheNaiveGrowerNodeForNode) {
    const Table dense = random_mixed_table(1200, 9, 1);
    const Table dense16 = random_mixed_table(700, 10, 1, NumericBins::fixed(300));
    const Table sparse = random_sparse_table(900, 11, 2);
    std::vector<std::uint32_t> map(1000);
    std::mt19937_64 gen(12);
    for (auto& m : map) m = static_cast<std::uint32_t>(gen() % 1200);
    const SampledTable mapped(dense.access(), map);
    std::vector<std::uint32_t> sparse_map(600);
    for (auto& m : sparse_map) m = static_cast<std::uint32_t>(gen() % 900);
    const SampledTable sparse_mapped(sparse.access(), sparse_map);

    struct Setting {
        TreeType type;
        Criterion criterion;
        std::optional<std::uint64_t> max_features;
        std::uint64_t max_depth;
        std::uint64_t min_samples_split;
        std::uint64_t min_samples_leaf;
    };
    const std::vector<Setting> settings = {
        {TreeType::Cart, Criterion::Gini, std::nullopt, 8, 2, 1},
        {TreeType::Cart, Criterion::Entropy, 4, 12, 10, 3},
        {TreeType::Randomized, Criterion::Gini, std::nullopt, 12, 2, 1},
        {TreeType::Randomized, Criterion::Entropy, 2, 6, 5, 7},
        {TreeType::Cart, Criterion::Gini, std::nullopt, 1, 2, 1},
        {TreeType::Cart, Criterion::Gini, std::nullopt, 30, 2, 0},
    };
    for (const TableAccess* table :
         {&dense.access(), &dense16.access(), &sparse.access(), static_cast<const TableAccess*>(&mapped),
          static_cast<const TableAccess*>(&sparse_mapped)}) {
        const auto targets = prepare_class_targets(*table);
        ASSERT_TRUE(targets.has_value());
        for (const Setting& s : settings) {
            LearnerOptions options;
            options.max_features = s.max_features;
            options.max_depth = s.max_depth;
            options.min_samples_split = s.min_samples_split;
            options.min_samples_leaf = s.min_samples_leaf;
            options.seed = 77;
            std::vector<RowIndex> naive_rows(table->n_rows());
            std::iota(naive_rows.begin(), naive_rows.end(), RowIndex{0});
            const TreeStructure expected = NaiveBinaryGrower(*table, targets->class_of_row,
                                                             targets->class_labels.size(), s.type, s.criterion,
                                                             options)
                                               .grow(naive_rows);
            for (std::size_t threads : {1, 2}) {
                SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(s.type) << " depth " << s.max_depth
                                                << " threads " << threads << " rows " << table->n_rows());
                const ClassificationGrowth growth{*table,     targets->class_of_row, targets->class_labels.size(),
                                                  s.type,     s.criterion,           threads,
                                                  options};
                std::vector<RowIndex> rows(table->n_rows());
                std::iota(rows.begin(), rows.end(), RowIndex{0});
                BinaryGrowthStats stats;
                const TreeStructure grown = grow_binary_classification_tree(growth, rows, &stats);
                EXPECT_EQ(grown, expected);
                // The row list ends partitioned exactly as the naive grower left it.
                EXPECT_EQ(rows, naive_rows);
                EXPECT_LE(stats.histogram_blocks, s.max_depth + 2);
            }
        }
    }
}

TEST(BinaryTree, LargeTablesGiveTheSameRowOrderAndTreeOnAnyThreadCount) {
    // Row groups of different widths per thread count, the same counts.
    const Table table = random_mixed_table(150000, 15, 1);
    const auto targets = prepare_class_targets(table.access());
    LearnerOptions options;
    options.max_depth = 4;
    std::vector<RowIndex> reference;
    TreeStructure reference_tree;
    for (std::size_t threads : {1, 2, 3}) {
        const ClassificationGrowth growth{table.access(), targets->class_of_row, targets->class_labels.size(),
                                          TreeType::Cart, Criterion::Entropy,    threads,
                                          options};
        std::vector<RowIndex> rows(150000);
        std::iota(rows.begin(), rows.end(), RowIndex{0});
        TreeStructure tree = grow_binary_classification_tree(growth, rows);
        if (threads == 1) {
            reference = rows;
            reference_tree = std::move(tree);
            EXPECT_GT(split_count(standard(reference_tree)), 3u);
        } else {
            EXPECT_EQ(rows, reference) << threads << " threads";
            EXPECT_EQ(tree, reference_tree) << threads << " threads";
        }
    }
}

TEST(BinaryTree, OnlyTheRootAndSmallerChildrenAreScanned) {
    const Table table = random_mixed_table(2000, 13, 0);
    const auto targets = prepare_class_targets(table.access());
    LearnerOptions options;
    options.max_depth = 6;
    const ClassificationGrowth growth{table.access(), targets->class_of_row, targets->class_labels.size(),
                                      TreeType::Cart, Criterion::Gini,      1,
                                      options};
    std::vector<RowIndex> rows(2000);
    std::iota(rows.begin(), rows.end(), RowIndex{0});
    BinaryGrowthStats stats;
    const TreeStructure tree = grow_binary_classification_tree(growth, rows, &stats);
    const auto& nodes = standard(tree).nodes;
    // Every scan is the root or the smaller child of a split; each split whose
    // children may split builds exactly one child.
    std::uint64_t bound = 2000;
    for (const TreeNode& node : nodes) {
        if (const auto* split = std::get_if<TreeNode::BinarySplit>(&node.kind)) {
            const auto size = [&](std::size_t i) {
                return std::visit([](const auto& n) { return n.sample_count; }, nodes[i].kind);
            };
            bound += std::min(size(split->left_child), size(split->right_child));
        }
    }
    EXPECT_LE(stats.histogram_updates, bound * table.access().binned_feature_count());
    EXPECT_GT(stats.histogram_subtractions, 0u);
    EXPECT_LE(stats.histogram_blocks, options.max_depth + 1);
}

TEST(BinaryTree, PredictProbaOfALeafWithCountsOneAndThree) {
    DecisionTreeClassifier model{TreeType::Cart,
                                 Criterion::Gini,
                                 LearnerOptions{},
                                 {0.0, 1.0},
                                 TreeStructure{TreeStructure::Standard{{TreeNode{TreeNode::Leaf{1, 4, {1, 3}}}}, 0}},
                                 {},
                                 1,
                                 0};
    const Table table = make_table({{0.5}}, {0});
    EXPECT_EQ(model.predict_proba_row(table.access(), 0), (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(model.predict_row(table.access(), 0), 1.0);
}

TEST(BinaryTree, PredictionFollowsTheRoutingRule) {
    const Table table = random_mixed_table(800, 14, 0);
    const auto model = train(table.access(), TreeType::Cart);
    const auto& tree = standard(model);
    // Every training row reaches a leaf whose counts include its class.
    const auto targets = prepare_class_targets(table.access());
    std::size_t agree = 0;
    for (std::size_t r = 0; r < table.access().n_rows(); ++r) {
        std::size_t node = tree.root;
        while (const auto* split = std::get_if<TreeNode::BinarySplit>(&tree.nodes[node].kind)) {
            node = table.access().binned_value(split->feature_index, r) <= split->threshold_bin ? split->left_child
                                                                                                : split->right_child;
        }
        const auto& leaf = std::get<TreeNode::Leaf>(tree.nodes[node].kind);
        EXPECT_GT(leaf.class_counts[targets->class_of_row[r]], 0u);
        if (model.predict_row(table.access(), r) == table.access().target_value(r)) ++agree;
    }
    EXPECT_GT(agree, table.access().n_rows() * 7 / 10);
}

TEST(BinaryTree, EmptyAndNonFiniteTargetsFailBeforeGrowth) {
    const Table empty = make_table({}, {});
    const auto none = train_classifier(empty.access(), TreeType::Cart, Criterion::Gini, 1, LearnerOptions{});
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(std::holds_alternative<ClassificationTreeError::EmptyTarget>(none.error().kind));
    EXPECT_EQ(none.error().message(), "Cannot train on an empty target vector.");

    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (int i = 0; i < 8; ++i) {
        rows.push_back({static_cast<double>(i)});
        targets.push_back(i % 2);
    }
    targets[5] = std::numeric_limits<double>::infinity();
    targets[7] = std::numeric_limits<double>::quiet_NaN();
    const Table table = make_table(rows, targets);
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
        const auto result = train_classifier(table.access(), type, Criterion::Gini, 2, LearnerOptions{});
        ASSERT_FALSE(result.has_value());
        const auto* invalid = std::get_if<ClassificationTreeError::InvalidTargetValue>(&result.error().kind);
        ASSERT_NE(invalid, nullptr);
        EXPECT_EQ(invalid->row, 5u);
        EXPECT_EQ(invalid->value, std::numeric_limits<double>::infinity());
        EXPECT_EQ(result.error().message(), "Classification targets must be finite values. Found inf at row 5.");
    }
}

TEST(BinaryTree, DeepChainsDoNotOverflowTheStack) {
    // Alternating classes over distinct values: every even prefix is balanced,
    // so the best split peels the lowest row off, node after node, and the
    // tree is a chain about n deep.
    const std::size_t n = 3000;
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (std::size_t i = 0; i < n; ++i) {
        rows.push_back({static_cast<double>(i)});
        targets.push_back(static_cast<double>(i % 2));
    }
    const Table table = make_table(rows, targets, 0, NumericBins::fixed(4000));
    LearnerOptions options;
    options.max_depth = 1'000'000;
    const auto model = train(table.access(), TreeType::Cart, options);
    const auto& tree = standard(model);
    EXPECT_GT(split_count(tree), n / 2);
    for (std::size_t r = 0; r < n; r += 97) {
        EXPECT_EQ(model.predict_row(table.access(), r), r % 2 == 0 ? 0.0 : 1.0);
    }
    EXPECT_EQ(tree.root, tree.nodes.size() - 1);
}

}  // namespace
}  // namespace kestrune
