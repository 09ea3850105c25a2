/*
 * Checks the text forms of the training enums and of MaxFeatures, the parsers that read them back,
 * and the exact wording of TrainError messages. Each enum value has a lowercase text form from
 * to_text and a name from variant_name. The parsers accept only the exact text form and return
 * nullopt for anything else.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/train_config.h"
#include "core/train_error.h"
#include "core/tree/learner_error.h"

namespace kestrune {
namespace {

// Infinity and quiet NaN feed the target-value messages, which must spell them inf and NaN.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The largest count, used to check that to_text and messages render a full 20-digit decimal.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// One expected row per enum value: its to_text output, its variant_name, and whether the parser
// should read the text back.
template <class E>
struct Spelling {
    E value;
    std::string_view text;
    std::string_view name;
    // False marks a value whose text form exists but is rejected by its parser.
    bool parses = true;
};

// Taking the array by reference lets N be deduced; parse is any callable returning an optional of
// E.
template <class E, std::size_t N, class Parse>
void expect_spellings(const Spelling<E> (&rows)[N], Parse parse) {
    for (const auto& row : rows) {
        // Labels any failure in the loop with the text under test.
        SCOPED_TRACE(row.text);
        EXPECT_EQ(to_text(row.value), row.text);
        EXPECT_EQ(variant_name(row.value), row.name);
        if (row.parses) {
            EXPECT_EQ(parse(row.text), row.value);
        } else {
            // A text that does not parse must give nullopt rather than some other member.
            EXPECT_EQ(parse(row.text), std::nullopt);
        }
    }
}

TEST(TrainConfigText, EveryEnumMemberHasItsTextAndName) {
    const Spelling<TrainAlgorithm> algorithms[] = {
        {TrainAlgorithm::Dt, "dt", "Dt"},
        {TrainAlgorithm::Rf, "rf", "Rf"},
        {TrainAlgorithm::Gbm, "gbm", "Gbm"},
    };
    const Spelling<Task> tasks[] = {
        {Task::Regression, "regression", "Regression"},
        {Task::Classification, "classification", "Classification"},
    };
    const Spelling<TreeType> tree_types[] = {
        {TreeType::Id3, "id3", "Id3"},
        {TreeType::C45, "c45", "C45"},
        {TreeType::Cart, "cart", "Cart"},
        {TreeType::Randomized, "randomized", "Randomized"},
        {TreeType::Oblivious, "oblivious", "Oblivious"},
    };
    // SecondOrder has a text form for model metadata but is never an input.
    const Spelling<Criterion> criteria[] = {
        {Criterion::Auto, "auto", "Auto"},
        {Criterion::Gini, "gini", "Gini"},
        {Criterion::Entropy, "entropy", "Entropy"},
        {Criterion::Mean, "mean", "Mean"},
        {Criterion::Median, "median", "Median"},
        {Criterion::SecondOrder, "second_order", "SecondOrder", false},
    };
    expect_spellings(algorithms, parse_train_algorithm);
    expect_spellings(tasks, parse_task);
    expect_spellings(tree_types, parse_tree_type);
    expect_spellings(criteria, parse_criterion);
}

TEST(TrainConfigText, ParsingIsExactAndCaseSensitive) {
    // Capitalized, padded and empty texts fail, as does the variant name SecondOrder; second_order
    // fails because it is never an input.
    for (std::string_view text : {"second_order", "Gini", "GINI", " gini", "gini ", "SecondOrder", ""}) {
        EXPECT_EQ(parse_criterion(text), std::nullopt) << text;
    }
    // The name form Cart, a spelling with a dot, a trailing space and an unknown type all fail.
    for (std::string_view text : {"Cart", "c4.5", "id3 ", "oblique"}) {
        EXPECT_EQ(parse_tree_type(text), std::nullopt) << text;
    }
    // "auto" is resolved to a concrete task before a configuration exists.
    for (std::string_view text : {"auto", "Regression"}) {
        EXPECT_EQ(parse_task(text), std::nullopt) << text;
    }
    for (std::string_view text : {"DT", "random_forest"}) {
        // Upper case and a long-form name are both rejected.
        EXPECT_EQ(parse_train_algorithm(text), std::nullopt) << text;
    }
    // Integer counts arrive as numbers, never as text.
    for (std::string_view text : {"7", "Auto", "none", "log2"}) {
        EXPECT_EQ(parse_max_features_keyword(text), std::nullopt) << text;
    }
}

TEST(TrainConfigText, MaxFeaturesForms) {
    // keyword marks the forms that parse_max_features_keyword reads back; counts are only
    // rendered.
    const struct {
        MaxFeatures value;
        std::string_view text;
        bool keyword;
    } cases[] = {
        {{MaxFeatures::Auto{}}, "auto", true},
        {{MaxFeatures::All{}}, "all", true},
        {{MaxFeatures::Sqrt{}}, "sqrt", true},
        {{MaxFeatures::Third{}}, "third", true},
        {{MaxFeatures::Count{0}}, "0", false},
        {{MaxFeatures::Count{7}}, "7", false},
        {{MaxFeatures::Count{kMaxU64}}, "18446744073709551615", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_text(c.value), c.text);
        // Counts are never parsed here, since the keyword parser rejects digits.
        if (c.keyword) {
            EXPECT_EQ(parse_max_features_keyword(c.text), c.value);
        }
    }
    // A default-constructed MaxFeatures equals Auto.
    EXPECT_EQ(MaxFeatures{}, MaxFeatures{MaxFeatures::Auto{}});
    // Counts compare by their value, not only by their alternative.
    EXPECT_NE(MaxFeatures{MaxFeatures::Count{3}}, MaxFeatures{MaxFeatures::Count{4}});
}

TEST(TrainError, MessagesAreExact) {
    using E = TrainError;
    // Each message renders its payload: non-finite targets print as inf, -inf or NaN with the
    // zero-based row, and the uint64 maximum prints in full.
    const struct {
        TrainError error;
        std::string_view message;
    } cases[] = {
        {{E::ClassificationTree{{ClassificationTreeError::EmptyTarget{}}}}, "Cannot train on an empty target vector."},
        {{E::ClassificationTree{{ClassificationTreeError::InvalidTargetValue{5, kInf}}}},
         "Classification targets must be finite values. Found inf at row 5."},
        {{E::ClassificationTree{{ClassificationTreeError::InvalidTargetValue{0, kNaN}}}},
         "Classification targets must be finite values. Found NaN at row 0."},
        {{E::RegressionTree{{RegressionTreeError::EmptyTarget{}}}}, "Cannot train on an empty target vector."},
        {{E::RegressionTree{{RegressionTreeError::InvalidTargetValue{12, -kInf}}}},
         "Regression targets must be finite values. Found -inf at row 12."},
        {{E::ClassificationTree{{ObliviousTreeTooDeep{21, 2097152, 1048576}}}},
         "Oblivious tree too deep: level 21 would hold 2097152 leaves, more than the 1048576 supported. Lower max_depth."},
        {{E::RegressionTree{{ObliviousTreeTooDeep{28, 268435456, 16777216}}}},
         "Oblivious tree too deep: level 28 would hold 268435456 leaves, more than the 16777216 supported. Lower max_depth."},
        {{E::InvalidPhysicalCoreCount{0, 4}},
         "Requested 0 physical cores, but the available physical core count is 4."},
        {{E::ThreadPoolBuildFailed{"Resource temporarily unavailable"}},
         "Failed to build training thread pool: Resource temporarily unavailable."},
        {{E::UnsupportedConfiguration{Task::Regression, TreeType::Id3, Criterion::Auto}},
         "Unsupported training configuration: task=Regression, tree_type=Id3, criterion=Auto."},
        {{E::UnsupportedConfiguration{Task::Classification, TreeType::C45, Criterion::SecondOrder}},
         "Unsupported training configuration: task=Classification, tree_type=C45, criterion=SecondOrder."},
        {{E::InvalidMaxDepth{0}}, "max_depth must be at least 1. Received 0."},
        {{E::InvalidMinSamplesSplit{0}}, "min_samples_split must be at least 1. Received 0."},
        {{E::InvalidMinSamplesLeaf{0}}, "min_samples_leaf must be at least 1. Received 0."},
        {{E::InvalidTreeCount{0}}, "Random forest requires at least one tree. Received 0."},
        {{E::InvalidMaxFeatures{0}}, "max_features must be at least 1 when provided as an integer. Received 0."},
        {{E::InvalidMaxDepth{kMaxU64}}, "max_depth must be at least 1. Received 18446744073709551615."},
    };
    // The same ObliviousTreeTooDeep payload is wrapped by both tree error kinds, and each prints
    // the level, leaf count and limit it carries, e.g. level 21 with 2^21 = 2097152 leaves.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
    }
}

}  // namespace
}  // namespace kestrune
