#include "backend/host/lid_observer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/host/lid_mailbox.h"
#include "backend/linux/dispatch/dispatch.h"
#include "tests/scratch_dir.h"

namespace quil::keepawake {
namespace {

using namespace std::chrono_literals;

class LidObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ + "/proc/acpi/button/lid/LID0");
    SetLid("open");
    loop_ = std::thread([] { dispatch::RunMainLoop(); });
  }
  void TearDown() override {
    dispatch::StopMainLoop();
    loop_.join();
  }

  void SetLid(const std::string& state) {
    const std::string path = root_ + "/proc/acpi/button/lid/LID0/state";
    std::ofstream(path + ".tmp") << "state:      " << state << "\n";
    std::filesystem::rename(path + ".tmp", path);
  }

  ::quil::testing::ScratchDir scratch_;
  std::string root_ = scratch_.path();
  std::thread loop_;
};

// A change may reach the observer in several batches (the temporary file, then the rename), and
// each batch re-reads the lid, so a stale reading can precede the new one. What must hold is that
// the new state arrives.
std::optional<LidReading> TakeUntil(LidMailbox& box, LidReading reading) {
  const std::optional<LidReading> want(reading);  // a delivered reading, never "nothing yet"
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<LidReading> last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = box.Take(100ms);
    if (last == want) return last;
  }
  return last;
}

TEST_F(LidObserverTest, DeliversTheCurrentStateThenEveryChange) {
  LidMailbox box;
  std::unique_ptr<QuilLidObserver> watch = QuilLidObserver::Watch(box.Handle(), root_);
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(box.TryTake(), std::optional<LidReading>(false));  // delivered before returning

  SetLid("closed");
  EXPECT_EQ(TakeUntil(box, true), std::optional<LidReading>(true));
  std::filesystem::remove(root_ + "/proc/acpi/button/lid/LID0/state");
  EXPECT_EQ(TakeUntil(box, LidReading()), std::optional<LidReading>(LidReading()));  // unreadable

  watch.reset();
  while (box.TryTake()) {
  }
  SetLid("open");
  EXPECT_FALSE(box.Take(300ms).has_value()) << "an event arrived after unwatching";
}

TEST_F(LidObserverTest, NoWatchWithoutTheLidDirectory) {
  std::filesystem::remove_all(root_ + "/proc/acpi/button/lid");
  LidMailbox box;
  EXPECT_EQ(QuilLidObserver::Watch(box.Handle(), root_), nullptr);
}

}  // namespace
}  // namespace quil::keepawake
