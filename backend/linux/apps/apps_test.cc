/*
 * Checks desktop entry parsing and writing, installation, registry lookups and the matching of
 * live processes. The text cases call the parser and formatter directly; the others build a
 * scratch system root, place entries and programs in it, load a registry and query it. A registry
 * is a snapshot, so entries have to be in place before Load. An Error converts to true on failure,
 * which is why a successful install is asserted with ASSERT_FALSE.
 */
#include "backend/linux/apps/apps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "backend/linux/procinfo/test_children.h"
#include "tests/scratch_dir.h"

namespace quil::apps {
namespace {

namespace fs = std::filesystem;

// A system root for one test. scratch_ has to stay declared before root_, whose initialiser takes
// the path from it.
class SandboxRoot {
 public:
  const std::string& path() const { return root_; }

  // Writes the text as given, without InstallApplication's checks, so that hidden entries and
  // files with another extension can be placed too.
  void Write(const std::string& file, const std::string& text) {
    fs::create_directories(ApplicationsDir(root_));
    std::ofstream(ApplicationsDir(root_) + "/" + file) << text;
  }
  // A copy of sleep under the root, so that a running process is recognisable by its path.
  std::string Program(const std::string& name) {
    std::string path = root_ + "/" + name;
    // copy_file throws when the target exists, so a name can be used once per root.
    fs::copy_file("/bin/sleep", path);
    chmod(path.c_str(), 0755);
    return path;
  }

 private:
  ::quil::testing::ScratchDir scratch_;
  std::string root_ = scratch_.path();
};

TEST(LaunchServicesTest, DesktopEntriesRoundTrip) {
  // The second case packs in characters that need escaping: a leading space, tab, backslash and
  // newline in the name, and a space, dollar sign, quotes, backslash and percent sign in the
  // program path.
  for (const Application& app : {
           Application{"com.example.Plain", "Plain", "/opt/plain/bin/plain", {}, true},
           Application{"org.example.Quoted",
                       " Leading\tand\\odd\nname ",
                       "/opt/my app/$HOME/\"q\"/back\\slash/100%",
                       {"http", "https"},
                       false},
           Application{"x", "", "/x", {"mailto"}, true},
       }) {
    Application read;
    // The entry's text does not carry the bundle identifier; the parser keeps the one set here.
    read.bundle = app.bundle;
    ASSERT_TRUE(ParseDesktopEntry(FormatDesktopEntry(app), &read)) << FormatDesktopEntry(app);
    EXPECT_EQ(read.bundle, app.bundle);
    EXPECT_EQ(read.name, app.name);
    EXPECT_EQ(read.executable, app.executable);
    EXPECT_EQ(read.schemes, app.schemes);
    EXPECT_EQ(read.regular, app.regular);
  }
}

TEST(LaunchServicesTest, ReadsOnlyTheApplicationGroup) {
  Application app;
  // The first plain Name wins over both Name[de] and the later Name=Second, and %U is cut from the
  // command. X-Scheme-Handler/HTTPS matches despite its case and yields "https", while text/html
  // yields no scheme. Exec and NoDisplay of the action group must not leak in.
  ASSERT_TRUE(ParseDesktopEntry(
      "# comment\n[Desktop Entry]\nName=Viewer\nName[de]=Betrachter\nExec=/usr/bin/view %U\n"
      "MimeType=text/html;X-Scheme-Handler/HTTPS;\nName=Second\n"
      "[Desktop Action new]\nExec=/usr/bin/other\nNoDisplay=true\n",
      &app));
  EXPECT_EQ(app.name, "Viewer");
  EXPECT_EQ(app.executable, "/usr/bin/view");
  EXPECT_EQ(app.schemes, std::vector<std::string>{"https"});
  EXPECT_TRUE(app.regular);
  // Each text fails for a reason of its own: wrong type, hidden, no command, an open quote,
  // another group, and keys before any group header.
  for (const char* text : {
           "[Desktop Entry]\nType=Link\nExec=/x\n",
           "[Desktop Entry]\nHidden=true\nExec=/x\n",
           "[Desktop Entry]\nName=No command\n",
           "[Desktop Entry]\nExec=\"/unterminated\n",
           "[Other]\nExec=/x\n",
           "Exec=/x\n",
       }) {
    EXPECT_FALSE(ParseDesktopEntry(text, &app)) << text;
  }
}

TEST(LaunchServicesTest, RegistryFindsHandlersAndExecutablesThroughLinks) {
  SandboxRoot root;
  std::string real = root.Program("browser");
  fs::create_symlink(real, root.path() + "/browser-link");
  root.Write("org.example.Browser.desktop",
             "[Desktop Entry]\nName=Browser\nExec=" + root.path() +
                 "/browser-link %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  root.Write("org.example.Agent.desktop",
             "[Desktop Entry]\nName=Agent\nExec=/opt/agent\nNoDisplay=true\n"
             "MimeType=x-scheme-handler/https\n");
  root.Write("org.example.Gone.desktop", "[Desktop Entry]\nHidden=true\nExec=/opt/gone\n");
  root.Write("notes.txt", "[Desktop Entry]\nExec=/opt/notes\n");
  // Distributions often install an entry as a link to the file of another package.
  std::ofstream(root.path() + "/linked") << "[Desktop Entry]\nName=Linked\nExec=/opt/linked\n";
  fs::create_symlink(root.path() + "/linked",
                     ApplicationsDir(root.path()) + "/org.example.Linked.desktop");
  Registry registry = Registry::Load(root.path());
  // Browser, Agent and Linked count; Gone is hidden and notes.txt lacks the extension.
  ASSERT_EQ(registry.applications().size(), 3u);
  ASSERT_NE(registry.ForExecutable("/opt/linked"), nullptr);
  // The identifier comes from the link's own name, not from the file it points to.
  EXPECT_EQ(registry.ForExecutable("/opt/linked")->bundle, "org.example.Linked");
  EXPECT_EQ(registry.URLHandlers("http"), std::vector<std::string>{"org.example.Browser"});
  // The scheme is matched without regard to case, and Agent precedes Browser by file name although
  // it was written later.
  EXPECT_EQ(registry.URLHandlers("HTTPS"),
            (std::vector<std::string>{"org.example.Agent", "org.example.Browser"}));
  ASSERT_NE(registry.ForExecutable(real), nullptr);
  EXPECT_EQ(registry.ForExecutable(real)->bundle, "org.example.Browser");
  // Only the resolved path is a key: a process started through the link is reported under the real
  // file.
  EXPECT_EQ(registry.ForExecutable(root.path() + "/browser-link"), nullptr);
  ASSERT_NE(registry.ForExecutable("/opt/agent"), nullptr);
  EXPECT_FALSE(registry.ForExecutable("/opt/agent")->regular);
  EXPECT_EQ(registry.ForExecutable("/opt/gone"), nullptr);
  EXPECT_TRUE(Registry::Load(root.path() + "/missing").applications().empty());
}

TEST(LaunchServicesTest, ARunningProcessIsTheApplicationOfItsExecutable) {
  SandboxRoot root;
  std::string program = root.Program("editor");
  ASSERT_FALSE(
      InstallApplication(root.path(), {"com.example.Editor", "Editor", program, {}, true}));
  procinfo::testing::Child app =
      procinfo::testing::Exec(procinfo::testing::Nobody(), {program, "100"});
  // Runs the same program as the editor copy, but from a path no entry names, so the path alone
  // tells the two apart.
  procinfo::testing::Child other = procinfo::testing::Exec(std::nullopt, {"/bin/sleep", "100"});
  ASSERT_TRUE(app && other);
  Registry registry = Registry::Load(root.path());
  procinfo::ProcFS proc;
  const Application* found = RunningApplication(registry, proc, app.pid());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->bundle, "com.example.Editor");
  EXPECT_EQ(found->name, "Editor");
  EXPECT_EQ(RunningApplication(registry, proc, other.pid()), nullptr);
  std::vector<Running> running = RunningApplications(registry, proc);
  // Processes of the whole machine are listed, but only the child can run a file from this scratch
  // root.
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].pid, app.pid());
  // Kept aside so that the last lookup does not depend on what the child object reports after the
  // kill.
  pid_t gone = app.pid();
  app.Kill();
  EXPECT_EQ(RunningApplication(registry, proc, gone), nullptr);
}

