// The settings page in a real Dear ImGui context, driven by real mouse and
// keyboard input through the host's settings window.
#include <stb/stb_image.h>

#include <filesystem>
#include <limits>

#include "host_harness.h"
#include "settings_host.h"

namespace {

using harness::bits;
using harness::floatArgs;
using harness::floatBits;
using sandbox::SettingsHost;

// The host finds widgets by their visible text, so both labels must match the page's wording
// exactly; SetUp stops the test when either one is not found.
constexpr const char* kCheckbox = "Enable Boost Setter";
constexpr const char* kSlider = "Boost Amount (%)";

class SettingsPage : public harness::LoadedKelvora {
 protected:
  // The base runs first because the page handed to the host comes from the loaded plugin.
  void SetUp() override {
    LoadedKelvora::SetUp();
    host.attach(plugin->settings());
    // Finding the widgets draws frames of its own; start each test after.
    ASSERT_TRUE(host.locate(kCheckbox));
    ASSERT_TRUE(host.locate(kSlider));
    forget();
  }
  void TearDown() override {
    // Detached before the base's teardown, the reverse of SetUp, so the host no longer holds the
    // plugin's page while the plugin is taken down.
    host.attach(nullptr);
    LoadedKelvora::TearDown();
  }
  // The boost the next kickoff gives, or nothing when the switch is off.
  std::optional<float> kickoffBoost() {
    // A second call in the same test reuses the car of the first.
    auto car = world.findCar("Probe");
    if (!car) car = world.addCar("Probe");
    // Time passes before the count is taken, so a boost given for the car's arrival falls into
    // "before". Only a call that comes after the kickoff makes the list longer, and the last one
    // is the answer.
    world.advance(1.0);
    const auto before = floatArgs(world, "SetBoostAmount").size();
    world.kickoff();
    world.advance(1.0);
    auto after = floatArgs(world, "SetBoostAmount");
    if (after.size() == before) return std::nullopt;
    return after.back();
  }
  SettingsHost host;
};

// The switch starts on, so the first click writes 0 and the second 1. The amount keeps its text
// "100.0": a float written by the page would have changed its form, as 42 is kept as "42".
TEST_F(SettingsPage, CheckboxClickWritesTheSwitchAndLogsNothing) {
  ASSERT_TRUE(host.click(kCheckbox));
  EXPECT_EQ(world.cvarValue("boost_setter_enabled"), "0");
  ASSERT_TRUE(host.click(kCheckbox));
  EXPECT_EQ(world.cvarValue("boost_setter_enabled"), "1");
  EXPECT_EQ(harness::argsOf<int>(world, "setValue(int)"), (std::vector<int>{0, 1}));
  EXPECT_TRUE(floatArgs(world, "setValue(float)").empty());
  EXPECT_TRUE(world.console().empty());
  EXPECT_EQ(world.cvarValue("cool_distance"), "100.0");
}

// The page's first row of text names the plugin, above every widget.
TEST_F(SettingsPage, TitleRowComesFirst) {
  const auto rows = host.pageRows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().text, "Kelvora");
  // y grows downwards, so the smaller one is higher on the page.
  EXPECT_LT(rows.front().y, host.locate(kCheckbox)->y0);
}

// A console change shows at the next draw, so a click turns the switch from
// what the console made it.
TEST_F(SettingsPage, CheckboxFollowsTheConsoleBeforeAClick) {
  EXPECT_EQ(host.checked(kCheckbox), true);
  world.setCvarFromConsole("boost_setter_enabled", "0");
  EXPECT_EQ(host.checked(kCheckbox), false);
  // The click has to turn off into on. Had the page still held the old "on", this click would
  // write 0.
  ASSERT_TRUE(host.click(kCheckbox));
  EXPECT_EQ(world.cvarValue("boost_setter_enabled"), "1");
  EXPECT_EQ(host.checked(kCheckbox), true);
}

// The amount line goes through the manager the plugin had at load, even when
// the host has handed it another since.
TEST_F(SettingsPage, DragWritesAndLogsOncePerChangedFrame) {
  plugin->plugin().cvarMgr = world.makeCvarManager(plugin->owner(), "later");
  // Four stops but three writes: the second 20 changes nothing, so that frame neither writes nor
  // logs. The same 42 then reads "42.000000" in the log, "42" in the variable and "42.000" on the
  // slider.
  const float path[] = {10.0f, 20.0f, 20.0f, 42.0f};
  ASSERT_TRUE(host.drag(kSlider, path));
  EXPECT_EQ(floatBits(floatArgs(world, "setValue(float)")), floatBits({10.0f, 20.0f, 42.0f}));
  EXPECT_EQ(world.consoleText(), (std::vector<std::string>{"10.000000", "20.000000", "42.000000"}));
  EXPECT_EQ(world.console().back().via, cvarMgrLabel());
  EXPECT_EQ(world.cvarValue("cool_distance"), "42");
  EXPECT_EQ(host.textInside(kSlider), "42.000");
}

