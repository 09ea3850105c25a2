/*
 * Maps each training enumeration to its text form and its variant name and back, through one
 * constexpr table per enum. to_text and variant_name index a table by the enumerator's value,
 * while the parse functions scan it for an exact text match. parse_criterion then drops
 * SecondOrder, and MaxFeatures is rendered and parsed by its own keyword code rather than by a
 * table. Each table's row order must match the enum's declaration order, which spelling_of checks
 * in debug builds.
 */
#include "core/train_config.h"

#include <array>
#include <cassert>

namespace kestrune {
namespace {

// One row per enum member keeps the text form, the variant name and the
// parser from drifting apart; parsing is a linear scan of at most six rows.
template <class E>
struct Spelling {
    // text is the lower snake case form that to_text returns and parse_with matches; name is the
    // upper camel case form that variant_name returns.
    E value;
    std::string_view text;
    std::string_view name;
};

constexpr std::array<Spelling<TrainAlgorithm>, 3> ALGORITHMS{{
    {TrainAlgorithm::Dt, "dt", "Dt"},
    {TrainAlgorithm::Rf, "rf", "Rf"},
    {TrainAlgorithm::Gbm, "gbm", "Gbm"},
}};

constexpr std::array<Spelling<Task>, 2> TASKS{{
    {Task::Regression, "regression", "Regression"},
    {Task::Classification, "classification", "Classification"},
}};

constexpr std::array<Spelling<TreeType>, 5> TREE_TYPES{{
    {TreeType::Id3, "id3", "Id3"},
    {TreeType::C45, "c45", "C45"},
    {TreeType::Cart, "cart", "Cart"},
    {TreeType::Randomized, "randomized", "Randomized"},
    {TreeType::Oblivious, "oblivious", "Oblivious"},
}};

constexpr std::array<Spelling<Criterion>, 6> CRITERIA{{
    {Criterion::Auto, "auto", "Auto"},
    {Criterion::Gini, "gini", "Gini"},
    {Criterion::Entropy, "entropy", "Entropy"},
    {Criterion::Mean, "mean", "Mean"},
    {Criterion::Median, "median", "Median"},
    {Criterion::SecondOrder, "second_order", "SecondOrder"},
}};

// Finds a row in constant time by casting the enumerator to an index: Criterion::Median is index
// 4, which gives the row with text "median" and name "Median".
template <class E, std::size_t N>
const Spelling<E>& spelling_of(const std::array<Spelling<E>, N>& table, E value) {
    // Rows are listed in declaration order, so the enumerator is the index.
    const auto& row = table[static_cast<std::size_t>(value)];
    // Fails in debug builds when a row is out of declaration order, which would otherwise make
    // to_text quietly return another member's spelling.
    assert(row.value == value);
    return row;
}

template <class E, std::size_t N>
std::optional<E> parse_with(const std::array<Spelling<E>, N>& table, std::string_view text) {
    // Compares whole strings, so matching is exact and case-sensitive: "Gini" and "gini " both
    // yield nothing.
    for (const auto& row : table) {
        if (row.text == text) return row.value;
    }
    return std::nullopt;
}

}  // namespace

std::string_view to_text(TrainAlgorithm algorithm) { return spelling_of(ALGORITHMS, algorithm).text; }
std::string_view to_text(Task task) { return spelling_of(TASKS, task).text; }
std::string_view to_text(TreeType tree_type) { return spelling_of(TREE_TYPES, tree_type).text; }
std::string_view to_text(Criterion criterion) { return spelling_of(CRITERIA, criterion).text; }

std::string to_text(const MaxFeatures& max_features) {
    struct Render {
        std::string operator()(MaxFeatures::Auto) const { return "auto"; }
        std::string operator()(MaxFeatures::All) const { return "all"; }
        std::string operator()(MaxFeatures::Sqrt) const { return "sqrt"; }
        std::string operator()(MaxFeatures::Third) const { return "third"; }
        // A count renders in decimal, so Count{12} becomes "12" and Count{0} stays "0".
        std::string operator()(MaxFeatures::Count count) const { return std::to_string(count.n); }
    };
    return std::visit(Render{}, max_features.kind);
}

std::string_view variant_name(TrainAlgorithm algorithm) { return spelling_of(ALGORITHMS, algorithm).name; }
std::string_view variant_name(Task task) { return spelling_of(TASKS, task).name; }
std::string_view variant_name(TreeType tree_type) { return spelling_of(TREE_TYPES, tree_type).name; }
std::string_view variant_name(Criterion criterion) { return spelling_of(CRITERIA, criterion).name; }

std::optional<TrainAlgorithm> parse_train_algorithm(std::string_view text) { return parse_with(ALGORITHMS, text); }
std::optional<Task> parse_task(std::string_view text) { return parse_with(TASKS, text); }
std::optional<TreeType> parse_tree_type(std::string_view text) { return parse_with(TREE_TYPES, text); }

std::optional<Criterion> parse_criterion(std::string_view text) {
    // SecondOrder is what boosting resolves Auto to; accepting it as input would
    // let a caller pick a criterion no single-tree or forest learner implements.
    auto criterion = parse_with(CRITERIA, text);
    // Filtering after the scan keeps SecondOrder in the table, so to_text and variant_name still
    // cover it.
    if (criterion == Criterion::SecondOrder) return std::nullopt;
    return criterion;
}

std::optional<MaxFeatures> parse_max_features_keyword(std::string_view text) {
    if (text == "auto") return MaxFeatures{MaxFeatures::Auto{}};
    if (text == "all") return MaxFeatures{MaxFeatures::All{}};
    if (text == "sqrt") return MaxFeatures{MaxFeatures::Sqrt{}};
    if (text == "third") return MaxFeatures{MaxFeatures::Third{}};
    // Anything but the four keywords yields nothing, including a digit string such as "12",
    // because counts are not parsed here.
    return std::nullopt;
}

}  // namespace kestrune