TEST(LaunchServicesTest, InstallRefusesWhatCannotBeAnEntryAndReplacesAnEarlierOne) {
  SandboxRoot root;
  // Unusable file names come first, then a relative and an empty program, then a scheme whose
  // semicolon would split the MimeType list.
  for (const Application& bad : {
           Application{"", "n", "/x", {}, true},
           Application{"..", "n", "/x", {}, true},
           Application{"a/b", "n", "/x", {}, true},
           Application{"a", "n", "relative/x", {}, true},
           Application{"a", "n", "", {}, true},
           Application{"a", "n", "/x", {"ht;tp"}, true},
       }) {
    EXPECT_TRUE(InstallApplication(root.path(), bad)) << bad.bundle << " " << bad.executable;
  }
  // Three of the refused applications are named "a", so a file here would mean one was written
  // before it was refused.
  EXPECT_FALSE(fs::exists(ApplicationsDir(root.path()) + "/a.desktop"));
  ASSERT_FALSE(InstallApplication(root.path(), {"a", "First", "/x", {}, true}));
  ASSERT_FALSE(InstallApplication(root.path(), {"a", "Second", "/y", {"http"}, false}));
  Registry registry = Registry::Load(root.path());
  ASSERT_EQ(registry.applications().size(), 1u);
  EXPECT_EQ(registry.applications()[0].name, "Second");
  EXPECT_EQ(registry.URLHandlers("http"), std::vector<std::string>{"a"});
  struct stat st;
  ASSERT_EQ(stat((ApplicationsDir(root.path()) + "/a.desktop").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and set-id bits; other users must be
  // able to read the entry.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace quil::apps

namespace quil::apps {
namespace {

// Feeds the parser 20000 cut and altered entries. The fixed seed makes a failing input
// reproducible, and whatever the parser accepts must name a program.
TEST(LaunchServicesTest, ArbitraryEntriesNeverCrashTheReader) {
  const std::string base =
      "[Desktop Entry]\nName=\\sA\\\\b\nExec=\"/opt/a b/\\\\\\\"x\" %u\n"
      "MimeType=x-scheme-handler/http;;x-scheme-handler/;\nNoDisplay=true\n[Other]\nExec=/y\n";
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string text = base.substr(0, rng() % (base.size() + 1));
    // Overwrites up to three bytes; the emptiness check keeps the modulo below from dividing by
    // zero.
    for (int k = rng() % 4; k > 0 && !text.empty(); --k) {
      text[rng() % text.size()] = static_cast<char>(rng());
    }
    Application app;
    if (ParseDesktopEntry(text, &app)) {
      EXPECT_FALSE(app.executable.empty());
    }
  }
}

}  // namespace
}  // namespace quil::apps