// Finite values past the slider's end are kept, and logged whole up to the
// widest finite float.
struct TypedCase {
  // Also the test's suffix, so it must be unique among the rows and made of letters, digits or
  // underscores.
  const char* name;
  const char* typed;
  float stored;
  const char* logged;
  const char* tooltip;  // null where the tooltip is wider than the window
  const char* kept;     // the variable's text afterwards
};
void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }
// SettingsPage already brings the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class TypedOutsideTheRange : public SettingsPage, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(TypedOutsideTheRange, IsKept) {
  const TypedCase& c = GetParam();
  ASSERT_TRUE(host.type(kSlider, c.typed));
  EXPECT_EQ(floatBits(floatArgs(world, "setValue(float)")), floatBits({c.stored}));
  EXPECT_EQ(world.consoleText(), (std::vector<std::string>{c.logged}));
  if (c.tooltip) {
    EXPECT_EQ(host.hover(kSlider), c.tooltip);
  }
  EXPECT_EQ(world.cvarValue("cool_distance"), c.kept);
}

// The long digits are the exact value of the nearest float: 1e30 is stored as
// 1000000015047466219876688855040. The widest float takes 39 digits, a point and six decimals, 46
// characters in all, which a short log buffer would cut.
const TypedCase kTypedCases[] = {
    {"PastTheEnd", "150", 150.0f, "150.000000", "Set the boost amount to 150.000000%", "150"},
    {"Huge", "1e30", 1e30f, "1000000015047466219876688855040.000000",
     "Set the boost amount to 1000000015047466219876688855040.000000%", "1e+30"},
    {"WidestFloat", "3.4028235e38", std::numeric_limits<float>::max(), "340282346638528859811704183484516925440.000000",
     nullptr, "3.4028235e+38"},
};
INSTANTIATE_TEST_SUITE_P(SettingsPage, TypedOutsideTheRange, ::testing::ValuesIn(kTypedCases),
                         [](const ::testing::TestParamInfo<TypedCase>& row) { return row.param.name; });

// Typed text that overflows must not reach the variable, the log or the cars.
struct NonFiniteTyped {
  const char* name;
  const char* start;
  const char* typed;
  const char* shown;
};
void PrintTo(const NonFiniteTyped& c, std::ostream* os) { *os << c.name; }
class NonFiniteTypedValue : public SettingsPage, public ::testing::WithParamInterface<NonFiniteTyped> {};

TEST_P(NonFiniteTypedValue, IsUndone) {
  const NonFiniteTyped& c = GetParam();
  world.setCvarFromConsole("cool_distance", c.start);
  // Setting the start value is dropped from the record, so the empty lists below speak of the
  // typed text alone.
  forget();
  ASSERT_TRUE(host.type(kSlider, c.typed));
  EXPECT_TRUE(floatArgs(world, "setValue(float)").empty());
  EXPECT_TRUE(world.console().empty());
  EXPECT_EQ(host.textInside(kSlider), c.shown);
  // Comparing the text shows that nothing was written at all: writing the same number back would
  // have turned "100.0" into "100".
  EXPECT_EQ(world.cvarValue("cool_distance"), c.start);
}

// 1e39 is past the widest float, about 3.4e38, and becomes infinity. In the second row 0 times
// infinity is not a number, so a check for infinity alone would let it through.
const NonFiniteTyped kNonFiniteTyped[] = {{"Typed", "100.0", "1e39", "100.000"}, {"Multiplied", "0", "*1e39", "0.000"}};
INSTANTIATE_TEST_SUITE_P(SettingsPage, NonFiniteTypedValue, ::testing::ValuesIn(kNonFiniteTyped),
                         [](const ::testing::TestParamInfo<NonFiniteTyped>& row) { return row.param.name; });

TEST_F(SettingsPage, TooltipsShowTextLiterally) {
  EXPECT_EQ(host.hover(kCheckbox), "Toggle boost on kickoff and respawn");
  world.setCvarFromConsole("cool_distance", "66.66");
  EXPECT_EQ(host.hover(kSlider), "Set the boost amount to 66.660004%");
  EXPECT_EQ(host.textInside(kSlider), "66.660");
  EXPECT_TRUE(world.console().empty());
}

TEST_F(SettingsPage, SliderTooltipShowsTheValueAfterThatFramesChange) {
  const float to[] = {42.0f};
  // The button stays down so that the tooltip is read while the drag is still going on; the last
  // two lines release it and draw the frame that ends the drag.
  ASSERT_TRUE(host.drag(kSlider, to, 0.0f, 100.0f, /*release=*/false));
  EXPECT_EQ(world.consoleText(), (std::vector<std::string>{"42.000000"}));
  EXPECT_EQ(host.tooltip(), "Set the boost amount to 42.000000%");
  host.input().mouseDown = false;
  host.frame();
}

