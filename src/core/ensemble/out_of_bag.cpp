/*
 * Scores a trained forest on the rows its members never drew: each tree predicts only its own
 * missed rows, and the per-row results are pooled across trees before scoring. walk_out_of_bag is
 * the shared driver. It expands each RowSet into a row list, wraps it in a SampledTable over
 * `visible`, and passes the resulting parts to a task-specific accumulator. The regression and
 * classification scorers differ only in what a tree predicts and how the pooled values become a
 * score. RowSet stores the missed rows as a bitmap until the walk expands them.
 */
#include "core/ensemble/out_of_bag.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <variant>

#include "core/ensemble/class_votes.h"
#include "core/ensemble/table_views.h"
#include "core/tree/tree_model.h"
#include "parallel/parallel.h"

namespace kestrune {
namespace {

// What one tree adds to the out-of-bag accumulators: its out-of-bag rows
// (ascending) and `width` values per row.
struct OutOfBagPart {
    std::vector<std::uint32_t> rows;
    std::vector<double> values;
};

// Calls add(part) for every tree, in tree order. Trees are predicted in
// parallel a block at a time, so at most a block's parts exist at once, and
// the accumulation order (hence every float sum) is the tree order whatever
// the thread count. predict(member, view) gives the member's values for the
// rows of a SampledTable over `visible`.
template <class Predict, class Add>
void walk_out_of_bag(const std::vector<Model>& trees, const std::vector<RowSet>& out_of_bag,
                     const TableAccess& visible, std::size_t threads, Predict&& predict, Add&& add) {
    // Zero threads counts as one; with threads = 2 the block is 8, so 20 trees run as blocks of 8,
    // 8 and 4.
    const std::size_t block = std::max<std::size_t>(threads, 1) * 4;
    for (std::size_t start = 0; start < trees.size(); start += block) {
        const std::size_t count = std::min(block, trees.size() - start);
        std::vector<OutOfBagPart> parts = parallel_map(threads, count, [&](std::size_t j) {
            OutOfBagPart part;
            std::vector<std::uint32_t> rows = out_of_bag[start + j].rows();
            // A tree whose sample drew every row gives an empty part, which the accumulators then
            // skip.
            if (rows.empty()) return part;
            const SampledTable view(visible, std::move(rows));
            part.values = predict(trees[start + j], view);
            // The row list was moved into the view, so the rows are copied back out of it.
            part.rows.assign(view.rows().begin(), view.rows().end());
            return part;
        });
        // Parts are added one by one on this thread, so the accumulators need no locking.
        for (const OutOfBagPart& part : parts) add(part);
    }
}

std::optional<double> regression_out_of_bag_score(const std::vector<Model>& trees, const std::vector<RowSet>& out_of_bag,
                                                  const TableAccess& visible, std::size_t threads) {
    const std::size_t n = visible.n_rows();
    std::vector<double> sum(n, 0.0);
    std::vector<std::uint64_t> count(n, 0);
    walk_out_of_bag(
        trees, out_of_bag, visible, threads,
        [](const Model& member, const TableAccess& view) { return member.predict_table(view); },
        [&](const OutOfBagPart& part) {
            // A row left out by several trees collects one value and one count from each of them.
            for (std::size_t i = 0; i < part.rows.size(); ++i) {
                sum[part.rows[i]] += part.values[i];
                ++count[part.rows[i]];
            }
        });

    // Only rows with at least one out-of-bag prediction enter the mean and both sums of squares.
    std::size_t counted = 0;
    double target_sum = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
        if (count[r] == 0) continue;
        ++counted;
        target_sum += visible.target_value(r);
    }
    if (counted == 0) return std::nullopt;
    const double mean = target_sum / static_cast<double>(counted);
    double ss_tot = 0.0;
    double ss_res = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
        if (count[r] == 0) continue;
        const double y = visible.target_value(r);
        const double deviation = y - mean;
        // The row's prediction is the mean of its trees' values: a sum of 6.0 over 3 trees
        // predicts 2.0.
        const double residual = y - sum[r] / static_cast<double>(count[r]);
        ss_tot += deviation * deviation;
        ss_res += residual * residual;
    }
    // This happens when every counted row has the same target.
    if (ss_tot == 0.0) return std::nullopt;
    return 1.0 - ss_res / ss_tot;
}

