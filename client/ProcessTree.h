// The process tree of a run or capture: every process the join came to
// know, under the parent it was started by, with its start, exit and image.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "client/ProcessJoin.h"

namespace quorvel::client {

struct TreeNode {
    const ProcessInstance* Process = nullptr;
    std::vector<size_t> Children;  // into ProcessTree::Nodes, by start
};

struct ProcessTree {
    std::vector<TreeNode> Nodes;
    std::vector<size_t> Roots;  // processes whose parent is not known, by start
};

// A child sits under the parent instance its start named; one whose parent
// is unknown is a root.
ProcessTree BuildProcessTree(const std::vector<const ProcessInstance*>& instances);

// schema_version of the tree document (docs/quorvel-tree.schema.json); it
// changes apart from the events'.
inline constexpr int kTreeSchemaVersion = 1;

// How the table shows a time and an image to people: the output gives the
// time its offset and the image its drive letter, as in the events' table.
// By default, the local time as the records have it and the kernel form.
struct TreeTableForms {
    std::function<std::string(const TimeStamp&)> Time;
    std::function<std::string(const std::string& image)> Image;
};

// Aligned columns PID, START, EXIT, IMAGE; the image indented by depth.
void WriteTreeTable(std::ostream& out, const ProcessTree& tree, const TreeTableForms& forms = {});
// One JSON document: {"schema_version", "source": "tree", "processes": [...]}
// with each process's "children" nested inside it.
nlohmann::ordered_json TreeJson(const ProcessTree& tree);

}  // namespace quorvel::client
