/*
 * Tests the requirement parser, the record reader and the checks on files and processes. Image
 * assembles small ELF files in memory, whose headers single cases then damage. SignedFileTest
 * writes such files to a scratch directory, since owner, mode and file type can only be judged on
 * real files, while the malformed images mostly go through RecordOfImage with a reader that
 * watches each access. The last tests use real executables: the peer program named by
 * QUIL_TEST_PEER and the test program itself.
 */
#include "backend/linux/peers/peers.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "backend/linux/procinfo/procinfo.h"
#include "quil/build_config.h"
#include "tests/must.h"
#include "tests/scratch_dir.h"

namespace quil::peers {
namespace {

// Has to match the parser's literals to the space, and ends right after the team so that tests can
// append a version clause or stray text.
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
  // In order: a wrong start, a cut-off version clause, a trailing space, an empty identifier and
  // an empty version. The second and third fail because whatever follows the team must be a
  // complete clause.
  for (std::string bad : {std::string("anchor apple"), kBase + " and", kBase + " ",
                          std::string(R"(identifier "" and anchor apple generic and )"
                                      R"(certificate leaf[subject.OU] = "T")"),
                          kBase + R"( and info[CFBundleVersion] = "")"}) {
    EXPECT_EQ(ParseRequirement(bad).err().Text(), "code-requirement-invalid") << bad;
  }
}

// A minimal executable image of this machine: the ELF header, each section's bytes, the section
// names and the section header table last. Tests edit its headers to make it malformed.
struct Section {
  std::string name;
  std::string bytes;
  // SHT_NOBITS is given instead to make a section that holds nothing in the file.
  uint32_t type = SHT_PROGBITS;
};

class Image {
 public:
  explicit Image(const std::vector<Section>& sections) {
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = Machine();
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof eh;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    // Holds the place of the ELF header, which can only be written at the end, once the position
    // and length of the section header table are known.
    bytes_.assign(sizeof eh, '\0');
    // Starts with a zero byte so that name offset 0 is the empty name, used by the null header
    // that ELF requires at index 0. The first real name therefore begins at offset 1.
    std::string names(1, '\0');
    std::vector<Elf64_Shdr> headers(1);
    auto add = [&](const std::string& name, const std::string& data, uint32_t type) {
      Elf64_Shdr sh{};
      // Taken before the name is appended: after ".text" at offset 1 with its zero, the next name
      // begins at 7.
      sh.sh_name = static_cast<uint32_t>(names.size());
      names += name + '\0';
      sh.sh_type = type;
      sh.sh_flags = type == SHT_STRTAB ? 0 : SHF_ALLOC;
      // Also taken before the append, so it is where this section's bytes will start.
      sh.sh_offset = bytes_.size();
      sh.sh_size = data.size();
      bytes_ += data;
      headers.push_back(sh);
    };
    for (const Section& s : sections) add(s.name, s.bytes, s.type);
    // Taken before add pushes the header: with two sections and the null header the size is 3,
    // which becomes the index of .shstrtab.
    eh.e_shstrndx = static_cast<uint16_t>(headers.size());
    // Added with no data because the table is complete only once it contains its own name. Its
    // size is then corrected, and its bytes land at the offset add has just recorded.
    add(".shstrtab", "", SHT_STRTAB);
    headers.back().sh_size = names.size();
    bytes_ += names;
    eh.e_shoff = bytes_.size();
    eh.e_shnum = static_cast<uint16_t>(headers.size());
    for (const Elf64_Shdr& sh : headers)
      bytes_.append(reinterpret_cast<const char*>(&sh), sizeof sh);
    // Fills the 64 bytes set aside at the start.
    std::memcpy(bytes_.data(), &eh, sizeof eh);
  }

  // Takes the machine number from a real executable of the build, so the images fit the processor
  // without a list of architectures here.
  static uint16_t Machine() {
    Elf64_Ehdr own{};
    std::ifstream(QUIL_TEST_PEER, std::ios::binary).read(reinterpret_cast<char*>(&own), sizeof own);
    return own.e_machine;
  }

