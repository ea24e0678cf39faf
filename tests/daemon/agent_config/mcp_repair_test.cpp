/*
 * Tests repair_managed_mcp_prompt_and_skill on its own and as one step of a full cloud bridge sync
 * cycle. RepairHost seeds the managed manifest, prompt files and skill files by running a
 * four-server payload. Each test then damages that on-disk state, by removing files, editing the
 * manifest, or putting a directory or a plain file where the other kind belongs. It then checks
 * which prompt and skill paths the repair reports, the resulting file text and permission bits,
 * and the warnings it logs. SyncingDevice adds a completed setup, a saved bridge state and stub
 * telemetry probes, so that sync() runs the repair inside a cycle against FakeCloud.
 */
#include "daemon/agent_config/mcp_repair.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_link/sync.hpp"
#include "daemon/agent_config/mcp_fixture.hpp"
#include "support/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"

namespace ov::agent_config {
namespace {

using nlohmann::json;
using test::mode_of;
using test::read_text;
using test::tree;
using Strings = std::vector<std::string>;

// Required "r1" (skill "one", empty addition), "plain" (required, no skill), "opt" (not
// required, skill "opt-skill") and required "r2" (skill "two", an addition of its own).
struct RepairHost : test::McpHost {
  // Installs the four servers through the host's run(), so the manifest, prompts and skill files
  // exist before any test body runs. A failed run is recorded as a test failure with its error
  // text, and construction carries on.
  RepairHost() {
    auto ran = run(test::payload_of(
        {test::payload_server("r1", {{"isRequired", true}, {"skillName", "one"}}),
         test::payload_server("plain", {{"isRequired", true}}),
         test::payload_server("opt", {{"skillName", "opt-skill"}, {"systemPromptAddition", "Be brief."}}),
         test::payload_server("r2", {{"isRequired", true}, {"skillName", "two"}, {"systemPromptAddition", "Two."}})}));
    EXPECT_TRUE(ran) << ran.error().display();
  }

  // Rewrites the manifest through `edit`.
  template <class F>
  void edit_manifest(F edit) {
    // Parses the file as JSON, so a test that needs malformed text must write the file directly
    // instead. The edited document is written back with two-space indentation and replaces the
    // file.
    json m = json::parse(read_text(places.manifest_path));
    edit(m);
    test::write_text(places.manifest_path, m.dump(2));
  }
};

// With no manifest the repair succeeds with a default outcome: nothing loaded and no paths. It
// creates nothing, not even the setup root.
TEST(McpRepairTest, NoManifestDoesNothing) {
  test::McpHost host;
  auto outcome = repair_managed_mcp_prompt_and_skill(host.setup_root);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome.value(), ManagedMcpRepairOutcome{});
  EXPECT_FALSE(std::filesystem::exists(host.setup_root));
}

TEST(McpRepairTest, MalformedManifestIsLoggedAndLeftAlone) {
  test::McpHost host;
  // A lone brace is not valid JSON. The repair must still succeed, log exactly one warning and
  // leave the config tree untouched.
  test::write_text(host.places.manifest_path, "{");
  ov::test::LogCapture log;
  auto outcome = repair_managed_mcp_prompt_and_skill(host.setup_root);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome.value(), ManagedMcpRepairOutcome{});
  ASSERT_EQ(log.lines.size(), 1u);
  const std::string expected_start = "WARN ov_daemon: Skipping managed MCP prompt repair because the on-disk manifest "
                                     "is malformed manifest_path=" + host.places.manifest_path.string() + " detail=";
  // rfind at position 0 tests for a prefix. After "detail=" the parser text only has to carry a
  // line and column position.
  EXPECT_EQ(log.lines[0].rfind(expected_start, 0), 0u) << log.lines[0];
  EXPECT_NE(log.lines[0].find(" at line 1 column "), std::string::npos) << log.lines[0];
  // Only the manifest and its directory remain, so no prompts or skills directory is created for a
  // malformed manifest.
  EXPECT_EQ(tree(host.places.config_dir), (std::set<std::string>{"mcp-servers/", "mcp-servers/yelt-managed-mcp-servers.json"}));
}

