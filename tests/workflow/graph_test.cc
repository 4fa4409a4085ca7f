#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "workflow/spec.h"

namespace kelto::workflow {
namespace {

// A workflow of the agents with their depends_on lists and the routes "a>b".
Spec Graph(const std::vector<std::pair<std::string, std::vector<std::string>>>& agents,
           const std::vector<std::string>& routes = {}) {
  Spec spec;
  for (const auto& [name, deps] : agents)
    spec.agents[name] = Agent{.unit = "u", .depends_on = deps};
  for (const std::string& r : routes) {
    auto parts = base::Split(r, ">");
    spec.routing.push_back(Route{.from = parts[0], .to = parts[1]});
  }
  return spec;
}

std::string Joined(const std::vector<std::string>& names) { return base::Join(names, ","); }

TEST(Order, Table) {
  const struct {
    Spec spec;
    std::string order;     // when no cycle
    std::string cycle;     // the message
    std::string unplaced;  // the cycle's agents
  } cases[] = {
      {Graph({{"c", {}}, {"a", {}}, {"b", {}}}), "a,b,c", "", ""},
      {Graph({{"w", {}}, {"x", {}}, {"y", {}}, {"z", {}}}, {"x>z", "y>z"}), "w,x,y,z", "", ""},
      {Graph({{"a", {}}, {"aa", {}}, {"b", {"a"}}, {"c", {}}}, {"b>c"}), "a,aa,b,c", "", ""},
      // The same edge twice, and ends that are no agents, count once or not at all.
      {Graph({{"a", {}}, {"b", {"a", "a", "zz"}}}, {"a>b", "zz>b", "b>zz"}), "a,b", "", ""},
      // A later level waits for the whole earlier one.
      {Graph({{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {}}, {"e", {"d"}}}), "a,d,b,e,c", "",
       ""},
      {Graph({{"a", {}}, {"b", {}}, {"c", {}}}, {"a>b", "b>c", "c>a"}), "",
       "dependency cycle among agents: a → b → c → a", "a,b,c"},
      {Graph({{"a", {"b"}}, {"b", {"a"}}, {"d", {"b"}}}), "",
       "dependency cycle among agents: a → b → a", "a,b,d"},
      {Graph({{"a", {"a"}}, {"b", {}}}), "", "dependency cycle among agents: a → a", "a"},
      {Graph({{"x", {}}, {"a", {}}}, {"a>a"}), "", "dependency cycle among agents: a → a", "a"},
      {Graph({}), "", "", ""},
  };
  for (const auto& c : cases) {
    Ordering o = c.spec.OrderOrCycle();
    if (c.cycle.empty()) {
      EXPECT_FALSE(o.cycle) << c.order << ": " << o.cycle->message;
      EXPECT_EQ(Joined(o.order), c.order);
      EXPECT_EQ(Joined(*c.spec.Order()), c.order);
    } else {
      ASSERT_TRUE(o.cycle) << c.cycle;
      EXPECT_EQ(o.cycle->message, c.cycle);
      EXPECT_EQ(Joined(o.cycle->agents), c.unplaced) << c.cycle;
      EXPECT_EQ(c.spec.Order().error().message(), c.cycle);
    }
  }
}

TEST(Graph, EdgesRoutesSourcesAndSinks) {
  Spec spec = Graph({{"a", {}}, {"b", {"a"}}, {"c", {}}, {"d", {"c", "zz"}}},
                    {"a>b", "c>b", "a>c", "zz>d"});
  const std::map<std::string, std::vector<std::string>> want = {
      {"a", {}}, {"b", {"a", "c"}}, {"c", {"a"}}, {"d", {"c"}}};
  EXPECT_EQ(spec.Edges(), want);
  std::vector<std::string> into_b;
  for (const Route* r : spec.Inbound("b")) into_b.push_back(r->from);
  EXPECT_EQ(Joined(into_b), "a,c");
  EXPECT_EQ(spec.Outbound("a").size(), 2u);
  EXPECT_EQ(spec.Outbound("a")[1]->to, "c");
  // Only routes count, whatever their other end names.
  EXPECT_EQ(Joined(spec.Sources()), "a");
  EXPECT_EQ(Joined(spec.Sinks()), "b,d");
  Spec loose = Graph({{"a", {}}, {"b", {}}, {"c", {}}});
  EXPECT_EQ(Joined(loose.Sources()), "a,b,c");
  EXPECT_EQ(Joined(loose.Sinks()), "a,b,c");
}

// 100,000 agents in a chain (each routed from the one before), and the
// same chain closed into a cycle: both are linear work (bench/compose-validate
// times them).
TEST(Order, LongChainsAndCycles) {
  constexpr int kAgents = 100000;
  Spec chain;
  auto name = [](int i) { return "agent" + std::to_string(i); };
  for (int i = 0; i < kAgents; ++i) {
    chain.agents[name(i)] = Agent{.unit = "u"};
    if (i > 0) chain.routing.push_back(Route{.from = name(i - 1), .to = name(i)});
  }
  auto order = chain.Order();
  ASSERT_TRUE(order);
  ASSERT_EQ(order->size(), size_t{kAgents});
  EXPECT_EQ(order->front(), name(0));
  EXPECT_EQ(order->back(), name(kAgents - 1));

  chain.routing.push_back(Route{.from = name(kAgents - 1), .to = name(0)});
  Ordering o = chain.OrderOrCycle();
  ASSERT_TRUE(o.cycle);
  EXPECT_EQ(o.cycle->agents.size(), size_t{kAgents});
  EXPECT_TRUE(o.cycle->message.starts_with("dependency cycle among agents: agent0 → agent1 → "))
      << o.cycle->message.substr(0, 80);
  EXPECT_TRUE(o.cycle->message.ends_with(" → agent0"));
}

// A file of 100,000 agents whose dependencies close a cycle: every agent
// is read, and the one cycle diagnostic names them all.
TEST(Diagnose, HundredThousandAgentCycle) {
  constexpr int kAgents = 100000;
  std::string text =
      "apiVersion: keltovan-spec/v1\nkind: Workflow\nname: big\nversion: '1'\nagents:\n";
  for (int i = 0; i < kAgents; ++i) {
    text += "  a" + std::to_string(i) + ": {unit: u, depends_on: [a" +
            std::to_string((i + 1) % kAgents) + "]}\n";
  }
  Diagnosis d = Diagnose(text);
  ASSERT_EQ(d.diagnostics.size(), 1u);
  EXPECT_EQ(d.diagnostics[0].path, "agents");
  EXPECT_EQ(d.diagnostics[0].agents.size(), size_t{kAgents});
}

}  // namespace
}  // namespace kelto::workflow