std::optional<double> classification_out_of_bag_score(const std::vector<Model>& trees,
                                                      const std::vector<RowSet>& out_of_bag,
                                                      const TableAccess& visible, std::size_t threads) {
    // The trees list must be non-empty. A first member with no class list gives no score.
    const std::optional<std::vector<double>> labels = trees.front().class_labels();
    if (!labels) return std::nullopt;
    const std::size_t n = visible.n_rows();
    const std::size_t k = labels->size();
    // Flat n by k layout: class c of table row r sits at r * k + c.
    std::vector<double> sums(n * k, 0.0);
    std::vector<std::uint64_t> count(n, 0);
    walk_out_of_bag(
        trees, out_of_bag, visible, threads,
        [k](const Model& member, const TableAccess& view) {
            // Every member must hold a DecisionTreeClassifier; std::get throws otherwise.
            const auto& tree = std::get<DecisionTreeClassifier>(member.kind);
            std::vector<double> values(view.n_rows() * k, 0.0);
            for (std::size_t i = 0; i < view.n_rows(); ++i) {
                // View row i fills the k values starting at i * k, matching the layout the
                // accumulator reads.
                add_leaf_probabilities(tree.leaf_class_counts(view, i), std::span<double>(values).subspan(i * k, k));
            }
            return values;
        },
        [&](const OutOfBagPart& part) {
            for (std::size_t i = 0; i < part.rows.size(); ++i) {
                // part.rows holds base table rows, so this points at that row's slice of the
                // forest-wide sums.
                double* const row = sums.data() + static_cast<std::size_t>(part.rows[i]) * k;
                for (std::size_t c = 0; c < k; ++c) row[c] += part.values[i * k + c];
                ++count[part.rows[i]];
            }
        });

    std::uint64_t counted = 0;
    std::uint64_t correct = 0;
    for (std::size_t r = 0; r < n; ++r) {
        if (count[r] == 0) continue;
        ++counted;
        const double predicted = (*labels)[winning_class(std::span<const double>(sums).subspan(r * k, k))];
        // Labels are compared by bits, not with ==, so a NaN target never matches.
        if (std::bit_cast<std::uint64_t>(predicted) == std::bit_cast<std::uint64_t>(visible.target_value(r))) {
            ++correct;
        }
    }
    if (counted == 0) return std::nullopt;
    return static_cast<double>(correct) / static_cast<double>(counted);
}

}  // namespace

// ceil(n_rows / 64) words: with n_rows = 130 there are 3 words, and row 70 sets bit 6 of word 1. A
// repeated row sets the same bit, and every row must be below n_rows.
RowSet::RowSet(std::span<const std::uint32_t> rows, std::size_t n_rows) : words_((n_rows + 63) / 64, 0) {
    for (std::uint32_t r : rows) words_[r >> 6] |= std::uint64_t{1} << (r & 63);
}

std::vector<std::uint32_t> RowSet::rows() const {
    std::vector<std::uint32_t> out;
    for (std::size_t w = 0; w < words_.size(); ++w) {
        // bits &= bits - 1 clears the lowest set bit, and countr_zero gives that bit's position.
        // For word 1 holding 0b1010 this emits 65, then 67, so the output is ascending.
        for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
            out.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
        }
    }
    return out;
}

std::optional<double> out_of_bag_score(Task task, const std::vector<Model>& trees,
                                       const std::vector<RowSet>& out_of_bag, const TableAccess& visible,
                                       std::size_t threads) {
    // Every task other than Regression is scored as classification.
    return task == Task::Regression ? regression_out_of_bag_score(trees, out_of_bag, visible, threads)
                                    : classification_out_of_bag_score(trees, out_of_bag, visible, threads);
}

}  // namespace kestrune
