// model_to_ir: the one export path of a trained Model into its document.
//
//   1. Trees: a single tree gives [to_ir_tree()]; a forest or boosted ensemble
//      one definition per member, in member order, as the members give them.
//   2. Representation: that of the first tree; with no trees, oblivious levels
//      for the oblivious tree type, else node trees.
//   3. Aggregation by family: identity with weight [1.0] for a single tree;
//      average (regression) or average_class_probabilities (classification)
//      with weight 1.0 per tree for a forest; sum_tree_outputs (regression)
//      or sum_tree_outputs_then_sigmoid (classification) with the stored
//      per-tree weights and the base score, not normalised, for boosting.
//   4. Producer, model section, input schema (one feature per preprocessing
//      entry), output schema (class_order = the labels for classification),
//      inference options, preprocessing (a copy of every entry), the
//      postprocessing step (labels or identity), the family's training
//      metadata and the capability list, all with this system's fixed texts.
// Model::tree_count() is the length of the list of step 1.
// A classification model without labels or an ensemble nested in an ensemble
// cannot come from training or import; both are internal faults.
// JSON text is written elsewhere (json_writer); import is model_import.
// Pure functions of the model; safe from any thread.
#pragma once

#include "core/ir/ir_document.h"
#include "core/model/model.h"

namespace kestrune {

ir::ModelPackageIr model_to_ir(const Model& model);

}  // namespace kestrune
