#include "client/ProcessTree.h"

#include <algorithm>
#include <functional>
#include <iomanip>
#include <map>
#include <string>

#include "client/EventJson.h"
#include "client/TimeFormat.h"

namespace quorvel::client {

namespace {

const char* OriginName(InstanceOrigin origin) {
    switch (origin) {
        case InstanceOrigin::Listed:
            return "listed";
        case InstanceOrigin::Started:
            return "started";
        case InstanceOrigin::Unseen:
            return "unseen";
    }
    return "unseen";
}

// Table cells: a start the capture saw, the list's creation time, or when
// the process was first seen.
std::string StartCell(const ProcessInstance& p, const TreeTableForms& forms) {
    const std::string time = forms.Time(p.Start);
    switch (p.Origin) {
        case InstanceOrigin::Started:
            return time;
        case InstanceOrigin::Listed:
            return p.StartKnown ? time + " (running)" : "? (running at " + time + ")";
        case InstanceOrigin::Unseen:
            return "? (seen " + time + ")";
    }
    return "?";
}

std::string ExitCell(const ProcessInstance& p, const TreeTableForms& forms) {
    if (!p.Ended) return "-";
    return p.EndInferred ? "by " + forms.Time(p.End) : forms.Time(p.End);
}

void Walk(const ProcessTree& tree, const std::vector<size_t>& level, size_t depth,
          const std::function<void(const TreeNode&, size_t)>& visit) {
    for (size_t index : level) {
        visit(tree.Nodes[index], depth);
        Walk(tree, tree.Nodes[index].Children, depth + 1, visit);
    }
}

nlohmann::ordered_json NodeJson(const ProcessTree& tree, const TreeNode& node) {
    const ProcessInstance& p = *node.Process;
    nlohmann::ordered_json j;
    j["pid"] = p.ProcessId;
    j["parent_pid"] = p.ParentId;
    j["process_key"] = p.Key;
    j["image"] = p.Image ? nlohmann::ordered_json(*p.Image) : nlohmann::ordered_json(nullptr);
    j["origin"] = OriginName(p.Origin);
    j["start"] = p.StartKnown ? nlohmann::ordered_json(FormatLocalTime(p.Start))
                              : nlohmann::ordered_json(nullptr);
    // Where the start is unknown: when the process was first seen or listed.
    j["first_seen"] = FormatLocalTime(p.Start);
    j["exit"] =
        p.Ended ? nlohmann::ordered_json(FormatLocalTime(p.End)) : nlohmann::ordered_json(nullptr);
    // An exit without its record: the id's next start shows it came by then.
    j["exit_inferred"] = p.EndInferred;
    j["children"] = nlohmann::ordered_json::array();
    for (size_t child : node.Children) j["children"].push_back(NodeJson(tree, tree.Nodes[child]));
    return j;
}

}  // namespace

ProcessTree BuildProcessTree(const std::vector<const ProcessInstance*>& instances) {
    ProcessTree tree;
    std::map<std::string, size_t> byKey;
    for (const ProcessInstance* p : instances) {
        byKey[p->Key] = tree.Nodes.size();
        tree.Nodes.push_back(TreeNode{p, {}});
    }
    for (size_t i = 0; i < tree.Nodes.size(); ++i) {
        const ProcessInstance& p = *tree.Nodes[i].Process;
        const auto parent = p.ParentKey ? byKey.find(*p.ParentKey) : byKey.end();
        if (parent != byKey.end() && parent->second != i) {
            tree.Nodes[parent->second].Children.push_back(i);
        } else {
            tree.Roots.push_back(i);
        }
    }
    const auto byStart = [&](size_t a, size_t b) {
        const ProcessInstance& x = *tree.Nodes[a].Process;
        const ProcessInstance& y = *tree.Nodes[b].Process;
        const int64_t tx = TimeOrder(x.Start), ty = TimeOrder(y.Start);
        return tx != ty ? tx < ty : x.ProcessId < y.ProcessId;
    };
    std::stable_sort(tree.Roots.begin(), tree.Roots.end(), byStart);
    for (TreeNode& node : tree.Nodes) {
        std::stable_sort(node.Children.begin(), node.Children.end(), byStart);
    }
    return tree;
}

void WriteTreeTable(std::ostream& out, const ProcessTree& tree, const TreeTableForms& given) {
    TreeTableForms forms = given;
    if (!forms.Time) forms.Time = [](const TimeStamp& t) { return FormatLocalTime(t); };
    if (!forms.Image) forms.Image = [](const std::string& image) { return image; };
    struct Row {
        std::string Pid, Start, Exit, Image;
    };
    std::vector<Row> rows{{"PID", "START", "EXIT", "IMAGE"}};
    Walk(tree, tree.Roots, 0, [&](const TreeNode& node, size_t depth) {
        const ProcessInstance& p = *node.Process;
        rows.push_back({std::to_string(p.ProcessId), StartCell(p, forms), ExitCell(p, forms),
                        std::string(depth * 2, ' ') + (p.Image ? forms.Image(*p.Image) : "?")});
    });
    size_t pid = 0, start = 0, exit = 0;
    for (const Row& r : rows) {
        pid = std::max(pid, r.Pid.size());
        start = std::max(start, r.Start.size());
        exit = std::max(exit, r.Exit.size());
    }
    for (const Row& r : rows) {
        out << std::right << std::setw(static_cast<int>(pid)) << r.Pid << "  " << std::left
            << std::setw(static_cast<int>(start)) << r.Start << "  "
            << std::setw(static_cast<int>(exit)) << r.Exit << "  " << r.Image << "\n";
    }
    out << std::right;
}

nlohmann::ordered_json TreeJson(const ProcessTree& tree) {
    nlohmann::ordered_json j;
    j["schema_version"] = kTreeSchemaVersion;
    j["source"] = "tree";
    j["processes"] = nlohmann::ordered_json::array();
    for (size_t root : tree.Roots) j["processes"].push_back(NodeJson(tree, tree.Nodes[root]));
    return j;
}

}  // namespace quorvel::client
