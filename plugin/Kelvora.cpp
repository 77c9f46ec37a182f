// Kelvora: tops up every car's boost shortly after each kickoff countdown
// begins, and each added car's boost shortly after the game adds it, to an
// amount kept in a console variable and set on a small settings page.
//
// The host calls everything here on its game thread, one call at a time; no
// lock is taken anywhere. Callbacks handed to the host hold a plain pointer
// to the plugin object: the host drops them before the object goes.
//
// Some names here read oddly and must stay as they are. The amount's console
// variable is "cool_distance", though it holds no distance: players' saved
// settings keep the amount under that name, and another name would lose it.
// The add-car handler logs "SpawnCar hook fired", the line players have
// always seen in the console for it. The class keeps the shape the host knows: Kelvora
// derives publicly from QuarlenPlugin first (pluginInstance points at that
// part) and from SettingsWindowBase second, and the host finds the page
// from the plugin part by a cross-cast, so both bases stay public and in
// that order. SettingsWindowBase holds the two page operations that use
// nothing of the plugin object (the page's name, the GUI context);
// DrawSettings reads the plugin's cvarMgr, so it is Kelvora's own. onLoad is
// private and onUnload public, as the class has always declared them: the
// host calls both through QuarlenPlugin's table, where access does not show,
// and the private onLoad leaves the load to the host alone.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <version>

#if defined(__cpp_lib_format)
#include <format>
#else
#include <fmt/format.h>
#endif

#include <imgui.h>

#include "quarlen/plugin.h"
#include "version.h"

// [SECTION] Plugin class

class SettingsWindowBase : public Quarlen::Plugin::PluginSettingsWindow {
 public:
  std::string GetSettingsName() override;
  void SetGuiContext(std::uintptr_t ctx) override;
};

class Kelvora : public Quarlen::Plugin::QuarlenPlugin, public SettingsWindowBase {
 public:
  void onUnload() override;
  void DrawSettings() override;

 private:
  void onLoad() override;

  void OnKickoff();
  void OnCarAdded(void* params);
  void ApplyBoostToAllCars();
  void ApplyBoostToCar(CarWrapper car, float percent);
  void TakeCvarsIntoMirror();
};

// Defines pluginInstance; module-wide owners below it are torn down first.
QUARLEN_PLUGIN(Kelvora, "Kelvora", KELVORA_VERSION_TEXT, 1);

// [SECTION] Settings state

static std::shared_ptr<CVarManagerWrapper> globalCvarMgr;
// The settings mirror. Its starting amount is not the variable's default
// (100): onLoad reads the variables into it before anything acts, so the
// start only shows when the variables are missing.
static bool boostEnabled;
static float boostPercent = 33.33f;

static constexpr float BoostDelaySeconds = 0.125f;
static constexpr float PercentDivisor = 100.0f;

static constexpr const char* EnabledCvarName = "boost_setter_enabled";
static constexpr const char* AmountCvarName = "cool_distance";

// Brace-style formatting with no arguments: the texts logged here hold no
// braces, so each arrives unchanged. {fmt} stands in where the standard
// library has no <format> (GCC 12's), with the same rules.
static void WriteLog(std::string_view text) {
#if defined(__cpp_lib_format)
  globalCvarMgr->log(std::vformat(text, std::make_format_args()));
#else
  globalCvarMgr->log(fmt::format(fmt::runtime(text)));
#endif
}

// "%f" of the value widened to double: 33.33f gives 33.330002. The buffer
// holds the widest finite float: 39 digits, sign, point and six decimals.
static std::string FormatPercent(float percent) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%f", static_cast<double>(percent));
  return std::string(text, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof text - 1) : 0);
}

// The mirror follows a console variable whenever the variable exists.
static void TakeIntoMirror(CVarWrapper& cvar, bool& value) {
  if (cvar) value = cvar.getBoolValue();
}
// A console value that is no finite number (inf, nan, 1e39) leaves the
// mirror as it was: such an amount must reach neither the cars nor a log line.
static void TakeIntoMirror(CVarWrapper& cvar, float& value) {
  if (!cvar) return;
  const float read = cvar.getFloatValue();
  if (std::isfinite(read)) value = read;
}

void Kelvora::TakeCvarsIntoMirror() {
  CVarWrapper enabled = cvarMgr->getCvar(EnabledCvarName);
  TakeIntoMirror(enabled, boostEnabled);
  CVarWrapper amount = cvarMgr->getCvar(AmountCvarName);
  TakeIntoMirror(amount, boostPercent);
}

// [SECTION] Load and unload

void Kelvora::onLoad() {
  globalCvarMgr = cvarMgr;
  WriteLog("Kelvora loaded!");
  // Flags: searchable, a minimum of 0, a maximum of 100 (amount only), saved
  // to the host's configuration.
  cvarMgr->registerCvar(AmountCvarName, "100.0", "Boost amount (percentage)", true, true, 0.0f, true, 100.0f, true);
  cvarMgr->registerCvar(EnabledCvarName, "1", "Enable or disable the boost setter", true, true, 0.0f, false, 0.0f,
                        true);
  // Without this the plugin would act on its built-in values until someone
  // opened its settings page.
  TakeCvarsIntoMirror();
  WriteLog("CVars registered!");
  game->HookEventWithCaller<ServerWrapper>("Function GameEvent_Soccar_TA.Countdown.BeginState",
                                           [this](ServerWrapper, void*, std::string) { OnKickoff(); });
  game->HookEventWithCallerPost<ServerWrapper>(
      "Function TAGame.GameEvent_TA.AddCar", [this](ServerWrapper, void* params, std::string) { OnCarAdded(params); });
}

