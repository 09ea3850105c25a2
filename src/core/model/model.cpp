/*
 * Routes each Model request to the trained family held in `kind`, using std::visit over a set of
 * free overloads in the anonymous namespace, one per family and request kind. Requests on raw
 * input first build an InferenceTable from the model's own feature_preprocessing. They then go
 * through predict_built or predict_proba_built, which return the table's error before any family
 * is asked. Single trees are predicted row by row here, while forests and boosted ensembles hand
 * the whole table to their own methods. Every settings accessor rebuilds TrainingMetadata through
 * the same dispatch and reads one field of it.
 */
#include "core/model/model.h"

namespace kestrune {
namespace {

// ---- Dispatch: one overload per model family. ----

const std::vector<FeaturePreprocessing>& preprocessing_of(const DecisionTreeClassifier& tree) {
    return tree.feature_preprocessing;
}

// One slot per table row, each filled from the tree's own row prediction; a table with zero rows
// yields an empty vector and the tree is never called.
Model::Predictions predict_table_of(const DecisionTreeClassifier& tree, const TableAccess& table) {
    Model::Predictions out(table.n_rows());
    for (std::size_t r = 0; r < out.size(); ++r) out[r] = tree.predict_row(table, r);
    return out;
}

std::expected<Model::Probabilities, PredictError> predict_proba_table_of(const DecisionTreeClassifier& tree,
                                                                         const TableAccess& table) {
    // The shape is fixed before any row is filled: n_rows by n_classes, all 0.0, so a table
    // without rows still gives width n_classes. Each row's span is passed to
    // predict_proba_row_into, which writes into the shared buffer in place.
    Model::Probabilities out = ProbabilityMatrix::zeros(table.n_rows(), tree.n_classes());
    for (std::size_t r = 0; r < out.rows; ++r) tree.predict_proba_row_into(table, r, out.row(r));
    return out;
}

// Passes the tree's class_labels member through as it stands.
std::optional<std::vector<double>> class_labels_of(const DecisionTreeClassifier& tree) { return tree.class_labels; }

TrainingMetadata training_metadata_of(const DecisionTreeClassifier& tree) { return tree.training_metadata(); }

// A single tree counts as one whatever its size.
std::size_t tree_count_of(const DecisionTreeClassifier&) { return 1; }

const std::vector<FeaturePreprocessing>& preprocessing_of(const DecisionTreeRegressor& tree) {
    return tree.feature_preprocessing;
}

Model::Predictions predict_table_of(const DecisionTreeRegressor& tree, const TableAccess& table) {
    Model::Predictions out(table.n_rows());
    for (std::size_t r = 0; r < out.size(); ++r) out[r] = tree.predict_row(table, r);
    return out;
}

// A regressor has no classes, so every request is refused without reading the table.
std::expected<Model::Probabilities, PredictError> predict_proba_table_of(const DecisionTreeRegressor&,
                                                                         const TableAccess&) {
    return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
}

// Regression records no class labels.
std::optional<std::vector<double>> class_labels_of(const DecisionTreeRegressor&) { return std::nullopt; }

TrainingMetadata training_metadata_of(const DecisionTreeRegressor& tree) { return tree.training_metadata(); }

std::size_t tree_count_of(const DecisionTreeRegressor&) { return 1; }

const std::vector<FeaturePreprocessing>& preprocessing_of(const RandomForest& forest) {
    return forest.feature_preprocessing;
}

// Ensembles predict the whole table through their own method instead of the per-row loop used for
// single trees.
Model::Predictions predict_table_of(const RandomForest& forest, const TableAccess& table) {
    return forest.predict_table(table);
}

std::expected<Model::Probabilities, PredictError> predict_proba_table_of(const RandomForest& forest,
                                                                         const TableAccess& table) {
    return forest.predict_proba_table(table);
}

// For forests the labels come from a method call, not from a stored field as for the classifier
// tree.
std::optional<std::vector<double>> class_labels_of(const RandomForest& forest) { return forest.class_labels(); }

TrainingMetadata training_metadata_of(const RandomForest& forest) { return forest.training_metadata(); }

std::size_t tree_count_of(const RandomForest& forest) { return forest.trees.size(); }

const std::vector<FeaturePreprocessing>& preprocessing_of(const GradientBoostedTrees& boosted) {
    return boosted.feature_preprocessing;
}

Model::Predictions predict_table_of(const GradientBoostedTrees& boosted, const TableAccess& table) {
    return boosted.predict_table(table);
}

std::expected<Model::Probabilities, PredictError> predict_proba_table_of(const GradientBoostedTrees& boosted,
                                                                         const TableAccess& table) {
    return boosted.predict_proba_table(table);
}

std::optional<std::vector<double>> class_labels_of(const GradientBoostedTrees& boosted) { return boosted.labels(); }

TrainingMetadata training_metadata_of(const GradientBoostedTrees& boosted) { return boosted.training_metadata(); }

// An ensemble that holds no trees reports 0 here.
std::size_t tree_count_of(const GradientBoostedTrees& boosted) { return boosted.trees.size(); }

// ---- Raw input: the table's own error comes first. ----

std::expected<Model::Predictions, PredictError> predict_built(const Model& model, InferenceTable::Result table) {
    // Moving out of the failed result moves the PredictError instead of copying its strings.
    if (!table) return std::unexpected(std::move(table).error());
    return model.predict_table(*table);
}

std::expected<Model::Probabilities, PredictError> predict_proba_built(const Model& model,
                                                                      InferenceTable::Result table) {
    // Because the input is checked first, a regressor given rows of the wrong width reports that
    // input error, not ProbabilityPredictionRequiresClassification.
    if (!table) return std::unexpected(std::move(table).error());
    return model.predict_proba_table(*table);
}

}  // namespace

const std::vector<FeaturePreprocessing>& Model::feature_preprocessing() const {
    // The explicit reference return type matters: without it the lambda would return the vector by
    // value, and this function would hand back a reference to a destroyed temporary.
    return std::visit([](const auto& m) -> const std::vector<FeaturePreprocessing>& { return preprocessing_of(m); },
                      kind);
}

Model::Predictions Model::predict_table(const TableAccess& table) const {
    // Every overload returns Predictions, which std::visit requires so that all alternatives share
    // one return type.
    return std::visit([&](const auto& m) { return predict_table_of(m, table); }, kind);
}

std::expected<Model::Probabilities, PredictError> Model::predict_proba_table(const TableAccess& table) const {
    return std::visit([&](const auto& m) { return predict_proba_table_of(m, table); }, kind);
}

std::expected<Model::Predictions, PredictError> Model::predict_rows(const InferenceTable::Rows& rows) const {
    // The table is built against this model's own feature_preprocessing, so the input is checked
    // against the feature list the model expects.
    return predict_built(*this, InferenceTable::from_rows(rows, feature_preprocessing()));
}

std::expected<Model::Predictions, PredictError> Model::predict_columns(InferenceTable::Columns columns) const {
    // columns is taken by value and moved on, so a caller passing an rvalue hands its data to the
    // table builder without a second copy.
    return predict_built(*this, InferenceTable::from_columns(std::move(columns), feature_preprocessing()));
}

std::expected<Model::Predictions, PredictError> Model::predict_named_columns(
    InferenceTable::NamedColumns columns) const {
    return predict_built(*this, InferenceTable::from_named_columns(std::move(columns), feature_preprocessing()));
}

std::expected<Model::Predictions, PredictError> Model::predict_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, InferenceTable::SparseColumns columns) const {
    // Same path as the dense forms; the explicit n_rows and n_features reach the builder together
    // with the model's preprocessing.
    return predict_built(*this, InferenceTable::from_sparse_binary_columns(n_rows, n_features, std::move(columns),
                                                                           feature_preprocessing()));
}

