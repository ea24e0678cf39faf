// Small records that exercise every shape of the record layer in the json tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json/record.hpp"

namespace ov::json::test {

// Each value has one exact JSON text; dark_blue reads as "dark-blue", which the enumeration tests
// check in both string and map form.
enum class Color { red, dark_blue };
constexpr auto json_enum(Color) {
  return enum_table<Color>("Color", {{Color::red, "red"}, {Color::dark_blue, "dark-blue"}});
}

// Pin is nested in TelemetryEntry and Request, and its keys are checked at its own level, so a
// repeated line inside a request fails as a duplicate.
struct Pin {
  std::string chip;
  std::int32_t line = 0;
  std::optional<std::string> consumer;

  static constexpr auto json_fields() {
    return record("Pin", field("chip", &Pin::chip), field("line", &Pin::line),
                  field("consumer", &Pin::consumer, Read::optional, Absent::omitted));
  }
  bool operator==(const Pin&) const = default;
};

// A reply read by the stream reader: required texts and counts, optionals, defaults, and
// trailing fields that the array form may leave off.
struct Reply {
  std::string device_id;
  std::string accepted_at;
  // A u32 field: 4294967295 reads, while 4294967296 and -1 are refused as out of range.
  std::uint32_t queued = 0;
  std::int32_t progress = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> operation_id;
  bool append = false;
  std::string profile;
  // Any JSON value kept whole; nesting inside it still counts toward the depth limit.
  std::optional<Value> payload;

  // Fields without a Read rule are required. Read::optional accepts null or absence, while
  // Read::defaulted accepts absence but refuses null, as the append and profileId cases show.
  // min_array(5) lets the array form stop after the five required fields; the object form must
  // still name them all.
  static constexpr auto json_fields() {
    using S = Reply;
    return record("Reply", field("deviceId", &S::device_id), field("acceptedAtIso", &S::accepted_at),
                  field("queuedJobCount", &S::queued), field("progressPercent", &S::progress),
                  field("byteCount", &S::bytes), field("operationId", &S::operation_id, Read::optional),
                  field("append", &S::append, Read::defaulted), field("profileId", &S::profile, Read::defaulted),
                  field("payload", &S::payload, Read::optional))
        .min_array(5);
  }
  bool operator==(const Reply&) const = default;
};

// A request with every absent rule, written and read back.
struct Request {
  std::string content;
  std::int32_t sequence = 0;
  bool is_final = false;
  std::optional<std::string> run_id;
  std::optional<std::int32_t> count;
  std::vector<Pin> pins;
  std::vector<std::string> choices;
  std::map<std::string, std::string> settings;
  std::optional<std::vector<Pin>> extra_pins;
  bool approval_only = false;
  Color color = Color::red;
  std::optional<Color> tint;

  // Optional fields here pair with Absent::omitted or Absent::null, and the defaulted choices and
  // approvalOnly with omitted_when_empty and omitted_unless_true; the rest have no rule and are
  // required.
  static constexpr auto json_fields() {
    using S = Request;
    return record("Request", field("content", &S::content), field("sequence", &S::sequence),
                  field("isFinal", &S::is_final), field("ostrelRunId", &S::run_id, Read::optional, Absent::omitted),
                  field("count", &S::count, Read::optional, Absent::null), field("pins", &S::pins),
                  field("choices", &S::choices, Read::defaulted, Absent::omitted_when_empty),
                  field("settings", &S::settings),
                  field("extraPins", &S::extra_pins, Read::optional, Absent::omitted),
                  field("approvalOnly", &S::approval_only, Read::defaulted, Absent::omitted_unless_true),
                  field("color", &S::color), field("tint", &S::tint, Read::optional, Absent::omitted));
  }
  bool operator==(const Request&) const = default;
};

struct TelemetryEntry {
  // json_tag is the kind text that selects this alternative; it is compared exactly, so
  // "Job-status" is an unknown variant.
  static constexpr std::string_view json_tag = "telemetry";
  std::uint64_t queued_at = 0;
  std::string device_id;
  Pin request;
  static constexpr auto json_fields() {
    using S = TelemetryEntry;
    return record("TelemetryEntry", field("queued_at_unix", &S::queued_at), field("device_id", &S::device_id),
                  field("request", &S::request));
  }
  bool operator==(const TelemetryEntry&) const = default;
};

struct JobEntry {
  static constexpr std::string_view json_tag = "job-status";
  std::uint64_t queued_at = 0;
  std::string device_id;
  std::string job_id;
  static constexpr auto json_fields() {
    using S = JobEntry;
    return record("JobEntry", field("queued_at_unix", &S::queued_at), field("device_id", &S::device_id),
                  field("job_id", &S::job_id));
  }
  bool operator==(const JobEntry&) const = default;
};

struct Entry {
  std::variant<TelemetryEntry, JobEntry> v;
  // tagged names the record and the key, kind, whose value is matched against each alternative's
  // json_tag.
  static constexpr auto json_tagged() { return tagged("Entry", "kind", &Entry::v); }
  bool operator==(const Entry&) const = default;
};

struct Retry {
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
  static constexpr auto json_fields() {
    return record("Retry", field("attempts", &Retry::attempts),
                  field("lastError", &Retry::last_error, Read::optional, Absent::null));
  }
  bool operator==(const Retry&) const = default;
};

struct Outbox {
  // Starts at 1 only for a value built in code; when read, version is required like entries.
  std::uint16_t version = 1;
  std::vector<Entry> entries;
  std::map<std::string, Retry> retry;
  // retry is defaulted, so an outbox without it reads with an empty map, while version and entries
  // must be present.
  static constexpr auto json_fields() {
    return record("Outbox", field("version", &Outbox::version), field("entries", &Outbox::entries),
                  field("retry", &Outbox::retry, Read::defaulted));
  }
  bool operator==(const Outbox&) const = default;
};

}  // namespace ov::json::test
