/*
 * Checks two things: the ProbabilityMatrix container, and that trained classifiers fill it with
 * exactly the probabilities they give row by row. A ProbabilityMatrix keeps `rows × width` doubles
 * in one row-major `cells` buffer, and `row(r)` returns a span over row r. The tree test trains
 * one classifier per tree type. It compares each matrix row bit for bit with `predict_proba_row`,
 * both on the training table and on `kInferenceRows` binned through the model's stored
 * preprocessing. The forest test rebuilds each row as the tree-order average of its members, and
 * also checks that 1, 2 and 4 threads give identical cells.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "core/ensemble/forest.h"
#include "core/model/inference_table.h"
#include "core/model/model.h"
#include "core/model/probability_matrix.h"
#include "core/train.h"
#include "print_probabilities.h"
#include "random_tables.h"

namespace kestrune {
namespace {

using test_fixtures::random_mixed_table;
using test_fixtures::Targets;

// Compares doubles by bit pattern, not by value: `EXPECT_EQ` on doubles would accept 0.0 against
// -0.0 and would reject NaN against NaN, while equal vectors of bits prove identical results.
std::vector<std::uint64_t> bits_of(std::span<const double> values) {
    std::vector<std::uint64_t> out;
    for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
    return out;
}

// Rows in and beyond the training range: unseen values reach the outer bins
// (and a multiway split's fallback when no branch has their bin).
const InferenceTable::Rows kInferenceRows = {
    {0.5, 2, 1, 500, 0, 0.5}, {-1.0, 9, 0, -7, 1, 2.0}, {2.0, -3, 1, 5000, 1, -1.0},
    {0.01, 5, 0, 0, 0, 0.99}, {0.99, 0, 1, 999, 0, 0.0},
};

// ---------------------------------------------------------------- the matrix

TEST(ProbabilityMatrix, RowsAreDisjointSpansOfOneBuffer) {
    // `zeros(3, 2)` gives six zero cells, and row r covers cells `[r*width, (r+1)*width)`. So
    // `row(1)` writes cells 2 and 3, and `row(2)[1]` writes cell 5.
    ProbabilityMatrix m = ProbabilityMatrix::zeros(3, 2);
    EXPECT_EQ(m.cells, std::vector<double>(6, 0.0));
    m.row(1)[0] = 0.25;
    m.row(1)[1] = 0.75;
    m.row(2)[1] = 1.0;
    EXPECT_EQ(m.cells, (std::vector<double>{0, 0, 0.25, 0.75, 0, 1.0}));
    // Reading through a const reference exercises the const overload of `row`. That overload must
    // return a span into the same buffer, so row 2 starts at cell 2*2 = 4.
    const ProbabilityMatrix& view = m;
    EXPECT_EQ(view.row(2).size(), 2u);
    EXPECT_EQ(view.row(2).data(), m.cells.data() + 4);
    // A matrix with no rows keeps its width (4) and holds an empty buffer.
    EXPECT_EQ(ProbabilityMatrix::zeros(0, 4), (ProbabilityMatrix{0, 4, {}}));
}

// `append` stacks the rows of the second matrix under the first. The expected results show that
// the width carries over even when one side has no rows.
TEST(ProbabilityMatrix, AppendConcatenatesBatchesAndKeepsTheWidth) {
    const ProbabilityMatrix two_rows{2, 2, {0.5, 0.5, 1.0, 0.0}};
    const ProbabilityMatrix one_row{1, 2, {0.0, 1.0}};
    const ProbabilityMatrix no_rows{0, 2, {}};
    struct Case {
        const char* name;
        ProbabilityMatrix first;
        ProbabilityMatrix second;
        ProbabilityMatrix expected;
    } cases[] = {
        {"full + full", two_rows, one_row, {3, 2, {0.5, 0.5, 1.0, 0.0, 0.0, 1.0}}},
        {"full + no rows", two_rows, no_rows, two_rows},
        {"no rows + full", no_rows, one_row, one_row},
        // A fresh result adopts the width of an empty first batch.
        {"fresh + no rows", ProbabilityMatrix{}, no_rows, no_rows},
        {"fresh + full", ProbabilityMatrix{}, two_rows, two_rows},
    };
    // `first` is copied into `joined` before appending, so the shared case matrices stay unchanged
    // for later cases.
    for (auto& c : cases) {
        ProbabilityMatrix joined = c.first;
        joined.append(c.second);
        EXPECT_EQ(joined, c.expected) << c.name;
    }
}

// ---------------------------------------------------------------- single trees

// The matrix of a tree is its per-row probabilities, bit for bit, on a
// training table and on an inference table with unseen values.
TEST(ProbabilityMatrix, TreeMatrixEqualsItsRowByRowProbabilities) {
    // 500 rows, seed 31, no canary features, class targets. The assertion below pins the class
    // count of this table at 3.
    const Table table = random_mixed_table(500, 31, 0, Targets::Classes);
    for (TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Id3, TreeType::C45, TreeType::Oblivious}) {
        TrainConfig config{.task = Task::Classification, .tree_type = type, .physical_cores = 1, .max_depth = 4};
        const auto model = train(table.access(), config);
        ASSERT_TRUE(model) << model.error().message();
        const auto& tree = std::get<DecisionTreeClassifier>(model->kind);
        ASSERT_EQ(tree.n_classes(), 3u);

        // Raw inference rows hold values outside the training range. They are binned with the
        // model's stored preprocessing so that the tree sees the same bins that
        // `predict_proba_rows` uses internally.
        const auto rows = InferenceTable::from_rows(kInferenceRows, model->feature_preprocessing());
        ASSERT_TRUE(rows) << rows.error().message();
        const auto on_table = model->predict_proba_table(table.access());
        const auto on_rows = model->predict_proba_rows(kInferenceRows);
        ASSERT_TRUE(on_table && on_rows);
        // Each check pairs a matrix with the input it was computed on. The references point at
        // objects that live for the whole loop body.
        struct Check {
            const ProbabilityMatrix& matrix;
            const TableAccess& input;
        } checks[] = {{*on_table, table.access()}, {*on_rows, *rows}};
        for (const auto& [matrix, input] : checks) {
            ASSERT_EQ(matrix.rows, input.n_rows()) << to_text(type);
            ASSERT_EQ(matrix.width, 3u) << to_text(type);
            // `cells` must hold exactly `rows * width` values, with no padding between rows.
            ASSERT_EQ(matrix.cells.size(), matrix.rows * matrix.width) << to_text(type);
            for (std::size_t r = 0; r < matrix.rows; ++r) {
                // Each row must equal, bit for bit, the probabilities the tree gives for that
                // single row of the same input.
                ASSERT_EQ(bits_of(matrix.row(r)), bits_of(tree.predict_proba_row(input, r)))
                    << to_text(type) << " row " << r;
            }
        }
    }
}

// ---------------------------------------------------------------- forests

// A forest's matrix is its members' row probabilities summed in tree order
// and divided by the tree count, bit for bit, for every thread count; its
// labels are the matrix rows' winning classes.
TEST(ProbabilityMatrix, ForestMatrixEqualsItsMembersRowsSummedInTreeOrder) {
    const Table table = random_mixed_table(400, 5, 0, Targets::Classes);
    for (TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::C45, TreeType::Oblivious}) {
        // Random forest of 9 trees, each at most depth 5. These settings stay fixed across thread
        // counts, so only the parallelism changes between runs.
        TrainConfig config{.algorithm = TrainAlgorithm::Rf, .task = Task::Classification, .tree_type = type,
                           .max_depth = 5, .n_trees = 9};
        // Holds the matrix from the first thread count (1). The later runs with 2 and 4 threads
        // must reproduce its cells bit for bit.
        std::optional<ProbabilityMatrix> first;
        for (std::size_t threads : {1u, 2u, 4u}) {
            // Each thread count trains a fresh forest, so determinism must hold for the training
            // itself, not just for prediction.
            const auto forest = RandomForest::train(table.access(), config, Criterion::Gini, threads);
            ASSERT_TRUE(forest) << forest.error().message();
            const std::vector<double> labels = *forest->class_labels();
            const Model model{*forest};
            const auto rows = InferenceTable::from_rows(kInferenceRows, model.feature_preprocessing());
            ASSERT_TRUE(rows) << rows.error().message();
            const auto on_table = forest->predict_proba_table(table.access());
            const auto on_rows = model.predict_proba_rows(kInferenceRows);
            ASSERT_TRUE(on_table && on_rows);

            struct Check {
                const ProbabilityMatrix& matrix;
                const TableAccess& input;
            } checks[] = {{*on_table, table.access()}, {*on_rows, *rows}};
            for (const auto& [matrix, input] : checks) {
                ASSERT_EQ(matrix.rows, input.n_rows());
                ASSERT_EQ(matrix.width, labels.size());
                const std::vector<double> predicted = forest->predict_table(input);
                for (std::size_t r = 0; r < matrix.rows; ++r) {
                    // The reference adds member probabilities in the order of `forest->trees` and
                    // divides once at the end. Floating-point addition is not associative, so
                    // bit-for-bit equality also pins the summation order.
                    std::vector<double> expected(labels.size(), 0.0);
                    for (const Model& member : forest->trees) {
                        const auto p = std::get<DecisionTreeClassifier>(member.kind).predict_proba_row(input, r);
                        for (std::size_t k = 0; k < p.size(); ++k) expected[k] += p[k];
                    }
                    for (double& e : expected) e /= static_cast<double>(forest->trees.size());
                    ASSERT_EQ(bits_of(matrix.row(r)), bits_of(expected)) << to_text(type) << " row " << r;

                    // Argmax with strict `>`: among tied probabilities the lowest class index
                    // wins, and the forest's predicted label must follow the same rule.
                    std::size_t best = 0;
                    for (std::size_t k = 1; k < expected.size(); ++k) best = expected[k] > expected[best] ? k : best;
                    EXPECT_EQ(predicted[r], labels[best]) << to_text(type) << " row " << r;
                }
            }
            // The first run's table matrix becomes the reference for the other thread counts.
            if (!first) first = *on_table;
            EXPECT_EQ(bits_of(on_table->cells), bits_of(first->cells)) << to_text(type) << " with " << threads;
        }
    }
}

}  // namespace
}  // namespace kestrune
