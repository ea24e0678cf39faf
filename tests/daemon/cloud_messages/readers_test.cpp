// The reading rules of the cloud records: required, optional and defaulted fields, array
// forms with their trailing fields, integer ranges, duplicates, unknown keys, nesting.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/node.hpp"
#include "daemon/cloud_messages/bridge_claims.hpp"
#include "daemon/cloud_messages/gateway_claim.hpp"
#include "daemon/cloud_messages/registration.hpp"
#include "daemon/cloud_messages/samples.hpp"

namespace ov::cloud_messages {
namespace {

// The reader's message without its position, or "" when the text reads.
template <class T>
std::string stream_error(std::string_view text) {
  // Each failure must also carry a line position, because the streaming reader reports where in
  // the text it stopped.
  auto r = read_stream<T>(text);
  if (r) return "";
  EXPECT_TRUE(r.error().line.has_value()) << "no position for: " << r.error().message;
  return r.error().message;
}

template <class T>
std::string buffered_error(std::string_view text) {
  // Buffered reading first parses the whole text into a node and then maps the node onto T, so
  // syntax errors and shape errors come from different steps.
  auto node = json::parse(text);
  EXPECT_TRUE(node) << text;
  // Returning "unparsable" keeps a malformed fixture from matching an expected empty message.
  if (!node) return "unparsable";
  auto r = read_buffered<T>(node.value());
  return r ? "" : r.error().message;
}

template <class T>
T read_ok(std::string_view text) {
  auto r = read_stream<T>(text);
  EXPECT_TRUE(r) << r.error().display() << "\n" << text;
  // On failure a default T is returned so the test can go on and report further mismatches instead
  // of stopping.
  return r ? std::move(r).value() : T{};
}

template <class T>
T buffered_ok(std::string_view text) {
  auto node = json::parse(text);
  EXPECT_TRUE(node) << text;
  if (!node) return T{};
  auto r = read_buffered<T>(node.value());
  EXPECT_TRUE(r) << r.error().display() << "\n" << text;
  return r ? std::move(r).value() : T{};
}

// One input text paired with the exact message its reader must give.
struct Case {
  std::string text;
  std::string message;  // "" when the text reads
};

template <class T>
void expect_stream_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(stream_error<T>(c.text), c.message) << c.text;
}

template <class T>
void expect_buffered_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(buffered_error<T>(c.text), c.message) << c.text;
}

// An acknowledgement object cut just before the queuedJobCount value, so each case can splice in
// its own number followed by the tail.
constexpr const char* kAck =
    R"({"deviceId":"d","acceptedAtIso":"t","latestHealth":"healthy","queuedJobCount":)";

