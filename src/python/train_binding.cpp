#include "python/train_binding.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/train.h"
#include "core/train_config.h"
#include "data/binning.h"
#include "python/convert.h"
#include "python/py_model.h"
#include "python/py_table.h"

namespace kestrune::python {
namespace {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Typed arguments, converted the way a binding layer converts parameters.

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

[[noreturn]] void raise_argument_type(std::string_view name, py::handle value, const char* expected) {
    throw py::type_error("argument '" + std::string(name) + "': '" + type_name(value) +
                         "' object cannot be converted to '" + expected + "'");
}

std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

std::string str_argument(py::handle value, std::string_view name) {
    if (!PyUnicode_Check(value.ptr())) raise_argument_type(name, value, "str");
    return utf8(value);
}

// Only True and False: an integer flag would hide a misplaced positional
// argument.
bool bool_argument(py::handle value, std::string_view name) {
    if (!PyBool_Check(value.ptr())) raise_argument_type(name, value, "bool");
    return value.ptr() == Py_True;
}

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

// y.name(), or a null object when y has no such attribute. Any other failure
// of the lookup, and anything the call raises, ends train().
py::object call_method_if_present(py::handle y, const char* name) {
    PyObject* method = PyObject_GetAttrString(y.ptr(), name);
    if (method == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    const py::object hold = py::reinterpret_steal<py::object>(method);
    PyObject* result = PyObject_CallNoArgs(method);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Whether `value` converts to a list whose every element satisfies `element`:
// a sequence other than str. A conversion that fails only answers no; its
// Python error is cleared.
template <class ElementTest>
bool converts_to_list_of(py::handle value, ElementTest&& element) {
    if (!value || PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) return false;
    PyObject* iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        PyErr_Clear();
        return false;
    }
    const py::object hold = py::reinterpret_steal<py::object>(iterator);
    while (PyObject* item = PyIter_Next(iterator)) {
        const py::object held_item = py::reinterpret_steal<py::object>(item);
        if (!element(held_item)) return false;
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// A str whose text can be encoded (a lone surrogate cannot).
bool converts_to_str(py::handle item) {
    if (!PyUnicode_Check(item.ptr())) return false;
    if (PyUnicode_AsUTF8AndSize(item.ptr(), nullptr) != nullptr) return true;
    PyErr_Clear();
    return false;
}

// A signed 64-bit integer through Python's integer protocol: bools and NumPy
// integers pass, floats do not.
bool converts_to_int(py::handle item) {
    const long long value = PyLong_AsLongLong(item.ptr());
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool is_str_list(py::handle v) { return converts_to_list_of(v, converts_to_str); }
bool is_str_list_list(py::handle v) { return converts_to_list_of(v, is_str_list); }
bool is_int_list(py::handle v) { return converts_to_list_of(v, converts_to_int); }
bool is_int_list_list(py::handle v) {
    return converts_to_list_of(v, [](py::handle inner) { return is_int_list(inner); });
}

// NumPy's API when numpy is loaded; until then no ndarray can exist, so the
// module never imports numpy just to ask.
const py::detail::npy_api* loaded_numpy() {
    PyObject* numpy = PyImport_GetModule(py::str("numpy").ptr());
    if (numpy == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    Py_DECREF(numpy);
    return &py::detail::npy_api::get();
}

bool is_ndarray(py::handle v) {
    const py::detail::npy_api* api = loaded_numpy();
    return api != nullptr && api->PyArray_Check_(v.ptr());
}

// A plain ndarray (not a subclass) whose tolist() is NumPy's own: for a
// non-empty array of floating or complex numbers it gives numbers at every
// depth, never strings nor integers, so building that list can be skipped.
// An empty one gives [], which does count as a list, so it is still called.
bool tolist_gives_only_non_integers(py::handle v) {
    const py::detail::npy_api* api = loaded_numpy();
    if (api == nullptr || Py_TYPE(v.ptr()) != api->PyArray_Type_) return false;
    const py::array array = py::reinterpret_borrow<py::array>(v);
    if (array.size() == 0) return false;
    const char kind = array.dtype().kind();
    return kind == 'f' || kind == 'c';
}

// Same reasoning for the strings test: numbers of any kind are never strings.
bool tolist_gives_only_numbers(py::handle v) {
    const py::detail::npy_api* api = loaded_numpy();
    if (api == nullptr || Py_TYPE(v.ptr()) != api->PyArray_Type_) return false;
    const py::array array = py::reinterpret_borrow<py::array>(v);
    if (array.size() == 0) return false;
    const char kind = array.dtype().kind();
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
}

bool is_integer_or_bool_array(py::handle v) {
    if (!is_ndarray(v)) return false;
    const auto& api = py::detail::npy_api::get();
    const auto* proxy = py::detail::array_proxy(v.ptr());
    if (proxy->nd != 1 && proxy->nd != 2) return false;
    for (const py::dtype& accepted : {py::dtype::of<std::int64_t>(), py::dtype::of<std::int32_t>(),
                                      py::dtype::of<bool>()}) {
        if (api.PyArray_EquivTypes_(proxy->descr, accepted.ptr())) return true;
    }
    return false;
}

// The first test that succeeds decides classification. A plain list or tuple
// has neither method and is not an array, so it always means regression; so
// does any y whose values arrive as floats, integral or not.
bool targets_look_like_classes(py::handle y) {
    // Each test looks the method up and calls it anew: a to_pylist() that did
    // not give strings is asked again for integers.
    if (const py::object listed = call_method_if_present(y, "to_pylist");
        is_str_list(listed) || is_str_list_list(listed)) {
        return true;
    }
    if (!tolist_gives_only_numbers(y)) {
        const py::object listed = call_method_if_present(y, "tolist");
        if (is_str_list(listed) || is_str_list_list(listed)) return true;
    }
    if (is_integer_or_bool_array(y)) return true;
    if (is_int_list(call_method_if_present(y, "to_pylist"))) return true;
    if (!tolist_gives_only_non_integers(y)) {
        const py::object listed = call_method_if_present(y, "tolist");
        if (is_int_list(listed) || is_int_list_list(listed)) return true;
    }
    return false;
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
        if (!is_table(x)) throw py::value_error("task='auto' requires y unless x is already a Table.");
        return table_targets_look_like_classes(native_table(x)) ? Task::Classification : Task::Regression;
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
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size)) {
            const std::string text(data, static_cast<std::size_t>(size));
            if (auto keyword = parse_max_features_keyword(text)) return *keyword;
            throw py::value_error("Unsupported max_features '" + text + "'. " + expected);
        }
        PyErr_Clear();  // not encodable: not a usable text, so not a keyword either
    }
    if (PyObject* index = PyNumber_Index(value.ptr())) {
        const unsigned long long n = PyLong_AsUnsignedLongLong(index);
        Py_DECREF(index);
        if (!(n == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            return MaxFeatures{MaxFeatures::Count{n}};
        }
    }
    PyErr_Clear();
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
    TrainingTable training = build_training_table(x, y, static_cast<std::size_t>(canaries), parsed_bins);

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
