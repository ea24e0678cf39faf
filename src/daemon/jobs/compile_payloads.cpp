/*
 * Reads the payloads of the two compile jobs from the claimed job and renders their source lists
 * as pretty JSON. One template serves each payload type and each list type, so both jobs share the
 * same error texts and the same output form.
 */
#include "daemon/jobs/compile_payloads.hpp"

namespace ov::jobs {
namespace {

template <class T>
DResult<T> read_payload(const cloud_messages::CloudRemoteJob& job, const std::string& kind) {
  // An absent payload and a JSON null both count as missing, and no field is read.
  if (!job.payload || job.payload->is_null()) return Err(DaemonError::message(kind + " job payload was missing"));
  // The reader works on this explicit copy, so the job's own payload is left as it was.
  const json::Value copy = *job.payload;
  auto read = json::from_value<T>(copy, json::OverlongArray::fewer_elements);
  if (!read) return Err(DaemonError::message(kind + " job payload was invalid: " + read.error().display()));
  return DResult<T>(std::move(read).value());
}

template <class T>
std::string list_json(const std::vector<T>& sources) {
  return json::to_pretty(sources);
}

}  // namespace

DResult<CompileAgentJobPayload> read_compile_agent_payload(const cloud_messages::CloudRemoteJob& job) {
  return read_payload<CompileAgentJobPayload>(job, "compile-agent");
}

DResult<CompileApplicationJobPayload> read_compile_application_payload(const cloud_messages::CloudRemoteJob& job) {
  return read_payload<CompileApplicationJobPayload>(job, "compile-application");
}

std::string source_list_json(const std::vector<CompileAgentSessionSourcePayload>& sources) {
  return list_json(sources);
}
std::string source_list_json(const std::vector<CompileAgentApplicationSourcePayload>& sources) {
  return list_json(sources);
}
std::string source_list_json(const std::vector<CompileApplicationSessionSourcePayload>& sources) {
  return list_json(sources);
}

// A NUL is refused along with "/" because a NUL would cut the name short at any system call given
// it.
bool usable_as_path_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace ov::jobs
