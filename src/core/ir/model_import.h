// model_from_ir: a working Model rebuilt from a model document, written by this
// system or by another producer of the same format.
//
// Checks and builds in this order; the first failure is returned and nothing
// of the partial model survives:
//   1. ir_version "1.0.0", format_name "kestrune-ir";
//   2. no missing-value or categorical support, threshold comparison
//      "leq_left_gt_right", nan policy "not_supported";
//   3. algorithm, task, tree type and criterion texts to their enums;
//   4. feature_preprocessing_from_ir;
//   5. the settings every tree shares: feature count from the input schema,
//      max_depth / min_samples_split / min_samples_leaf from the metadata
//      (8 / 2 / 1 when absent), every other learner option zero, the canary
//      count, and classification_labels when the document has them;
//   6. by algorithm: "dt" needs exactly one tree; "rf" rebuilds every tree
//      with the document's task and assembles the forest (at least one tree,
//      which every forest prediction starts from); "gbm" rebuilds every tree
//      as a regression tree (members add raw scores, whatever the task) and
//      assembles the ensemble with one weight per tree and, for
//      classification, exactly two labels.
// Members not named above (producer, num_features, aggregation kind, output
// schema but class_order, postprocessing, integrity, ...) are not read.
// The per-tree checks, including those that keep prediction in bounds, are
// in tree/tree_ir.h, whose helpers this header makes available too.
// Reading JSON text into the records is json_reader's job.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "core/ir/ir_document.h"
#include "core/ir/ir_error.h"
#include "core/model/model.h"
#include "core/train_config.h"
#include "core/tree/tree_ir.h"
#include "data/binning.h"

namespace kestrune {

std::expected<Model, IrError> model_from_ir(ir::ModelPackageIr document);

// One entry per input_schema feature, each set by the binning entry naming
// it (a later entry for the same feature wins).
std::expected<std::vector<FeaturePreprocessing>, IrError> feature_preprocessing_from_ir(
    const ir::ModelPackageIr& document);

// output_schema.class_order, else training_metadata.class_labels, else
// MissingClassLabels.
std::expected<std::vector<double>, IrError> classification_labels(const ir::ModelPackageIr& document);

// One single-tree model from one tree definition: the representation must fit
// the task and tree type, a classification tree needs labels, and a
// regression tree type is cart, randomized or oblivious.
std::expected<Model, IrError> single_model_from_ir_parts(Task task, const IrTreeSettings& settings,
                                                         const std::optional<std::vector<double>>& class_labels,
                                                         const ir::TreeDefinition& tree);

}  // namespace kestrune
