// The vocabulary of training shared by the learners, the ensembles and the
// Python layer: the algorithm, task, tree-type, criterion and feature-subset
// enumerations with their text forms, the configuration record TrainConfig and
// the options record a tree learner receives.
//
// Text forms:
//   1. to_text gives the lower snake case form used as Python argument values
//      and stored in model metadata ("dt", "second_order", ...).
//   2. variant_name gives the upper camel case name of a member ("Regression",
//      "C45", "SecondOrder"), printed by the unsupported-configuration error.
//   3. parse_* is the exact, case-sensitive inverse of to_text for the texts a
//      caller may supply; anything else is std::nullopt. Criterion::SecondOrder
//      is an output only (the resolved criterion of boosting), so its text is
//      not parsed, and Task has no "auto" here: the Python layer infers the task
//      before building a configuration.
//
// Invariants: TrainConfig stores what the caller gave. Absent optional fields
// are not filled in; each consumer applies the DEFAULT_* constants below for
// the fields it reads and ignores the others, so one record serves every
// algorithm.
//
// The checks of a configuration (criterion resolution, pool sizing, range
// checks) belong to the training entry point; errors live in train_error.h.
// Everything here is a plain value, safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrune {

enum class TrainAlgorithm { Dt, Rf, Gbm };
enum class Task { Regression, Classification };
enum class TreeType { Id3, C45, Cart, Randomized, Oblivious };
enum class Criterion { Auto, Gini, Entropy, Mean, Median, SecondOrder };

// The tree types whose nodes split two ways (Oblivious levels too): the only
// ones regression and boosting grow.
constexpr bool is_binary_tree_type(TreeType tree_type) {
    return tree_type == TreeType::Cart || tree_type == TreeType::Randomized || tree_type == TreeType::Oblivious;
}

// Size of the random feature subset drawn per node or level. The keyword
// forms are resolved against the feature count by the ensemble that reads
// them; Count(0) is kept as given because the forest rejects it while
// boosting raises it to 1.
struct MaxFeatures {
    struct Auto {
        bool operator==(const Auto&) const = default;
    };
    struct All {
        bool operator==(const All&) const = default;
    };
    struct Sqrt {
        bool operator==(const Sqrt&) const = default;
    };
    struct Third {
        bool operator==(const Third&) const = default;
    };
    struct Count {
        std::uint64_t n;
        bool operator==(const Count&) const = default;
    };

    std::variant<Auto, All, Sqrt, Third, Count> kind;

    bool operator==(const MaxFeatures&) const = default;
};

// Defaults for absent TrainConfig fields, applied by the consumers.
inline constexpr std::uint64_t DEFAULT_MAX_DEPTH = 8;
inline constexpr std::uint64_t DEFAULT_MIN_SAMPLES_SPLIT = 2;
inline constexpr std::uint64_t DEFAULT_MIN_SAMPLES_LEAF = 1;
inline constexpr std::uint64_t DEFAULT_FOREST_TREES = 1000;
inline constexpr std::uint64_t DEFAULT_BOOSTING_TREES = 100;
inline constexpr std::uint64_t DEFAULT_FOREST_SEED = 0x5EEDF0E57;   // 25482432087
inline constexpr std::uint64_t DEFAULT_BOOSTING_SEED = 0xB0057EED;  // 2953150189
inline constexpr double DEFAULT_LEARNING_RATE = 0.1;
inline constexpr double DEFAULT_TOP_GRADIENT_FRACTION = 0.2;
inline constexpr double DEFAULT_OTHER_GRADIENT_FRACTION = 0.1;

struct TrainConfig {
    TrainAlgorithm algorithm = TrainAlgorithm::Dt;
    // Always set by the caller; the Python layer resolves "auto" first. The
    // initialiser only keeps a default-constructed record well defined.
    Task task = Task::Regression;
    TreeType tree_type = TreeType::Cart;
    Criterion criterion = Criterion::Auto;
    std::optional<std::uint64_t> physical_cores;  // absent: every detected core
    std::optional<std::uint64_t> max_depth;
    std::optional<std::uint64_t> min_samples_split;
    std::optional<std::uint64_t> min_samples_leaf;
    std::optional<std::uint64_t> n_trees;
    MaxFeatures max_features;
    std::optional<std::uint64_t> seed;
    bool compute_oob = false;
    std::optional<double> learning_rate;
    bool bootstrap = false;
    std::optional<double> top_gradient_fraction;
    std::optional<double> other_gradient_fraction;

    bool operator==(const TrainConfig&) const = default;
};

// What a tree learner receives besides the table, the criterion and the
// thread count; every limit is already resolved.
struct LearnerOptions {
    std::optional<std::uint64_t> max_features;  // absent: every feature is a candidate
    std::uint64_t max_depth = DEFAULT_MAX_DEPTH;
    std::uint64_t min_samples_split = DEFAULT_MIN_SAMPLES_SPLIT;
    std::uint64_t min_samples_leaf = DEFAULT_MIN_SAMPLES_LEAF;
    std::uint64_t seed = 0;

    bool operator==(const LearnerOptions&) const = default;
};

std::string_view to_text(TrainAlgorithm algorithm);
std::string_view to_text(Task task);
std::string_view to_text(TreeType tree_type);
std::string_view to_text(Criterion criterion);
// "auto", "all", "sqrt", "third", or the decimal count.
std::string to_text(const MaxFeatures& max_features);

std::string_view variant_name(TrainAlgorithm algorithm);
std::string_view variant_name(Task task);
std::string_view variant_name(TreeType tree_type);
std::string_view variant_name(Criterion criterion);

std::optional<TrainAlgorithm> parse_train_algorithm(std::string_view text);
std::optional<Task> parse_task(std::string_view text);
std::optional<TreeType> parse_tree_type(std::string_view text);
// Accepts "auto", "gini", "entropy", "mean", "median"; never "second_order".
std::optional<Criterion> parse_criterion(std::string_view text);
// The keyword forms only; an integer count reaches the core as a number.
std::optional<MaxFeatures> parse_max_features_keyword(std::string_view text);

}  // namespace kestrune