TEST_F(SettingsPage, ConsoleValuesShowAtTheNextDraw) {
  world.setCvarFromConsole("cool_distance", "12.5");
  EXPECT_EQ(host.textInside(kSlider), "12.500");
  // Shows that the record is not simply empty, so the missing setValue(float) below means
  // something.
  EXPECT_FALSE(world.journal().empty());
  EXPECT_TRUE(floatArgs(world, "setValue(float)").empty());
}

TEST_F(SettingsPage, WithoutVariablesTheWidgetsWorkOnTheMirrorAlone) {
  ASSERT_TRUE(world.removeCvar("boost_setter_enabled"));
  ASSERT_TRUE(world.removeCvar("cool_distance"));
  forget();
  host.frame();
  EXPECT_EQ(host.textInside(kSlider), "100.000");

  ASSERT_TRUE(host.click(kCheckbox));  // on -> off
  EXPECT_EQ(kickoffBoost(), std::nullopt);
  ASSERT_TRUE(host.click(kCheckbox));  // off -> on
  const float to[] = {42.0f};
  ASSERT_TRUE(host.drag(kSlider, to));
  EXPECT_EQ(host.textInside(kSlider), "42.000");
  EXPECT_EQ(host.hover(kSlider), "Set the boost amount to 42.000000%");
  ASSERT_TRUE(host.type(kSlider, "1e39"));  // undone without a variable's refresh to hide it
  EXPECT_EQ(host.textInside(kSlider), "42.000");
  auto boost = kickoffBoost();
  ASSERT_TRUE(boost);
  // The page holds a percentage and the car gets a fraction: 42 becomes 0.42, compared bit for
  // bit.
  EXPECT_EQ(bits(*boost), bits(42.0f / 100.0f));

  EXPECT_TRUE(harness::argsOf<int>(world, "setValue(int)").empty());
  EXPECT_TRUE(floatArgs(world, "setValue(float)").empty());
  const auto lines = world.consoleText();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "42.000000"), 0) << "the page logs only what it writes";
}

// [SECTION] The picture

struct Image {
  int w = 0, h = 0;
  std::vector<unsigned char> rgba;
  // Compares the pixels from x0 and y0 up to but not including x1 and y1. Both images are indexed
  // with this one's width, so they must be equal in size and the rectangle must lie inside them.
  // With w = 10, the alpha of pixel (2, 1) is at (1 * 10 + 2) * 4 + 3 = 51.
  bool differsIn(const Image& o, int x0, int y0, int x1, int y1) const {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        for (int c = 0; c < 4; ++c) {
          const std::size_t i =
              (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4 +
              static_cast<std::size_t>(c);
          if (rgba[i] != o.rgba[i]) return true;
        }
    return false;
  }
};

Image readPng(const std::string& file) {
  Image img;
  int n = 0;
  // The 4 asks for RGBA whatever the file holds, which the index in differsIn relies on. When
  // decoding fails, rgba stays empty.
  unsigned char* data = stbi_load(file.c_str(), &img.w, &img.h, &n, 4);
  if (data) {
    img.rgba.assign(data, data + static_cast<std::ptrdiff_t>(img.w) * img.h * 4);
    stbi_image_free(data);
  }
  return img;
}

TEST_F(SettingsPage, ScreenshotsDifferExactlyWhereTheCheckboxIs) {
  try {
    host.startOffscreen();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const std::string on = testing::TempDir() + "page_on.png", off = testing::TempDir() + "page_off.png";
  host.frame();
  host.writePng(on);
  ASSERT_TRUE(host.click(kCheckbox));
  // The click leaves the pointer on the checkbox; a highlight or tooltip still drawn in the second
  // picture would count as a difference outside the box.
  host.idleFrame();
  host.writePng(off);

  const Image a = readPng(on), b = readPng(off);
  // These stop the test before differsIn could read past the end of a smaller or empty image.
  ASSERT_EQ(a.w, SettingsHost::kWidth);
  ASSERT_EQ(b.w, a.w);
  ASSERT_EQ(b.h, a.h);
  // Asked only now, since locating draws frames of its own and both pictures are already written.
  const auto box = *host.locate(kCheckbox);
  const int x0 = static_cast<int>(box.x0), y0 = static_cast<int>(box.y0), y1 = static_cast<int>(box.y1);
  const int side = y1 - y0;  // the box is square, as tall as the row
  EXPECT_TRUE(a.differsIn(b, x0, y0, x0 + side, y1)) << "the check mark";
  EXPECT_FALSE(a.differsIn(b, 0, 0, a.w, y0)) << "above the checkbox";
  EXPECT_FALSE(a.differsIn(b, x0 + side, y0, a.w, y1)) << "the label";
  EXPECT_FALSE(a.differsIn(b, 0, y1, a.w, a.h)) << "below the checkbox";
}

}  // namespace
