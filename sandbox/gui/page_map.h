// Where a page's widgets lie and what names them: the containers a scene's
// widgets stand in (list boxes and child windows, combo lists, tabs,
// collapsing headers, tree nodes), read from the frame last drawn in the
// current context, and the one name a message proposes for each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gui/page_scene.h"

namespace sandbox {

// Adds the tabs of the tab bars the last frame drew as widgets, and fills
// every widget's containers.
void placeInContainers(Scene& scene);

// For each widget of the scene, a name that reaches it alone without a
// frame: its visible label where no other widget shows it, else the
// innermost of its containers that tell it apart ("Looks/Apply"), else its
// place among the widgets of its label, counted from the top, left to right
// on a row ("Pick[2]"). Empty for a widget without a visible label.
std::vector<std::string> namesOf(const Scene& scene);

// A name as a script gives it: a label shown whole is that label; else the
// parts between '/' are containers or ids above the last, and a last part
// ending in "[N]" is the Nth of those the rest names.
struct WidgetName {
  std::vector<std::string> path;
  std::string leaf;
  int place = 0;  // 0: none given
};
WidgetName parseName(std::string_view name, const Scene& scene);

// Whether a widget's containers hold the path's labels (their visible
// parts), in order.
bool heldBy(const PageWidget& w, const std::vector<std::string>& path);

// The widgets, ordered as a place counts them.
std::vector<const PageWidget*> inPlaceOrder(std::vector<const PageWidget*> widgets);

// The ids an item of the window with id `windowSeed` may be hashed under:
// the window's, its tabs' and tables', its open tree nodes', and an int
// pushed under any of them (a row's PushID(i)).
std::vector<unsigned> idSeeds(unsigned windowSeed, const Scene& scene);
// The id of `leaf` under the path's ids from `seed`; with `ints`, a part
// that is a number is hashed as PushID(int) hashes it.
unsigned idUnder(const std::vector<std::string>& path, std::string_view leaf, unsigned seed, bool ints);

}  // namespace sandbox