void Kelvora::onUnload() { WriteLog("Kelvora unloaded!"); }

// [SECTION] Kickoff boost

void Kelvora::OnKickoff() {
  TakeCvarsIntoMirror();
  if (!boostEnabled) return;
  cvarMgr->log("Kickoff event triggered, scheduling boost update...");
  // No switch test when it fires: an update once scheduled always runs.
  game->SetTimeout(
      [this](GameWrapper*) {
        TakeCvarsIntoMirror();
        ApplyBoostToAllCars();
        cvarMgr->log("Boost set to " + FormatPercent(boostPercent) + "% for all players");
      },
      BoostDelaySeconds);
}

void Kelvora::ApplyBoostToAllCars() {
  const float percent = boostPercent;
  ServerWrapper server = game->GetCurrentGameState();
  if (!server) {
    cvarMgr->log("No game state available!");
    return;
  }
  ArrayWrapper<CarWrapper> cars = server.GetCars();
  const int count = cars.Count();
  for (int i = 0; i < count; ++i) {
    CarWrapper car = cars.Get(i);
    // Named before the null test: a null element is logged with the host's name for it.
    cvarMgr->log("Kickoff car name: " + car.GetOwnerName());
    if (car.IsNull()) continue;
    BoostWrapper boost = car.GetBoostComponent();
    if (!boost.IsNull()) boost.SetBoostAmount(percent / PercentDivisor);
  }
  cvarMgr->log("Set boost to " + FormatPercent(percent) + "% for all players.");
}

// [SECTION] Respawn boost

void Kelvora::OnCarAdded(void* params) {
  cvarMgr->log("SpawnCar hook fired");
  TakeCvarsIntoMirror();
  if (!boostEnabled) {
    cvarMgr->log("Boost setter disabled, skipping");
    return;
  }
  // The added car's address is the first word of the function's parameters.
  std::uint64_t carWord;
  std::memcpy(&carWord, params, sizeof carWord);
  CarWrapper car(static_cast<std::uintptr_t>(carWord));
  if (car.IsNull()) return;
  cvarMgr->log("Car: " + car.GetOwnerName());
  game->SetTimeout(
      [this, car](GameWrapper*) mutable {
        TakeCvarsIntoMirror();
        const float percent = boostPercent;
        ApplyBoostToCar(car, percent);
        const std::string owner = car.GetOwnerName();
        cvarMgr->log("Boost set to " + FormatPercent(boostPercent) + "% for respawned player: " + owner);
      },
      BoostDelaySeconds);
}

void Kelvora::ApplyBoostToCar(CarWrapper car, float percent) {
  if (car.IsNull()) {
    cvarMgr->log("Cannot set boost: car is null");
    return;
  }
  BoostWrapper boost = car.GetBoostComponent();
  if (boost.IsNull()) {
    cvarMgr->log("Cannot set boost: boost component is null");
    return;
  }
  boost.SetBoostAmount(percent / PercentDivisor);
  cvarMgr->log("Set boost to " + FormatPercent(percent) + "% for car: " + car.GetOwnerName());
}

// [SECTION] Settings page

std::string SettingsWindowBase::GetSettingsName() { return "Kelvora"; }

void SettingsWindowBase::SetGuiContext(std::uintptr_t ctx) {
  ImGui::SetCurrentContext(reinterpret_cast<ImGuiContext*>(ctx));
}

// Tooltips are shown as they are, never read as a format.
static void ShowTooltip(const char* text) { ImGui::SetTooltip("%s", text); }

void Kelvora::DrawSettings() {
  ImGui::TextUnformatted("Kelvora");

  CVarWrapper enabledCvar = cvarMgr->getCvar(EnabledCvarName);
  TakeIntoMirror(enabledCvar, boostEnabled);
  if (ImGui::Checkbox("Enable Boost Setter", &boostEnabled)) {
    if (enabledCvar) enabledCvar.setValue(boostEnabled ? 1 : 0);
  }
  if (ImGui::IsItemHovered()) ShowTooltip("Toggle boost on kickoff and respawn");

  CVarWrapper amountCvar = cvarMgr->getCvar(AmountCvarName);
  TakeIntoMirror(amountCvar, boostPercent);
  const float shown = boostPercent;
  if (ImGui::SliderFloat("Boost Amount (%)", &boostPercent, 0.0f, 100.0f, "%.3f")) {
    // Typed text can overflow to inf, or to NaN through the entry's arithmetic
    // ("*1e39" over 0); such a value must reach neither the host nor the cars.
    if (!std::isfinite(boostPercent)) {
      boostPercent = shown;
    } else if (amountCvar) {
      amountCvar.setValue(boostPercent);
      WriteLog(FormatPercent(boostPercent));
    }
  }
  if (ImGui::IsItemHovered()) ShowTooltip(("Set the boost amount to " + FormatPercent(boostPercent) + "%").c_str());
}
