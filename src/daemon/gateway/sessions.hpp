// Which agent session continues a cloud chat session, for turns answered by the runtime's
// command-line program.
//
// The session map (GatewayPaths::session_map) maps each cloud session id, exactly as the
// turn carried it, to an agent session; the current-session file holds one persistent agent
// session for turns whose own session cannot be resolved. Every operation reads the map
// afresh and replaces it whole (pretty JSON, mode 0640, through "<name>.json.tmp"). A map
// that cannot be loaded is moved aside by update and resolve, which then start a new one.
//
// Every child runs the program directly, with standard input on /dev/null, in the chat
// working directory (else "/"), bounded by GatewayPaths::session_command_bound and by 16 MiB
// per output stream; a child past either bound counts as exit -1 with "timed out after N s"
// or "output exceeded 16 MiB" as its standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "daemon/core/error.hpp"
#include "daemon/gateway/gateway_paths.hpp"

namespace ov::gateway {

struct OstrelSessionInfo {
  std::string ostrel_session_id;
  std::string title;      // the cloud session id
  std::string last_used;  // UTC "YYYY-MM-DDTHH:MM:SSZ" of the last update

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = OstrelSessionInfo;
    return record("OstrelSessionInfo", field("ostrel_session_id", &S::ostrel_session_id), field("title", &S::title),
                  field("last_used", &S::last_used));
  }
  bool operator==(const OstrelSessionInfo&) const = default;
};

struct GatewaySessionMap {
  std::uint16_t version = 1;
  std::map<std::string, OstrelSessionInfo> sessions;  // by cloud session id

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = GatewaySessionMap;
    return record("GatewaySessionMap", field("version", &S::version),
                  field("sessions", &S::sessions, Read::defaulted))
        .min_array(1);
  }
  bool operator==(const GatewaySessionMap&) const = default;
};

// A missing map (or one whose metadata cannot be read) is a new map; an unreadable one is
// the I/O error, bad content the JSON error.
DResult<GatewaySessionMap> load_gateway_session_map(const GatewayPaths& paths);
DResult<void> save_gateway_session_map(const GatewayPaths& paths, const GatewaySessionMap& map);

// Maps `cloud_session_id` to `ostrel_session_id` (replacing any entry) and saves; does
// nothing when either is blank.
DResult<void> update_gateway_session_mapping(const GatewayPaths& paths, std::string_view cloud_session_id,
                                             std::string_view ostrel_session_id);

// The mapped agent session, else the one the program's session list shows beside the cloud
// id, else a new session renamed after the cloud id; the result is recorded in the map.
DResult<std::string> resolve_or_create_ostrel_session(const GatewayPaths& paths, std::string_view cloud_session_id,
                                                      const std::filesystem::path& program);

// The persistent gateway session, created (and recorded) when the file holds none.
DResult<std::string> get_or_create_gateway_ostrel_session(const GatewayPaths& paths,
                                                          const std::filesystem::path& program);

// The first session id in `sessions list --source cli --limit 20` (newest first).
DResult<std::optional<std::string>> latest_ostrel_session_id(const GatewayPaths& paths,
                                                             const std::filesystem::path& program);

// The first 22-byte window of `text`, with its ASCII white space removed, that has the form
// of an agent session id.
std::optional<std::string> first_session_id_in_output(std::string_view text);

}  // namespace ov::gateway
