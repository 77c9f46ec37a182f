// The finder as a plugin author meets it: a page whose widgets stand in
// every kind of container (tabs, a table's rows, a list box, a child window,
// id groups, a header and a tree node, a popup) is driven line by line by the
// names a person writes and by those the sandbox proposes, headless and in
// the live window, within the draw bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "sandbox_run.h"

namespace {

using harness::Result;
using harness::run;
using harness::spit;

const std::string kPage = FIXTURE_DIR "/page_plugin" MODULE_SUFFIX;
const std::vector<std::string> kContainers = {"PAGE_CONTAINERS=1"};

Result onPage(const std::string& script) {
  return cli::sandbox({"--module", kPage, "--script", "-"}, script, kContainers);
}

// The console between the load and the unload's count of draws.
struct Played {
  std::string lines;
  long draws = -1;
};
Played played(const std::string& out) {
  Played p;
  const std::string loaded = "Page loaded!\n";
  const std::size_t end = out.rfind("page drawn ");
  if (out.rfind(loaded, 0) != 0 || end == std::string::npos) return p;
  p.lines = out.substr(loaded.size(), end - loaded.size());
  std::sscanf(out.c_str() + end, "page drawn %ld times", &p.draws);
  return p;
}

// [SECTION] Names a person writes

struct Reach {
  const char* name;
  std::string script, out, err;
  int status;
  long mostDraws;  // eight ui lines draw the page at most 80 times
};
void PrintTo(const Reach& c, std::ostream* os) { *os << c.name; }

class SandboxFinder : public ::testing::TestWithParam<Reach> {};

TEST_P(SandboxFinder, ReachesTheWidgetNamed) {
  const Reach& c = GetParam();
  const Result r = onPage(c.script);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  const Played p = played(r.out);
  EXPECT_EQ(p.lines, c.out) << r.out;
  EXPECT_GE(p.draws, 0) << r.out;
  EXPECT_LE(p.draws, c.mostDraws);
}

const char* const kAtRest =
    "'Sound', 'Calm', 'Wild', 'Delay (s)', 'Level', 'Speed', 'Steps', 'Name', 'Count', '-', '+', 'Gain', 'Fruit', "
    "'Colour', 'Red', 'Apply[1]', 'Reset  all', 'Apply[2]', 'Small print', 'Advanced', 'Details', 'Save', 'Looks', "
    "'Sounds', 'Looks/Apply', 'Bold', 'Pick[1]', 'Pick[2]', 'Pick[3]', 'Pickers', 'One', 'Clear', 'Go[1]', 'Go[2]', "
    "'More', 'Menu', 'Title', 'Note', 'Tint', 'Glow'";

const Reach kReach[] = {
    // A tab is a widget; what it holds is named by its label where no other
    // widget shows it, else by the tab's label, or by its whole label.
    {"Tabs",
     "ui click \"Looks/Apply\"\nui click \"Apply##orange\"\nui click Sounds\nui drag \"Sounds/Level\" 8\n"
     "ui click \"Level##sounds\"\nui click Looks\nui click Bold\nui click Apply\n",
     "apply orange\napply orange\nvolume 8\nvolume 5\nbold 1\napply\n", "", 0, 80},
    // Rows of one button under PushID(i): by place, or by the row's id.
    {"TableRows", "ui click \"Pick[2]\"\nui click \"Pick[3]\"\nui click \"0/Pick\"\nui click \"Pick[1]\"\n",
     "pick Bo\npick Cy\npick Ann\npick Ann\n", "", 0, 40},
    {"ListBoxChildWindowAndIdGroups",
     "ui select Pickers Two\nui click Notes/Clear\nui click Clear\nui click left/Go\nui click \"Go[2]\"\n"
     "ui click \"Go[1]\"\n",
     "picker Two\nclear\nclear\ngo left\ngo right\ngo left\n", "", 0, 60},
    // A collapsing header holds what follows it, a tree node what it indents.
    {"HeaderTreeNodeAndPopup",
     "ui click More\nui click Inner\nui click \"More/Inner/Verbose\"\nui click \"Inner/Verbose\"\n"
     "ui click Menu\nui click Rename\n",
     "inner verbose 1\ninner verbose 0\nrename\n", "", 0, 60},
    // Typing selects the whole text and ends with Enter: a field that submits
    // on Enter fires, one read as it loses focus sees the whole new text.
    {"TypeNeedsAnEntry", "ui type Title Zed\nui type Sounds 1\n", "",
     "sandbox: stdin:2: ui type needs a slider or a text field; 'Sounds' is none (ui click works it)\n", 2, 10},
    {"TypingIntoEveryKindOfEntry",
     "ui type Title Zed\nui type Note \"x y\"\nui type Name Bo\nui type Count 7\nui type \"Delay (s)\" 2.5\n"
     "ui type Speed 3\nui type Gain 0.25\nui type Steps 12\n",
     "title Zed\nnote x y\nname Bo\ncount 7\ndelay 2.5\nspeed 3\ngain 0.25\nsteps 12\n", "", 0, 80},
    // Keys reach the field a click left in its entry: the cursor keys move
    // in its text, Tab goes on to the next field, Escape leaves it.
    {"KeysEditTheFocusedField",
     "ui click Note\nui key Left\nui key Backspace\nui key Home\nui key Delete\nui key Enter\nui click Title\n"
     "ui key Enter\n",
     "note c\ntitle Untitled\n", "", 0, 40},
    {"KeysSelectAllTabAndEscape",
     "ui click Title\nui key Tab\nui key ctrl+a\nui key Delete\nui key Enter\nui click Title\nui key Escape\n"
     "ui key Enter\n",
     "note \n", "", 0, 40},
    // A colour editor takes a colour as a person types its channels; a
    // Selectable shows its label alone and is reached by it anywhere.
    {"ColourEditorsAndSelectables",
     "ui type Tint \"#ff8800\"\nui type Glow \"#10203040\"\nui click Loose\nui click Two\nui click One\n"
     "ui type \"Glow/##W\" 255\n",
     "tint 255 128 255\ntint 255 136 255\ntint 255 136 0\nglow 16 255 255 255\nglow 16 32 255 255\n"
     "glow 16 32 48 255\nglow 16 32 48 64\nloose\npicker Two\npicker One\nglow 16 32 48 255\n",
     "", 0, 80},
    {"ColourNeedsItsChannels", "ui type Tint \"#ff880080\"\n", "",
     "sandbox: stdin:1: the colour editor 'Tint' has 3 channels: #rrggbb\n", 2, 20},
    {"ColourIsHexDigits", "ui type Tint \"#ff88\"\nui type Glow orange\n", "",
     "sandbox: stdin:1: ui type into the colour editor 'Tint' takes #rrggbb or #rrggbbaa, not '#ff88'\n", 2, 5},
    {"SharedLabelProposesEach", "ui click Pick\n", "",
     "sandbox: stdin:1: 'Pick' names 3 widgets of the settings page: 'Pick[1]', 'Pick[2]', 'Pick[3]'\n", 2, 10},
    {"PlacePastTheLast", "ui click \"Pick[4]\"\n", "",
     std::string("sandbox: stdin:1: the settings page has no widget 'Pick[4]'; its widgets: ") + kAtRest + "\n", 2, 5},
    // What an unselected tab holds is not shown: its path names nothing.
    {"InAnotherTab", "ui click \"Sounds/Level\"\n", "",
     std::string("sandbox: stdin:1: the settings page has no widget 'Sounds/Level'; its widgets: ") + kAtRest + "\n", 2,
     10},
};
INSTANTIATE_TEST_SUITE_P(SandboxFinder, SandboxFinder, ::testing::ValuesIn(kReach),
                         [](const auto& row) { return std::string(row.param.name); });

// A key the sandbox cannot press is refused before anything runs, with
// every one it can.
TEST(SandboxFinderKeys, UnknownKeyIsRefusedWithTheKeys) {
  for (const char* key : {"Meta+Q", "Ctrl+", "F1", "Alt+Enter"}) {
    const Result r = onPage(std::string("ui click Note\nui key \"") + key + "\"\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("sandbox: stdin:2: unknown key '") + key +
                         "': Enter, Escape, Tab, Up, Down, Left, Right, Home, End, PageUp, PageDown, Backspace, "
                         "Delete, Space, A, C, V, X, Y or Z, after Ctrl+ or Shift+ when held\n");
  }
}

// [SECTION] Dear ImGui's asserts

// An assert of Dear ImGui on what the page did is the module's fault, said
// where it was; Dear ImGui's own line on it comes first.
struct Misuse {
  const char* name;
  const char* fault;
  int status;
  std::string said;
};
void PrintTo(const Misuse& c, std::ostream* os) { *os << c.name; }
class SandboxFinderAsserts : public ::testing::TestWithParam<Misuse> {};

TEST_P(SandboxFinderAsserts, AreTheModulesFaultSaidWhere) {
  const Misuse& c = GetParam();
  const Result r = cli::sandbox({"--module", kPage, "--script", "-"}, "ui click Save\nui click Break\nui click Save\n",
                                {std::string("PAGE_FAULT=") + c.fault});
  EXPECT_EQ(r.status, c.status);
  const std::size_t own = r.err.find("\nsandbox: ");
  ASSERT_NE(own, std::string::npos) << r.err;
  EXPECT_NE(r.err.substr(0, own).find("Assertion"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(own + 1), c.said);
}

const Misuse kMisuse[] = {
    // Checked as the page's window ends, after DrawSettings has returned.
    {"PushNeverPopped", "unpopped", 7,
     "sandbox: the module crashed: its worker process was killed by SIGABRT (Aborted) at stdin:2 (ui click), in the "
     "settings page's DrawSettings; its last SDK call: cvarMgr#1 log\n"},
    {"EndWithoutBegin", "unbegun", 7,
     "sandbox: the module crashed: its worker process was killed by SIGABRT (Aborted) at stdin:2 (ui click), in the "
     "settings page's DrawSettings; its last SDK call: cvarMgr#1 log\n"},
    {"BeforeTheHostsContext", "onload", 1,
     "sandbox: cannot load module '" + kPage +
         "': its load in the worker process was killed by SIGABRT (Aborted) at the module's first load, in onLoad; its "
         "last SDK call: cvarMgr#1 log\n"},
};
INSTANTIATE_TEST_SUITE_P(SandboxFinderAsserts, SandboxFinderAsserts, ::testing::ValuesIn(kMisuse),
                         [](const auto& row) { return std::string(row.param.name); });

// [SECTION] Names the sandbox proposes

// The quoted names of a refusal's list, after `after`.
std::vector<std::string> proposed(const std::string& err, const std::string& after) {
  std::vector<std::string> names;
  std::size_t at = err.find(after);
  if (at == std::string::npos) return names;
  for (at += after.size(); (at = err.find('\'', at)) != std::string::npos;) {
    const std::size_t end = err.find('\'', at + 1);
    if (end == std::string::npos) break;
    names.push_back(err.substr(at + 1, end - at - 1));
    at = err.find(", ", end) == end + 1 ? end + 1 : err.size();
  }
  return names;
}

// Every name a refusal proposes is taken by the same command, each for a
// widget of its own, at rest and with every container opened.
TEST(SandboxFinderProposals, EveryProposedNameIsAccepted) {
  const std::string opened = "ui click Sounds\nui click More\nui click Inner\nui click Details\nui click Advanced\n";
  for (const std::string& before : {std::string(), opened}) {
    SCOPED_TRACE(before.empty() ? "at rest" : "opened");
    const Result refused = onPage(before + "ui click Nothing\nui click Pick\n");
    ASSERT_EQ(refused.status, 2);
    std::vector<std::string> names = proposed(refused.err, "its widgets: ");
    ASSERT_GT(names.size(), 30u) << refused.err;
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << refused.err;
    for (const auto& n : proposed(onPage(before + "ui click Pick\n").err, "widgets of the settings page: "))
      names.push_back(n);
    for (const auto& name : names) {
      std::string quoted;
      for (char c : name) quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
      std::string line = before;
      line += "ui click \"" + quoted + "\"\n";
      const Result r = onPage(line);
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
      EXPECT_EQ(r.err, "") << name;
    }
  }
}

// [SECTION] The list of a page's widgets

// "sandbox: widget: KIND \"NAME\"" lines: (kind, name as the line quotes it).
std::vector<std::pair<std::string, std::string>> listed(const std::string& err) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string head = "sandbox: widget: ";
  for (std::size_t at = 0; (at = err.find(head, at)) != std::string::npos;) {
    const std::size_t kindEnd = err.find(' ', at + head.size()), end = err.find('\n', at);
    out.emplace_back(err.substr(at + head.size(), kindEnd - at - head.size()),
                     err.substr(kindEnd + 1, end - kindEnd - 1));
    at = end;
  }
  return out;
}

TEST(SandboxFinderList, ListsEachWidgetWithItsKindInPlaceOrder) {
  const Result r = onPage("ui list\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(played(r.out).lines, "");
  std::string want;
  for (const char* line :
       {"checkbox \"Sound\"",     "checkbox \"Calm\"",   "checkbox \"Wild\"",      "slider \"Delay (s)\"",
        "slider \"Level\"",       "field \"Speed\"",     "field \"Steps\"",        "field \"Name\"",
        "field \"Count\"",        "button \"-\"",        "button \"+\"",           "field \"Gain\"",
        "combo \"Fruit\"",        "list \"Colour\"",     "header \"Red\"",         "button \"Apply[1]\"",
        "button \"Reset  all\"",  "button \"Apply[2]\"", "button \"Small print\"", "header \"Advanced\"",
        "tree \"Details\"",       "button \"Save\"",     "tab \"Looks\"",          "tab \"Sounds\"",
        "button \"Looks/Apply\"", "checkbox \"Bold\"",   "button \"Pick[1]\"",     "button \"Pick[2]\"",
        "button \"Pick[3]\"",     "list \"Pickers\"",    "header \"One\"",         "button \"Clear\"",
        "button \"Go[1]\"",       "button \"Go[2]\"",    "header \"More\"",        "button \"Menu\"",
        "field \"Title\"",        "field \"Note\"",      "colour \"Tint\"",        "field \"Tint/##X\"",
        "field \"Tint/##Y\"",     "field \"Tint/##Z\"",  "colour \"Glow\"",        "field \"Glow/##X\"",
        "field \"Glow/##Y\"",     "field \"Glow/##Z\"",  "field \"Glow/##W\""})
    want += std::string("sandbox: widget: ") + line + "\n";
  EXPECT_EQ(r.err, want);
}

// Every listed name works with the action of its kind, at rest and with
// every container opened.
TEST(SandboxFinderList, EveryListedNameIsAccepted) {
  const std::string opened = "ui click Sounds\nui click More\nui click Inner\nui click Details\nui click Advanced\n";
  for (const std::string& before : {std::string(), opened}) {
    SCOPED_TRACE(before.empty() ? "at rest" : "opened");
    const Result r = onPage(before + "ui list\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto widgets = listed(r.err);
    ASSERT_GT(widgets.size(), 30u) << r.err;
    for (const auto& [kind, name] : widgets) {
      const bool entry = kind == "slider" || kind == "field";
      const std::string line = entry              ? "ui type " + name + " 1\n"
                               : kind == "colour" ? "ui type " + name + " \"#ff8800\"\n"
                                                  : "ui click " + name + "\n";
      const Result used = onPage(before + line);
      EXPECT_EQ(used.status, 0) << kind << " " << name << ": " << used.err;
      EXPECT_EQ(used.err, "") << name;
    }
  }
}

// [SECTION] The live window

TEST(SandboxFinderLive, DrivesEveryContainerInTheWindow) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
  const std::string input = testing::TempDir() + "finder_live_" + std::to_string(getpid()) + ".txt";
  spit(input,
       "type \"ui click \\\"Looks/Apply\\\"\"\ntype \"ui click Sounds\"\ntype \"ui drag \\\"Sounds/Level\\\" 8\"\n"
       "type \"ui click \\\"Pick[3]\\\"\"\ntype \"ui select Pickers Two\"\ntype \"ui click Notes/Clear\"\n"
       "type \"ui click left/Go\"\ntype \"ui click More\"\ntype \"ui click Inner\"\n"
       "type \"ui click Inner/Verbose\"\nawait-log \"inner verbose 1\"\nclose\n");
  std::vector<std::string> args{SANDBOX, "--module", kPage, "--script", "-", "--gui", "--gui-input", input};
  const auto xvfb = harness::underOwnDisplay();
  args.insert(args.begin(), xvfb.begin(), xvfb.end());
  const Result r = run(args, "", kContainers);
  std::remove(input.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(played(r.out).lines, "apply orange\nvolume 8\npick Cy\npicker Two\nclear\ngo left\ninner verbose 1\n")
      << r.out;
}

}  // namespace
