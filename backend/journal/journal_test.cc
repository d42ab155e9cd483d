/*
 * Runs the lease journal against real files in a scratch directory, covering the record's exact
 * bytes, its limits and the refusal of storage that is not private. One sample lease and its
 * expected encoding anchor the tests: a case usually changes one thing in them, so that one rule
 * alone can explain the result. Refusals are checked twice, by error text and by comparing the
 * file's state before and after. The table of file operations is shared by the whole process, so a
 * test that swaps an entry relies on the fixture to put it back.
 */
#include "backend/journal/journal.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/atomicfile/atomicfile_ops.h"
#include "tests/must.h"
#include "tests/scratch_dir.h"

namespace quil::keepawake {
namespace {

using namespace ::quil::testing;  // the scratch-file helpers

constexpr uid_t kNobody = 65534;

// Builds a lease that passes the record checks, so a case can break one field and know which rule
// answered. The fields depend on each other: the frozen process has the owner's user id 501, and
// the deadline lies 3600 seconds after the start. A change here must be matched in kValidRecord.
Lease ValidLease() {
  Lease l;
  l.ID = "0123456789abcdef0123456789abcdef";
  l.Peer = {501, 4242, 1700000000000000, true};
  l.Boot = "B<&>\xE2\x80\xA8";
  l.Deadline = 1700003600;
  l.Started = 1700000000;
  l.Config = {3600, 20, 10, {"com.example.app"}, false, ""};
  l.SleepClaim = true;
  Process p;
  p.PID = 4300;
  p.Parent = 1;
  p.UID = 501;
  p.Start = 1700000000000001;
  p.Bundle = "com.example.app";
  p.Name = "App";
  p.Executable = "/Applications/App";
  p.Stopped = true;
  p.PauseApps = {"com.example.app"};
  l.Frozen = {p};
  return l;
}

// The record of ValidLease, byte for byte.
constexpr char kValidRecord[] =
    R"({"version":1,"lease":{"id":"0123456789abcdef0123456789abcdef",)"
    R"("peer":{"UID":501,"PID":4242,"Start":1700000000000000,"Pre":true},)"
    R"("boot":"B\u003c\u0026\u003e\u2028","deadline":1700003600,"started":1700000000,)"
    R"("config":{"seconds":3600,"lowPowerFloor":20,"endFloor":10,"apps":["com.example.app"],)"
    R"("hotspot":false,"ssid":""},"sleepClaim":true,)"
    R"("handoffPeer":{"UID":0,"PID":0,"Start":0,"Pre":false},"lowPowerClaim":false,)"
    R"("frozen":[{"pid":4300,"parent":1,"uid":501,"start":1700000000000001,)"
    R"("bundle":"com.example.app","name":"App","executable":"/Applications/App",)"
    R"("protected":false,"stopped":true,"pauseApps":["com.example.app"]}],"reason":""}})";

// Gives path an extra named-user entry (for nobody) in its access or inherited list. The mask
// entry grants nothing, so the permission bits stay as they are. False where the file system
// keeps no lists.
bool AddUserEntry(const std::string& path, acl_type_t type) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Once a list has a mask, the group bits of the mode show the mask and not the group entry. With
  // m::--- a directory therefore still reads 0700 and a file 0600, and a check of the mode alone
  // would miss the added user.
  const char* text = S_ISDIR(info.st_mode) ? "u::rwx,g::---,o::---,u:65534:r-x,m::---"
                                           : "u::rw-,g::---,o::---,u:65534:r--,m::---";
  acl_t acl = acl_from_text(text);
  if (acl == nullptr) return false;
  int rc = acl_set_file(path.c_str(), type, acl);
  acl_free(acl);
  return rc == 0;
}

// What a refusal must leave unchanged. Comparing a copy taken before the call with one taken after
// covers content, permission bits and owner together.
struct FileState {
  std::string content;
  int mode;
  uid_t owner;
  bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  // The owner comes from lstat, so for a symbolic link it is the link's own owner and not that of
  // its target.
  return {ReadAll(path), ModeOf(path), info.st_uid};
}

class JournalTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT has left the test body early, so a replaced operation can't
  // leak into the next test.
  void TearDown() override {
    atomicfile::internal::CurrentOps() = atomicfile::internal::SystemOps();
  }

