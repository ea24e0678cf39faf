/*
 * Tests the daemon's command-line and environment parsing end to end. Arguments and a fake
 * environment go through CliArgs::parse_from, then build_cloud_sync_config, then overlay_cli_args
 * on the defaults, then derive_loop_parameters, and the resulting configuration and loop timing
 * are compared with what each case expects. One table covers number and text parsing, trimming,
 * options taking precedence over variables, and the loop clamps. A second table covers a cloud
 * URL/key pair given only by halves. Separate tests cover flags, the positions of arguments taken
 * as the access key, scrubbing that key from a real argv block and from the environment, the CLI
 * path lookup, and the fixed defaults.
 */
#include "daemon/core/cli_args.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "daemon/core/config.hpp"

namespace ov {
namespace {

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// Everything one pass of run produces. cloud_error holds the text from build_cloud_sync_config
// when it refuses, and in that case config was built with no cloud part.
struct Outcome {
  CliArgs args;
  std::optional<std::string> cloud_error;
  RuntimeDaemonConfig config;
  LoopParameters loop;
};

// Mirrors the daemon's start-up order: parse, build the cloud part, overlay onto the defaults,
// derive loop timing. The program name is prepended so user arguments start at index 1, as in a
// real argv; access_key_argument_indices therefore count it. args is taken by value because of
// that insert.
Outcome run(const Env& env, Args args) {
  args.insert(args.begin(), "ov-daemon");
  // The lookup reads only the given map, so these cases never depend on the process environment; a
  // name missing from the map counts as unset.
  EnvLookup lookup = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  Outcome o;
  o.args = CliArgs::parse_from(lookup, args);
  auto cloud = build_cloud_sync_config(o.args);
  std::optional<CloudSyncConfig> part;
  // A refused cloud part is recorded rather than thrown, and the overlay then gets no cloud part
  // at all, so half-pair cases still yield a configuration.
  if (cloud) {
    part = cloud.value();
  } else {
    o.cloud_error = cloud.error();
  }
  o.config = overlay_cli_args(RuntimeDaemonConfig::defaults(), o.args, part);
  o.loop = derive_loop_parameters(o.args);
  return o;
}

// The defaults match kCloudEnv, so cases using that environment expect cloud_part() plus only the
// fields they change; fields not set here keep CloudSyncConfig's own defaults.
CloudSyncConfig cloud_part(std::string url = "https://cloud.example", std::string key = "k") {
  CloudSyncConfig c;
  c.api_base_url = std::move(url);
  c.prototype_access_key = std::move(key);
  return c;
}

const Env kCloudEnv = {{"YELT_CLOUD_API_BASE_URL", "https://cloud.example"},
                       {"YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY", "k"}};

// std::map::insert keeps an entry that already exists, so a case cannot replace the cloud pair's
// values through this helper.
Env with_cloud(Env env) {
  env.insert(kCloudEnv.begin(), kCloudEnv.end());
  return env;
}

// Each case: environment and arguments in; the expected configuration and loop parameters
// are the defaults changed by `expect`. The whole configuration is compared, so a setting
// that leaks into another field fails too.
struct ConfigCase {
  // Doubles as the gtest parameter name, so it may hold only letters, digits and underscores.
  std::string name;
  Env env;
  Args args;
  // Edits the expected defaults in place; nullptr means the inputs must leave both the
  // configuration and the loop at their defaults.
  std::function<void(RuntimeDaemonConfig&, LoopParameters&)> expect;
};

// Test reports name a case instead of dumping its bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigTable : public ::testing::TestWithParam<ConfigCase> {};

// A cloud refusal stops the case at once; otherwise config would lack a cloud part for a reason
// the case does not state. The whole configuration is compared, but the loop only field by field.
TEST_P(ConfigTable, GivesExpectedConfigAndLoop) {
  const auto& c = GetParam();
  auto got = run(c.env, c.args);
  ASSERT_FALSE(got.cloud_error) << *got.cloud_error;
  RuntimeDaemonConfig config = RuntimeDaemonConfig::defaults();
  LoopParameters loop;
  if (c.expect) c.expect(config, loop);
  EXPECT_EQ(got.config, config);
  EXPECT_EQ(got.loop.tick_interval_seconds, loop.tick_interval_seconds);
  EXPECT_EQ(got.loop.health_write_cadence_seconds, loop.health_write_cadence_seconds);
  EXPECT_EQ(got.loop.health_history_write_every_n_ticks, loop.health_history_write_every_n_ticks);
}

// Fields are positional: tick interval, health-write cadence, history write every n ticks. The
// cases show the tick clamped to 5..60 seconds, the cadence raised to at least the tick, and n as
// the cadence divided by the tick, rounded down. For example, tick 15 and cadence 100 give 100 /
// 15 = 6, and tick 60 with cadence 60 gives 1.
void loop_is(LoopParameters& l, std::uint64_t tick, std::uint64_t cadence, std::uint64_t every) {
  l = LoopParameters{tick, cadence, every};
}

// Number rules shown here: a single leading plus and leading zeros are accepted. A space, a minus,
// a lone or doubled plus, or a value past UINT64_MAX leaves the setting unset; an unset option
// also discards the matching variable, so the default wins. A value option takes the next argument
// even when it looks like an option, the last occurrence wins, and --name=value is not recognised.
// Invalid UTF-8 unsets a text, and texts keep their spaces except where a case shows trimming.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigTable,
    ::testing::Values(
        ConfigCase{"Defaults", {}, {}, nullptr},
        ConfigCase{"TickZeroClampsToFive", {}, {"--work-discovery-interval-seconds", "0"},
                   [](auto&, auto& l) { loop_is(l, 5, 60, 12); }},
        ConfigCase{"TickLargeClampsToSixty", {}, {"--work-discovery-interval-seconds", "1000"},
                   [](auto&, auto& l) { loop_is(l, 60, 60, 1); }},
        ConfigCase{"TickNotANumber", {}, {"--work-discovery-interval-seconds", "abc"}, nullptr},
        ConfigCase{"CadenceBelowTickRaised", {}, {"--health-write-interval-seconds", "10"},
                   [](auto&, auto& l) { loop_is(l, 15, 15, 1); }},
        ConfigCase{"CadenceZeroRaised", {}, {"--health-write-interval-seconds", "0"},
                   [](auto&, auto& l) { loop_is(l, 15, 15, 1); }},
        ConfigCase{"CadenceDividesDown", {}, {"--health-write-interval-seconds", "100"},
                   [](auto&, auto& l) { loop_is(l, 15, 100, 6); }},
        ConfigCase{"TickThirtyCadenceHundred", {},
                   {"--work-discovery-interval-seconds", "30", "--health-write-interval-seconds", "100"},
                   [](auto&, auto& l) { loop_is(l, 30, 100, 3); }},
        ConfigCase{"IntervalSecondsConsumesNextAndChangesNothing", {}, {"--interval-seconds", "5"}, nullptr},
        ConfigCase{"TimeoutsZeroRaisedToOne", kCloudEnv,
                   {"--cloud-timeout-seconds", "0", "--update-timeout-seconds", "0",
                    "--network-probe-timeout-seconds", "0"},
                   [](auto& c, auto&) {
                     // Zero timeouts are raised to one second. This includes the cloud request
                     // timeout, which only exists because kCloudEnv supplies the cloud pair.
                     c.cloud = cloud_part();
                     c.cloud->request_timeout = Seconds(1);
                     c.update_timeout = Seconds(1);
                     c.network_probe_timeout = Seconds(1);
                   }},
        ConfigCase{"NumberWithPlus", {}, {"--network-probe-timeout-seconds", "+7"},
                   [](auto& c, auto&) { c.network_probe_timeout = Seconds(7); }},
        ConfigCase{"NumberWithLeadingSpaceUnset", {{"YELT_OSTREL_NETWORK_PROBE_TIMEOUT_SECONDS", "9"}},
                   {"--network-probe-timeout-seconds", " 7"}, nullptr},
        ConfigCase{"NegativeNumberUnset", {}, {"--network-probe-timeout-seconds", "-7"}, nullptr},
        ConfigCase{"LonePlusUnset", {}, {"--update-timeout-seconds", "+"}, nullptr},
        ConfigCase{"TrailingSpaceUnset", {}, {"--update-timeout-seconds", "7 "}, nullptr},
        ConfigCase{"DoublePlusUnset", {}, {"--update-timeout-seconds", "++7"}, nullptr},
        ConfigCase{"U64MaxAccepted", {}, {"--max-history-entries", "18446744073709551615"},
                   [](auto& c, auto&) { c.max_history_entries = UINT64_MAX; }},
        ConfigCase{"U64OverflowUnset", {{"YELT_OSTREL_UPDATE_TIMEOUT_SECONDS", "30"}},
                   {"--update-timeout-seconds", "18446744073709551616"}, nullptr},
        ConfigCase{"EnvNumberUsedWhenNoOption", {{"YELT_OSTREL_UPDATE_TIMEOUT_SECONDS", "+030"}}, {},
                   [](auto& c, auto&) { c.update_timeout = Seconds(30); }},
        ConfigCase{"BadOptionNumberDropsEnv", with_cloud({{"YELT_OSTREL_CLOUD_TIMEOUT_SECONDS", "20"}}),
                   {"--cloud-timeout-seconds", "x"}, [](auto& c, auto&) { c.cloud = cloud_part(); }},
        ConfigCase{"EnvCloudTimeout", with_cloud({{"YELT_OSTREL_CLOUD_TIMEOUT_SECONDS", "20"}}), {},
                   [](auto& c, auto&) {
                     // With no option, the variable sets the cloud request timeout. In
                     // BadOptionNumberDropsEnv, an unparsable option value discards the same
                     // variable and leaves the default.
                     c.cloud = cloud_part();
                     c.cloud->request_timeout = Seconds(20);
                   }},
        ConfigCase{"ValueOptionLastDropsEnv", {{"YELT_OSTREL_HEALTH_HISTORY_PATH", "/env/history.json"}},
                   {"--history-path"}, nullptr},
        ConfigCase{"EnvPathUsedWithoutOption", {{"YELT_OSTREL_HEALTH_HISTORY_PATH", "/env/history.json"}}, {},
                   [](auto& c, auto&) { c.history_path = "/env/history.json"; }},
        ConfigCase{"OptionOverridesEnv", {{"YELT_OSTREL_HEALTH_HISTORY_PATH", "/env/history.json"}},
                   {"--history-path", "/opt/history.json"},
                   [](auto& c, auto&) { c.history_path = "/opt/history.json"; }},
        ConfigCase{"LastOccurrenceWins", {}, {"--setup-root", "/a", "--setup-root", "/b"},
                   [](auto& c, auto&) { c.setup_root = "/b"; }},
        ConfigCase{"EqualsFormIgnored", {}, {"--state-path=/x/state.json"}, nullptr},
        ConfigCase{"ValueTakenEvenIfOptionLike", {}, {"--history-path", "--once"},
                   [](auto& c, auto&) { c.history_path = "--once"; }},
        ConfigCase{"TextsNotTrimmed", {}, {"--state-path", " /x/state.json "},
                   [](auto& c, auto&) { c.state_path = " /x/state.json "; }},
        ConfigCase{"EmptyEnvTextIsEmptyNotDefault", {{"YELT_OSTREL_SYSTEMCTL_BIN", ""}}, {},
                   [](auto& c, auto&) { c.systemctl_bin = ""; }},
        ConfigCase{"InvalidUtf8EnvUnset", {{"YELT_OSTREL_SYSTEMCTL_BIN", "/bin/\xff"}}, {}, nullptr},
        ConfigCase{"InvalidUtf8OptionUnsetsAndDropsEnv", {{"YELT_OSTREL_SYSTEMCTL_BIN", "/env/systemctl"}},
                   {"--systemctl-bin", "/bin/\xc3"}, nullptr},
        ConfigCase{"ProbeTargetBlankEnvUnset", {{"YELT_OSTREL_NETWORK_PROBE_TARGET", " \t "}}, {}, nullptr},
        ConfigCase{"ProbeTargetTrimmedByUnicodeSpace", {},
                   {"--network-probe-target", "\xc2\xa0" "1.1.1.1" "\xe2\x80\x83\n"},
                   [](auto& c, auto&) { c.network_probe_target = "1.1.1.1"; }},
        ConfigCase{"ManifestTrimmedTrustKeyNot", {},
                   {"--update-manifest-source", "  https://u.example/m.json ", "--update-trust-public-key-path",
                    " /k.pem "},
                   [](auto& c, auto&) {
                     // The manifest source loses its surrounding spaces while the trust key path
                     // keeps them, so path values are used exactly as given.
                     c.update_manifest_source = "https://u.example/m.json";
                     c.update_trust_public_key_path = " /k.pem ";
                   }},
        ConfigCase{"BaseUrlTrimmedAndSlashesStripped", {},
                   {"--cloud-api-base-url", "  https://cloud.example/api//  ", "--cloud-prototype-access-key",
                    "\tkey \n"},
                   [](auto& c, auto&) { c.cloud = cloud_part("https://cloud.example/api", "key"); }},
        ConfigCase{"MaxHistoryZero", kCloudEnv, {"--max-history-entries", "0"},
                   [](auto& c, auto&) {
                     // Zero history entries are allowed, but the outbox cap cannot go below one.
                     c.max_history_entries = 0;
                     c.cloud = cloud_part();
                     c.cloud->max_outbox_entries = 1;
                   }},
        ConfigCase{"MaxHistoryCapsBoth", kCloudEnv, {"--max-history-entries", "7"},
                   [](auto& c, auto&) {
                     // A single --max-history-entries value caps both the history and the cloud
                     // outbox; at 7 the outbox follows it exactly.
                     c.max_history_entries = 7;
                     c.cloud = cloud_part();
                     c.cloud->max_outbox_entries = 7;
                   }},
        ConfigCase{"CloudPathsFromEnvThenOption",
                   with_cloud({{"YELT_OSTREL_CLOUD_STATE_PATH", "/env/state.json"},
                               {"YELT_OSTREL_CLOUD_OUTBOX_PATH", "/env/outbox.json"}}),
                   {"--cloud-outbox-path", "/opt/outbox.json"},
                   [](auto& c, auto&) {
                     // Each cloud path is resolved on its own: the state path comes from its
                     // variable, while the outbox option overrides its variable.
                     c.cloud = cloud_part();
                     c.cloud->bridge_state_path = "/env/state.json";
                     c.cloud->outbox_path = "/opt/outbox.json";
                   }},
        ConfigCase{"EveryVariable",
                   {{"YELT_OSTREL_HEALTH_HISTORY_PATH", "/e/history"},
                    {"YELT_OSTREL_SYSTEMCTL_BIN", "/e/systemctl"},
                    {"YELT_OSTREL_SYSTEMD_RUN_BIN", "/e/systemd-run"},
                    {"YELT_OSTREL_DAEMON_BINARY_PATH", "/e/daemon"},
                    {"YELT_OSTREL_LOCAL_API_BINARY_PATH", "/e/local-api"},
                    {"YELT_OSTREL_BLE_BINARY_PATH", "/e/ble"},
                    {"YELT_OSTREL_LOCAL_DISCOVERY_HELPER_PATH", "/e/helper"},
                    {"YELT_OSTREL_SETUP_UI_ROOT", "/e/ui"},
                    {"YELT_OSTREL_SETUP_UI_NGINX_CONFIG_PATH", "/e/nginx"},
                    {"YELT_OSTREL_SETUP_ROOT", "/e/setup"},
                    {"YELT_OSTREL_NETWORK_PROBE_TARGET", " probe "},
                    {"YELT_OSTREL_NETWORK_PROBE_TIMEOUT_SECONDS", "4"},
                    {"YELT_CLOUD_API_BASE_URL", " https://c.example/ "},
                    {"YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY", " key "},
                    {"YELT_OSTREL_CLOUD_STATE_PATH", "/e/bridge"},
                    {"YELT_OSTREL_CLOUD_OUTBOX_PATH", "/e/outbox"},
                    {"YELT_OSTREL_CLOUD_TIMEOUT_SECONDS", "5"},
                    {"YELT_OSTREL_UPDATE_STATUS_PATH", "/e/status"},
                    {"YELT_OSTREL_UPDATE_MANIFEST_SOURCE", " manifest "},
                    {"YELT_OSTREL_UPDATE_TRUST_PUBLIC_KEY_PATH", "/e/trust"},
                    {"YELT_OSTREL_UPDATE_TIMEOUT_SECONDS", "6"},
                    // No variables exist for these; they must change nothing.
                    {"YELT_OSTREL_STATE_PATH", "/e/none"},
                    {"YELT_OSTREL_MAX_HISTORY_ENTRIES", "3"}},
                   {},
                   [](auto& c, auto&) {
                     // Every variable is applied at once. The probe target, manifest source, base
                     // URL and key are trimmed, and the base URL also loses its trailing slash.
                     // YELT_OSTREL_STATE_PATH and YELT_OSTREL_MAX_HISTORY_ENTRIES are not read, so
                     // state_path and max_history_entries stay at their defaults.
                     c.history_path = "/e/history";
                     c.systemctl_bin = "/e/systemctl";
                     c.systemd_run_bin = "/e/systemd-run";
                     c.daemon_binary_path = "/e/daemon";
                     c.local_api_binary_path = "/e/local-api";
                     c.ble_binary_path = "/e/ble";
                     c.local_discovery_helper_path = "/e/helper";
                     c.setup_ui_root = "/e/ui";
                     c.setup_ui_nginx_config_path = "/e/nginx";
                     c.setup_root = "/e/setup";
                     c.network_probe_target = "probe";
                     c.network_probe_timeout = Seconds(4);
                     // Positional fields: base URL, access key, bridge state path, outbox path,
                     // request timeout and outbox cap. The cap here is the value the cloud part
                     // holds when no --max-history-entries is given.
                     c.cloud = CloudSyncConfig{"https://c.example", "key", "/e/bridge", "/e/outbox", Seconds(5), 96};
                     c.update_status_path = "/e/status";
                     c.update_manifest_source = "manifest";
                     c.update_trust_public_key_path = "/e/trust";
                     c.update_timeout = Seconds(6);
                   }},
        ConfigCase{"EveryValueOption", {},
                   {"--state-path", "/o/state", "--history-path", "/o/history", "--systemctl-bin", "/o/systemctl",
                    "--systemd-run-bin", "/o/systemd-run", "--daemon-binary-path", "/o/daemon",
                    "--local-api-binary-path", "/o/local-api", "--ble-binary-path", "/o/ble",
                    "--local-discovery-helper-path", "/o/helper", "--setup-ui-root", "/o/ui",
                    "--setup-ui-nginx-config-path", "/o/nginx", "--setup-root", "/o/setup",
                    "--network-probe-target", "probe", "--network-probe-timeout-seconds", "4",
                    "--cloud-api-base-url", "https://c.example", "--cloud-prototype-access-key", "key",
                    "--cloud-state-path", "/o/bridge", "--cloud-outbox-path", "/o/outbox",
                    "--cloud-timeout-seconds", "5", "--update-status-path", "/o/status",
                    "--update-manifest-source", "manifest", "--update-trust-public-key-path", "/o/trust",
                    "--update-timeout-seconds", "6", "--work-discovery-interval-seconds", "20",
                    "--health-write-interval-seconds", "90", "--max-history-entries", "10",
                    "--interval-seconds", "1"},
                   [](auto& c, auto& l) {
                     // Every value option is given at once, with no environment.
                     // --interval-seconds is accepted but changes no field of the configuration or
                     // the loop.
                     c.state_path = "/o/state";
                     c.history_path = "/o/history";
                     c.systemctl_bin = "/o/systemctl";
                     c.systemd_run_bin = "/o/systemd-run";
                     c.daemon_binary_path = "/o/daemon";
                     c.local_api_binary_path = "/o/local-api";
                     c.ble_binary_path = "/o/ble";
                     c.local_discovery_helper_path = "/o/helper";
                     c.setup_ui_root = "/o/ui";
                     c.setup_ui_nginx_config_path = "/o/nginx";
                     c.setup_root = "/o/setup";
                     c.network_probe_target = "probe";
                     c.network_probe_timeout = Seconds(4);
                     // The outbox cap is 10 here, taken from --max-history-entries.
                     c.cloud = CloudSyncConfig{"https://c.example", "key", "/o/bridge", "/o/outbox", Seconds(5), 10};
                     c.update_status_path = "/o/status";
                     c.update_manifest_source = "manifest";
                     c.update_trust_public_key_path = "/o/trust";
                     c.update_timeout = Seconds(6);
                     c.max_history_entries = 10;
                     // Tick 20 lies inside 5..60 and cadence 90 is above it, so n = 90 / 20 = 4,
                     // rounded down.
                     loop_is(l, 20, 90, 4);
                   }}),
    [](const auto& info) { return info.param.name; });

// The half-given cloud pair, by variable or option, and blanks that unset one half.
struct HalfPairCase {
  // Holds only a name and inputs, because every case expects the same refusal text.
  std::string name;
  Env env;
  Args args;
};
void PrintTo(const HalfPairCase& c, std::ostream* os) { *os << c.name; }

class HalfCloudPair : public ::testing::TestWithParam<HalfPairCase> {};

// The refusal names both variables even when the given half came from an option.
TEST_P(HalfCloudPair, IsRefused) {
  auto got = run(GetParam().env, GetParam().args);
  ASSERT_TRUE(got.cloud_error);
  EXPECT_EQ(*got.cloud_error,
            "yelt Cloud daemon sync requires both YELT_CLOUD_API_BASE_URL and YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY");
}

// UrlByEnv and KeyByOption add flags to show that flags do not complete the pair. A blank key
// variable counts as unset. A blank URL option, or one holding only slashes and spaces, unsets the
// URL and overrides the variable; a key option left without a value at the end does the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, HalfCloudPair,
    ::testing::Values(
        HalfPairCase{"UrlByEnv", {{"YELT_CLOUD_API_BASE_URL", "https://c.example"}}, {"--once"}},
        HalfPairCase{"KeyByOption", {}, {"--cloud-prototype-access-key", "k", "--service-update-handoff"}},
        HalfPairCase{"BlankKeyEnv", {{"YELT_CLOUD_API_BASE_URL", "https://c.example"},
                                     {"YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY", " \t"}}, {}},
        HalfPairCase{"BlankUrlOptionDropsEnv", kCloudEnv, {"--cloud-api-base-url", "   "}},
        HalfPairCase{"SlashesOnlyUrl", kCloudEnv, {"--cloud-api-base-url", " /// "}},
        HalfPairCase{"KeyOptionLastDropsEnv", kCloudEnv, {"--cloud-prototype-access-key"}}),
    [](const auto& info) { return info.param.name; });