TEST(McpRepairTest, RewritesPromptAndSkillOfRequiredServersOnly) {
  RepairHost host;
  const std::string prompt(kRequiredMcpSystemPrompt);
  // Sets the first server's addition to an empty string, so its prompt should be the shared
  // required prompt alone.
  host.edit_manifest([](json& m) { m["servers"][0]["skill"]["systemPromptAddition"] = ""; });
  // Deletes the prompt and skill files of every skill, including the optional one, so that what
  // the repair recreates becomes visible.
  for (const char* skill : {"one", "two", "opt-skill"}) {
    std::filesystem::remove(host.places.prompt_path(skill));
    std::filesystem::remove(host.places.skill_path(skill));
  }
  ::chmod(host.places.skills_dir.c_str(), 0755);

  // skills_dir was loosened to 0755 just above, and the repair is expected to tighten it back to
  // 0700.
  auto outcome = repair_managed_mcp_prompt_and_skill(host.setup_root);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(outcome->manifest_loaded);
  // Only required servers that have a skill are reported, in manifest order. 'plain' has no skill
  // and 'opt' is not required, so the result is 'one' then 'two'.
  EXPECT_EQ(outcome->updated_prompt_paths,
            (Strings{host.places.prompt_path("one").string(), host.places.prompt_path("two").string()}));
  EXPECT_EQ(outcome->updated_skill_paths,
            (Strings{host.places.skill_path("one").string(), host.places.skill_path("two").string()}));

  // An empty addition yields the shared prompt with no separator in front.
  EXPECT_EQ(read_text(host.places.prompt_path("one")), prompt);
  // A non-empty addition comes first and is separated by a blank line: "Two." + "\n\n" + prompt.
  EXPECT_EQ(read_text(host.places.prompt_path("two")), "Two.\n\n" + prompt);
  const auto skill = ov::json::from_text<OstrelMcpSkillRegistration>(read_text(host.places.skill_path("one")));
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->system_prompt_addition, "") << "the skill file keeps the manifest's copy";
  // Rewritten prompt files are owner read/write only.
  EXPECT_EQ(mode_of(host.places.prompt_path("one")), 0600u);
  EXPECT_EQ(mode_of(host.places.skills_dir), 0700u);
  // The optional server's deleted files stay absent, because the repair only recreates required
  // ones.
  EXPECT_FALSE(std::filesystem::exists(host.places.prompt_path("opt-skill")));
  EXPECT_FALSE(std::filesystem::exists(host.places.skill_path("opt-skill")));
  EXPECT_EQ(tree(host.places.skills_dir), (std::set<std::string>{"one.json", "two.json"}));
}

// An empty servers list still counts as a loaded manifest. No prompt is written, but both the
// skills and prompts directories are created with mode 0700.
TEST(McpRepairTest, ManifestWithoutRequiredSkillsStillReadiesTheDirectories) {
  test::McpHost host;
  test::write_text(host.places.manifest_path, R"({"managedBy":"yelt-cloud","updatedAtUnix":1,"servers":[]})");
  auto outcome = repair_managed_mcp_prompt_and_skill(host.setup_root);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->manifest_loaded);
  EXPECT_TRUE(outcome->updated_prompt_paths.empty());
  EXPECT_EQ(mode_of(host.places.skills_dir), 0700u);
  EXPECT_EQ(mode_of(host.places.prompts_dir), 0700u);
}

TEST(McpRepairTest, SkillNamesFromDiskThatLeaveTheDirectoriesAreSkipped) {
  RepairHost host;
  // A name with parent-directory steps would resolve outside the prompts and skills directories.
  // That server is skipped with one warning, and 'two' is still repaired.
  host.edit_manifest([](json& m) { m["servers"][0]["skill"]["name"] = "../../../escape"; });
  ov::test::LogCapture log;
  auto outcome = repair_managed_mcp_prompt_and_skill(host.setup_root);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->updated_prompt_paths, (Strings{host.places.prompt_path("two").string()}));
  // Neither file appears where the name would land under the setup root.
  EXPECT_FALSE(std::filesystem::exists(host.setup_root / "runtime" / "escape.md"));
  EXPECT_FALSE(std::filesystem::exists(host.setup_root / "runtime" / "escape.json"));
  // The warning carries only the manifest path, not the offending name.
  EXPECT_EQ(log.lines, (Strings{"WARN ov_daemon: Skipping managed MCP skill whose name cannot be used as a file name "
                                "manifest_path=" + host.places.manifest_path.string()}));
}

TEST(McpRepairTest, WriteFailureIsAnError) {
  RepairHost host;
  // Putting a directory where the 'one' prompt file goes makes the write fail. Unlike a malformed
  // manifest, this failure is returned as an I/O error.
  std::filesystem::remove(host.places.prompt_path("one"));
  std::filesystem::create_directory(host.places.prompt_path("one"));
  auto outcome = repair_managed_mcp_prompt_and_skill(host.setup_root);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display().rfind("I/O error: ", 0), 0u);
}

