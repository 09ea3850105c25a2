#include "python/train_binding.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/train.h"
#include "core/train_config.h"
#include "data/binning.h"
#include "parallel/parallel.h"
#include "python/arguments.h"
#include "python/convert.h"
#include "python/probe.h"
#include "python/py_model.h"
#include "python/table_record.h"

namespace kestrune::python {
namespace {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Typed arguments, converted the way a binding layer converts parameters.


std::optional<std::uint64_t> optional_unsigned_argument(py::handle value, std::string_view name) {
    if (value.is_none()) return std::nullopt;
    return extract_unsigned_argument(value, name);
}

// Python's float conversion (floats, integers, __float__, __index__); a value
// of another kind is a TypeError naming the argument, while an integer too
// large for a float keeps Python's OverflowError.
std::optional<double> optional_float_argument(py::handle value, std::string_view name) {
    if (value.is_none()) return std::nullopt;
    const double converted = PyFloat_AsDouble(value.ptr());
    if (converted == -1.0 && PyErr_Occurred()) {
        py::error_already_set error;
        if (!error.matches(PyExc_TypeError)) throw error;
        throw py::type_error("argument '" + std::string(name) + "': " + std::string(py::str(error.value())));
    }
    return converted;
}

// ---------------------------------------------------------------------------
// Task inference

// The first test that succeeds decides classification. A plain list or tuple
// has neither method and is not an array, so it always means regression; so
// does any y whose values arrive as floats, integral or not.
bool targets_look_like_classes(py::handle y) {
    // Each test calls the listing methods anew: a to_pylist() that did not
    // give strings is asked again for integers.
    return listed_strings(y).has_value() || is_integer_or_bool_array(y) || lists_integers(y);
}

// Classes when every target is finite and integral; an empty table too.
bool table_targets_look_like_classes(const kestrune::Table& table) {
    const TableAccess& access = table.access();
    for (std::size_t row = 0; row < access.n_rows(); ++row) {
        const double value = access.target_value(row);
        if (!std::isfinite(value) || std::trunc(value) != value) return false;
    }
    return true;
}

Task resolve_task(const std::string& task, py::handle x, py::handle y) {
    if (auto parsed = parse_task(task)) return *parsed;
    if (task != "auto") {
        throw py::value_error("Unsupported task '" + task + "'. Expected one of: regression, classification, auto");
    }
    if (y.is_none()) {
        const PyTable* record = table_record(x);
        if (record == nullptr) throw py::value_error("task='auto' requires y unless x is already a Table.");
        return table_targets_look_like_classes(record->table) ? Task::Classification : Task::Regression;
    }
    return targets_look_like_classes(y) ? Task::Classification : Task::Regression;
}

// ---------------------------------------------------------------------------
// Text and range checks

TrainAlgorithm map_algorithm(const std::string& text) {
    if (auto parsed = parse_train_algorithm(text)) return *parsed;
    throw py::value_error("Unsupported algorithm '" + text + "'. Expected one of: dt, rf, gbm");
}

TreeType map_tree_type(const std::string& text) {
    if (auto parsed = parse_tree_type(text)) return *parsed;
    throw py::value_error("Unsupported tree_type '" + text +
                          "'. Expected one of: id3, c45, cart, randomized, oblivious");
}

Criterion map_criterion(const std::string& text) {
    if (auto parsed = parse_criterion(text)) return *parsed;
    throw py::value_error("Unsupported criterion '" + text + "'. Expected one of: auto, gini, entropy, mean, median");
}

std::optional<std::uint64_t> parse_optional_positive_usize(std::optional<std::uint64_t> value, std::string_view name) {
    if (value == 0u) throw py::value_error(std::string(name) + " must be at least 1.");
    return value;
}

MaxFeatures parse_max_features(py::handle value) {
    constexpr const char* expected = "Expected one of: auto, all, sqrt, third, or a positive integer";
    if (value.is_none()) return MaxFeatures{MaxFeatures::Auto{}};
    // A str that cannot be encoded is not a usable text, so not a keyword
    // either: it falls through to the final refusal.
    if (const auto text = as_string(value)) {
        if (auto keyword = parse_max_features_keyword(*text)) return *keyword;
        throw py::value_error("Unsupported max_features '" + *text + "'. " + expected);
    }
    if (const auto n = as_unsigned(value)) return MaxFeatures{MaxFeatures::Count{*n}};
    throw py::value_error(std::string("Unsupported max_features value. ") + expected);
}

std::optional<double> parse_optional_positive_f64(std::optional<double> value) {
    if (value && !(std::isfinite(*value) && *value > 0.0)) {
        throw py::value_error("learning_rate must be a finite value greater than 0.");
    }
    return value;
}

std::optional<double> parse_optional_fraction(std::optional<double> value, std::string_view name) {
    if (value && !(std::isfinite(*value) && *value >= 0.0 && *value <= 1.0)) {
        throw py::value_error(std::string(name) + " must be a finite value between 0 and 1.");
    }
    return value;
}

// ---------------------------------------------------------------------------
// Training

// The table is consumed: it is freed before the lock is taken back, so a
// large table never costs other Python threads their turn.
Model train_model_detached(kestrune::Table table, const TrainConfig& config) {
    std::optional<Model> model;
    std::string error;
    {
        py::gil_scoped_release release;
        const kestrune::Table owned = std::move(table);
        auto result = kestrune::train(owned.access(), config);
        if (result) model = std::move(*result);
        else error = result.error().message();
    }
    if (!model) throw py::value_error(error);
    return std::move(*model);
}

py::object train(const py::object& x, const py::object& y, const py::object& algorithm_arg,
                 const py::object& task_arg, const py::object& tree_type_arg, const py::object& criterion_arg,
                 const py::object& canaries_arg, const py::object& bins, const py::object& physical_cores_arg,
                 const py::object& max_depth_arg, const py::object& min_samples_split_arg,
                 const py::object& min_samples_leaf_arg, const py::object& n_trees_arg,
                 const py::object& max_features, const py::object& seed_arg, const py::object& compute_oob_arg,
                 const py::object& learning_rate_arg, const py::object& bootstrap_arg,
                 const py::object& top_gradient_fraction_arg, const py::object& other_gradient_fraction_arg) {
    // Parameter kinds first, in parameter order, before any step below.
    const std::string algorithm = str_argument(algorithm_arg, "algorithm");
    const std::string task_text = str_argument(task_arg, "task");
    const std::string tree_type = str_argument(tree_type_arg, "tree_type");
    const std::string criterion = str_argument(criterion_arg, "criterion");
    const std::uint64_t canaries = extract_unsigned_argument(canaries_arg, "canaries");
    const auto physical_cores = optional_unsigned_argument(physical_cores_arg, "physical_cores");
    const auto max_depth = optional_unsigned_argument(max_depth_arg, "max_depth");
    const auto min_samples_split = optional_unsigned_argument(min_samples_split_arg, "min_samples_split");
    const auto min_samples_leaf = optional_unsigned_argument(min_samples_leaf_arg, "min_samples_leaf");
    const auto n_trees = optional_unsigned_argument(n_trees_arg, "n_trees");
    const auto seed = optional_unsigned_argument(seed_arg, "seed");
    const bool compute_oob = bool_argument(compute_oob_arg, "compute_oob");
    const auto learning_rate = optional_float_argument(learning_rate_arg, "learning_rate");
    const bool bootstrap = bool_argument(bootstrap_arg, "bootstrap");
    const auto top_gradient_fraction = optional_float_argument(top_gradient_fraction_arg, "top_gradient_fraction");
    const auto other_gradient_fraction =
        optional_float_argument(other_gradient_fraction_arg, "other_gradient_fraction");

    const Task task = resolve_task(task_text, x, y);
    const NumericBins parsed_bins = parse_bins(bins);
    // The table is prepared with the thread count training will use (one when
    // the count is invalid: training reports that error next).
    const std::size_t threads = resolve_thread_count(physical_cores, physical_core_count()).value_or(1);
    TrainingTable training =
        build_training_table(x, y, static_cast<std::size_t>(canaries), parsed_bins, threads);

    TrainConfig config;
    config.algorithm = map_algorithm(algorithm);
    config.task = task;
    config.tree_type = map_tree_type(tree_type);
    config.criterion = map_criterion(criterion);
    config.max_depth = parse_optional_positive_usize(max_depth, "max_depth");
    config.min_samples_split = parse_optional_positive_usize(min_samples_split, "min_samples_split");
    config.min_samples_leaf = parse_optional_positive_usize(min_samples_leaf, "min_samples_leaf");
    config.max_features = parse_max_features(max_features);
    config.learning_rate = parse_optional_positive_f64(learning_rate);
    config.top_gradient_fraction = parse_optional_fraction(top_gradient_fraction, "top_gradient_fraction");
    config.other_gradient_fraction = parse_optional_fraction(other_gradient_fraction, "other_gradient_fraction");
    config.physical_cores = physical_cores;
    config.n_trees = n_trees;
    config.seed = seed;
    config.compute_oob = compute_oob;
    config.bootstrap = bootstrap;

    Model model = train_model_detached(std::move(training.table), config);
    return wrap_model(PyModel{std::move(model), std::move(training.labels)});
}

}  // namespace

void register_train_function(py::module_& m) {
    py::options options;
    options.disable_function_signatures();
    // Every parameter is a plain object so that this file, not the binding
    // library, decides each exception type and message.
    m.def("train", &train, py::arg("x"), py::arg("y") = py::none(), py::arg("algorithm") = "dt",
          py::arg("task") = "auto", py::arg("tree_type") = "cart", py::arg("criterion") = "auto",
          py::arg("canaries") = 2, py::arg("bins") = py::none(), py::arg("physical_cores") = py::none(),
          py::arg("max_depth") = py::none(), py::arg("min_samples_split") = py::none(),
          py::arg("min_samples_leaf") = py::none(), py::arg("n_trees") = py::none(),
          py::arg("max_features") = py::none(), py::arg("seed") = py::none(), py::arg("compute_oob") = false,
          py::arg("learning_rate") = py::none(), py::arg("bootstrap") = false,
          py::arg("top_gradient_fraction") = py::none(), py::arg("other_gradient_fraction") = py::none(),
          "train(x, y=None, algorithm=\"dt\", task=\"auto\", tree_type=\"cart\", criterion=\"auto\", canaries=2, "
          "bins=None, physical_cores=None, max_depth=None, min_samples_split=None, min_samples_leaf=None, "
          "n_trees=None, max_features=None, seed=None, compute_oob=False, learning_rate=None, bootstrap=False, "
          "top_gradient_fraction=None, other_gradient_fraction=None)\n--\n\n");
}

}  // namespace kestrune::python
