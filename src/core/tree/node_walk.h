// walk_from_root: the one traversal of a standard tree's node array, shared by
// export (depths) and import (is the node graph a tree?).
//
//   1. Start at `root` with depth 0 on an explicit stack (a degenerate tree
//      may be as deep as it has nodes; recursion would overflow the stack).
//   2. Pop a node; if it was reached before, stop and report it. Otherwise
//      mark it, call visit(node, depth) and push its children so that they
//      pop in the order children_of lists them (left before right, multiway
//      branches in order), each at depth + 1.
// children_of(node, emit) calls emit(child) for each child in order; every
// index it emits and `root` must be below `node_count` (the caller checks
// untrusted documents first). Nodes never reached are simply not visited.
// Returns the first node reached twice (a cycle or a shared child), if any.
// Pure apart from the callbacks; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune {

template <class ChildrenOf, class Visit>
std::optional<std::size_t> walk_from_root(std::size_t node_count, std::size_t root, ChildrenOf&& children_of,
                                          Visit&& visit) {
    std::vector<bool> reached(node_count, false);
    std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};  // node, depth
    std::vector<std::size_t> children;
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (reached[node]) return node;
        reached[node] = true;
        visit(node, depth);
        children.clear();
        children_of(node, [&](std::size_t child) { children.push_back(child); });
        for (auto child = children.rbegin(); child != children.rend(); ++child) stack.emplace_back(*child, depth + 1);
    }
    return std::nullopt;
}

}  // namespace kestrune