  // The fixture names this directory but does not create it. Open() has OpenJournal make it, while
  // the directory tests prepare it themselves first.
  std::string Dir() const { return base_.Join("journal"); }
  std::string File() const { return Dir() + "/lease.json"; }

  std::shared_ptr<DiskJournal> Open() {
    Result<std::shared_ptr<DiskJournal>> opened = OpenJournal(Dir());
    // EXPECT is used because the ASSERT macros return without a value and so can't stand in a
    // function that returns one. Callers that need a journal have to test the pointer.
    EXPECT_FALSE(opened.err()) << opened.err().Text();
    return opened.value();
  }

  ScratchDir base_;
};

TEST_F(JournalTest, EmptyDirectoryThenSaveAndLoad) {
  std::shared_ptr<DiskJournal> journal = Open();
  ASSERT_TRUE(journal);
  EXPECT_EQ(ModeOf(Dir()), 0700);
  // Under this umask a file created as 0600 would end up 0400, which Load refuses. Finding 0600
  // below shows that Save sets the mode itself. The mask starts after Open() so that it does not
  // affect the creation of the directory.
  ScopedUmask mask(0277);
  EXPECT_EQ(journal->Path(), File());

  // An absent file means no lease and is not an error, which is the state of a first run.
  Result<std::optional<Lease>> loaded = journal->Load();
  EXPECT_FALSE(loaded.err()) << loaded.err().Text();
  EXPECT_FALSE(loaded.value());

  ASSERT_FALSE(journal->Save(ValidLease()));
  EXPECT_EQ(ModeOf(File()), 0600);
  EXPECT_EQ(ReadAll(File()), kValidRecord);
  loaded = journal->Load();
  ASSERT_FALSE(loaded.err()) << loaded.err().Text();
  EXPECT_EQ(loaded.value(), ValidLease());

  // A journal opened again (a restarted guard) finds the same lease.
  EXPECT_FALSE(journal->Close());
  // Goes through a new journal object, so the lease can only have come from the disk.
  EXPECT_EQ(Must(Open()->Load()), ValidLease());
}

// Saving no lease overwrites the file with an explicit null and does not delete it. The temporary
// files of both replacements must be gone afterwards.
TEST_F(JournalTest, NoLeaseIsTheTwentySixByteRecord) {
  std::shared_ptr<DiskJournal> journal = Open();
  ASSERT_FALSE(journal->Save(ValidLease()));
  ASSERT_FALSE(journal->Save(std::nullopt));
  EXPECT_EQ(ReadAll(File()), R"({"version":1,"lease":null})");
  EXPECT_EQ(ReadAll(File()).size(), 26u);
  Result<std::optional<Lease>> loaded = journal->Load();
  EXPECT_FALSE(loaded.err());
  EXPECT_FALSE(loaded.value());
  EXPECT_EQ(CountNamesWith(Dir(), ".tmp."), 0);
}

