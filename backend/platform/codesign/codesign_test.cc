/*
 * Exercises requirement parsing, record lookup in files and the check of a live process. The file
 * tests write a fake executable around the text RecordText() gives, read it back and judge it
 * against a parsed requirement, changing one property at a time so that each refusal has one
 * cause. Expectations that depend on root ownership run only with effective uid 0; the rest run
 * under any account.
 */
#include "backend/platform/codesign/codesign.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/platform/procinfo/procinfo.h"
#include "quil/build_config.h"
#include "tests/must.h"
#include "tests/scratch_dir.h"

namespace quil::codesign {
namespace {

const std::string kBase =
    R"(identifier "com.mirdle.quil" and anchor apple generic and certificate leaf[subject.OU] = "ABCDE12345")";

TEST(CodesignTest, RequirementForms) {
  Result<Requirement> base = ParseRequirement(kBase);
  ASSERT_FALSE(base.err());
  EXPECT_EQ(base.value().identifier, "com.mirdle.quil");
  EXPECT_EQ(base.value().team, "ABCDE12345");
  EXPECT_FALSE(base.value().version.has_value());
  Result<Requirement> pre = ParseRequirement(kBase + R"( and info[CFBundleVersion] = "1.0-pre.1")");
  ASSERT_FALSE(pre.err());
  EXPECT_EQ(pre.value().version, "1.0-pre.1");
  // Each string breaks one rule: wrong form, a dangling "and", one trailing space, an empty
  // identifier, an empty version. The parser must therefore consume the text to its last
  // character.
  for (std::string bad : {std::string("anchor apple"), kBase + " and", kBase + " ",
                          std::string(R"(identifier "" and anchor apple generic and )"
                                      R"(certificate leaf[subject.OU] = "T")"),
                          kBase + R"( and info[CFBundleVersion] = "")"}) {
    EXPECT_EQ(ParseRequirement(bad).err().Text(), "code-requirement-invalid") << bad;
  }
}

class SignedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {}

  std::string Write(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    // The literal is split because a hex escape takes every hex digit that follows: "\x7fELF"
    // would read the E as part of the number.
    std::ofstream(path) << "\x7f"
                           "ELF padding "
                        << content << " more bytes";
    // The temporary stream has closed by now, so the content is on file. chmod sets the exact
    // bits, which the umask could have narrowed at creation.
    chmod(path.c_str(), mode);
    return path;
  }

  ::quil::testing::ScratchDir scratch_;
  // Members are initialised in declaration order, so scratch_ must stay above dir_.
  std::string dir_ = scratch_.path();
};

TEST_F(SignedFileTest, RecordsAreFoundAndJudged) {
  const SignatureRecord app{"com.mirdle.quil", "ABCDE12345", "1.0-pre.1"};
  const Requirement want = Must(ParseRequirement(kBase));
  const std::string good = Write("good", RecordText(app), 0755);
  Result<SignatureRecord> read = ReadRecord(good);
  ASSERT_FALSE(read.err()) << read.err().Text();
  EXPECT_EQ(read.value(), app);
  EXPECT_FALSE(CheckExecutable(good, want));

  // The base requirement names no version and accepts any; once one is set it must equal the
  // record's, and 2.0 is not 1.0-pre.1.
  Requirement versioned = want;
  versioned.version = "2.0";
  EXPECT_EQ(CheckExecutable(good, versioned).Text(), "code-requirement-unsatisfied");
  Requirement other = want;
  other.team = "OTHERTEAM1";
  EXPECT_EQ(CheckExecutable(good, other).Text(), "code-requirement-unsatisfied");

  EXPECT_EQ(CheckExecutable(Write("plain", "no record", 0755), want).Text(),
            "code-signature-missing");
  EXPECT_EQ(CheckExecutable(Write("twice", RecordText(app) + RecordText(app), 0755), want).Text(),
            "code-signature-ambiguous");
  if (geteuid() == 0) {
    EXPECT_EQ(CheckExecutable(Write("writable", RecordText(app), 0775), want).Text(),
              "code-signature-untrusted");
    const std::string owned = Write("owned", RecordText(app), 0755);
    ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
    EXPECT_EQ(CheckExecutable(owned, want).Text(), "code-signature-untrusted");
  }
}

TEST(CodesignProcessTest, OwnProcessAndItsIdentity) {
  Result<SignatureRecord> own = OwnRecord();
  ASSERT_FALSE(own.err()) << own.err().Text();
  EXPECT_EQ(own.value().team, QUIL_TEAM_ID);
  Requirement req{own.value().identifier, own.value().team, std::nullopt};
  const uint64_t start = procinfo::StartMicros(getpid());
  if (geteuid() == 0) {
    EXPECT_FALSE(CheckProcess(getpid(), start, req));
  }
  // One microsecond off is enough to count as another process, while a start of 0, which
  // StartMicros returns on failure, gets its own error.
  EXPECT_EQ(CheckProcess(getpid(), start + 1, req).Text(), "peer-exited");
  EXPECT_EQ(CheckProcess(getpid(), 0, req).Text(), "peer-unidentified");
}

}  // namespace
}  // namespace quil::codesign
