"""The nodes of a grown tree, read from their children."""


def nodes(tree):
    """Every node of the tree, depth first, a node before its children (the first child first)."""
    out, stack = [], [tree]
    while stack:
        node = stack.pop()
        out.append(node)
        stack.extend(reversed(node.children))
    return out
