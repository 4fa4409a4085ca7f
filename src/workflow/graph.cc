// The agent graph of a workflow: predecessors, the run order and cycles.
// Everything works on agent indices in name order (the order of the agents
// map), is iterative and takes time linear in agents and edges (plus the
// sorting of names), so no file can exhaust the stack or the clock.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "workflow/spec.h"

namespace kelto::workflow {
namespace {

// Predecessor lists by agent index, each sorted and without repeats.
struct Graph {
  std::vector<std::string_view> names;  // by index, ascending
  std::vector<std::vector<size_t>> preds;

  explicit Graph(const Spec& spec) {
    names.reserve(spec.agents.size());
    for (const auto& entry : spec.agents) names.push_back(entry.first);
    preds.resize(names.size());
    size_t i = 0;
    for (const auto& [name, agent] : spec.agents) {
      for (const std::string& dep : agent.depends_on) {
        if (auto j = Index(dep)) preds[i].push_back(*j);
      }
      ++i;
    }
    for (const Route& r : spec.routing) {
      auto from = Index(r.from);
      auto to = Index(r.to);
      if (from && to) preds[*to].push_back(*from);
    }
    for (auto& p : preds) {
      std::sort(p.begin(), p.end());
      p.erase(std::unique(p.begin(), p.end()), p.end());
    }
  }

  std::optional<size_t> Index(std::string_view name) const {
    auto it = std::lower_bound(names.begin(), names.end(), name);
    if (it == names.end() || *it != name) return std::nullopt;
    return static_cast<size_t>(it - names.begin());
  }
};

// The cycle path among the agents still `remaining`: a depth-first walk
// from each of them in name order, over predecessors in name order, until
// a predecessor on the path closes a cycle; the cycle reads in the
// direction of the dependencies.
std::string CyclePath(const Graph& g, const std::vector<bool>& remaining) {
  enum class Mark { kNew, kOnPath, kDone };
  std::vector<Mark> mark(g.names.size(), Mark::kNew);
  std::vector<size_t> position(g.names.size(), 0);  // on the path: its place
  struct Frame {
    size_t agent;
    size_t next = 0;  // the next predecessor to consider
  };
  std::vector<Frame> stack;
  std::vector<size_t> path;
  for (size_t start = 0; start < g.names.size(); ++start) {
    if (!remaining[start] || mark[start] != Mark::kNew) continue;
    stack.push_back({start});
    mark[start] = Mark::kOnPath;
    position[start] = path.size();
    path.push_back(start);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const auto& preds = g.preds[f.agent];
      if (f.next == preds.size()) {
        mark[f.agent] = Mark::kDone;
        path.pop_back();
        stack.pop_back();
        continue;
      }
      const size_t p = preds[f.next++];
      if (!remaining[p] || mark[p] == Mark::kDone) continue;
      if (mark[p] == Mark::kOnPath) {
        std::vector<size_t> cycle(path.begin() + static_cast<std::ptrdiff_t>(position[p]),
                                  path.end());
        cycle.push_back(p);
        std::reverse(cycle.begin(), cycle.end());
        std::string text;
        for (size_t k = 0; k < cycle.size(); ++k) {
          if (k) text += " \u2192 ";
          text += g.names[cycle[k]];
        }
        return text;
      }
      mark[p] = Mark::kOnPath;
      position[p] = path.size();
      path.push_back(p);
      stack.push_back({p});
    }
  }
  return "";
}

std::vector<const Route*> RoutesWhere(const Spec& spec, std::string_view agent, bool inbound) {
  std::vector<const Route*> out;
  for (const Route& r : spec.routing)
    if ((inbound ? r.to : r.from) == agent) out.push_back(&r);
  return out;
}

}  // namespace

std::map<std::string, std::vector<std::string>> Spec::Edges() const {
  Graph g(*this);
  std::map<std::string, std::vector<std::string>> out;
  for (size_t i = 0; i < g.names.size(); ++i) {
    std::vector<std::string> names;
    names.reserve(g.preds[i].size());
    for (size_t p : g.preds[i]) names.emplace_back(g.names[p]);
    out.emplace_hint(out.end(), std::string(g.names[i]), std::move(names));
  }
  return out;
}

Ordering Spec::OrderOrCycle() const {
  Graph g(*this);
  const size_t n = g.names.size();
  // Level by level: a level is every agent whose last predecessor joined
  // the order in the level before (the first, those without any).
  std::vector<size_t> waiting(n);  // predecessors not yet in the order
  std::vector<std::vector<size_t>> succs(n);
  std::vector<size_t> level;
  for (size_t i = 0; i < n; ++i) {
    waiting[i] = g.preds[i].size();
    for (size_t p : g.preds[i]) succs[p].push_back(i);
    if (waiting[i] == 0) level.push_back(i);
  }
  Ordering out;
  out.order.reserve(n);
  std::vector<bool> remaining(n, true);
  while (!level.empty()) {
    std::sort(level.begin(), level.end());
    std::vector<size_t> next;
    for (size_t i : level) {
      out.order.emplace_back(g.names[i]);
      remaining[i] = false;
      for (size_t s : succs[i])
        if (--waiting[s] == 0) next.push_back(s);
    }
    level = std::move(next);
  }
  if (out.order.size() == n) return out;
  CycleError cycle;
  for (size_t i = 0; i < n; ++i)
    if (remaining[i]) cycle.agents.emplace_back(g.names[i]);
  cycle.message = "dependency cycle among agents: " + CyclePath(g, remaining);
  out.cycle = std::move(cycle);
  return out;
}

base::Result<std::vector<std::string>> Spec::Order() const {
  Ordering o = OrderOrCycle();
  if (o.cycle) return base::Fail(o.cycle->message, base::Code::kInvalid);
  return std::move(o.order);
}

std::vector<const Route*> Spec::Inbound(std::string_view agent) const {
  return RoutesWhere(*this, agent, true);
}

std::vector<const Route*> Spec::Outbound(std::string_view agent) const {
  return RoutesWhere(*this, agent, false);
}

namespace {

// The agents, sorted, that no route ends at (`to`) or starts from.
std::vector<std::string> Unrouted(const Spec& spec, bool by_to) {
  std::set<std::string_view> routed;
  for (const Route& r : spec.routing) routed.insert(by_to ? r.to : r.from);
  std::vector<std::string> out;
  for (const auto& entry : spec.agents)
    if (!routed.contains(entry.first)) out.push_back(entry.first);
  return out;
}

}  // namespace

std::vector<std::string> Spec::Sources() const { return Unrouted(*this, true); }

std::vector<std::string> Spec::Sinks() const { return Unrouted(*this, false); }

}  // namespace kelto::workflow