TEST(CloudMessagesReaders, TelemetryAcknowledgementFollowsTheCommonRules) {
  // Unknown keys are skipped however deeply they nest, whitespace around the value and a trailing
  // newline are allowed, and 4294967295, the u32 maximum, reads for queuedJobCount.
  auto ack = read_ok<DeviceTelemetryIngestResponse>(
      R"( {"x":{"deep":[1,{"y":null},"s",-2.5e3]},"deviceId":"d","acceptedAtIso":"2026-12-12T15:00:00Z",)"
      R"("latestHealth":"warning","queuedJobCount":4294967295,"queuedTurnCount":3,"extra":true} )" "\n");
  EXPECT_EQ(ack, (DeviceTelemetryIngestResponse{"d", "2026-12-12T15:00:00Z", "warning", 4294967295U, 3}));

  const std::string tail = R"(,"queuedTurnCount":0})";
  // Integer fields accept only integer tokens in range. One past the u32 maximum and -1 are
  // invalid values. Any number with a point or an exponent is a wrong type even when whole, and
  // 1e3 is shown as 1000.0. The array form lists fields in declared order and needs all five here.
  expect_stream_cases<DeviceTelemetryIngestResponse>({
      {std::string(kAck) + "0" + tail, ""},
      {std::string(kAck) + "4294967296" + tail, "invalid value: integer `4294967296`, expected u32"},
      {std::string(kAck) + "-1" + tail, "invalid value: integer `-1`, expected u32"},
      {std::string(kAck) + "2.0" + tail, "invalid type: floating point `2.0`, expected u32"},
      {std::string(kAck) + "1.5" + tail, "invalid type: floating point `1.5`, expected u32"},
      {std::string(kAck) + "1e3" + tail, "invalid type: floating point `1000.0`, expected u32"},
      {std::string(kAck) + "\"7\"" + tail, "invalid type: string \"7\", expected u32"},
      {std::string(kAck) + "null" + tail, "invalid type: null, expected u32"},
      // A key that differs only in case is unknown, so the real one is missing.
      {R"({"DeviceId":"d","acceptedAtIso":"t","latestHealth":"h","queuedJobCount":1,"queuedTurnCount":1})",
       "missing field `deviceId`"},
      // Of two missing keys the first in declared order is named.
      {R"({"queuedTurnCount":1,"deviceId":"d","queuedJobCount":1})", "missing field `acceptedAtIso`"},
      {R"({"deviceId":"a","deviceId":"d"})", "duplicate field `deviceId`"},
      {R"({"deviceId":"d","acceptedAtIso":"t","latestHealth":null,"queuedJobCount":1,"queuedTurnCount":1})",
       "invalid type: null, expected a string"},
      {R"(["d","t","h",1,2])", ""},
      {R"(["d","t","h",1])", "invalid length 4, expected struct DeviceTelemetryIngestResponse with 5 elements"},
      {R"("d")", "invalid type: string \"d\", expected struct DeviceTelemetryIngestResponse"},
      {R"(null)", "invalid type: null, expected struct DeviceTelemetryIngestResponse"},
  });
  // Anything but whitespace after the value, or a sixth array element, is refused.
  EXPECT_NE(stream_error<DeviceTelemetryIngestResponse>(R"(["d","t","h",1,2,3])"), "");
  // Trailing text after a complete value is refused even though the value itself would read.
  EXPECT_NE(stream_error<DeviceTelemetryIngestResponse>(std::string(kAck) + "1" + tail + " x"), "");

  // The display form appends the failure position. A missing field is reported at the object's
  // end, which is the closing brace on the third line of this text.
  auto r = read_stream<DeviceTelemetryIngestResponse>("{\n  \"deviceId\": \"d\"\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("missing field `acceptedAtIso` at line 3 column ", 0), 0U)
      << r.error().display();
}

// The registration reply has no optional fields: leaving out claimToken fails, and so does giving
// it null. Its array form needs all seven entries.
TEST(CloudMessagesReaders, RegistrationAndExchangeRepliesNeedEveryField) {
  const std::string full =
      R"({"deviceId":"dev-1","deviceName":"n","claimCode":"c","claimState":"unclaimed",)"
      R"("registeredAtIso":"t","claimToken":"tok","credentialExchangePath":"/x","unknown":[1]})";
  auto reg = read_ok<DeviceRegistrationResponse>(full);
  EXPECT_EQ(reg.claim_token, "tok");
  EXPECT_EQ(reg.credential_exchange_path, "/x");
  expect_stream_cases<DeviceRegistrationResponse>({
      {R"({"deviceId":"dev-1","deviceName":"n","claimCode":"c","claimState":"s",)"
       R"("registeredAtIso":"t","credentialExchangePath":"/x"})",
       "missing field `claimToken`"},
      {R"({"deviceId":"dev-1","deviceName":"n","claimCode":"c","claimState":"s",)"
       R"("registeredAtIso":"t","claimToken":null,"credentialExchangePath":"/x"})",
       "invalid type: null, expected a string"},
      {R"(["a","b","c","d","e","f"])", "invalid length 6, expected struct DeviceRegistrationResponse with 7 elements"},
  });

  // The credential exchange reply read from its four-element array form, in declared field order.
  auto exchange = read_ok<DeviceCredentialExchangeResponse>(R"(["dev-1","secret","X-Device-Credential","t"])");
  EXPECT_EQ(exchange, (DeviceCredentialExchangeResponse{"dev-1", "secret", "X-Device-Credential", "t"}));
  // A wrong type names the offending value, as integer `5` where a string is expected.
  expect_stream_cases<DeviceCredentialExchangeResponse>({
      {R"({"deviceId":"d","deviceCredential":"s","credentialHeaderName":"h"})", "missing field `issuedAtIso`"},
      {R"({"deviceId":"d","deviceCredential":"s","issuedAtIso":"t"})", "missing field `credentialHeaderName`"},
      {R"({"deviceId":"d","deviceCredential":5,"credentialHeaderName":"h","issuedAtIso":"t"})",
       "invalid type: integer `5`, expected a string"},
  });
}

// The seven required turn members written without braces, so they can be spliced into larger
// objects.
constexpr const char* kTurnHead =
    R"("id":"turn-1","sessionId":"s","deviceId":"d","state":"claimed","content":"hi","createdAtIso":"c","updatedAtIso":"u")";

// Defaulted strings such as profileId and modelName become empty text when missing, while
// operationId, conversationHistory and ostrelSessionId become empty optionals.
TEST(CloudMessagesReaders, GatewayTurnDefaultsOptionalsAndHistory) {
  auto plain = read_ok<ClaimGatewayTurnResponse>(std::string(R"({"turn":{)") + kTurnHead + "}}");
  EXPECT_EQ(plain.turn.id, "turn-1");
  EXPECT_FALSE(plain.operation_id);
  EXPECT_EQ(plain.turn.profile_id, "");
  EXPECT_EQ(plain.turn.model_name, "");
  EXPECT_FALSE(plain.turn.conversation_history);
  EXPECT_FALSE(plain.turn.ostrel_session_id);

  auto full = read_ok<ClaimGatewayTurnResponse>(
      std::string(R"({"operationId":"op","turn":{)") + kTurnHead +
      R"(,"ostrelSessionId":null,"ostrelRunId":"run","approvalChoice":" yes ",)"
      R"("conversationHistory":[{"role":"user","content":"a"},"s",1.5,null,[],-3],)"
      R"("profileId":"p","profileName":"P","modelProvider":"ollama","modelName":"llama3","more":{}}})");
  EXPECT_EQ(full.operation_id, "op");
  // An explicit null on an optional field reads as absent.
  EXPECT_FALSE(full.turn.ostrel_session_id);
  EXPECT_EQ(full.turn.ostrel_run_id, "run");
  // Text values are kept exactly as sent, with no trimming of spaces.
  EXPECT_EQ(full.turn.approval_choice, " yes ");
  ASSERT_TRUE(full.turn.conversation_history);
  const auto& history = *full.turn.conversation_history;
  // History entries are kept as raw JSON values of any type, including null and nested arrays, in
  // their original order.
  ASSERT_EQ(history.size(), 6U);
  EXPECT_EQ(history[0].get(), nlohmann::json::parse(R"({"content":"a","role":"user"})"));
  EXPECT_EQ(history[1].get(), "s");
  EXPECT_EQ(history[2].get(), 1.5);
  EXPECT_TRUE(history[3].is_null());
  EXPECT_EQ(history[4].get(), nlohmann::json::array());
  EXPECT_EQ(history[5].get(), -3);
  EXPECT_EQ(full.turn.model_name, "llama3");

  // An empty history array reads as present but empty, which is distinct from a missing one.
  auto empty_history = read_ok<ClaimGatewayTurnResponse>(std::string(R"({"turn":{)") + kTurnHead +
                                                         R"(,"conversationHistory":[]}})");
  ASSERT_TRUE(empty_history.turn.conversation_history);
  EXPECT_TRUE(empty_history.turn.conversation_history->empty());

  // An array of only the seven required turn entries reads, and the later fields keep their
  // defaults. The outer array needs only its first element, the turn.
  const std::string seven = R"(["t","s","d","st","c","ca","ua"])";
  auto short_turn = read_ok<ClaimGatewayTurnResponse>("[" + seven + "]");
  EXPECT_EQ(short_turn.turn.updated_at_iso, "ua");
  EXPECT_EQ(short_turn.turn.model_provider, "");

  // Length errors quote the full field count even though trailing fields may be left off, so the
  // turn array takes seven to fifteen entries. Defaulted strings such as modelName refuse null,
  // unlike optional ids. A repeated key fails even when its first value was null.
  expect_stream_cases<ClaimGatewayTurnResponse>({
      {std::string(R"({"turn":{)") + kTurnHead + R"(,"modelName":null}})", "invalid type: null, expected a string"},
      {std::string(R"({"turn":{)") + kTurnHead + R"(,"conversationHistory":{}}})",
       "invalid type: map, expected a sequence"},
      {std::string(R"({"turn":{)") + kTurnHead + R"(,"conversationHistory":"x"}})",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"operationId":"op"})", "missing field `turn`"},
      {std::string(R"({"turn":{)") + kTurnHead + R"(,"id":"again"}})", "duplicate field `id`"},
      // Also when the first value was null.
      {std::string(R"({"turn":{)") + kTurnHead + R"(,"ostrelRunId":null,"ostrelRunId":"r"}})",
       "duplicate field `ostrelRunId`"},
      {std::string(R"({"operationId":null,"turn":{)") + kTurnHead + R"(},"operationId":"op"})",
       "duplicate field `operationId`"},
      {std::string(R"({"turn":{)") + kTurnHead + R"(},"turn":null})", "duplicate field `turn`"},
      {R"({"turn":{"id":"t"}})", "missing field `sessionId`"},
      {R"([])", "invalid length 0, expected struct ClaimGatewayTurnResponse with 2 elements"},
      {R"([["t","s","d","st","c","ca"]])", "invalid length 6, expected struct CloudGatewayTurn with 15 elements"},
      {"[" + seven + ",\"op\"]", ""},
      {R"([["t","s","d","st","c","ca","ua",null,null,null,null,"","","",""]])", ""},
  });
  // A sixteenth element in the turn array is refused.
  EXPECT_NE(stream_error<ClaimGatewayTurnResponse>(
                R"([["t","s","d","st","c","ca","ua",null,null,null,null,"","","","",""]])"),
            "");
}

