#include "python/py_model.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include "core/ir/model_json.h"
#include "core/model/predict_error.h"
#include "python/arguments.h"
#include "python/convert.h"
#include "python/native_record.h"

namespace kestrune::python {
namespace {

namespace py = pybind11;

// Rows per LazyFrame batch: bounds the memory one collected slice takes.
constexpr std::uint64_t kLazyFrameBatchRows = 10000;

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// A Table is predicted by reading its binned columns at the model's feature
// indices, so it must have at least the model's features; anything shorter
// would be read out of bounds. More features are fine: the trailing ones are
// never read.
std::optional<PredictError> table_shape_error(const Model& model, const kestrune::Table& table) {
    const std::size_t expected = model.feature_preprocessing().size();
    const std::size_t actual = table.access().n_features();
    if (actual >= expected) return std::nullopt;
    return PredictError{PredictError::FeatureCountMismatch{expected, actual}};
}

// A column matrix arrives only from an array read straight from its buffer,
// where every row has the same length. The same array read row by row would
// fail on row 0, so that is the error reported, keeping both readings
// indistinguishable to the user.
std::optional<PredictError> column_shape_error(const Model& model, const ColumnMatrix& matrix) {
    const std::size_t expected = model.feature_preprocessing().size();
    if (matrix.columns.size() == expected) return std::nullopt;
    return PredictError{PredictError::RaggedRows{0, expected, matrix.columns.size()}};
}

// The two families of core requests, so one dispatch serves both: `Core` is
// what the core returns for one batch, `Result` all batches joined by
// `append`.
struct PointRequest {
    using Core = Model::Predictions;
    using Result = Model::Predictions;
    static std::expected<Core, PredictError> table(const Model& m, const TableAccess& t) { return m.predict_table(t); }
    static auto rows(const Model& m, const RowMatrix& r) { return m.predict_rows(r); }
    static auto columns(const Model& m, InferenceTable::Columns c) { return m.predict_columns(std::move(c)); }
    static auto named(const Model& m, NamedColumns c) { return m.predict_named_columns(std::move(c)); }
    static auto sparse(const Model& m, SparseBinaryColumns s) {
        return m.predict_sparse_binary_columns(s.n_rows, s.n_features, std::move(s.columns));
    }
    static void append(Result& all, Core part) {
        if (all.empty()) {
            all = std::move(part);
        } else {
            all.insert(all.end(), part.begin(), part.end());
        }
    }
};

struct ProbabilityRequest {
    using Core = Model::Probabilities;
    using Result = Model::Probabilities;
    static auto table(const Model& m, const TableAccess& t) { return m.predict_proba_table(t); }
    static auto rows(const Model& m, const RowMatrix& r) { return m.predict_proba_rows(r); }
    static auto columns(const Model& m, InferenceTable::Columns c) { return m.predict_proba_columns(std::move(c)); }
    static auto named(const Model& m, NamedColumns c) { return m.predict_proba_named_columns(std::move(c)); }
    static auto sparse(const Model& m, SparseBinaryColumns s) {
        return m.predict_proba_sparse_binary_columns(s.n_rows, s.n_features, std::move(s.columns));
    }
    // The core's matrix is already the flat row-major buffer NumPy adopts: a
    // single batch is moved over whole, later batches are concatenated.
    static void append(Result& all, Core part) { all.append(std::move(part)); }
};

template <class Request>
using CoreResult = std::expected<typename Request::Core, PredictError>;

// Taken by value: the input is consumed (and freed) by the caller's detached
// section, never with the interpreter lock held.
template <class Request>
CoreResult<Request> run_core(const Model& model, InferenceInput input) {
    return std::visit(
        Overloaded{
            [&](kestrune::Table& table) -> CoreResult<Request> {
                if (auto error = table_shape_error(model, table)) return std::unexpected(std::move(*error));
                return Request::table(model, table.access());
            },
            [&](RowMatrix& rows) -> CoreResult<Request> { return Request::rows(model, rows); },
            [&](ColumnMatrix& matrix) -> CoreResult<Request> {
                if (auto error = column_shape_error(model, matrix)) return std::unexpected(std::move(*error));
                return Request::columns(model, std::move(matrix.columns));
            },
            [&](NamedColumns& columns) -> CoreResult<Request> { return Request::named(model, std::move(columns)); },
            [&](SparseBinaryColumns& sparse) -> CoreResult<Request> {
                return Request::sparse(model, std::move(sparse));
            },
        },
        input);
}

// Runs one core request without the interpreter lock and appends its result
// to `all`, so joining batches is native work done detached too. The error
// text is rendered while still detached; only the exception is raised with
// the lock.
template <class Request>
void predict_detached(const Model& model, InferenceInput input, typename Request::Result& all) {
    std::optional<std::string> error;
    {
        py::gil_scoped_release release;
        auto result = run_core<Request>(model, std::move(input));
        if (result) Request::append(all, std::move(*result));
        else error = result.error().message();
    }
    if (error) throw py::value_error(*error);
}

template <class Request>
typename Request::Result predict_any(const Model& model, py::handle x) {
    typename Request::Result all;
    if (!is_polars_lazyframe(x)) {
        predict_detached<Request>(model, build_inference_input(x), all);
        return all;
    }

    // A LazyFrame is materialised one slice at a time. An exactly full last
    // slice is followed by an empty one, which is what ends the loop. An
    // empty first slice is predicted all the same: what the model refuses for
    // an empty input of any other kind (probabilities of a regression model)
    // it refuses for an empty LazyFrame too.
    std::uint64_t offset = 0;
    while (true) {
        const py::object batch = x.attr("slice")(offset, kLazyFrameBatchRows).attr("collect")();
        const std::uint64_t n = row_count(batch);
        if (n == 0 && offset > 0) break;
        predict_detached<Request>(model, build_inference_input(batch), all);
        if (n < kLazyFrameBatchRows) break;
        offset += n;
    }
    return all;
}

// NumPy takes the vector's buffer over as the array's cells (C order, the
// given shape): the capsule frees it together with the array.
py::array_t<double> adopt_as_array(std::vector<double> cells, std::vector<py::ssize_t> shape) {
    auto owned = std::make_unique<std::vector<double>>(std::move(cells));
    const double* data = owned->data();
    const py::capsule owner(owned.get(), [](void* p) { delete static_cast<std::vector<double>*>(p); });
    owned.release();
    return py::array_t<double>(std::move(shape), data, owner);
}

// Truncation toward zero, saturating: NaN and anything not above zero give 0,
// values beyond the 64-bit range give the largest index.
std::uint64_t label_index(double value) {
    if (!(value > 0.0)) return 0;
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (value >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

py::object decoded_predictions(Model::Predictions predictions, const std::optional<std::vector<std::string>>& labels) {
    if (!labels) {
        const auto size = static_cast<py::ssize_t>(predictions.size());
        return adopt_as_array(std::move(predictions), {size});
    }
    py::list texts(predictions.size());
    for (std::size_t i = 0; i < predictions.size(); ++i) {
        const std::uint64_t index = label_index(predictions[i]);
        if (index >= labels->size()) throw py::value_error("Prediction referenced an unknown string class label.");
        texts[i] = py::str((*labels)[index]);
    }
    return py::module_::import("numpy").attr("array")(texts);
}

// One row per sample, one column per class: the core sizes the matrix by the
// class count even without rows, so an empty result still has the shape a
// non-empty one would.
py::array_t<double> probability_array(ProbabilityMatrix probabilities) {
    const auto shape = std::vector<py::ssize_t>{static_cast<py::ssize_t>(probabilities.rows),
                                                static_cast<py::ssize_t>(probabilities.width)};
    return adopt_as_array(std::move(probabilities.cells), shape);
}

constexpr const char* kNotBuilt = "Model instances are created by train(...)";

const PyModel& checked_model(py::handle self) { return checked_record<PyModel>(self, kNotBuilt); }

py::object predict(py::handle self, const py::object& x) {
    const PyModel& record = checked_model(self);
    return decoded_predictions(predict_any<PointRequest>(record.model, x), record.string_labels);
}

py::object predict_proba(py::handle self, const py::object& x) {
    const PyModel& record = checked_model(self);
    return probability_array(predict_any<ProbabilityRequest>(record.model, x));
}

// The model document as text. Models trained on string targets are refused:
// the document has no place for the label texts, and a reader would get
// numeric codes back without knowing it.
py::str document_text(py::handle self, py::handle pretty_arg, const char* refusal) {
    const PyModel& record = checked_model(self);
    const bool pretty = bool_argument(pretty_arg, "pretty");
    if (record.string_labels) throw py::value_error(refusal);
    return py::str(pretty ? serialize_model_pretty(record.model) : serialize_model(record.model));
}

py::str serialize(py::handle self, py::handle pretty) {
    return document_text(self, pretty, "Serialization is not supported for models trained with string class labels.");
}

py::str to_ir_json(py::handle self, py::handle pretty) {
    return document_text(self, pretty, "IR export is not supported for models trained with string class labels.");
}

py::object deserialize(const py::object& /*cls*/, py::handle serialized) {
    const std::string text = str_argument(serialized, "serialized");
    auto model = deserialize_model(text);
    if (!model) throw py::value_error(model.error().message());
    return wrap_model(PyModel{std::move(*model), std::nullopt});
}

// Pickling (and so copy.deepcopy and joblib) goes through the document plus
// what the document cannot carry: the label texts of a model trained on
// string targets, which serialize refuses but a pickle must keep. The state
// is (version, compact document, labels or None).
constexpr std::int64_t kPickleVersion = 1;

py::tuple pickled_state(const PyModel& record) {
    py::object labels = py::none();
    if (record.string_labels) labels = py::cast(*record.string_labels);
    return py::make_tuple(kPickleVersion, py::str(serialize_model(record.model)), labels);
}

PyModel unpickled_model(const py::tuple& state) {
    if (state.size() != 3 || !py::isinstance<py::int_>(state[0]) || state[0].cast<std::int64_t>() != kPickleVersion ||
        !py::isinstance<py::str>(state[1])) {
        throw py::value_error("Unsupported pickled Model state.");
    }
    std::optional<std::vector<std::string>> labels;
    if (!state[2].is_none()) labels = state[2].cast<std::vector<std::string>>();
    auto model = deserialize_model(state[1].cast<std::string>());
    if (!model) throw py::value_error(model.error().message());
    return PyModel{std::move(*model), std::move(labels)};
}

// A read-only property computed from a built record.
template <class Read>
auto model_property(Read read) {
    return [read](py::handle self) { return read(checked_model(self)); };
}

}  // namespace

void register_model_class(py::module_& m) {
    py::options options;
    options.disable_function_signatures();
    // No py::init: Python code cannot create a Model, only train() can.
    py::class_<PyModel>(m, "Model", py::is_final())
        .def("predict", &predict, py::arg("x"), "predict($self, x)\n--\n\n")
        .def("predict_proba", &predict_proba, py::arg("x"), "predict_proba($self, x)\n--\n\n")
        .def("serialize", &serialize, py::arg("pretty") = false, "serialize($self, pretty=False)\n--\n\n")
        .def("to_ir_json", &to_ir_json, py::arg("pretty") = false, "to_ir_json($self, pretty=False)\n--\n\n")
        .def_property_readonly("tree_count", model_property([](const PyModel& s) { return s.model.tree_count(); }))
        .def(py::pickle([](py::handle self) { return pickled_state(checked_model(self)); }, &unpickled_model))
        .def_property_readonly("algorithm", model_property([](const PyModel& s) { return s.model.training_metadata().algorithm; }))
        .def_property_readonly("task", model_property([](const PyModel& s) { return s.model.training_metadata().task; }))
        .def_property_readonly("tree_type", model_property([](const PyModel& s) { return s.model.training_metadata().tree_type; }))
        .def_property_readonly("criterion", model_property([](const PyModel& s) { return s.model.training_metadata().criterion; }))
        .def_property_readonly("canaries", model_property([](const PyModel& s) { return s.model.canaries(); }))
        .def_property_readonly("max_depth", model_property([](const PyModel& s) { return s.model.max_depth(); }))
        .def_property_readonly("min_samples_split", model_property([](const PyModel& s) { return s.model.min_samples_split(); }))
        .def_property_readonly("min_samples_leaf", model_property([](const PyModel& s) { return s.model.min_samples_leaf(); }))
        .def_property_readonly("n_trees", model_property([](const PyModel& s) { return s.model.n_trees(); }))
        .def_property_readonly("max_features", model_property([](const PyModel& s) { return s.model.max_features(); }))
        .def_property_readonly("seed", model_property([](const PyModel& s) { return s.model.seed(); }))
        .def_property_readonly("compute_oob", model_property([](const PyModel& s) { return s.model.compute_oob(); }))
        .def_property_readonly("bootstrap", model_property([](const PyModel& s) { return s.model.bootstrap(); }))
        .def_property_readonly("oob_score", model_property([](const PyModel& s) { return s.model.oob_score(); }))
        .def_property_readonly("learning_rate", model_property([](const PyModel& s) { return s.model.learning_rate(); }))
        .def_property_readonly("top_gradient_fraction",
                               model_property([](const PyModel& s) { return s.model.top_gradient_fraction(); }))
        .def_property_readonly("other_gradient_fraction",
                               model_property([](const PyModel& s) { return s.model.other_gradient_fraction(); }));
    py::object model_class = m.attr("Model");
    model_class.attr("deserialize") = py::reinterpret_steal<py::object>(PyClassMethod_New(
        py::cpp_function(&deserialize, py::name("deserialize"), py::scope(model_class), py::arg("cls"),
                         py::arg("serialized"), "deserialize($cls, serialized)\n--\n\n")
            .ptr()));
}

py::object wrap_model(PyModel model) { return py::cast(std::move(model)); }

}  // namespace kestrune::python