TEST_F(JournalTest, SizeLimitHoldsBothWays) {
  std::shared_ptr<DiskJournal> journal = Open();
  // A valid record padded with an unknown member to exactly the limit still loads.
  std::string record = kValidRecord;
  // Takes off the outer closing brace so that another member can be appended, then puts the brace
  // back.
  record.pop_back();
  record += R"(,"pad":"")";
  record += '}';
  // The record now ends in two quotes and a brace, so size() - 2 is the position of the closing
  // quote and the filler lands inside the pad string. Its length is what is still lacking, which
  // makes the total exactly kJournalMaxBytes.
  record.insert(record.size() - 2, kJournalMaxBytes - record.size(), 'x');
  ASSERT_EQ(record.size(), kJournalMaxBytes);
  ASSERT_TRUE(WriteAll(File(), record));
  Result<std::optional<Lease>> loaded = journal->Load();
  ASSERT_FALSE(loaded.err()) << loaded.err().Text();
  EXPECT_EQ(loaded.value(), ValidLease());

  // One byte more fails whatever it holds, and stays as it was.
  ASSERT_TRUE(WriteAll(File(), record + " "));
  // A trailing space is harmless in JSON, so the size alone can cause this refusal.
  EXPECT_EQ(journal->Load().err().Text(), "journal-too-large");
  // These bytes are not JSON either. Getting the size error and not a parse error shows that the
  // length is judged before the content.
  ASSERT_TRUE(WriteAll(File(), std::string(kJournalMaxBytes + 1, '{')));
  EXPECT_EQ(journal->Load().err().Text(), "journal-too-large");

  // Nor is a larger record written.
  ASSERT_TRUE(WriteAll(File(), kValidRecord));
  Lease big = ValidLease();
  // The reason alone fills the limit, so the record around it must exceed it. Save has to refuse
  // before it touches the stored file, which the checks below find unchanged and without a
  // temporary file beside it.
  big.Reason.assign(kJournalMaxBytes, 'r');
  EXPECT_EQ(journal->Save(big).Text(), "journal-too-large");
  EXPECT_EQ(ReadAll(File()), kValidRecord);
  EXPECT_EQ(CountNamesWith(Dir(), ".tmp."), 0);
}

