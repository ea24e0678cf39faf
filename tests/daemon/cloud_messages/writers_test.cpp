// Exact text of the writers: key order, absent rules, escaping and the byte-ordered keys
// of the value writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/node.hpp"
#include "daemon/cloud_messages/file_results.hpp"
#include "daemon/cloud_messages/gateway_claim.hpp"
#include "daemon/cloud_messages/registration.hpp"
#include "daemon/cloud_messages/samples.hpp"
#include "daemon/cloud_messages/shell_posts.hpp"

namespace ov::cloud_messages {
namespace {

// The keys of a written object, in written order.
std::vector<std::string> keys_of(const std::string& text) {
  // Uses EXPECT, so a parse failure is recorded without returning. The empty key list that results
  // then fails the caller's comparison as well.
  auto node = json::parse(text);
  EXPECT_TRUE(node) << text;
  std::vector<std::string> keys;
  if (node) {
    // The test relies on members keeping the order of the parsed text, which is how callers check
    // written key order.
    for (const auto& m : node.value().members) keys.push_back(m.key);
  }
  return keys;
}

// An unset site and an unset local address are written as null, not left out, while the absent
// network address list is omitted. gatewayCount is written as 0 when left unset.
TEST(CloudMessagesWriters, RegistrationRequestKeepsTableOrderNullsAndOmission) {
  DeviceRegistrationRequest r;
  r.serial_number = "MAC-AABBCCDDEEFF";
  r.device_name = "kitchen";
  r.site = "On-device runtime";
  r.firmware_version = "0.1.0";
  r.ostrel_version = "unknown";
  r.model_provider = "ollama";
  EXPECT_EQ(write_compact(r),
            R"({"serialNumber":"MAC-AABBCCDDEEFF","deviceName":"kitchen","site":"On-device runtime",)"
            R"("firmwareVersion":"0.1.0","ostrelVersion":"unknown","modelProvider":"ollama",)"
            R"("gatewayCount":0,"localAddress":null})");

  // Resetting site turns its value to null at the same position. Setting addresses adds
  // networkAddresses last, after localAddress.
  r.site.reset();
  r.gateway_count = -2;
  r.local_address = "10.0.0.5";
  r.network_addresses = {samples::address("eth0")};
  EXPECT_EQ(write_compact(r),
            R"({"serialNumber":"MAC-AABBCCDDEEFF","deviceName":"kitchen","site":null,)"
            R"("firmwareVersion":"0.1.0","ostrelVersion":"unknown","modelProvider":"ollama",)"
            R"("gatewayCount":-2,"localAddress":"10.0.0.5","networkAddresses":)"
            R"([{"interfaceName":"eth0","kind":"ethernet","address":"192.168.1.20"}]})");

  EXPECT_EQ(write_compact(DeviceCredentialExchangeRequest{"tok"}), R"({"claimToken":"tok"})");
}

TEST(CloudMessagesWriters, ShellPostsKeepTheirOrderAndLeaveOutAMissingSummary) {
  // A present summary is written after state. An absent one drops the key rather than writing
  // null.
  EXPECT_EQ(write_compact(UpdateShellSessionStateRequest{"failed", "Unsupported browser shell command 'x'."}),
            R"({"state":"failed","summary":"Unsupported browser shell command 'x'."})");
  EXPECT_EQ(write_compact(UpdateShellSessionStateRequest{"active", std::nullopt}), R"({"state":"active"})");
  EXPECT_EQ(write_compact(AppendShellSessionOutputRequest{"a\r\n\x1b[0m\xef\xbf\xbd\"", "stderr"}),
            R"({"content":"a\r\n\u001b[0m)" "\xef\xbf\xbd" R"(\"","stream":"stderr"})");
}

TEST(CloudMessagesWriters, TelemetryWithNothingOptionalHasExactlyEightKeys) {
  // Only cpuPercent is changed from the sparse sample. The four numbers and health are written,
  // and gatewayCount, activeAlerts and localAddress appear as null. The remaining optional fields
  // are left out.
  DeviceTelemetryIngestRequest r = samples::telemetry_sparse();
  r.cpu_percent = 7;
  EXPECT_EQ(write_compact(r),
            R"({"cpuPercent":7,"memoryPercent":0,"diskPercent":0,"temperatureCelsius":0,)"
            R"("health":"healthy","gatewayCount":null,"activeAlerts":null,"localAddress":null})");
}

TEST(CloudMessagesWriters, TelemetryWithEverythingHasAllKeysInTableOrderInBothForms) {
  // All 18 keys in declaration order. The pretty form must give the same list, so indentation
  // changes nothing about order.
  const std::vector<std::string> expected = {
      "cpuPercent",    "memoryPercent", "diskPercent",  "temperatureCelsius", "health",
      "deviceName",    "firmwareVersion", "ostrelVersion", "uptime",          "gatewayCount",
      "activeAlerts",  "localAddress",  "yeltDataRoot", "networkAddresses",   "gpioPins",
      "latestUpdate",  "providerSyncState", "providerCatalogs"};
  const auto r = samples::telemetry_full();
  EXPECT_EQ(keys_of(write_compact(r)), expected);
  EXPECT_EQ(keys_of(write_pretty(r)), expected);
}

TEST(CloudMessagesWriters, TelemetryWritesPresentEmptyListsAsEmptyArrays) {
  const std::string text = write_compact(samples::telemetry_empty_lists());
  // Present empty lists come out as []. The sparse summary is written as an object, and the empty
  // sync state as an object holding only an empty providers list.
  EXPECT_NE(text.find(R"("networkAddresses":[],"gpioPins":[],"latestUpdate":{)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("providerSyncState":{"providers":[]},"providerCatalogs":[]})"), std::string::npos)
      << text;
}

TEST(CloudMessagesWriters, UpdateSummaryAndComponentAbsentRules) {
  // manifestTrust is set on the sparse summary. The output has a null checkedAtUnix, a count of 0,
  // the trust value, and both lists as [] even though they are empty. The other trust fields stay
  // out.
  DeviceTelemetryUpdateSummary s = samples::summary_sparse();
  s.manifest_trust = "unsigned";
  EXPECT_EQ(write_compact(s),
            R"({"checkedAtUnix":null,"status":"idle","summary":"","availableUpdateCount":0,)"
            R"("manifestTrust":"unsigned","components":[],"warnings":[]})");
  // With every field set, the summary has nine keys.
  EXPECT_EQ(keys_of(write_compact(samples::summary_full())).size(), 9U);
  // Absent versions and an absent integrity value of a component are written as null, not omitted.
  EXPECT_EQ(write_compact(samples::component_sparse()),
            R"({"component":"nginx","currentVersion":null,"latestVersion":null,"available":false,)"
            R"("integrity":null})");
}

TEST(CloudMessagesWriters, GpioPinOmitsAbsentConsumerButKeepsAnEmptyOne) {
  // With the consumer absent, its key is gone. Set to the empty string below, the key is kept with
  // "".
  EXPECT_EQ(write_compact(samples::pin_without_consumer()),
            R"({"chip":"gpiochip1","line":2147483647,"name":"","direction":"input","activeLow":false})");
  DeviceGpioPinState pin = samples::pin_with_consumer();
  pin.consumer = "";
  EXPECT_EQ(write_compact(pin),
            R"({"chip":"gpiochip0","line":-3,"name":"GPIO17","direction":"output","activeLow":true,"consumer":""})");
}

TEST(CloudMessagesWriters, ProviderSettingsInByteOrderAndEmptyContainersKept) {
  DeviceProviderSyncEntryTelemetry e;
  e.kind = "openai";
  // Settings come out sorted by byte, so upper-case "Beta" (0x42) comes before "alpha" and "zeta".
  // The insertion order given here does not carry into the output.
  e.settings = {{"zeta", "1"}, {"alpha", "2"}, {"Beta", "3"}};
  e.default_model = "m";
  EXPECT_EQ(write_compact(e),
            R"({"kind":"openai","settings":{"Beta":"3","alpha":"2","zeta":"1"},"secretFields":[],"defaultModel":"m"})");
  // With settings emptied, the object is still written as {}. In the sync record the three
  // defaulted optionals are left out, leaving only providers.
  e.settings.clear();
  EXPECT_EQ(write_compact(DeviceProviderSyncTelemetry{{e}, {}, {}, {}}),
            R"({"providers":[{"kind":"openai","settings":{},"secretFields":[],"defaultModel":"m"}]})");
  // The absent timestamp is dropped, while the empty models list stays as [].
  EXPECT_EQ(write_compact(samples::catalog_sparse()),
            R"({"kind":"ollama","endpointLabel":"http://127.0.0.1:11434","apiKeyState":"not-required","models":[]})");
}

TEST(CloudMessagesWriters, ClaimBodyIsByteOrderedAndNeverNull) {
  ClaimGatewayTurnRequest poll;
  poll.turn_id = "turn-1";
  poll.ostrel_run_id = "run-1";
  poll.approval_only = true;
  // The value writer orders keys by byte: approvalOnly, ostrelRunId, turnId. operationId is absent
  // and left out.
  EXPECT_EQ(write_value(poll).dump(), R"({"approvalOnly":true,"ostrelRunId":"run-1","turnId":"turn-1"})");
  // A default claim has nothing set and dumps as {}. Absent fields are never written as null.
  EXPECT_EQ(write_value(ClaimGatewayTurnRequest{}).dump(), "{}");
  ClaimGatewayTurnRequest all{std::string("t"), std::string("o"), std::string("r"), false};
  // approvalOnly set to false is left out like an absent field.
  EXPECT_EQ(write_value(all).dump(), R"({"operationId":"o","ostrelRunId":"r","turnId":"t"})");
}

TEST(CloudMessagesWriters, GatewayOutputOmitsEmptyListsAndAbsentTexts) {
  EXPECT_EQ(write_compact(samples::chunk_empty()), R"({"content":"","sequence":-1,"isFinal":false})");
  const auto failure = samples::completion_failure();
  EXPECT_EQ(write_compact(failure),
            R"({"content":"Ostrel could not complete this turn on the device. boom","isFinal":true})");
  // The pretty form of the same record uses a two-space indent and a space after each colon, with
  // no newline after the closing brace.
  EXPECT_EQ(write_pretty(failure),
            "{\n  \"content\": \"Ostrel could not complete this turn on the device. boom\",\n"
            "  \"isFinal\": true\n}");

  CompleteGatewayTurnRequest c = failure;
  // file_sparse writes only path. file_zero_bytes keeps contentType "" and byteCount 0, and the
  // 64-bit maximum appears with all its digits.
  c.generated_files = {samples::file_full(), samples::file_sparse(), samples::file_zero_bytes()};
  c.approval_prompt = "May I?";
  c.approval_choices = {"yes", "no"};
  EXPECT_EQ(write_compact(c),
            R"({"content":"Ostrel could not complete this turn on the device. boom","isFinal":true,)"
            R"("generatedFiles":[{"path":".yelt_me_data/Sessions/s1/report.md","contentType":"text/markdown",)"
            R"("byteCount":18446744073709551615},{"path":"a/b"},{"path":"empty.txt","contentType":"","byteCount":0}],)"
            R"("approvalPrompt":"May I?","approvalChoices":["yes","no"]})");
}

TEST(CloudMessagesWriters, JobReportAndSupportBundle) {
  // The absent session is left out, while the empty summary stays.
  EXPECT_EQ(write_compact(samples::job_update_sparse()),
            R"({"state":"failed","progressPercent":-5,"summary":""})");
  // Absent bundle texts are written as null here, whereas the gateway output records leave them
  // out.
  EXPECT_EQ(write_compact(samples::bundle_sparse()),
            R"({"jobId":null,"fileName":null,"contentType":null,"artifactJson":""})");
  // The document travels as one string, escaped, never as a nested object.
  EXPECT_EQ(write_compact(samples::bundle_full()),
            R"({"jobId":"job-1","fileName":"support-bundle.json","contentType":"application/json",)"
            R"("artifactJson":"{\n  \"device\": \"dev\\\\1\"\n}"})");
}

TEST(CloudMessagesWriters, TextsAreEscapedAndNonAsciiKeptAsUtf8) {
  const std::string expected = R"("say \"hi\" \\ to\nthe\tdevice \u0001\u001f /é€😀")";
  EXPECT_EQ(write_compact(StreamGatewayTurnChunkRequest{samples::kAwkwardText, 0, false}),
            R"({"content":)" + expected + R"(,"sequence":0,"isFinal":false})");
  EXPECT_EQ(write_pretty(StreamGatewayTurnChunkRequest{samples::kAwkwardText, 0, false}),
            "{\n  \"content\": " + expected + ",\n  \"sequence\": 0,\n  \"isFinal\": false\n}");
  // \b, \f and \r have their short escapes; DEL is not a control character here.
  EXPECT_EQ(write_compact(DeviceCredentialExchangeRequest{"\b\f\r\x7f"}), "{\"claimToken\":\"\\b\\f\\r\x7f\"}");
}

TEST(CloudMessagesWriters, PrettyFormNestsListsAndRecordsTwoSpacesPerLevel) {
  DeviceProviderSyncTelemetry s;
  // One provider with one setting and an empty secret list. Each nested object or array adds two
  // spaces, and the empty list stays on one line as [].
  s.providers = {DeviceProviderSyncEntryTelemetry{"k", {{"a", "b"}}, {}, "m"}};
  s.selected_model = "m";
  EXPECT_EQ(write_pretty(s),
            "{\n"
            "  \"providers\": [\n"
            "    {\n"
            "      \"kind\": \"k\",\n"
            "      \"settings\": {\n"
            "        \"a\": \"b\"\n"
            "      },\n"
            "      \"secretFields\": [],\n"
            "      \"defaultModel\": \"m\"\n"
            "    }\n"
            "  ],\n"
            "  \"selectedModel\": \"m\"\n"
            "}");
  // The same layout as a generic document dumped with two-space indentation.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(write_compact(samples::telemetry_full()));
  EXPECT_EQ(write_pretty(samples::telemetry_full()),
            ordered.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

TEST(CloudMessagesWriters, FileResultsComeOutWithKeysInByteOrder) {
  DeviceFileListResponse listing{"ostrel", "Yelt Data", ".yelt_me_data/Projects", {}};
  // The empty entries list is kept as [], and all keys are sorted by byte.
  EXPECT_EQ(write_value(listing).dump(),
            R"({"entries":[],"mode":"ostrel","path":".yelt_me_data/Projects","rootLabel":"Yelt Data"})");

  // The directory entry has no size and no modification time, so both keys disappear. isReadonly
  // is written for false as well as true, and a size of 0 is still written.
  listing.entries = {
      DeviceFileEntry{"src", ".yelt_me_data/Projects/src", "directory", std::nullopt, std::nullopt, false},
      DeviceFileEntry{"a.txt", ".yelt_me_data/Projects/a.txt", "file", std::uint64_t{0},
                      std::string("2026-12-12T15:00:00Z"), true}};
  EXPECT_EQ(write_value(listing).dump(),
            R"({"entries":[{"isReadonly":false,"kind":"directory","name":"src","path":".yelt_me_data/Projects/src"},)"
            R"({"isReadonly":true,"kind":"file","modifiedAtIso":"2026-12-12T15:00:00Z","name":"a.txt",)"
            R"("path":".yelt_me_data/Projects/a.txt","sizeBytes":0}],"mode":"ostrel",)"
            R"("path":".yelt_me_data/Projects","rootLabel":"Yelt Data"})");

  DeviceFileDownloadResponse download{"report.txt", "application/octet-stream", 3, "YWJj"};
  // Byte order puts contentType before contentsBase64 because 'T' (0x54) sorts below 's' (0x73).
  EXPECT_EQ(write_value(download).dump(),
            R"({"byteCount":3,"contentType":"application/octet-stream","contentsBase64":"YWJj","fileName":"report.txt"})");
}

}  // namespace
}  // namespace ov::cloud_messages