  Image& Header(const std::function<void(Elf64_Ehdr&)>& edit) {
    Edit<Elf64_Ehdr>(0, edit);
    return *this;
  }
  // Edits the header of section i, counted from 1 in the order they were given.
  Image& SectionHeader(size_t i, const std::function<void(Elf64_Shdr&)>& edit) {
    // Finds the table through the header as it now stands, so an earlier edit of e_shoff would
    // change where this one lands.
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes_.data(), sizeof eh);
    Edit<Elf64_Shdr>(eh.e_shoff + i * sizeof(Elf64_Shdr), edit);
    return *this;
  }
  Image& Truncate(size_t size) {
    // The header table comes last in the image, so cutting a single byte already leaves it
    // incomplete.
    bytes_.resize(size);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  template <class T>
  void Edit(size_t offset, const std::function<void(T&)>& edit) {
    // Edits a copy and writes it back, since section contents of any length can leave a header at
    // an unaligned offset.
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    edit(value);
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
  }

  std::string bytes_;
};

std::string Signed(const std::string& record) {
  return Image({{".quil_signature", record}}).bytes();
}

class SignedFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    // Set explicitly because the umask limits the mode a new file gets, and the checks depend on
    // the exact write bits.
    chmod(path.c_str(), mode);
    return path;
  }

  ::quil::testing::ScratchDir scratch_;
  // Initialised from scratch_, so it must stay declared after it.
  std::string dir_ = scratch_.path();
};

TEST_F(SignedFileTest, RecordsAreFoundAndJudged) {
  const SignatureRecord app{"com.mirdle.quil", "ABCDE12345", "1.0-pre.1"};
  const std::string record = RecordText(app) + '\0';  // as the compiler lays the array out
  const Requirement want = Must(ParseRequirement(kBase));
  const std::string good = Write("good", Signed(record), 0755);
  Result<SignatureRecord> read = ReadRecord(good);
  ASSERT_FALSE(read.err()) << read.err().Text();
  EXPECT_EQ(read.value(), app);
  EXPECT_FALSE(CheckExecutable(good, want));

  Requirement versioned = want;
  versioned.version = "2.0";
  // An unmet requirement gives the bare word, without the file name that the other refusals carry.
  EXPECT_EQ(CheckExecutable(good, versioned).Text(), "code-requirement-unsatisfied");
  Requirement other = want;
  other.team = "OTHERTEAM1";
  EXPECT_EQ(CheckExecutable(good, other).Text(), "code-requirement-unsatisfied");

  // The record's bytes are present but in another section, which shows that it is looked up by
  // section name and not by searching the file.
  const std::string plain = Write("plain", Image({{".rodata", record}}).bytes(), 0755);
  EXPECT_EQ(CheckExecutable(plain, want).Text(),
            "code-signature-missing: " + plain + ": no section .quil_signature");
  const std::string twice = Write("twice", Signed(record + record), 0755);
  EXPECT_EQ(
      CheckExecutable(twice, want).Text(),
      "code-signature-ambiguous: " + twice + ": more than one record in section .quil_signature");
  // Needs root twice over: chown to another user is not allowed otherwise, and the owner is tested
  // before the mode, so a file of an ordinary user would never reach the mode message.
  if (geteuid() == 0) {
    const std::string writable = Write("writable", Signed(record), 0775);
    EXPECT_EQ(
        CheckExecutable(writable, want).Text(),
        "code-signature-untrusted: " + writable + ": writable by group or others (mode 0775)");
    const std::string owned = Write("owned", Signed(record), 0755);
    ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
    EXPECT_EQ(CheckExecutable(owned, want).Text(),
              "code-signature-untrusted: " + owned + ": owned by uid 65534");
  }
}