// Required remote-job members except progressPercent, which each case adds itself.
constexpr const char* kJobHead =
    R"("id":"job-1","deviceId":"d","actionKind":"restart-daemon","state":"claimed","createdAtIso":"c","updatedAtIso":"u","summary":"s")";

// The payload is optional raw JSON: missing and null both give none, while {} is kept as an empty
// object. Negative progress such as -5 reads.
TEST(CloudMessagesReaders, RemoteJobPayloadAndProgress) {
  auto no_payload = read_ok<CloudRemoteJob>(std::string("{") + kJobHead + R"(,"progressPercent":0})");
  EXPECT_FALSE(no_payload.payload);
  auto null_payload = read_ok<CloudRemoteJob>(std::string("{") + kJobHead + R"(,"progressPercent":0,"payload":null})");
  EXPECT_FALSE(null_payload.payload);
  auto empty_payload = read_ok<CloudRemoteJob>(std::string("{") + kJobHead + R"(,"progressPercent":-5,"payload":{}})");
  ASSERT_TRUE(empty_payload.payload);
  EXPECT_EQ(empty_payload.payload->get(), nlohmann::json::object());
  EXPECT_EQ(empty_payload.progress_percent, -5);

  // In the array form progress comes fifth, before the two dates, and the payload is an optional
  // ninth entry after the eight required ones.
  auto eight = read_ok<CloudRemoteJob>(R"(["j","d","k","s",100,"c","u","sum"])");
  EXPECT_EQ(eight.summary, "sum");
  EXPECT_FALSE(eight.payload);
  auto nine = read_ok<CloudRemoteJob>(R"(["j","d","k","s",100,"c","u","sum",[1,"x"]])");
  ASSERT_TRUE(nine.payload);
  EXPECT_EQ(nine.payload->get(), nlohmann::json::parse(R"([1,"x"])"));

  // The i32 bounds are exact: -2147483648 reads, while 2147483648 and -2147483649 are out of
  // range. A whole number written with an exponent is still a wrong type.
  expect_stream_cases<CloudRemoteJob>({
      {std::string("{") + kJobHead + R"(,"progressPercent":50.5})", "invalid type: floating point `50.5`, expected i32"},
      {std::string("{") + kJobHead + R"(,"progressPercent":1e2})", "invalid type: floating point `100.0`, expected i32"},
      {std::string("{") + kJobHead + R"(,"progressPercent":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {std::string("{") + kJobHead + R"(,"progressPercent":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {std::string("{") + kJobHead + R"(,"progressPercent":-2147483648,"ignored":[{"a":[]}]})", ""},
      {R"(["j","d","k","s",100,"c","u"])", "invalid length 7, expected struct CloudRemoteJob with 9 elements"},
  });
  // A tenth array element is refused, even after a null payload.
  EXPECT_NE(stream_error<CloudRemoteJob>(R"(["j","d","k","s",100,"c","u","sum",null,1])"), "");
}

TEST(CloudMessagesReaders, NestingOfOneHundredTwentySevenLevelsReadsAndOneMoreFails) {
  // The job object is level 1; the payload holds the deeper arrays.
  auto job_with_depth = [](int total) {
    // The payload holds total - 1 nested empty arrays, so together with the object the text
    // reaches total levels; for 127 that means 126 brackets.
    return std::string("{") + kJobHead + R"(,"progressPercent":0,"payload":)" +
           std::string(static_cast<std::size_t>(total - 1), '[') + std::string(static_cast<std::size_t>(total - 1), ']') +
           "}";
  };
  EXPECT_EQ(stream_error<CloudRemoteJob>(job_with_depth(127)), "");
  EXPECT_EQ(stream_error<CloudRemoteJob>(job_with_depth(128)), "recursion limit exceeded");
  // Unknown keys are skipped under the same limit.
  std::string deep_unknown = std::string("{") + kJobHead + R"(,"progressPercent":0,"x":)" +
                             std::string(127, '[') + std::string(127, ']') + "}";
  // 127 arrays inside the object make 128 levels, so skipping an unknown value fails at the same
  // depth as reading a known one.
  EXPECT_EQ(stream_error<CloudRemoteJob>(deep_unknown), "recursion limit exceeded");
}

// Shell command members that come before the required shell field.
constexpr const char* kShellHead = R"("sessionId":"s","commandId":"c","kind":"close")";

TEST(CloudMessagesReaders, ShellCommandNeedsShellAndBoundsItsSize) {
  // shell is required but may be empty; columns, rows and data are optional and stay absent when
  // missing.
  auto empty_shell = read_ok<ClaimShellSessionCommandResponse>(std::string("{") + kShellHead + R"(,"shell":""})");
  EXPECT_EQ(empty_shell.shell, "");
  EXPECT_FALSE(empty_shell.columns);
  EXPECT_FALSE(empty_shell.data);

  auto sized = read_ok<ClaimShellSessionCommandResponse>(
      std::string("{") + kShellHead + R"(,"shell":"/bin/sh","columns":-2147483648,"rows":2147483647,"data":"ls\n"})");
  // Written as -2147483647 - 1 because the literal 2147483648 would not fit in int before being
  // negated.
  EXPECT_EQ(sized.columns, -2147483647 - 1);
  EXPECT_EQ(sized.rows, 2147483647);
  EXPECT_EQ(sized.data, "ls\n");

  // Any kind reads: the bridge decides what it supports.
  auto four = read_ok<ClaimShellSessionCommandResponse>(R"(["s","c","Start","  "])");
  EXPECT_EQ(four.kind, "Start");
  // A four-element array stops after shell, so rows, columns and data stay absent.
  EXPECT_FALSE(four.rows);

  // The array order is session, command, kind, shell, data, columns, rows, so the six-element case
  // gives null data and columns 120. Nulls on the optional fields read as absent.
  expect_stream_cases<ClaimShellSessionCommandResponse>({
      {std::string("{") + kShellHead + "}", "missing field `shell`"},
      {std::string("{") + kShellHead + R"(,"shell":null})", "invalid type: null, expected a string"},
      {std::string("{") + kShellHead + R"(,"shell":"","columns":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {std::string("{") + kShellHead + R"(,"shell":"","rows":40.0})", "invalid type: floating point `40.0`, expected i32"},
      {std::string("{") + kShellHead + R"(,"shell":"","columns":null,"rows":null,"data":null})", ""},
      {R"(["s","c","close"])", "invalid length 3, expected struct ClaimShellSessionCommandResponse with 7 elements"},
      {R"(["s","c","resize","",null,120])", ""},
  });
}

// File operation members with a mode of two spaces, which is kept untrimmed.
constexpr const char* kFileHead = R"("operationId":"op","operation":"write_file","mode":"  ","path":"a.txt")";

TEST(CloudMessagesReaders, FileOperationFlagsDefaultToFalseButRefuseNull) {
  auto plain = read_ok<ClaimDeviceFileOperationResponse>(std::string("{") + kFileHead + "}");
  EXPECT_FALSE(plain.append);
  EXPECT_FALSE(plain.recursive);
  EXPECT_EQ(plain.mode, "  ");
  EXPECT_FALSE(plain.contents_base64);

  auto set = read_ok<ClaimDeviceFileOperationResponse>(
      std::string("{") + kFileHead + R"(,"append":true,"recursive":true,"contentsBase64":"YQ==","contentType":"x"})");
  EXPECT_TRUE(set.append);
  EXPECT_TRUE(set.recursive);
  EXPECT_EQ(set.contents_base64, "YQ==");

  // The array form needs four entries, in the order operation id, operation, mode, path; the other
  // five members default.
  auto four = read_ok<ClaimDeviceFileOperationResponse>(R"(["op","list_dir","","/"])");
  EXPECT_EQ(four, (ClaimDeviceFileOperationResponse{"op", "list_dir", "", "/", {}, {}, {}, false, false}));

  // mode is required even though it may be blank, and short arrays name all nine fields in the
  // message.
  expect_stream_cases<ClaimDeviceFileOperationResponse>({
      {std::string("{") + kFileHead + R"(,"append":null})", "invalid type: null, expected a boolean"},
      {std::string("{") + kFileHead + R"(,"recursive":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"operationId":"op","operation":"list_dir","path":"/"})", "missing field `mode`"},
      {R"(["op","list_dir",""])", "invalid length 3, expected struct ClaimDeviceFileOperationResponse with 9 elements"},
      {R"(["op","upload_file","full","/tmp","f",null,null,true])", ""},
  });
  // A tenth array element is refused.
  EXPECT_NE(stream_error<ClaimDeviceFileOperationResponse>(R"(["op","x","","/",null,null,null,false,false,1])"), "");
}

// Every key of the claimed work items given a value, in an order unlike the declared one,
// so each field is seen to be read under its own key.
TEST(CloudMessagesReaders, ClaimedItemsReadEveryKeyUnderItsOwnName) {
  auto turn = read_ok<ClaimGatewayTurnResponse>(
      R"({"turn":{"modelName":"m","modelProvider":"mp","profileName":"pn","profileId":"pi",)"
      R"("conversationHistory":[1],"approvalChoice":"ac","ostrelRunId":"or","ostrelSessionId":"os",)"
      R"("updatedAtIso":"u","createdAtIso":"c","content":"ct","state":"st","deviceId":"d","sessionId":"s",)"
      R"("id":"i"},"operationId":"op"})");
  // Expected values follow the declared field order, while the text lists its keys in reverse.
  CloudGatewayTurn expected_turn{"i", "s", "d", "st", "ct", "c", "u", "os", "or", "ac",
                                 std::vector<json::Value>{json::Value(nlohmann::json(1))},
                                 "pi", "pn", "mp", "m"};
  EXPECT_EQ(turn, (ClaimGatewayTurnResponse{expected_turn, "op"}));

  auto shell = read_ok<ClaimShellSessionCommandResponse>(
      R"({"rows":4,"columns":3,"data":"dt","shell":"sh","kind":"k","commandId":"c","sessionId":"s"})");
  EXPECT_EQ(shell, (ClaimShellSessionCommandResponse{"s", "c", "k", "sh", "dt", 3, 4}));

  auto file = read_ok<ClaimDeviceFileOperationResponse>(
      R"({"recursive":true,"append":true,"contentType":"ct","contentsBase64":"YQ==","fileName":"f",)"
      R"("path":"p","mode":"full","operation":"upload_file","operationId":"o"})");
  // File operation order: operation id, operation, mode, path, file name, contents, content type,
  // append, recursive.
  EXPECT_EQ(file, (ClaimDeviceFileOperationResponse{"o", "upload_file", "full", "p", "f", "YQ==", "ct", true, true}));
}

TEST(CloudMessagesReaders, TelemetryReadBackRules) {
  const std::string minimal =
      R"({"cpuPercent":1,"memoryPercent":2,"diskPercent":3,"temperatureCelsius":4,"health":"healthy"})";
  // Telemetry is read from a parsed node. The five base fields are enough, and the later fields
  // become absent.
  auto r = buffered_ok<DeviceTelemetryIngestRequest>(minimal);
  EXPECT_FALSE(r.gateway_count);
  EXPECT_FALSE(r.network_addresses);
  // A count read back as none is written again as null.
  EXPECT_NE(write_compact(r).find(R"("gatewayCount":null)"), std::string::npos);

  // gatewayCount is i32, so 4294967295 is out of range, while an activeAlerts value of -1 reads.
  // The array form needs exactly eighteen entries: a short array names the struct, while an extra
  // entry names the sequence length.
  expect_buffered_cases<DeviceTelemetryIngestRequest>({
      {R"({"memoryPercent":2,"diskPercent":3,"temperatureCelsius":4})", "missing field `cpuPercent`"},
      {R"({"cpuPercent":1,"memoryPercent":2,"diskPercent":3,"temperatureCelsius":4,"health":"h","gatewayCount":null,"activeAlerts":-1})",
       ""},
      {R"({"cpuPercent":1,"memoryPercent":2,"diskPercent":3,"temperatureCelsius":4,"health":"h","gatewayCount":4294967295})",
       "invalid value: integer `4294967295`, expected i32"},
      {R"({"cpuPercent":1,"memoryPercent":2,"diskPercent":3,"temperatureCelsius":4,"health":"h","networkAddresses":[["eth0","ethernet"]]})",
       "invalid length 2, expected struct DeviceNetworkAddress with 3 elements"},
      {R"({"cpuPercent":1,"memoryPercent":2,"diskPercent":3,"temperatureCelsius":4,"health":"h","gpioPins":{}})",
       "invalid type: map, expected a sequence"},
      {R"([1,2,3,4,"h",null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 17, expected struct DeviceTelemetryIngestRequest with 18 elements"},
      {R"([1,2,3,4,"h",null,null,null,null,null,null,null,null,null,null,null,null,null])", ""},
      {R"([1,2,3,4,"h",null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 19, expected 18 elements in sequence"},
  });
}

TEST(CloudMessagesReaders, NestedTelemetryRecordsReadBackRules) {
  // availableUpdateCount is u64, so its maximum of 18446744073709551615 reads and -1 does not.
  // warnings is required, and checkedAtUnix refuses a floating token.
  expect_buffered_cases<DeviceTelemetryUpdateSummary>({
      {R"({"status":"s","summary":"m","availableUpdateCount":18446744073709551615,"components":[]})",
       "missing field `warnings`"},
      {R"({"status":"s","summary":"m","availableUpdateCount":-1,"components":[],"warnings":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"status":"s","summary":"m","availableUpdateCount":1,"checkedAtUnix":1.0,"components":[],"warnings":[]})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"status":"s","summary":"m","availableUpdateCount":18446744073709551615,"components":[{"component":"c","available":true}],"warnings":[]})",
       ""},
  });
  auto summary = buffered_ok<DeviceTelemetryUpdateSummary>(
      R"({"checkedAtUnix":null,"status":"s","summary":"m","availableUpdateCount":0,"components":[],"warnings":[]})");
  // A null checkedAtUnix and a missing manifestTrust both read as absent.
  EXPECT_FALSE(summary.checked_at_unix);
  EXPECT_FALSE(summary.manifest_trust);

  // A component needs only its name and available, and available must be a real boolean.
  expect_buffered_cases<DeviceTelemetryUpdateComponent>({
      {R"({"component":"c","available":false})", ""},
      {R"({"component":"c","currentVersion":null,"integrity":"ok"})", "missing field `available`"},
      {R"({"component":"c","available":"true"})", "invalid type: string \"true\", expected a boolean"},
  });

  // The GPIO line is i32 and may be negative, and activeLow is required. The array order is chip,
  // line, name, direction, active-low, consumer.
  expect_buffered_cases<DeviceGpioPinState>({
      {R"({"chip":"c","line":-1,"name":"n","direction":"bidirectional","activeLow":false})", ""},
      {R"({"chip":"c","line":2147483648,"name":"n","direction":"input","activeLow":false})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"chip":"c","line":"4","name":"n","direction":"input","activeLow":false})",
       "invalid type: string \"4\", expected i32"},
      {R"({"chip":"c","line":4,"name":"n","direction":"input","activeLow":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"chip":"c","line":4,"name":"n","direction":"input"})", "missing field `activeLow`"},
      {R"(["c",4,"n","input",true,null])", ""},
  });

  expect_buffered_cases<DeviceNetworkAddress>({
      {R"(["wwan0","cellular","10.0.0.1"])", ""},
      {R"(["eth0","ethernet"])", "invalid length 2, expected struct DeviceNetworkAddress with 3 elements"},
  });

  auto entry = buffered_ok<DeviceProviderSyncEntryTelemetry>(
      R"({"kind":"openai","settings":{"base_url":"a","base_url":"b"},"secretFields":[],"defaultModel":"m"})");
  // Inside the settings map a repeated key keeps its last value, while a repeated record field
  // such as kind fails.
  EXPECT_EQ(entry.settings, (std::map<std::string, std::string>{{"base_url", "b"}}));
  expect_buffered_cases<DeviceProviderSyncEntryTelemetry>({
      {R"({"kind":"a","kind":"b","settings":{},"secretFields":[],"defaultModel":"m"})", "duplicate field `kind`"},
      {R"({"kind":"a","settings":{"k":1},"secretFields":[],"defaultModel":"m"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"kind":"a","settings":null,"secretFields":[],"defaultModel":"m"})", "invalid type: null, expected a map"},
      {R"({"kind":"a","settings":{},"secretFields":[1],"defaultModel":"m"})",
       "invalid type: integer `1`, expected a string"},
  });
  // Provider sync state refuses a null providers list, and its array form needs all four entries.
  expect_buffered_cases<DeviceProviderSyncTelemetry>({
      {R"({"providers":null})", "invalid type: null, expected a sequence"},
      {R"([[],null,null,null])", ""},
      {R"([[],null,null])", "invalid length 3, expected struct DeviceProviderSyncTelemetry with 4 elements"},
  });
  // apiKeyState takes any text, while models is required.
  expect_buffered_cases<DeviceProviderCatalogTelemetry>({
      {R"({"kind":"k","endpointLabel":"e","apiKeyState":"whatever"})", "missing field `models`"},
      {R"({"kind":"k","endpointLabel":"e","apiKeyState":"missing","models":[]})", ""},
  });
}

TEST(CloudMessagesReaders, GatewayOutputAndJobReadBackRules) {
  // sequence is i32 and may be negative, and the array form needs exactly three entries.
  expect_buffered_cases<StreamGatewayTurnChunkRequest>({
      {R"({"content":"","sequence":-1,"isFinal":false})", ""},
      {R"({"content":"","sequence":2147483648,"isFinal":false})", "invalid value: integer `2147483648`, expected i32"},
      {R"(["",0])", "invalid length 2, expected struct StreamGatewayTurnChunkRequest with 3 elements"},
      {R"(["",0,true,1])", "invalid length 4, expected 3 elements in sequence"},
  });

  // Null and missing optionals both compare equal to default ones, and the short array ["c",true]
  // gives the same record.
  auto completion = buffered_ok<CompleteGatewayTurnRequest>(R"({"content":"c","isFinal":true,"ostrelRunId":null})");
  EXPECT_EQ(completion, (CompleteGatewayTurnRequest{"c", true, {}, {}, {}, {}}));
  auto short_array = buffered_ok<CompleteGatewayTurnRequest>(R"(["c",true])");
  EXPECT_EQ(short_array, (CompleteGatewayTurnRequest{"c", true, {}, {}, {}, {}}));
  // List fields such as generatedFiles and approvalChoices may be left out but refuse null, and a
  // generated file needs a path.
  expect_buffered_cases<CompleteGatewayTurnRequest>({
      {R"({"content":"c","isFinal":true,"generatedFiles":null})", "invalid type: null, expected a sequence"},
      {R"({"content":"c","isFinal":true,"approvalChoices":null})", "invalid type: null, expected a sequence"},
      {R"({"content":"c","isFinal":true,"generatedFiles":[{"path":"p","byteCount":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"content":"c","isFinal":true,"generatedFiles":[{"contentType":"x"}]})", "missing field `path`"},
      {R"(["c"])", "invalid length 1, expected struct CompleteGatewayTurnRequest with 6 elements"},
      {R"(["c",true,[],null,null,[],1])", "invalid length 7, expected 6 elements in sequence"},
  });
  auto zero = buffered_ok<CompleteGatewayTurnGeneratedFile>(R"(["p",null,0])");
  // A byteCount of 0 is present, not absent, and a generated file needs only its path.
  EXPECT_EQ(zero.byte_count, std::optional<std::uint64_t>(0));
  EXPECT_EQ(buffered_ok<CompleteGatewayTurnGeneratedFile>(R"(["p"])"), (CompleteGatewayTurnGeneratedFile{"p", {}, {}}));

  auto report = buffered_ok<DeviceJobUpdateRequest>(
      R"({"state":"succeeded","progressPercent":100,"summary":"s","ostrelSessionId":null})");
  EXPECT_FALSE(report.ostrel_session_id);
  // Writing leaves absent optionals out entirely, while the telemetry gatewayCount earlier was
  // written as null.
  EXPECT_EQ(write_compact(report), R"({"state":"succeeded","progressPercent":100,"summary":"s"})");
  // This array needs all four entries even though the last one may be null.
  expect_buffered_cases<DeviceJobUpdateRequest>({
      {R"(["failed",100,"s"])", "invalid length 3, expected struct DeviceJobUpdateRequest with 4 elements"},
      {R"(["failed",100,"s",null])", ""},
      {R"({"state":"failed","summary":"s"})", "missing field `progressPercent`"},
  });
  // Only artifactJson is required, and it must be a JSON string, not an object.
  expect_buffered_cases<SupportBundleIngestRequest>({
      {R"([null,null,null,"{}"])", ""},
      {R"([null,null,"{}"])", "invalid length 3, expected struct SupportBundleIngestRequest with 4 elements"},
      {R"({"jobId":"j"})", "missing field `artifactJson`"},
      {R"({"artifactJson":{}})", "invalid type: map, expected a string"},
  });
}

}  // namespace
}  // namespace ov::cloud_messages
