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

// The node's split by the engine's steps, or none when it stays a leaf.
std::optional<NodeSplit> engine_split(py::handle self, py::handle node, const EngineGrowth &engine) {
    if (engine.score_when_expanded) node.attr("score") = self.attr("calculate_score")(node);
    if (sp::truthy(self.attr("stop_split")(node))) return std::nullopt;
    cm::debug(self, [&] {
        py::object name = node.attr("segment_name");
        return cm::join({py::str("Expanding node "), sp::truthy(name) ? name : py::str("root"), py::str(" with "),
                         node.attr("number_of_samples"), py::str(" samples and score = "), node.attr("score")});
    });
    py::object answer = self.attr("find_best_split")(node);
    if (answer.is_none()) return std::nullopt;
    BestSplit split = engine.read_split(answer);
    cm::debug(self, [&] {
        return cm::join({py::str("Best split is for feature "), split.feature, py::str(" for value "), split.value,
                         py::str(" with score "), split.score});
    });
    std::optional<Clauses> clauses = engine.clauses(split.feature);
    if (!clauses) return std::nullopt;
    return NodeSplit{std::move(split), *clauses};
}

py::object make_child(py::handle node, const NodeSplit &split, size_t which, const EngineGrowth &engine) {
    const Clauses &c = split.clauses;
    py::object child = engine.child(node, split.best, which == 0 ? c.left : c.right,
                                    which == 0 ? c.left_function : c.right_function);
    const py::object &score = which == 0 ? split.best.left_score : split.best.right_score;
    if (child && score) child.attr("score") = score;
    return child;
}

// A node being split: its children, made at once or one at a time, and the next to grow.
struct Frame {
    py::object node;
    NodeSplit split;
    std::vector<std::pair<py::object, size_t>> children;  // made at once, with their places in the tree's nodes
    size_t next = 0;
    py::object parent;  // children made one at a time: the node it joins once grown
};

}  // namespace

void grow(py::handle self, py::object root, const EngineGrowth &engine) {
    const bool one_at_a_time = static_cast<bool>(engine.join);
    py::object nodes = one_at_a_time ? py::object() : py::object(self.attr("nodes"));
    native::drop_node_orders(self);
    std::vector<Frame> stack;
    // Puts a node that splits on the stack (its children made, where they are made at once); false
    // for a leaf.
    auto open = [&](const py::object &node, size_t hint, const py::object &parent) {
        std::optional<NodeSplit> split = engine.split ? engine.split(node) : engine_split(self, node, engine);
        if (!split) {
            native::drop_node_orders(self, node);
            return false;
        }
        Frame frame{node, std::move(*split), {}, 0, parent};
        if (!one_at_a_time) {
            std::vector<py::object> children{make_child(node, frame.split, 0, engine),
                                             make_child(node, frame.split, 1, engine)};
            if (engine.ordered_rows)
                native::split_node_orders(self, node, children,
                                          {engine.ordered_rows(children[0]), engine.ordered_rows(children[1])});
            else
                native::drop_node_orders(self, node);
            size_t place = position_of(nodes, node, hint, engine.parent_must_be_found);
            py::object indices = node.attr("child_indices");
            for (const py::object &c : children) {
                c.attr("parent_index") = place;
                frame.children.emplace_back(c, py::len(nodes));
                indices.attr("append")(py::len(nodes));
                nodes.attr("append")(c);
            }
        }
        stack.push_back(std::move(frame));
        return true;
    };
    open(root, 0, py::object());
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == 2) {
            Frame done = std::move(top);
            stack.pop_back();
            if (one_at_a_time && done.parent) engine.join(done.parent, done.node);
            continue;
        }
        size_t which = top.next++;
        py::object node = top.node;
        if (!one_at_a_time) {
            auto [child, place] = top.children[which];
            open(child, place, node);
            continue;
        }
        py::object child = make_child(node, top.split, which, engine);
        if (child && !open(child, 0, node)) engine.join(node, child);
    }
    native::drop_node_orders(self);
}

}  // namespace ruko::algorithms::growth