std::expected<Model::Probabilities, PredictError> Model::predict_proba_rows(const InferenceTable::Rows& rows) const {
    // The probability requests repeat the table build of their prediction counterparts, so both
    // report the same input errors.
    return predict_proba_built(*this, InferenceTable::from_rows(rows, feature_preprocessing()));
}

std::expected<Model::Probabilities, PredictError> Model::predict_proba_columns(InferenceTable::Columns columns) const {
    return predict_proba_built(*this, InferenceTable::from_columns(std::move(columns), feature_preprocessing()));
}

std::expected<Model::Probabilities, PredictError> Model::predict_proba_named_columns(
    InferenceTable::NamedColumns columns) const {
    return predict_proba_built(*this,
                               InferenceTable::from_named_columns(std::move(columns), feature_preprocessing()));
}

std::expected<Model::Probabilities, PredictError> Model::predict_proba_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, InferenceTable::SparseColumns columns) const {
    return predict_proba_built(*this, InferenceTable::from_sparse_binary_columns(n_rows, n_features,
                                                                                 std::move(columns),
                                                                                 feature_preprocessing()));
}

std::optional<std::vector<double>> Model::class_labels() const {
    return std::visit([](const auto& m) { return class_labels_of(m); }, kind);
}

TrainingMetadata Model::training_metadata() const {
    // Built fresh on every call; the model caches no metadata.
    return std::visit([](const auto& m) { return training_metadata_of(m); }, kind);
}

// Each accessor below builds the whole TrainingMetadata record again to read one field, so code
// that reads many settings should call training_metadata() once and keep the result.
std::optional<std::uint64_t> Model::max_depth() const { return training_metadata().max_depth; }
std::optional<std::uint64_t> Model::min_samples_split() const { return training_metadata().min_samples_split; }
std::optional<std::uint64_t> Model::min_samples_leaf() const { return training_metadata().min_samples_leaf; }
std::optional<std::uint64_t> Model::n_trees() const { return training_metadata().n_trees; }
std::optional<std::uint64_t> Model::max_features() const { return training_metadata().max_features; }
std::optional<std::uint64_t> Model::seed() const { return training_metadata().seed; }
std::optional<double> Model::oob_score() const { return training_metadata().oob_score; }
std::optional<double> Model::learning_rate() const { return training_metadata().learning_rate; }
std::optional<double> Model::top_gradient_fraction() const { return training_metadata().top_gradient_fraction; }
std::optional<double> Model::other_gradient_fraction() const { return training_metadata().other_gradient_fraction; }
// canaries and compute_oob are always present in the record, so these two need no optional.
std::uint64_t Model::canaries() const { return training_metadata().canaries; }
bool Model::compute_oob() const { return training_metadata().compute_oob; }
// An absent bootstrap reads as false, so a family that records no setting looks the same as one
// trained with bootstrap off.
bool Model::bootstrap() const { return training_metadata().bootstrap.value_or(false); }

std::size_t Model::tree_count() const {
    // Counts the trees the family actually holds rather than reading TrainingMetadata::n_trees.
    return std::visit([](const auto& m) { return tree_count_of(m); }, kind);
}

}  // namespace kestrune
