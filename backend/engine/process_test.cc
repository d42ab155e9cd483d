/*
 * Checks the pause planner in two ways: hand-written lists pin single outcomes, and a random
 * comparison holds it to a second, slower statement of the same rules. The planning tests build a
 * process list, plan for an owner and the configured apps, then look at the rows and at the pause
 * list. NaivePlan is the yardstick, so a change to the planning rules has to be made there as well
 * as in the planner. The last test covers annotatePauseApps apart from planning.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "backend/engine/engine.h"
#include "tests/fake_host.h"

namespace quil::keepawake {
namespace {

using testing::MakeProcess;

// User 501, process 100. The planning tables number their processes from 200 up, so nothing there
// falls into the owner's tree by accident.
const Peer kOwner{501, 100, 1'700'000'000'000'000, true};

// Keeps the list order, so comparing the result with expected ids also checks the order of the
// plan.
std::vector<int64_t> PIDs(const std::vector<Process>& ps) {
  std::vector<int64_t> out;
  for (const Process& p : ps) out.push_back(p.PID);
  return out;
}

Process Bare(int64_t pid, int64_t parent, std::string exe) {
  Process p = MakeProcess(pid, parent, "");
  p.Executable = std::move(exe);
  return p;
}

// Too little to go by counts as protected: with no bundle, an empty or relative path is protected,
// while node under an absolute path is not. The explicit flag wins over a bundle that would pass
// without it.
TEST(ProtectedProcessTest, Table) {
  struct Case {
    Process p;
    bool want;
  };
  Process flagged = MakeProcess(1, 0, "com.example.a");
  flagged.Protected = true;
  const Case cases[] = {
      {flagged, true},
      {MakeProcess(1, 0, "com.example.iterm2"), true},
      {MakeProcess(1, 0, "com.example.notes"), false},
      {Bare(1, 0, "relative/node"), true},
      {Bare(1, 0, ""), true},
      {Bare(1, 0, "/usr/local/bin/node"), false},
      {Bare(1, 0, "/usr/local/bin/redis-server"), true},
      {Bare(1, 0, "/opt/quil/helper"), false},  // only the file name counts
      {Bare(1, 0, "/opt/bin/quil-helper"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProtectedProcess(c.p), c.want) << c.p.Bundle << " " << c.p.Executable;
  }
}

TEST(PlanPauseTest, OwnerTreeIsProtectedEvenWhenConfigured) {
  Process owner = MakeProcess(kOwner.PID, 1, "com.example.a");
  Process child = MakeProcess(101, kOwner.PID, "");
  PausePlan plan = PlanPause({owner, child}, kOwner, {"com.example.a"}, std::nullopt);
  EXPECT_TRUE(plan.pause.empty());
  ASSERT_EQ(plan.rows.size(), 1u);
  EXPECT_EQ(plan.rows[0], (AppRow{"com.example.a", "Name of com.example.a", "protected", false}));
}

TEST(PlanPauseTest, RowReasons) {
  struct Case {
    const char* name;
    std::vector<Process> processes;
    std::vector<std::string> apps;
    std::optional<bool> idle;
    std::vector<std::string> reasons;
    std::vector<int64_t> pause;
  };
  Process other_user = MakeProcess(200, 1, "com.example.a", 502);
  // One descendant that is stopped, lacks a start time or is protected holds back the whole tree,
  // its healthy root 200 included.
  Process stopped_child = MakeProcess(201, 200, "");
  stopped_child.Stopped = true;
  Process no_start = MakeProcess(201, 200, "");
  no_start.Start = 0;
  // Only the file name mentions docker. An idle answer of true clears an app whose own id mentions
  // docker, but not an editor with this child, so that row stays unverified.
  Process docker_exe = Bare(201, 200, "/usr/local/bin/docker");
  const Case cases[] = {
      {"eligible tree",
       {MakeProcess(200, 1, "com.example.a"), Bare(201, 200, "/usr/bin/node")},
       {"com.example.a"},
       std::nullopt,
       {"eligible"},
       {200, 201}},
      {"other user only", {other_user}, {"com.example.a"}, std::nullopt, {"not-running"}, {}},
      {"stopped child",
       {MakeProcess(200, 1, "com.example.a"), stopped_child},
       {"com.example.a"},
       std::nullopt,
       {"protected"},
       {}},
      {"child without start time",
       {MakeProcess(200, 1, "com.example.a"), no_start},
       {"com.example.a"},
       std::nullopt,
       {"protected"},
       {}},
      {"protected child bundle",
       {MakeProcess(200, 1, "com.example.a"), MakeProcess(201, 200, "com.example.terminal")},
       {"com.example.a"},
       std::nullopt,
       {"protected"},
       {}},
      {"docker app, idle absent",
       {MakeProcess(200, 1, "com.docker.docker")},
       {"com.docker.docker"},
       std::nullopt,
       {"container-status-unverified"},
       {}},
      {"docker app, not idle, not running",
       {},
       {"com.docker.docker"},
       false,
       {"container-status-unverified"},
       {}},
      {"docker app, idle",
       {MakeProcess(200, 1, "com.docker.docker")},
       {"com.docker.docker"},
       true,
       {"eligible"},
       {200}},
      {"docker app, idle, not running", {}, {"com.docker.docker"}, true, {"not-running"}, {}},
      {"editor running docker",
       {MakeProcess(200, 1, "com.example.editor"), docker_exe},
       {"com.example.editor"},
       true,
       {"container-status-unverified"},
       {}},
      {"shared child listed once",
       {MakeProcess(200, 1, "com.example.a"), MakeProcess(201, 200, "com.example.b"),
        Bare(202, 201, "/usr/bin/node")},
       {"com.example.a", "com.example.b"},
       std::nullopt,
       {"eligible", "eligible"},
       {200, 201, 202}},
  };
  for (const Case& c : cases) {
    PausePlan plan = PlanPause(c.processes, kOwner, c.apps, c.idle);
    std::vector<std::string> reasons;
    for (const AppRow& r : plan.rows) reasons.push_back(r.Reason);
    EXPECT_EQ(reasons, c.reasons) << c.name;
    EXPECT_EQ(PIDs(plan.pause), c.pause) << c.name;
  }
}

TEST(PlanPauseTest, ProtectionSpreadsOnlyWithinOneUser) {
  // A protected terminal of the owner's user starts an app: the app inherits protection. Through
  // a root helper it does not: the helper is protected as another user's process, but its own
  // child of the owner's user is judged on its own.
  std::vector<Process> ps = {
      MakeProcess(300, 1, "com.example.terminal"),
      MakeProcess(301, 300, "com.example.a"),
      MakeProcess(302, 300, "", 0),
      MakeProcess(303, 302, "com.example.c"),
      MakeProcess(400, 1, "com.example.b"),
      Bare(401, 400, "/usr/bin/node"),
  };
  PausePlan plan =
      PlanPause(ps, kOwner, {"com.example.a", "com.example.b", "com.example.c"}, std::nullopt);
  ASSERT_EQ(plan.rows.size(), 3u);
  EXPECT_EQ(plan.rows[0].Reason, "protected");
  EXPECT_EQ(plan.rows[1].Reason, "eligible");
  EXPECT_EQ(plan.rows[2].Reason, "eligible");
  // Apps are taken in configured order, each adding its tree in list order: b gives 400 and 401,
  // then c gives 303, although 303 stands earlier in the list.
  EXPECT_EQ(PIDs(plan.pause), (std::vector<int64_t>{400, 401, 303}));
}

TEST(PlanPauseTest, DeepChainInListOrderAndLastRootNames) {
  // The chain is listed leaf first, so the plan must follow list order, not tree order.
  std::vector<Process> ps;
  // Ids 1000 down to 501, each the child of the next lower id, make 500 processes ending at root
  // 500; the two roots bring the plan to 502. One forward pass from the roots would reach only
  // 501, so this fails a planner that does not follow the chain to its end.
  for (int64_t pid = 1000; pid > 500; --pid) ps.push_back(Bare(pid, pid - 1, "/usr/bin/node"));
  Process root1 = MakeProcess(500, 1, "com.example.a");
  root1.Name = "First";
  Process root2 = MakeProcess(499, 1, "com.example.a");
  root2.Name = "Second";
  ps.push_back(root1);
  ps.push_back(root2);
  PausePlan plan = PlanPause(ps, kOwner, {"com.example.a"}, std::nullopt);
  ASSERT_EQ(plan.pause.size(), 502u);
  EXPECT_EQ(plan.pause.front().PID, 1000);
  EXPECT_EQ(plan.pause.back().PID, 499);
  EXPECT_EQ(plan.rows[0].Name, "Second");
  EXPECT_EQ(plan.rows[0].Reason, "eligible");
}

// The planning rules written out plainly, with repeated passes over the whole list: the indexed
// planner must agree with it on every list.
PausePlan NaivePlan(const std::vector<Process>& ps, const Peer& owner,
                    const std::vector<std::string>& apps, std::optional<bool> idle) {
  PausePlan plan;
  if (ps.size() > 4096) {
    plan.rows.push_back({"", "", "too-many-processes", false});
    return plan;
  }
  // The owner goes in before the scan, so its children inherit protection even when the owner is
  // missing from the list; the uid entry below serves the same-user test in that case.
  std::set<int64_t> prot{owner.PID};
  std::map<int64_t, uint32_t> uid{{owner.PID, owner.UID}};
  for (const Process& p : ps) {
    uid[p.PID] = p.UID;
    if (p.UID != owner.UID || ProtectedProcess(p)) prot.insert(p.PID);
  }
  // Repeats until a pass adds nothing, so protection also reaches descendants listed before their
  // parents. It ends even when parents form a cycle, since another pass needs a newly added id.
  for (bool added = true; added;) {
    added = false;
    for (const Process& p : ps) {
      if (prot.count(p.Parent) && uid[p.Parent] == p.UID && !prot.count(p.PID)) {
        prot.insert(p.PID);
        added = true;
      }
    }
  }
  // Shared by the apps, so a process below two of them is planned once, for the first eligible
  // one.
  std::set<int64_t> selected;
  for (const std::string& a : apps) {
    AppRow row{a, a, "not-running", false};
    std::set<int64_t> tree;
    bool any_root = false;
    for (const Process& p : ps) {
      if (p.Bundle == a && p.UID == owner.UID) {
        tree.insert(p.PID);
        row.Name = p.Name;
        any_root = true;
      }
    }
    for (bool added = true; added;) {
      added = false;
      for (const Process& p : ps) {
        // The user is not looked at here: a descendant of another user joins the tree and, being
        // in prot, holds the row back instead of being passed over.
        if (tree.count(p.Parent) && !tree.count(p.PID)) {
          tree.insert(p.PID);
          added = true;
        }
      }
    }
    bool block = false;
    // For an app whose own id mentions docker, only a reported idle state lifts the block; absent
    // and false count alike. The tree plays no part, so the block holds even when the app is not
    // running.
    if (system::ToLowerUTF8(a).find("docker") != std::string::npos) {
      block = !(idle && *idle);
    } else {
      for (const Process& p : ps) {
        if (!tree.count(p.PID)) continue;
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "node" stays whole.
        std::string exe = p.Executable.substr(p.Executable.rfind('/') + 1);
        if (system::ToLowerUTF8(p.Bundle + " " + exe).find("docker") != std::string::npos) {
          block = true;
        }
      }
    }
    bool eligible = any_root;
    for (const Process& p : ps) {
      // Judged by id, not by record: when an id is reused, one protected record also rules out the
      // others that carry it.
      if (tree.count(p.PID) && (prot.count(p.PID) || p.Stopped || p.Start == 0)) {
        row.Reason = "protected";
        eligible = false;
      }
    }
    // Comes after the other verdicts because it overrides both "protected" and "not-running".
    if (block) {
      row.Reason = "container-status-unverified";
      eligible = false;
    }
    if (eligible) {
      row.Reason = "eligible";
      for (const Process& p : ps) {
        // Insert tells whether the id is new, so of several records with one id only the first in
        // list order is planned.
        if (tree.count(p.PID) && selected.insert(p.PID).second) plan.pause.push_back(p);
      }
    }
    plan.rows.push_back(row);
  }
  return plan;
}

TEST(PlanPauseTest, AgreesWithThePlainRulesOnRandomLists) {
  std::mt19937 rng(20261216);
  const std::vector<std::string> bundles = {
      "", "", "com.example.a", "com.example.b", "com.docker.docker", "com.example.terminal"};
  const std::vector<std::string> exes = {"", "node", "/usr/bin/node", "/usr/local/bin/docker",
                                         "/usr/bin/redis-server"};
  std::map<std::string, int> seen;
  for (int round = 0; round < 400; ++round) {
    const int n = 1 + static_cast<int>(rng() % 40);
    std::vector<Process> ps;
    for (int i = 0; i < n; ++i) {
      // Parents are drawn from the same id range as the processes, so self-parents, cycles and
      // children listed ahead of their parents can occur beside plain trees under parent 1.
      Process p = MakeProcess(100 + i, rng() % 3 == 0 ? 1 : 100 + static_cast<int64_t>(rng() % n),
                              bundles[rng() % bundles.size()], rng() % 6 == 0 ? 502 : 501);
      if (rng() % 12 == 0) p.PID = 100 + static_cast<int64_t>(rng() % n);  // a reused id
      p.Executable = exes[rng() % exes.size()];
      p.Stopped = rng() % 15 == 0;
      if (rng() % 15 == 0) p.Start = 0;
      p.Protected = rng() % 20 == 0;
      ps.push_back(p);
    }
    Peer owner = kOwner;
    // Half of the possible ids lie past the listed range of 100 to 100 + n - 1, so owners absent
    // from the list are tried too.
    owner.PID = 100 + static_cast<int64_t>(rng() % (2 * n));
    const std::vector<std::string> apps = {"com.example.a", "com.docker.docker", "com.example.b"};
    const std::optional<bool> idle =
        rng() % 3 == 0 ? std::nullopt : std::optional<bool>(rng() % 2 == 0);
    PausePlan got = PlanPause(ps, owner, apps, idle);
    PausePlan want = NaivePlan(ps, owner, apps, idle);
    ASSERT_EQ(got.rows, want.rows) << "round " << round;
    ASSERT_EQ(got.pause, want.pause) << "round " << round;
    for (const AppRow& r : got.rows) ++seen[r.Reason];
  }
  // The lists are varied enough to reach every outcome.
  for (const char* reason :
       {"not-running", "protected", "container-status-unverified", "eligible"}) {
    EXPECT_GT(seen[reason], 10) << reason;
  }
}

TEST(PlanPauseTest, TooManyProcesses) {
  // The copies share one id, so the limit counts records and not distinct processes: 4097 are
  // refused, while exactly 4096 are still planned.
  std::vector<Process> ps(4097, MakeProcess(200, 1, "com.example.a"));
  PausePlan plan = PlanPause(ps, kOwner, {"com.example.a"}, std::nullopt);
  EXPECT_TRUE(plan.pause.empty());
  EXPECT_EQ(plan.rows, (std::vector<AppRow>{{"", "", "too-many-processes", false}}));
  ps.resize(4096);
  EXPECT_EQ(PlanPause(ps, kOwner, {"com.example.a"}, std::nullopt).rows[0].Reason, "eligible");
}

TEST(AnnotatePauseAppsTest, DescendantsCarryEveryAncestorApp) {
  // Process 11 is a root of C.app and a child of A.app, so it and process 12 carry both. Process
  // 30 has no configured ancestor and keeps the app already recorded in it.
  Process parent = MakeProcess(10, 1, "A.app");
  Process child = MakeProcess(11, 10, "C.app");
  Process grandchild = Bare(12, 11, "/usr/bin/node");
  Process unrelated = MakeProcess(20, 1, "Z.app");
  Process recorded = Bare(30, 1, "/usr/bin/node");
  recorded.PauseApps = {"C.app"};
  auto out =
      annotatePauseApps({parent, child, grandchild, unrelated, recorded}, {"A.app", "C.app"});
  EXPECT_EQ(out[0].PauseApps, (std::vector<std::string>{"A.app"}));
  EXPECT_EQ(out[1].PauseApps, (std::vector<std::string>{"A.app", "C.app"}));
  EXPECT_EQ(out[2].PauseApps, (std::vector<std::string>{"A.app", "C.app"}));
  EXPECT_TRUE(out[3].PauseApps.empty());
  EXPECT_EQ(out[4].PauseApps, (std::vector<std::string>{"C.app"}));
}

}  // namespace
}  // namespace quil::keepawake