// Flags take no value and only their exact lower-case spellings count; the handoff text options
// each take the next argument.
TEST(CliArgsTest, FlagsHandoffValuesAndUnknownArguments) {
  struct Case {
    Args args;
    bool once, update_handoff, cleanup_handoff, version;
  };
  // Unknown arguments, "--" included, are skipped one at a time, so a following flag still counts;
  // "--ONCE", "-once" and "--once=" are not flags. A value option swallows the next argument, so
  // "--once" after --interval-seconds and "--version" after --history-path set nothing. --version
  // does not stop parsing.
  const Case cases[] = {
      {{"--once"}, true, false, false, false},
      {{"--bogus", "--once"}, true, false, false, false},  // unknown takes no value
      {{"--", "--once"}, true, false, false, false},
      {{"--ONCE", "-once", "--once="}, false, false, false, false},
      {{"--interval-seconds", "--once"}, false, false, false, false},
      {{"--history-path", "--version"}, false, false, false, false},
      {{"--version", "--once"}, true, false, false, true},
      {{"--service-update-handoff", "--runtime-cleanup-handoff"}, false, true, true, false},
  };
  for (const auto& c : cases) {
    auto got = run({}, c.args).args;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(got.once, c.once);
    EXPECT_EQ(got.service_update_handoff, c.update_handoff);
    EXPECT_EQ(got.runtime_cleanup_handoff, c.cleanup_handoff);
    EXPECT_EQ(got.version, c.version);
  }

  // The unit name is trimmed, and a blank one becomes an empty string rather than unset.
  auto blank_unit = run({}, {"--service-update-handoff-unit", " \t "}).args;
  EXPECT_EQ(blank_unit.service_update_handoff_unit, std::optional<std::string>(""));
  auto trimmed_unit = run({}, {"--service-update-handoff-unit", " a.service "}).args;
  EXPECT_EQ(trimmed_unit.service_update_handoff_unit, std::optional<std::string>("a.service"));
  // Target and backup keep their spaces, and an empty value is kept as empty rather than unset.
  auto untrimmed = run({}, {"--service-update-handoff-target", " /t ", "--service-update-handoff-backup", ""}).args;
  EXPECT_EQ(untrimmed.service_update_handoff_target, std::optional<std::string>(" /t "));
  EXPECT_EQ(untrimmed.service_update_handoff_backup, std::optional<std::string>(""));
  // A trailing value option with nothing after it unsets an earlier value, as the configuration
  // options do.
  auto last = run({}, {"--service-update-handoff-unit", "a", "--service-update-handoff-unit"}).args;
  EXPECT_FALSE(last.service_update_handoff_unit);
  // The interval value is still parsed into CliArgs even though it changes no configuration field.
  EXPECT_EQ(run({}, {"--interval-seconds", "5"}).args.interval_seconds, std::optional<std::uint64_t>(5));
}

