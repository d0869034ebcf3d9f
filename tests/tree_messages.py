"""What the segment trees log as they grow, read back from their nodes."""


def expansion_messages(tree):
    """The growth's messages for the expanded nodes, depth first (left child first), as the nodes say."""
    out, stack = [], [tree.nodes[0]]
    while stack:
        node = stack.pop()
        if not node.child_indices:
            continue
        children = [tree.nodes[i] for i in node.child_indices]
        out.append(f"Expanding node {node.segment_name or 'root'} with {node.number_of_samples} samples "
                   f"and score = {node.score}")
        out += [f"Creating split {c.segment_name}" for c in children]
        stack.extend(reversed(children))
    return out
