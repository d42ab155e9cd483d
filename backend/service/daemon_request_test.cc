/*
 * Exercises decoding on its own, then dispatching against a real engine built on a fake host, an
 * in-memory journal and a clock that stands still. Requests go in as JSON text, and the notifier
 * stores what it is given in a list, so each test can check both the answer to the caller and who
 * was told. Tests that need a clean list clear it after their setup requests.
 */
#include "backend/service/daemon_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "backend/service/listener.h"
#include "quil/build_config.h"
#include "tests/fake_host.h"
#include "tests/must.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::FakeHost;
using testing::MemoryJournal;

// Owner and sibling are two processes of user 501, told apart by process ID and start time; the
// stranger belongs to user 502. OwnerOf compares the user alone, so the sibling maps to the
// owner's lease and the stranger does not.
const Peer kOwner{501, 4242, 1700000000000000, true};
const Peer kSibling{501, 4343, 1700000000000001, true};
const Peer kStranger{502, 5000, 1700000000000002, true};

struct Report {
  Peer owner;
  std::string err;
  Snapshot status;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All three peers begin alive; a test that needs a dead owner replaces this list later.
    host->power.Battery = false;
    host->alive = {kOwner, kSibling, kStranger};
    engine = Must(NewEngine(host, journal, [this] { return now; }));
  }

  // Takes the decoding step and the dispatcher separately instead of DispatchText, so a test sees
  // the Answer itself and a text that fails to decode is flagged with its content.
  Answer Dispatch(const Peer& caller, const std::string& text) {
    Result<Request> req = decodeDaemonRequest(text);
    EXPECT_FALSE(req.err()) << text;
    return dispatchDaemonRequest(engine.get(), caller, notify, req.value());
  }

  std::string StartText(int64_t seconds = 3600) {
    return R"({"method":"start","config":{"seconds":)" + std::to_string(seconds) +
           R"(,"lowPowerFloor":30,"endFloor":10,"apps":[]}})";
  }

  // Order matters: the log precedes the host and journal that hold its address, and the engine
  // comes after all three and the clock it reads, so it is destroyed before them.
  CallLog log;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(&log);
  std::shared_ptr<MemoryJournal> journal = std::make_shared<MemoryJournal>(&log);
  Time now = Time(1700000000s, 1000s);
  std::unique_ptr<Engine> engine;
  std::vector<Report> reports;
  Notifier notify = [this](const Peer& owner, const Error& err, const Snapshot& s) {
    reports.push_back({owner, err.Text(), s});
  };
};

TEST(DecodeDaemonRequestTest, RefusesEverythingButOneWellFormedRequest) {
  std::string big = R"({"method":"status","scope":")";
  // The 2 leaves room for the closing quote and brace, so the text is exactly at the limit;
  // subtracting 1 below makes it one byte too long.
  std::string exact = big + std::string(kMaxRequestBytes - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxRequestBytes);
  EXPECT_FALSE(decodeDaemonRequest(exact).err());
  std::string over = big + std::string(kMaxRequestBytes - big.size() - 1, 'x') + "\"}";
  EXPECT_EQ(decodeDaemonRequest(over).err().Text(), "invalid-request");

  // Covers empty text, trailing content, unknown keys at the top level and inside config, a
  // fractional and a quoted number, truncated JSON and a top-level array.
  const char* bad[] = {
      "",
      R"({"method":"status"}{})",
      R"({"method":"start","config":{"seconds":60,"colour":1}})",
      R"({"method":"extend","seconds":1.5})",
      R"({"method":"extend","seconds":"60"})",
      R"({"method":"status","unknown":true})",
      R"({"method":)",
      R"(["status"])",
  };
  for (const char* text : bad) {
    EXPECT_EQ(decodeDaemonRequest(text).err().Text(), "invalid-request") << text;
  }
  // The JSON is 19 bytes; the explicit length of 20 keeps the NUL in the view, where a plain C
  // string would have stopped before it.
  EXPECT_EQ(decodeDaemonRequest(std::string_view("{\"method\":\"status\"}\0", 20)).err().Text(),
            "invalid-request");
  // A JSON null decodes to a request with an empty method rather than failing, so refusing it is
  // left to the dispatcher.
  Result<Request> null_req = decodeDaemonRequest("null");
  EXPECT_FALSE(null_req.err());
  EXPECT_EQ(null_req.value().Method, "");
  // Keys match regardless of case and surrounding whitespace is allowed, unlike method names,
  // which a later test shows to be case-sensitive.
  EXPECT_FALSE(decodeDaemonRequest(" {\"Method\":\"status\"}\n").err());
}

// The null engine is answered before any snapshot or notifier call, hence the empty report list.
// Comparing the whole text also fixes the key order and the nulls for unknown power values.
TEST_F(DispatchTest, WithoutEngineAnswersUnsupported) {
  Request req;
  req.Method = "start";
  Answer res = dispatchDaemonRequest(nullptr, kOwner, notify, req);
  EXPECT_EQ(res.err.Text(), "daemon-unavailable");
  EXPECT_EQ(EncodeDaemonReply(res.status, res.err),
            R"({"status":{"supported":false,"owned":false,"revision":0,"phase":"unsupported",)"
            R"("reason":"daemon-unavailable","sessionId":"","deadline":0,"remaining":0,)"
            R"("sleepManaged":false,"power":{"sleepDisabled":false,"lowPower":null,)"
            R"("percent":null,"battery":false,"charging":false,"thermal":0,"lidClosed":null},)"
            R"("apps":[],"network":""},"error":"daemon-unavailable"})");
  EXPECT_TRUE(reports.empty());
}