// Every malformed image is refused with the file and the reason, having read nothing past the
// caps: the reader below fails the test on any read beyond them.
TEST_F(SignedFileTest, MalformedImagesAreRefused) {
  const std::string record = RecordText({"com.mirdle.quil", "ABCDE12345", "1.0"}) + '\0';
  // Builds a new image on each call, so one case's edit cannot reach the next. Header 1 is .text,
  // 2 is .quil_signature and 3 is .shstrtab.
  auto signed_image = [&] { return Image({{".text", "code"}, {".quil_signature", record}}); };
  struct Case {
    // Also passed as the image's name, so it appears inside the expected error.
    std::string name;
    std::string bytes;
    std::string want;
  };
  // Most cases break one rule and expect the first check that notices. "headers far away" uses an
  // offset whose sum with the table size would wrap around. "unterminated" drops two bytes, the
  // final zero and the end byte before it. "not JSON" replaces index 30: the brace is at 24, so
  // this is the "t" of "identifier", and the quote put there closes the key early.
  const Case cases[] = {
      {"empty", "", "code-signature-missing: empty: not an ELF file"},
      {"script", "#!/bin/sh\nexit 0\n", "code-signature-missing: script: not an ELF file"},
      {"truncated header", signed_image().Truncate(40).bytes(),
       "code-signature-invalid: truncated header: ELF header truncated"},
      {"32-bit",
       signed_image().Header([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }).bytes(),
       "code-signature-invalid: 32-bit: not a 64-bit ELF executable of this machine"},
      {"other machine", signed_image().Header([](Elf64_Ehdr& h) { h.e_machine = EM_S390; }).bytes(),
       "code-signature-invalid: other machine: not a 64-bit ELF executable of this machine"},
      {"headers cut off", signed_image().Truncate(signed_image().bytes().size() - 1).bytes(),
       "code-signature-invalid: headers cut off: section headers past the end of the file"},
      {"headers far away",
       signed_image().Header([](Elf64_Ehdr& h) { h.e_shoff = ~0ULL - 8; }).bytes(),
       "code-signature-invalid: headers far away: section headers past the end of the file"},
      {"too many sections", signed_image().Header([](Elf64_Ehdr& h) { h.e_shnum = 60000; }).bytes(),
       "code-signature-invalid: too many sections: 60000 sections, more than 1024"},
      {"no sections", signed_image().Header([](Elf64_Ehdr& h) { h.e_shnum = 0; }).bytes(),
       "code-signature-missing: no sections: no section headers"},
      {"names far away",
       signed_image().SectionHeader(3, [](Elf64_Shdr& s) { s.sh_offset = 1 << 30; }).bytes(),
       "code-signature-invalid: names far away: section names malformed or past the end of the "
       "file"},
      {"no section", Image({Section{".text", "code"}}).bytes(),
       "code-signature-missing: no section: no section .quil_signature"},
      {"section past the end",
       signed_image().SectionHeader(2, [](Elf64_Shdr& s) { s.sh_offset = 1 << 30; }).bytes(),
       "code-signature-invalid: section past the end: section .quil_signature runs past the end "
       "of the file"},
      {"huge section",
       signed_image().SectionHeader(2, [](Elf64_Shdr& s) { s.sh_size = ~0ULL; }).bytes(),
       "code-signature-invalid: huge section: section .quil_signature is 18446744073709551615 "
       "bytes, more than 8192"},
      {"empty section", Image({{".quil_signature", "", SHT_NOBITS}}).bytes(),
       "code-signature-missing: empty section: section .quil_signature holds no bytes"},
      {"two sections", Image({{".quil_signature", record}, {".quil_signature", record}}).bytes(),
       "code-signature-ambiguous: two sections: two sections .quil_signature"},
      {"two records", Signed(record + record),
       "code-signature-ambiguous: two records: more than one record in section .quil_signature"},
      {"unterminated", Signed(record.substr(0, record.size() - 2)),
       "code-signature-invalid: unterminated: unterminated record in section .quil_signature"},
      {"stray bytes", Signed(record + "x"),
       "code-signature-invalid: stray bytes: stray bytes after the record in section "
       ".quil_signature"},
      {"not JSON", Signed(RecordText({"a", "b", "c"}).replace(30, 1, "\"")),
       "code-signature-invalid: not JSON: record is not a JSON object"},
  };
  for (const Case& c : cases) {
    const std::string& bytes = c.bytes;
    auto read_at = [&](uint64_t offset, std::span<char> out) -> Error {
      // 64 KiB is the largest read the caps allow, for the section names or for a table of 1024
      // headers. EXPECT is used because ASSERT returns void and cannot stand in a lambda that
      // returns an Error.
      EXPECT_LE(out.size(), 64u * 1024) << c.name;
      // Compares by subtraction after checking the offset, so that a huge offset cannot wrap and
      // pass as in range.
      if (offset > bytes.size() || out.size() > bytes.size() - offset) {
        ADD_FAILURE() << c.name << ": read past the end";
        return Error::New("the file ended early");
      }
      std::memcpy(out.data(), bytes.data() + offset, out.size());
      return {};
    };
    Result<SignatureRecord> got = RecordOfImage(read_at, bytes.size(), c.name);
    EXPECT_EQ(got.err().Text(), c.want);
  }
  // The same through a file, which names the file.
  const std::string path = Write("cut", signed_image().Truncate(40).bytes(), 0755);
  EXPECT_EQ(ReadRecord(path).err().Text(),
            "code-signature-invalid: " + path + ": ELF header truncated");
}