// Indices count the program name as 0. Positions 1 and 4 hold the option and 2 and 5 its values.
// The last "--cloud-prototype-access-key", at 7, is the value of --history-path at 6, so it adds
// no index. The key ends up as the last value taken, "--version", which is why the version flag
// stays false.
TEST(CliArgsTest, RecordsEveryArgumentTakenAsTheAccessKey) {
  auto got = run({}, {"--cloud-prototype-access-key", "first", "--once", "--cloud-prototype-access-key",
                      "--version", "--history-path", "--cloud-prototype-access-key"});
  // "--version" was the key's value; the last "--cloud-prototype-access-key" is the history path.
  EXPECT_EQ(got.args.access_key_argument_indices, (std::vector<std::size_t>{2, 5}));
  EXPECT_EQ(got.args.cloud_prototype_access_key, std::optional<std::string>("--version"));
  EXPECT_FALSE(got.args.version);
  EXPECT_TRUE(got.args.once);

  // A key option at the very end takes no argument, records no index and unsets the key,
  // overriding the variable set by kCloudEnv.
  auto trailing = run(kCloudEnv, {"--cloud-prototype-access-key"});
  EXPECT_TRUE(trailing.args.access_key_argument_indices.empty());
  EXPECT_FALSE(trailing.args.cloud_prototype_access_key);
}