TEST_F(DispatchTest, StatusAndUnlistedMethodsNeverReport) {
  Answer s = Dispatch(kOwner, R"({"method":"status"})");
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.status.Phase, "off");
  // The capital S makes this an unlisted method: it is refused, yet the answer still carries the
  // caller's current snapshot.
  Answer u = Dispatch(kOwner, R"({"method":"Status"})");
  EXPECT_EQ(u.err.Text(), "unsupported-operation");
  EXPECT_EQ(u.status.Phase, "off");
  EXPECT_TRUE(reports.empty());
}

TEST_F(DispatchTest, SuccessfulStartReportsToTheCaller) {
  Answer res = Dispatch(kOwner, StartText());
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.status.Phase, "running");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].owner, kOwner);
  EXPECT_EQ(reports[0].err, "");
  EXPECT_TRUE(reports[0].status.Owned);
  EXPECT_EQ(reports[0].status.SessionID, res.status.SessionID);
}

TEST_F(DispatchTest, NewLeaseReportsToTheCallerNotTheFormerOwner) {
  // The sibling's lease ends; then the owner's user starts anew from another process.
  ASSERT_FALSE(Dispatch(kSibling, StartText()).err);
  std::string id = engine->Snapshot(kSibling).SessionID;
  ASSERT_FALSE(Dispatch(kSibling, R"({"method":"end","sessionId":")" + id + "\"}").err);
  // Drops the reports of the sibling's start and end, so the count below covers the new start
  // alone.
  reports.clear();
  ASSERT_FALSE(Dispatch(kOwner, StartText()).err);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].owner, kOwner);
  EXPECT_TRUE(reports[0].status.Owned);
}

// The clock never advances here, so the extension recomputes the same deadline; the success branch
// reports without consulting the comparison of snapshots.
TEST_F(DispatchTest, SuccessfulOperationReportsEvenWhenOnlyTheRevisionChanged) {
  ASSERT_FALSE(Dispatch(kOwner, StartText()).err);
  std::string id = engine->Snapshot(kOwner).SessionID;
  reports.clear();
  // Extending by the same amount at the same instant leaves the owner's snapshot as it was.
  ASSERT_FALSE(
      Dispatch(kOwner, R"({"method":"extend","seconds":60,"sessionId":")" + id + "\"}").err);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].err, "");
}

TEST_F(DispatchTest, FailedOperationsReportOnlyRecoveryWithAChange) {
  // Refused without a change: no report.
  Answer stale = Dispatch(kOwner, R"({"method":"end","sessionId":"nope"})");
  // The phase is not recovery-needed, so the failure branch has nothing to report.
  EXPECT_EQ(stale.err.Text(), "stale-owner");
  EXPECT_TRUE(reports.empty());

  // A start whose sleep change is not confirmed ends in recovery: the error is reported.
  host->ignore_changes = true;
  Answer res = Dispatch(kOwner, StartText());
  EXPECT_EQ(res.err.Text(), "sleep-readback-mismatch");
  EXPECT_EQ(res.status.Phase, "recovery-needed");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].err, "sleep-readback-mismatch");
  EXPECT_EQ(reports[0].owner, kOwner);

  // Refused while in recovery and nothing changed: no report.
  reports.clear();
  Answer again = Dispatch(
      kOwner, R"({"method":"extend","seconds":60,"sessionId":")" + res.status.SessionID + "\"}");
  // The phase is recovery-needed this time too, but the owner's snapshot is the same before and
  // after apart from its revision, which alone keeps the report back.
  EXPECT_TRUE(again.err);
  EXPECT_EQ(again.status.Phase, "recovery-needed");
  EXPECT_TRUE(reports.empty());
}

TEST_F(DispatchTest, OwnerIdentityIsTheLeaseOwnerForTheSameUser) {
  ASSERT_FALSE(Dispatch(kOwner, StartText()).err);
  std::string id = engine->Snapshot(kOwner).SessionID;
  reports.clear();
  // A stranger's refused request reports nothing; a sibling's successful end reports to the owner.
  EXPECT_TRUE(Dispatch(kStranger, R"({"method":"end","sessionId":")" + id + "\"}").err);
  EXPECT_TRUE(reports.empty());
  // While the owner lives, a sibling may not take its running lease over.
  EXPECT_EQ(Dispatch(kSibling, R"({"method":"recover","sessionId":")" + id + "\"}").err.Text(),
            "another-owner");
  EXPECT_TRUE(reports.empty());
  // Once it has died, the sibling's recovery succeeds and the report goes to the lease's owner.
  host->alive = {kSibling, kStranger};
  // The dispatcher looked up the owner before recovery ended the lease, and a recover is not a
  // start, so the report keeps the dead owner's identity rather than switching to the sibling that
  // asked.
  Answer res = Dispatch(kSibling, R"({"method":"recover","sessionId":")" + id + "\"}");
  ASSERT_FALSE(res.err) << res.err.Text();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].owner, kOwner);
  EXPECT_EQ(reports[0].status.Phase, "off");
}

}  // namespace
}  // namespace quil::keepawake