TEST_F(SignedFileTest, OnlyRegularFilesAreRead) {
  const std::string fifo = dir_ + "/fifo";
  // Nobody opens the other end, so a blocking open for reading would hang the test here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(ReadRecord(fifo).err().Text(),
            "code-signature-missing: " + fifo + ": not a regular file");
  // A directory opens for reading without an error, so it is the file type test that refuses it,
  // ahead of owner and mode.
  EXPECT_EQ(CheckExecutable(dir_, Must(ParseRequirement(kBase))).Text(),
            "code-signature-missing: " + dir_ + ": not a regular file");
}

// The record lives in an allocated section, which strip keeps however it is asked to strip.
TEST_F(SignedFileTest, RecordSurvivesStrip) {
  if (system("command -v strip >/dev/null") != 0) GTEST_SKIP() << "no strip here";
  const std::string peer = QUIL_TEST_PEER;
  const std::string out = dir_ + "/stripped";
  // Removes the symbols too, which does no harm as the reader finds the record through the
  // section's name and never through a symbol.
  const std::string cmd =
      "strip --remove-section=.comment --remove-section=.note "
      "--strip-unneeded -o " +
      out + " " + peer;
  ASSERT_EQ(system(cmd.c_str()), 0);
  Result<SignatureRecord> stripped = ReadRecord(out);
  ASSERT_FALSE(stripped.err()) << stripped.err().Text();
  EXPECT_EQ(stripped.value().identifier, "com.mirdle.quil");
  // Compares with the unstripped file, so a changed team or version would show as well.
  EXPECT_EQ(stripped.value(), Must(ReadRecord(peer)));
}

TEST(CodesignProcessTest, OwnProcessAndItsIdentity) {
  Result<SignatureRecord> own = OwnRecord();
  ASSERT_FALSE(own.err()) << own.err().Text();
  EXPECT_EQ(own.value().team, QUIL_TEAM_ID);
  // Built from the program's own record, so the record always matches and the results below depend
  // on the process and the file's owner and mode.
  Requirement req{own.value().identifier, own.value().team, std::nullopt};
  const uint64_t start = procinfo::StartMicros(getpid());
  // Acceptance also requires the test program's file to belong to uid 0, so it is expected only
  // when running as root.
  if (geteuid() == 0) {
    EXPECT_FALSE(CheckProcess(getpid(), start, req));
  }
  // One microsecond off is enough, as start times are compared for equality. The refusal comes
  // before the executable is opened, so it needs no root.
  EXPECT_EQ(CheckProcess(getpid(), start + 1, req).Text(), "peer-exited");
  EXPECT_EQ(CheckProcess(getpid(), 0, req).Text(), "peer-unidentified");
}

}  // namespace
}  // namespace quil::peers