TEST_F(JournalTest, RecordChecks) {
  struct Case {
    const char* name;
    std::function<std::string()> record;
    const char* error;  // empty: loads
  };
  // Returns a builder that encodes a changed sample lease when its case runs. The change is
  // captured by value because the parameter is gone by then. EncodeJournalRecord writes invalid
  // leases without complaint, so the judgement tested here lies in decoding.
  auto with = [](std::function<void(Lease&)> change) {
    return [change] {
      Lease l = ValidLease();
      change(l);
      return EncodeJournalRecord(l);
    };
  };
  auto text = [](const char* t) { return [t] { return std::string(t); }; };
  // Limits are tested from both sides: 604800 seconds between start and deadline load and 604801
  // do not, 256 frozen processes load and 257 do not. The INT64_MIN start is a case where deadline
  // minus start does not fit in 64 signed bits, and it must still be refused. Unknown members and
  // a missing lease are accepted, but a missing version is not.
  const Case cases[] = {
      {"seven days", with([](Lease& l) { l.Deadline = l.Started + 604800; }), ""},
      {"seven days and a second", with([](Lease& l) { l.Deadline = l.Started + 604801; }),
       "journal-lease-invalid"},
      {"no time at all", with([](Lease& l) { l.Deadline = l.Started; }), "journal-lease-invalid"},
      {"far past start", with([](Lease& l) { l.Started = INT64_MIN; }), "journal-lease-invalid"},
      {"short id", with([](Lease& l) { l.ID.pop_back(); }), "journal-lease-invalid"},
      {"no boot", with([](Lease& l) { l.Boot.clear(); }), "journal-lease-invalid"},
      {"root owner", with([](Lease& l) { l.Peer.UID = 0; }), "journal-lease-invalid"},
      {"pid 1 owner", with([](Lease& l) { l.Peer.PID = 1; }), "journal-lease-invalid"},
      {"owner start unknown", with([](Lease& l) { l.Peer.Start = 0; }), "journal-lease-invalid"},
      {"256 frozen", with([](Lease& l) { l.Frozen.resize(256, l.Frozen[0]); }), ""},
      {"257 frozen", with([](Lease& l) { l.Frozen.resize(257, l.Frozen[0]); }),
       "journal-lease-invalid"},
      {"bad config", with([](Lease& l) { l.Config.Seconds = 59; }), "invalid-duration"},
      {"frozen of other user", with([](Lease& l) { l.Frozen[0].UID = 502; }),
       "journal-process-invalid"},
      {"frozen pid 1", with([](Lease& l) { l.Frozen[0].PID = 1; }), "journal-process-invalid"},
      {"frozen start unknown", with([](Lease& l) { l.Frozen[0].Start = 0; }),
       "journal-process-invalid"},
      {"frozen protected", with([](Lease& l) { l.Frozen[0].Bundle = "com.apple.Notes"; }),
       "journal-process-invalid"},
      {"version 2",
       [] {
         // The first "1" in the record is the version digit, so nothing else changes.
         std::string r = kValidRecord;
         return r.replace(r.find("1"), 1, "2");
       },
       "journal-version-unsupported"},
      {"no version", text(R"({"lease":null})"), "journal-version-unsupported"},
      {"top-level null", text("null"), "journal-version-unsupported"},
      {"no lease member", text(R"({"version":1})"), ""},
      {"names in other case, unknown members",
       text(R"({"VERSION":1,"Lease":null,"comment":{"x":[1,2]}})"), ""},
      {"unknown member in lease",
       [] {
         // The first "id" key with its opening quote belongs to the lease, so the new member lands
         // inside the lease object and not at the top level.
         std::string r = kValidRecord;
         return r.insert(r.find("\"id\""), R"("future":true,)");
       },
       ""},
      {"version as text", text(R"({"version":"1","lease":null})"),
       "field \"version\": cannot read string as integer"},
      {"lease as text", text(R"({"version":1,"lease":"x"})"),
       "field \"lease\": cannot read string as object"},
      {"array", text("[]"), "cannot read array as object"},
      {"cut short", [] { return std::string(kValidRecord, 100); }, "malformed JSON"},
      {"empty", text(""), "malformed JSON"},
      {"number beyond every range", text(R"({"version":1e400,"lease":null})"), "malformed JSON"},
      {"deep unknown member in lease",
       [] {
         // The 500 arrays sit inside the lease object and the outer object, 502 levels in all,
         // which must still load. The last case uses 511 arrays, 513 levels, and must fail.
         std::string r = kValidRecord;
         return r.insert(r.find("\"id\""),
                         "\"deep\":" + std::string(500, '[') + std::string(500, ']') + ",");
       },
       ""},
      {"brackets inside text do not count",
       [] {
         // The text opens with an escaped quote. A depth count that took this quote for the end of
         // the string would go on to count the 600 brackets and refuse a valid record.
         std::string r = kValidRecord;
         return r.insert(r.find("\"id\""), R"("deep":"\")" + std::string(600, '[') + "\",");
       },
       ""},
      {"nesting beyond any use",
       [] {
         std::string r = kValidRecord;
         return r.insert(r.find("\"id\""),
                         "\"deep\":" + std::string(511, '[') + std::string(511, ']') + ",");
       },
       "exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<Lease>> decoded = DecodeJournalRecord(c.record());
    // A success has an empty error text, so one comparison serves both the loading and the failing
    // cases.
    EXPECT_EQ(decoded.err().Text(), c.error);
    if (c.error[0] != '\0') {
      EXPECT_FALSE(decoded.value());
    }
  }

  // Through the file as well: a refused record is left alone.
  std::shared_ptr<DiskJournal> journal = Open();
  // The second pair of parentheses runs the builder at once, since the bytes are needed for the
  // file and for the comparison after Load.
  const std::string bad = with([](Lease& l) { l.Frozen[0].UID = 502; })();
  ASSERT_TRUE(WriteAll(File(), bad));
  EXPECT_EQ(journal->Load().err().Text(), "journal-process-invalid");
  EXPECT_EQ(ReadAll(File()), bad);
}

TEST_F(JournalTest, UntrustedFileIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& file, const std::string& dir)> make;
  };
  // The mode must be exactly 0600: 0400 is refused although it grants less. The directory and the
  // pipe are made with 0600 so that their type has to give them away, and a link is refused even
  // though its target would load. The pipe also has no writer, so an ordinary blocking open for
  // reading would hang.
  const Case cases[] = {
      {"mode 0644", [](auto& f, auto&) { return WriteAll(f, kValidRecord, 0644); }},
      {"mode 0400", [](auto& f, auto&) { return WriteAll(f, kValidRecord, 0400); }},
      {"link to a good file",
       [](auto& f, auto& d) {
         return WriteAll(d + "/good", kValidRecord) &&
                ::symlink((d + "/good").c_str(), f.c_str()) == 0;
       }},
      {"directory", [](auto& f, auto&) { return ::mkdir(f.c_str(), 0600) == 0; }},
      {"named pipe", [](auto& f, auto&) { return ::mkfifo(f.c_str(), 0600) == 0; }},
  };
  std::shared_ptr<DiskJournal> journal = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a directory, a pipe or a link under this name. remove_all
    // handles each of them and removes a link without following it.
    std::filesystem::remove_all(File());
    std::filesystem::remove_all(Dir() + "/good");
    ASSERT_TRUE(c.make(File(), Dir()));
    const FileState before = StateOf(File());
    EXPECT_EQ(journal->Load().err().Text(), "journal-file-untrusted");
    EXPECT_EQ(StateOf(File()), before);
  }
}

