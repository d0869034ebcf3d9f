#include "ruko/algorithms/tree_growth.h"

#include <string>
#include <utility>
#include <vector>

#include "ruko/algorithms/native_split.h"
#include "ruko/algorithms/tree_common.h"

namespace ruko::algorithms::growth {
namespace sp = ruko::support;
namespace cm = ruko::algorithms::common;

namespace {

// The node's place in the tree's nodes: `hint` where it is there, else the first place that holds it.
size_t position_of(py::handle nodes, py::handle node, size_t hint, bool must_be_found) {
    if (must_be_found && hint < py::len(nodes) && cm::item(nodes, hint).is(node)) return hint;
    size_t i = 0;
    for (py::handle n : nodes) {
        if (n.is(node)) return i;
        ++i;
    }
    if (must_be_found) sp::raise_value_error("The node being expanded is not in the tree's nodes");
    return i;
}

// Expands one node: its children, or none when it stays a leaf.
std::vector<py::object> expand(py::handle self, py::handle node, const EngineGrowth &engine) {
    if (engine.score_when_expanded) node.attr("score") = self.attr("calculate_score")(node);
    if (sp::truthy(self.attr("stop_split")(node))) return {};
    cm::debug(self, [&] {
        py::object name = node.attr("segment_name");
        return cm::join({py::str("Expanding node "), sp::truthy(name) ? name : py::str("root"), py::str(" with "),
                         node.attr("number_of_samples"), py::str(" samples and score = "), node.attr("score")});
    });
    py::object answer = self.attr("find_best_split")(node);
    if (answer.is_none()) return {};
    BestSplit split = engine.read_split(answer);
    cm::debug(self, [&] {
        return cm::join({py::str("Best split is for feature "), split.feature, py::str(" for value "), split.value,
                         py::str(" with score "), split.score});
    });
    std::optional<Clauses> clauses = engine.clauses(split.feature);
    if (!clauses) return {};
    py::object left = engine.child(node, split, clauses->left, clauses->left_function);
    if (split.left_score) left.attr("score") = split.left_score;
    py::object right = engine.child(node, split, clauses->right, clauses->right_function);
    if (split.right_score) right.attr("score") = split.right_score;
    return {left, right};
}

}  // namespace

void grow(py::handle self, py::object root, const EngineGrowth &engine) {
    py::object nodes = self.attr("nodes");
    native::drop_node_orders(self);
    std::vector<std::pair<py::object, size_t>> stack{{std::move(root), 0}};
    while (!stack.empty()) {
        auto [node, hint] = stack.back();
        stack.pop_back();
        std::vector<py::object> children = expand(self, node, engine);
        if (children.empty()) {
            native::drop_node_orders(self, node);
            continue;
        }
        if (engine.ordered_rows)
            native::split_node_orders(self, node, children,
                                      {engine.ordered_rows(children[0]), engine.ordered_rows(children[1])});
        else
            native::drop_node_orders(self, node);
        size_t parent = position_of(nodes, node, hint, engine.parent_must_be_found);
        py::object indices = node.attr("child_indices");
        for (const py::object &c : children) {
            c.attr("parent_index") = parent;
            indices.attr("append")(py::len(nodes));
            nodes.attr("append")(c);
        }
        size_t n = py::len(nodes);
        stack.emplace_back(children[1], n - 1);
        stack.emplace_back(children[0], n - 2);
    }
    native::drop_node_orders(self);
}

}  // namespace ruko::algorithms::growth
