#include "runtime/expr/ast.h"

#include <new>

namespace qm::expr {

// The children of every child that has any join this node's own list before that child goes,
// so that no node is freed with a child of its own. Only when memory runs out while they join
// does a child free the rest of its subtree itself, in the same way.
void Node::freeTallTree() noexcept {
    while (!children.empty()) {
        NodePtr child = std::move(children.back());
        children.pop_back();
        if (!child) continue;
        try {
            for (NodePtr& grandchild : child->children) {
                if (grandchild) children.push_back(std::move(grandchild));
            }
        } catch (const std::bad_alloc&) {
        }
    }
}

}  // namespace qm::expr