// The boot time of a boot is recorded by the first guard run of that boot and kept by every
// later one, whatever the kernel says by then; another boot's, or no record, is replaced.
TEST_F(JournalTest, TheBootTimeOfABootIsTheFirstOneRecorded) {
  std::shared_ptr<DiskJournal> journal = Open();
  const std::string file = Dir() + "/boot-time";
  const std::string boot = "0f6c1c9e-1c5b-4a55-9f1e-3e2d0a7b9c11";
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    uint64_t want;
  };
  // A record counts only as one complete line: this boot's name, a space, a nonzero number in
  // plain digits and a line end. Only the second case meets this and returns its own
  // 1699999997000000; the others give way to the 1700000000000000 passed in as the kernel's value.
  const Case cases[] = {
      {"no record", nullptr, 1700000000000000},
      {"this boot's", "0f6c1c9e-1c5b-4a55-9f1e-3e2d0a7b9c11 1699999997000000\n", 1699999997000000},
      {"another boot's", "9d1e0b1a-0000-4000-8000-000000000000 1600000000000000\n",
       1700000000000000},
      {"no line end", "0f6c1c9e-1c5b-4a55-9f1e-3e2d0a7b9c11 1699999997000000", 1700000000000000},
      {"no number", "0f6c1c9e-1c5b-4a55-9f1e-3e2d0a7b9c11 \n", 1700000000000000},
      {"zero", "0f6c1c9e-1c5b-4a55-9f1e-3e2d0a7b9c11 0\n", 1700000000000000},
      {"a sign", "0f6c1c9e-1c5b-4a55-9f1e-3e2d0a7b9c11 +1699999997000000\n", 1700000000000000},
      {"trailing text", "0f6c1c9e-1c5b-4a55-9f1e-3e2d0a7b9c11 1699999997000000x\n",
       1700000000000000},
      {"empty", "", 1700000000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file);
    if (c.before != nullptr) {
      ASSERT_TRUE(WriteAll(file, c.before));
    }
    Result<uint64_t> got = journal->BootTime(boot, 1700000000000000);
    ASSERT_FALSE(got.err()) << got.err().Text();
    EXPECT_EQ(got.value(), c.want);
    // Whichever value won, the file must now hold it in the full form, so the next run can read
    // it.
    EXPECT_EQ(ReadAll(file), boot + " " + std::to_string(c.want) + "\n");
    EXPECT_EQ(ModeOf(file), 0600u);
    // The next run of the same boot keeps it, whatever the kernel's boot time is by then.
    Result<uint64_t> again = journal->BootTime(boot, 1700000005000000);
    // This call passes a kernel value 5000000 higher than the first did. An answer that followed
    // the kernel would differ from c.want.
    ASSERT_FALSE(again.err()) << again.err().Text();
    EXPECT_EQ(again.value(), c.want);
  }
  EXPECT_EQ(journal->BootTime("", 1700000000000000).err().Text(), "boot-time-unknown");
  // The last case left a good record for this boot, yet a kernel value of zero is refused. The
  // arguments are checked even when the file could have answered.
  EXPECT_EQ(journal->BootTime(boot, 0).err().Text(), "boot-time-unknown");

  // Not ours to trust: refused and left as it was.
  std::filesystem::remove_all(file);
  ASSERT_TRUE(WriteAll(file, boot + " 1699999997000000\n", 0644));
  // The content is a valid record for this boot, so the mode 0644 is the sole reason for the
  // refusal.
  const FileState before = StateOf(file);
  EXPECT_EQ(journal->BootTime(boot, 1700000000000000).err().Text(), "journal-file-untrusted");
  EXPECT_EQ(StateOf(file), before);
}

