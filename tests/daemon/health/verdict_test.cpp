/*
 * Checks summarize_health against a table of cases, then checks how RuntimeOverall converts to and
 * from its text forms. Each case passes a bootstrap snapshot, a service list and three warning
 * snapshots. It compares only the overall verdict and the ordered remediation hints. The text test
 * fixes a lowercase JSON spelling and a capitalised debug spelling, and checks that parsing
 * accepts the JSON spelling only.
 */
#include "daemon/health/verdict.hpp"

#include <gtest/gtest.h>

namespace ov::health {
namespace {

// The ok flag sets the active state ("active" or "failed") and the health bool together, so a case
// needs to flip only one argument to take a unit down.
ServiceHealth service(std::string unit, bool required, bool auto_recover, bool ok) {
  return ServiceHealth{unit, unit + " label", required, auto_recover, ok ? "active" : "failed", "enabled", ok, ""};
}

// This is the hint expected for an unhealthy unit that allows auto-recovery, kept here so the long
// text appears only once.
std::string recover_hint(const std::string& unit) {
  return unit + " is unhealthy; the daemon loop can attempt bounded auto-recovery, then inspect it with journalctl "
                "if it stays unhealthy";
}

TEST(VerdictTest, Table) {
  const std::string boot_hint = "bootstrap state is missing; reset BLE onboarding or restore device state";
  BootstrapRuntimeSnapshot present{true, ProvisioningStage::connected, true, 10};
  // A default-built snapshot stands for missing bootstrap state. The cases show that it gives
  // Critical even when every service is up.
  BootstrapRuntimeSnapshot absent{};
  auto all_ok = std::vector<ServiceHealth>{service("ble", false, true, true), service("api", true, true, true)};
  ResourceSnapshot res, res_warn;
  res_warn.warnings = {"memory available is below 10%"};
  NetworkSnapshot net, net_warn;
  net_warn.warnings = {"default route is unavailable."};
  RuntimeArtifactsSnapshot art, art_warn;
  // The route warning is repeated from net_warn so that the last case can show duplicates
  // surviving into the hints.
  art_warn.warnings = {"Phase 3 runtime state is missing.", "default route is unavailable."};

  // Snapshots are held by pointer so that several cases share the same instances.
  struct Case {
    const char* name;
    BootstrapRuntimeSnapshot boot;
    std::vector<ServiceHealth> services;
    const ResourceSnapshot* r;
    const NetworkSnapshot* n;
    const RuntimeArtifactsSnapshot* a;
    RuntimeOverall overall;
    std::vector<std::string> hints;
  };
  // By these cases, a down required unit or missing bootstrap gives Critical, and a down optional
  // unit or any warning gives Degraded. Hints come in this order: the bootstrap hint, then service
  // hints in list order, then resource, network and artifact warnings.
  const Case cases[] = {
      {"all well", present, all_ok, &res, &net, &art, RuntimeOverall::Healthy, {}},
      {"no services", present, {}, &res, &net, &art, RuntimeOverall::Healthy, {}},
      {"no bootstrap", absent, all_ok, &res, &net, &art, RuntimeOverall::Critical, {boot_hint}},
      {"no bootstrap, warnings", absent, all_ok, &res_warn, &net, &art, RuntimeOverall::Critical,
       {boot_hint, "memory available is below 10%"}},
      {"optional unit down", present, {service("ble", false, true, false), service("api", true, true, true)}, &res,
       &net, &art, RuntimeOverall::Degraded, {recover_hint("ble")}},
      {"required unit down", present, {service("api", true, true, false)}, &res, &net, &art, RuntimeOverall::Critical,
       {recover_hint("api")}},
      {"no auto-recover", present, {service("x", false, false, false)}, &res, &net, &art, RuntimeOverall::Degraded,
       {"inspect x with journalctl and restart only through allowlisted recovery actions"}},
      {"resource warning", present, all_ok, &res_warn, &net, &art, RuntimeOverall::Degraded,
       {"memory available is below 10%"}},
      {"every list, kept in order and not de-duplicated", present,
       {service("a", true, true, false), service("b", false, false, false)}, &res_warn, &net_warn, &art_warn,
       RuntimeOverall::Critical,
       {recover_hint("a"), "inspect b with journalctl and restart only through allowlisted recovery actions",
        "memory available is below 10%", "default route is unavailable.", "Phase 3 runtime state is missing.",
        "default route is unavailable."}},
  };
  for (const auto& c : cases) {
    auto s = summarize_health(c.boot, c.services, *c.r, *c.n, *c.a);
    // The case name is streamed into each expectation so that a failure names its row.
    EXPECT_EQ(s.overall, c.overall) << c.name;
    EXPECT_EQ(s.remediation_hints, c.hints) << c.name;
  }
}

TEST(VerdictTest, OverallTexts) {
  for (auto [v, json, debug] : {std::tuple{RuntimeOverall::Healthy, "healthy", "Healthy"},
                                {RuntimeOverall::Degraded, "degraded", "Degraded"},
                                {RuntimeOverall::Critical, "critical", "Critical"}}) {
    EXPECT_EQ(overall_json_text(v), json);
    EXPECT_EQ(overall_debug_text(v), debug);
    EXPECT_EQ(overall_from_json_text(json), v);
  }
  // Parsing is case-sensitive and does not trim. "Healthy" and "critical " (with a trailing space)
  // both give nullopt, as do an unknown word and the empty string.
  for (const char* bad : {"Healthy", "warning", "", "critical "}) EXPECT_EQ(overall_from_json_text(bad), std::nullopt);
}

}  // namespace
}  // namespace ov::health