// A device whose setup is complete, registered with the fake cloud and holding a credential.
struct SyncingDevice : RepairHost {
  ov::test::FakeCloud cloud;
  // The fake cloud's config keeps its files under the same directory as the host.
  CloudSyncConfig config = ov::test::fake_cloud_config(cloud, dir.path());
  // Fields are the bootstrap state file, the host's setup root (so the cycle's repair works on
  // RepairHost's files), an update-status file, and a path named "no-ostrel" that the test never
  // creates.
  cloud_link::SyncPaths paths{dir.path() / "bootstrap-state.json", setup_root, dir.path() / "update-status.json",
                              (dir.path() / "no-ostrel").string()};
  cloud_link::TelemetryProbes probes;
  health::RuntimeHealthSnapshot snapshot;

  SyncingDevice() {
    // The bootstrap state marks setup_complete true. Together with the saved bridge state for
    // credential "cred-1", which the fake cloud accepts, this lets sync() run through to the
    // telemetry upload.
    test::write_text(paths.bootstrap_state,
                     R"({"version":1,"device":{"hostname":"box","hardware_model":"pi5","serial_number":"SN-1",)"
                     R"("primary_mac":null,"supported":true},"provisioning":"connected","wifi":{"ssid":null,)"
                     R"("hidden":false,"country":null,"ip_address":null,"last_error":null},"setup_complete":true,)"
                     R"("created_at_unix":1,"updated_at_unix":2})");
    cloud.accept_credential("cred-1");
    EXPECT_TRUE(cloud_link::save_cloud_bridge_state(config.bridge_state_path,
                                                    ov::test::registered_bridge_state(cloud, "cred-1")));
    // The probes point at paths that are never created and return fixed values: one processor, no
    // interfaces, no kernel source address. Telemetry therefore does not depend on the machine
    // running the test.
    probes.root = dir.path() / "sysroot";
    probes.gpioinfo_program = (dir.path() / "no-gpioinfo").string();
    probes.available_processors = [] { return std::uint64_t{1}; };
    probes.inventory.list_interfaces = [] { return std::optional(std::vector<cloud_link::InterfaceAddress>{}); };
    probes.inventory.kernel_source_address = [] { return std::optional<cloud_link::InterfaceAddress>(); };
  }

  // Runs one blocking sync cycle. The outer result reports a cycle error, and the test below
  // requires the inner optional to hold a value even after a failed repair.
  DResult<std::optional<cloud_link::CloudSyncOutcome>> sync() {
    return cloud_link::sync_cloud_bridge_blocking(config, paths, snapshot, probes);
  }
};

TEST(McpRepairTest, SyncCycleRestoresPromptsAndOutlivesARepairFailure) {
  SyncingDevice device;
  const std::string telemetry = device.cloud.device_path("/telemetry");
  // Removes the required 'one' prompt and the optional 'opt-skill' prompt. Only the required one
  // is expected back after the cycle.
  std::filesystem::remove(device.places.prompt_path("one"));
  std::filesystem::remove(device.places.prompt_path("opt-skill"));

  auto first = device.sync();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(read_text(device.places.prompt_path("one")), kRequiredMcpSystemPrompt);
  EXPECT_FALSE(std::filesystem::exists(device.places.prompt_path("opt-skill")));
  // Each cycle uploads telemetry exactly once.
  EXPECT_EQ(device.cloud.count(telemetry), 1u);

  // A file where "skills" belongs: the repair fails, the cycle logs it and still uploads.
  std::filesystem::remove_all(device.places.skills_dir);
  test::write_text(device.places.skills_dir, "not a directory");
  // 'two' is removed as well and is still missing after this cycle, which shows that the repair
  // did not complete.
  std::filesystem::remove(device.places.prompt_path("two"));
  ov::test::LogCapture log;
  auto second = device.sync();
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_TRUE(second->has_value());
  // The upload still happens even though the repair failed.
  EXPECT_EQ(device.cloud.count(telemetry), 2u);
  EXPECT_FALSE(std::filesystem::exists(device.places.prompt_path("two")));
  std::size_t repair_warnings = 0;
  // Counts only the cycle's warning about a failed repair with an I/O detail. Exactly one is
  // expected, so the failure is logged once and not repeated.
  for (const auto& line : log.lines) {
    if (line.rfind("WARN ov_daemon: Managed MCP prompt/skill repair failed during cloud bridge sync; continuing "
                   "detail=I/O error: ",
                   0) == 0) {
      ++repair_warnings;
    }
  }
  EXPECT_EQ(repair_warnings, 1u) << ::testing::PrintToString(log.lines);
}

}  // namespace
}  // namespace ov::agent_config