TEST_F(JournalTest, AccessControlEntriesAreRefused) {
  std::shared_ptr<DiskJournal> journal = Open();
  ASSERT_TRUE(WriteAll(File(), kValidRecord));
  if (!AddUserEntry(File(), ACL_TYPE_ACCESS)) GTEST_SKIP() << "no access-control lists on /tmp";
  // The permission bits still look private, so the refusal that follows must come from the access
  // list.
  ASSERT_EQ(ModeOf(File()), 0600);
  const FileState before = StateOf(File());
  EXPECT_EQ(journal->Load().err().Text(), "journal-file-acl-untrusted");
  EXPECT_EQ(StateOf(File()), before);
  ASSERT_TRUE(journal->Close() == Error{});

  ASSERT_TRUE(AddUserEntry(Dir(), ACL_TYPE_ACCESS));
  ASSERT_EQ(ModeOf(Dir()), 0700);
  EXPECT_EQ(OpenJournal(Dir()).err().Text(), "journal-directory-acl-untrusted");

  // Entries a directory would pass on to new files count as well.
  ASSERT_EQ(::acl_delete_def_file(Dir().c_str()), 0);
  // Replaces the extended access list with the three base entries for 0700. The successful open
  // below proves that the directory is acceptable again, so the last refusal can only be due to
  // the default list.
  acl_t plain = acl_from_mode(0700);
  ASSERT_EQ(::acl_set_file(Dir().c_str(), ACL_TYPE_ACCESS, plain), 0);
  acl_free(plain);
  ASSERT_FALSE(OpenJournal(Dir()).err());
  ASSERT_TRUE(AddUserEntry(Dir(), ACL_TYPE_DEFAULT));
  EXPECT_EQ(OpenJournal(Dir()).err().Text(), "journal-directory-acl-untrusted");
  EXPECT_EQ(StateOf(File()), before);
}

