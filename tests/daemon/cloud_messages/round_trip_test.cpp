// Every record that has both text writers and the buffered reader: the compact and the
// pretty text parse to the same JSON value, and each reads back equal to the record, also
// when it sits as the "request" value inside a larger pretty document.
#include <gtest/gtest.h>

#include "common/json/node.hpp"
#include "daemon/cloud_messages/bridge_claims.hpp"
#include "daemon/cloud_messages/file_results.hpp"
#include "daemon/cloud_messages/gateway_claim.hpp"
#include "daemon/cloud_messages/registration.hpp"
#include "daemon/cloud_messages/samples.hpp"

namespace ov::cloud_messages {
namespace {

// Runs every check for one record. Each ASSERT returns from this helper only, so a failing sample
// stops its own checks while the caller goes on to the next sample.
template <class T>
void expect_round_trip(const T& record) {
  const std::string compact = write_compact(record);
  const std::string pretty = write_pretty(record);
  auto compact_node = json::parse(compact);
  // Each text must parse on its own before the two are compared. On failure the parser's message
  // is printed together with the text that failed.
  ASSERT_TRUE(compact_node) << compact_node.error().display() << "\n" << compact;
  auto pretty_node = json::parse(pretty);
  ASSERT_TRUE(pretty_node) << pretty_node.error().display() << "\n" << pretty;
  // Compact and pretty text differ only in whitespace, so their parsed values must be equal node
  // for node.
  EXPECT_EQ(compact_node.value(), pretty_node.value()) << compact << "\n" << pretty;

  // Reads the record back from both parsed values in turn. The list holds pointers, so neither
  // parsed value is copied.
  for (const auto* node : {&compact_node.value(), &pretty_node.value()}) {
    auto back = read_buffered<T>(*node);
    ASSERT_TRUE(back) << back.error().display();
    // Equality goes through the record's own operator==. On failure the message shows the
    // read-back record and the original as compact text, so the field that differs can be seen.
    EXPECT_TRUE(back.value() == record) << write_compact(back.value()) << "\n" << compact;
  }

  // Inside an outbox-like document, written through a pretty writer and as text.
  json::Writer writer(json::Writer::Style::pretty);
  // Builds a two-key object by hand and lets write_pretty append the record, through the same
  // writer, as the value of "request". The record is therefore written one level deep.
  writer.begin_object();
  writer.key("kind");
  writer.string("any");
  writer.key("request");
  write_pretty(writer, record);
  writer.end_object();
  const std::string document = writer.take_text();
  // The nested output must match byte for byte the outer lines wrapped around write_pretty(record,
  // 1). If the writer lost track of depth, the record's inner indentation would differ and this
  // check would fail.
  EXPECT_EQ(document, "{\n  \"kind\": \"any\",\n  \"request\": " + write_pretty(record, 1) + "\n}");
  auto doc_node = json::parse(document);
  ASSERT_TRUE(doc_node) << doc_node.error().display();
  // find yields null when the key is missing, and the next assertion reports that instead of
  // dereferencing it.
  const json::Node* request = doc_node.value().find("request");
  ASSERT_NE(request, nullptr);
  auto back = read_buffered<T>(*request);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(back.value() == record);
}

// Every sample passes through the helper. Each SCOPED_TRACE adds its group name to any failure
// raised inside the helper, whose own lines would otherwise be the only location shown.
TEST(CloudMessagesRoundTrip, EveryQueuedRecordReadsBackUnchanged) {
  using namespace samples;
  {
    SCOPED_TRACE("DeviceTelemetryIngestRequest");
    expect_round_trip(telemetry_full());
    expect_round_trip(telemetry_sparse());
    expect_round_trip(telemetry_empty_lists());
  }
  {
    SCOPED_TRACE("DeviceTelemetryUpdateSummary / Component");
    expect_round_trip(summary_full());
    expect_round_trip(summary_sparse());
    expect_round_trip(component_full());
    expect_round_trip(component_sparse());
  }
  {
    SCOPED_TRACE("DeviceNetworkAddress / DeviceGpioPinState");
    expect_round_trip(address());
    expect_round_trip(pin_with_consumer());
    expect_round_trip(pin_without_consumer());
  }
  {
    SCOPED_TRACE("provider records");
    expect_round_trip(provider_sync_full());
    expect_round_trip(provider_sync_sparse());
    expect_round_trip(provider_entry());
    expect_round_trip(catalog_full());
    expect_round_trip(catalog_sparse());
  }
  {
    SCOPED_TRACE("gateway output");
    expect_round_trip(chunk());
    expect_round_trip(chunk_empty());
    expect_round_trip(completion_full());
    expect_round_trip(completion_failure());
    expect_round_trip(file_full());
    expect_round_trip(file_sparse());
    expect_round_trip(file_zero_bytes());
  }
  {
    SCOPED_TRACE("jobs");
    expect_round_trip(job_update_full());
    expect_round_trip(job_update_sparse());
    expect_round_trip(bundle_full());
    expect_round_trip(bundle_sparse());
  }
}

TEST(CloudMessagesRoundTrip, ListReaderReadsElementsInOrderAndFailsOnTheFirstBadOne) {
  // Two pins are written compact and joined into a JSON array by hand. The list reader must return
  // them in array order.
  const std::string text = "[" + write_compact(samples::pin_with_consumer()) + "," +
                           write_compact(samples::pin_without_consumer()) + "]";
  auto node = json::parse(text);
  ASSERT_TRUE(node);
  auto pins = read_buffered_list<DeviceGpioPinState>(node.value());
  ASSERT_TRUE(pins) << pins.error().display();
  EXPECT_EQ(pins.value(),
            (std::vector{samples::pin_with_consumer(), samples::pin_without_consumer()}));

  // The first element has only the required path and is valid. The second lacks path, so the whole
  // read fails with that element's error and no partial list is returned.
  auto bad = json::parse(R"([{"path":"a"},{"contentType":"text/plain"}])");
  ASSERT_TRUE(bad);
  auto files = read_buffered_list<CompleteGatewayTurnGeneratedFile>(bad.value());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message, "missing field `path`");
}

// Each record has exactly the operations of its role: a record that is only sent has no
// reader, a reply has no writer.
template <class T>
constexpr bool can_write_compact = requires(const T& t) { write_compact(t); };
template <class T>
constexpr bool can_write_pretty = requires(const T& t) { write_pretty(t); };
template <class T>
constexpr bool can_write_value = requires(const T& t) { write_value(t); };
template <class T>
constexpr bool can_read_stream = requires { read_stream<T>(std::string_view{}); };
// Each trait is true only when the overload resolves for T. The asserts below therefore stop
// compiling if a record gains or loses an operation.
template <class T>
constexpr bool can_read_buffered = requires(const json::Node& n) { read_buffered<T>(n); };

// The registration request is written compact only. It has no pretty form and no reader of either
// kind.
static_assert(can_write_compact<DeviceRegistrationRequest> && !can_write_pretty<DeviceRegistrationRequest> &&
              !can_read_stream<DeviceRegistrationRequest> && !can_read_buffered<DeviceRegistrationRequest>);
// The registration response is read straight from text by the stream reader. It has no writer and
// no reader over a parsed node.
static_assert(can_read_stream<DeviceRegistrationResponse> && !can_write_compact<DeviceRegistrationResponse> &&
              !can_read_buffered<DeviceRegistrationResponse>);
// Telemetry has both text writers and the node reader that the round-trip helper needs. It has no
// value writer.
static_assert(can_write_compact<DeviceTelemetryIngestRequest> && can_write_pretty<DeviceTelemetryIngestRequest> &&
              can_read_buffered<DeviceTelemetryIngestRequest> && !can_read_stream<DeviceTelemetryIngestRequest> &&
              !can_write_value<DeviceTelemetryIngestRequest>);
static_assert(can_read_stream<DeviceTelemetryIngestResponse> && !can_write_compact<DeviceTelemetryIngestResponse>);
// The claim body is produced by the value writer, whose keys come out in byte order in the writer
// tests. It has no compact text writer.
static_assert(can_write_value<ClaimGatewayTurnRequest> && !can_write_compact<ClaimGatewayTurnRequest>);
static_assert(can_read_stream<ClaimGatewayTurnResponse> && !can_read_buffered<ClaimGatewayTurnResponse>);
static_assert(can_read_stream<CloudRemoteJob> && !can_write_compact<CloudRemoteJob>);
static_assert(can_read_stream<ClaimShellSessionCommandResponse> &&
              can_read_stream<ClaimDeviceFileOperationResponse>);
// The file listing has the value writer, but neither a compact writer nor a node reader.
static_assert(can_write_value<DeviceFileListResponse> && !can_write_compact<DeviceFileListResponse> &&
              !can_read_buffered<DeviceFileListResponse>);
static_assert(can_write_value<DeviceFileDownloadResponse> && can_write_value<DeviceFileEntry>);

}  // namespace
}  // namespace ov::cloud_messages