// Uses a real argv block and the process environment, because scrub_access_key must change memory
// and variables the process itself sees.
TEST(CliArgsTest, ScrubWipesKeyArgumentsAndRemovesVariable) {
  // The kernel lays the arguments out back to back, each ended by a NUL.
  const char raw[] = "ov-daemon\0--cloud-prototype-access-key\0s3cr3t-key\0--once";
  // sizeof raw counts the array's final NUL, so the last argument is terminated like the others.
  std::string block(raw, sizeof raw);
  std::vector<char*> argv;
  // Each step jumps past one argument and its NUL, giving four pointers into the same block.
  for (std::size_t i = 0; i < block.size(); i += std::strlen(&block[i]) + 1) argv.push_back(&block[i]);
  const int argc = static_cast<int>(argv.size());
  ASSERT_EQ(argc, 4);
  // The real variable is set because CliArgs::parse reads the process environment; the scrub must
  // then remove it.
  ASSERT_EQ(::setenv("YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY", "env-key", 1), 0);

  auto args = CliArgs::parse(argc, argv.data());
  ASSERT_EQ(args.cloud_prototype_access_key, std::optional<std::string>("s3cr3t-key"));
  scrub_access_key(args, argc, argv.data());

  // The key's bytes are overwritten in place: the block keeps its length, argv[2] now reads as
  // empty, and its neighbours are untouched.
  EXPECT_EQ(block.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(block.size(), sizeof raw);
  EXPECT_STREQ(argv[1], "--cloud-prototype-access-key");
  EXPECT_STREQ(argv[2], "");
  EXPECT_STREQ(argv[3], "--once");
  EXPECT_EQ(std::getenv("YELT_CLOUD_API_PROTOTYPE_ACCESS_KEY"), nullptr);
  // The parsed key itself is kept for the cloud part.
  EXPECT_EQ(args.cloud_prototype_access_key, std::optional<std::string>("s3cr3t-key"));
}

// Each call reads the variable afresh. Unset gives the built-in path; a set value is used
// untrimmed, even when empty; invalid UTF-8 falls back to the built-in path. The final unset
// leaves the variable absent for later tests.
TEST(CliArgsTest, CliExecutablePathReadsItsVariableAtEveryCall) {
  ::unsetenv("YELT_OSTREL_CLI_BIN_PATH");
  EXPECT_EQ(cli_executable_path(), "/usr/local/bin/ostrel");
  ::setenv("YELT_OSTREL_CLI_BIN_PATH", " /opt/ostrel ", 1);
  EXPECT_EQ(cli_executable_path(), " /opt/ostrel ");
  ::setenv("YELT_OSTREL_CLI_BIN_PATH", "", 1);
  EXPECT_EQ(cli_executable_path(), "");
  ::setenv("YELT_OSTREL_CLI_BIN_PATH", "/opt/\xff", 1);
  EXPECT_EQ(cli_executable_path(), "/usr/local/bin/ostrel");
  ::unsetenv("YELT_OSTREL_CLI_BIN_PATH");
}

// Only the first and last of the five monitors are checked field by field. The defaults carry no
// cloud part.
TEST(ConfigTest, DefaultsHoldTheFiveMonitorsAndFixedFields) {
  auto c = RuntimeDaemonConfig::defaults();
  ASSERT_EQ(c.service_monitors.size(), 5u);
  EXPECT_EQ(c.service_monitors[0], (ServiceMonitor{"yelt-ostrel-ble.service", "BLE onboarding", false, true}));
  EXPECT_EQ(c.service_monitors[4], (ServiceMonitor{"avahi-daemon.service", "Local discovery", true, true}));
  EXPECT_EQ(c.bootstrap_complete_path, "/var/lib/yelt-ostrel/bootstrap-complete");
  EXPECT_EQ(c.ostrel_cli_path, "/usr/local/bin/ostrel");
  EXPECT_EQ(c.gateway_turn_timeout, Seconds(300));
  EXPECT_EQ(c.auto_recovery_cooldown, Seconds(300));
  EXPECT_FALSE(c.cloud);
}

}  // namespace
}  // namespace ov