TEST_F(JournalTest, UntrustedDirectoryIsRefusedAndLeftAsItWas) {
  EXPECT_EQ(OpenJournal("").err().Text(), "journal-path-not-absolute");
  EXPECT_EQ(OpenJournal("relative/journal").err().Text(), "journal-path-not-absolute");

  ASSERT_EQ(::mkdir(Dir().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
  // The directory is refused and keeps its 0755; opening does not tighten it.
  EXPECT_EQ(OpenJournal(Dir()).err().Text(), "journal-directory-untrusted");
  EXPECT_EQ(ModeOf(Dir()), 0755);

  // Set-id and sticky bits are not part of the judgement.
  ASSERT_EQ(::chmod(Dir().c_str(), 02700), 0);
  EXPECT_FALSE(OpenJournal(Dir()).err());
  ASSERT_EQ(::chmod(Dir().c_str(), 0700), 0);

  // A link standing at the journal path is refused, even to a good directory.
  const std::string link = base_.Join("link");
  ASSERT_EQ(::symlink(Dir().c_str(), link.c_str()), 0);
  EXPECT_EQ(OpenJournal(link).err().Text(), "journal-directory-untrusted");
  // With a trailing slash the system resolves the link to the directory behind it, so the slash
  // must not carry the path past the link check.
  EXPECT_EQ(OpenJournal(link + "/").err().Text(), "journal-directory-untrusted");

  // A link further up the path is resolved.
  Result<std::shared_ptr<DiskJournal>> through = OpenJournal(link + "/inner");
  ASSERT_FALSE(through.err()) << through.err().Text();
  // The stored paths are the resolved ones: link/inner becomes journal/inner. The open also
  // created that last directory.
  EXPECT_EQ(through.value()->Path(), Dir() + "/inner/lease.json");
  EXPECT_EQ(through.value()->Directory(), Dir() + "/inner");

  ASSERT_TRUE(WriteAll(base_.Join("file"), ""));
  EXPECT_EQ(OpenJournal(base_.Join("file")).err().Text(),
            "canonical path is not a directory: " + base_.Join("file"));
  // Just the last directory of the path is created; a missing parent is an error.
  EXPECT_EQ(OpenJournal(base_.Join("missing/journal")).err().Text(),
            "mkdir " + base_.Join("missing/journal") + ": no such file or directory");
}

TEST_F(JournalTest, OtherUsersFileOrDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  std::shared_ptr<DiskJournal> journal = Open();
  ASSERT_TRUE(WriteAll(File(), kValidRecord));
  // A group of -1 leaves the group as it is, so the owner is all that changes.
  ASSERT_EQ(::chown(File().c_str(), kNobody, -1), 0);
  const FileState before = StateOf(File());
  EXPECT_EQ(journal->Load().err().Text(), "journal-file-untrusted");
  EXPECT_EQ(StateOf(File()), before);

  ASSERT_EQ(::chown(Dir().c_str(), kNobody, -1), 0);
  EXPECT_EQ(OpenJournal(Dir()).err().Text(), "journal-directory-untrusted");
  struct stat info;
  ASSERT_EQ(::stat(Dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(ModeOf(Dir()), 0700);
}

// The journal's handle follows the renamed directory while its path names a new one. Save must
// write to neither: the new directory stays empty and the moved record keeps the old lease. It
// fails the same way once nothing stands at the path.
TEST_F(JournalTest, ReplacedDirectoryStopsEverySave) {
  std::shared_ptr<DiskJournal> journal = Open();
  ASSERT_FALSE(journal->Save(ValidLease()));
  ASSERT_EQ(::rename(Dir().c_str(), base_.Join("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(Dir().c_str(), 0700), 0);
  EXPECT_EQ(journal->Save(std::nullopt).Text(), "journal-directory-changed");
  EXPECT_EQ(ReadAll(File()), "<missing>");
  EXPECT_EQ(ReadAll(base_.Join("moved/lease.json")), kValidRecord);
  ASSERT_EQ(::rmdir(Dir().c_str()), 0);
  EXPECT_EQ(journal->Save(std::nullopt).Text(), "journal-directory-changed");
  EXPECT_EQ(CountNamesWith(base_.Join("moved"), ".tmp."), 0);
}

// Stands in for fsync and fails with EIO on directories only. The record's own bytes still reach
// the disk, so the failure strikes the flush of the parent directory.
int FailDirectoryFsync(int fd) {
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) return errno = EIO, -1;
  return ::fsync(fd);
}

TEST_F(JournalTest, UnconfirmedDirectoryFlushReachesTheCallerAsPublished) {
  std::shared_ptr<DiskJournal> journal = Open();
  atomicfile::internal::CurrentOps().fsync = FailDirectoryFsync;
  Error err = journal->Save(ValidLease());
  // The new record is already in place when the directory flush fails. The caller must be able to
  // tell this from a save that changed nothing, hence the separate published state, and the Load
  // below finds the lease.
  EXPECT_TRUE(atomicfile::IsPublished(err));
  EXPECT_EQ(err.Text(), "file published, durability unconfirmed for " + File() +
                            ": sync parent directory: sync " + Dir() + ": input/output error");
  atomicfile::internal::CurrentOps() = atomicfile::internal::SystemOps();
  EXPECT_EQ(Must(journal->Load()), ValidLease());
}

TEST_F(JournalTest, ClosedJournalDoesNothing) {
  std::shared_ptr<DiskJournal> journal = Open();
  EXPECT_FALSE(journal->Close());
  // The first Close succeeds and a second one reports an error, as do Load and Save from then on.
  EXPECT_TRUE(journal->Close());
  EXPECT_TRUE(journal->Load().err());
  EXPECT_TRUE(journal->Save(std::nullopt));
  EXPECT_EQ(ReadAll(File()), "<missing>");
}

}  // namespace
}  // namespace quil::keepawake
