/*
 * Binds cloud session ids to Ostrel CLI session ids and keeps the binding in a JSON map file. Each
 * CLI action (list, new, rename, recent sessions) runs as a bounded child process through
 * run_session_command. resolve_or_create_ostrel_session first checks the map, then searches the
 * sessions listing, and finally creates and renames a session, saving the map afterwards.
 * get_or_create_gateway_ostrel_session keeps a single persistent session id in its own file
 * instead. New ids are always found by reading the recent sessions listing with
 * first_session_id_in_output, because creation output is never parsed.
 */
#include "daemon/gateway/sessions.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/fs.hpp"
#include "common/json/record_file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/agent_config/provider_runtime.hpp"
#include "daemon/agent_config/runtime_interface.hpp"
#include "daemon/core/process.hpp"
#include "daemon/gateway/log_detail.hpp"

namespace ov::gateway {

namespace {

namespace ostrel = agent_config::ostrel;

// How a session command ended: a bound that was passed counts as exit -1 with the reason as
// its standard error.
struct SessionCommandRun {
  int exit_code = 0;
  std::string out;  // decoded
  std::string err;  // decoded, untrimmed
};

enum class ChildDir { chat_workdir, daemon_cwd };

Result<SessionCommandRun, ProcessFailure> run_session_command(const GatewayPaths& paths,
                                                              const std::filesystem::path& program,
                                                              std::vector<std::string> args, ChildDir dir) {
  // Each command gets the same timeout and output cap from `paths` and the gateway constant.
  ProcessRequest request{.program = program.string(), .args = std::move(args)};
  if (dir == ChildDir::chat_workdir) {
    const auto workdir = agent_config::resolve_ostrel_chat_workdir();
    // When no chat workdir resolves, the child runs in "/"; the daemon_cwd choice sets no working
    // directory at all.
    request.working_dir = workdir ? workdir->string() : std::string("/");
  }
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(paths.session_command_bound);
  request.output_cap = kGatewayChildOutputCap;
  OV_ASSIGN_OR_RETURN(ProcessOutput output, run_process_staged(request));
  // Passing a bound becomes a failing exit rather than an error, so callers handle it as a refusal
  // by the program.
  if (output.timed_out) {
    return SessionCommandRun{-1, {}, "timed out after " + std::to_string(paths.session_command_bound.count()) + " s"};
  }
  if (output.output_exceeded) return SessionCommandRun{-1, {}, "output exceeded 16 MiB"};
  // A missing exit code, such as after a signal, also counts as -1.
  return SessionCommandRun{output.status.code.value_or(-1), decode_utf8_lossy(output.stdout_bytes),
                           decode_utf8_lossy(output.stderr_bytes)};
}

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

void set_mapping(GatewaySessionMap& map, std::string_view cloud_session_id, std::string_view ostrel_session_id) {
  // The entry is keyed by the id exactly as passed, so an untrimmed id makes a separate key; it
  // also records the current UTC time.
  map.sessions[std::string(cloud_session_id)] = OstrelSessionInfo{
      std::string(ostrel_session_id), std::string(cloud_session_id), utc_iso_from_unix_seconds(now_unix_seconds())};
}

// The map, or a new one when the stored map cannot be loaded and could be moved aside (so
// that one bad file does not send every later turn to the persistent session).
DResult<GatewaySessionMap> load_map_or_start_anew(const GatewayPaths& paths) {
  auto loaded = load_gateway_session_map(paths);
  if (loaded) return loaded;
  // If the file cannot be moved aside, the original load error is returned, so the corrupt map is
  // kept and reported.
  if (!fs::move_aside_as_corrupt(paths.session_map, now_unix_seconds())) return loaded;
  log::warn("Moved unreadable gateway session map aside", {log::field("path", paths.session_map.string())});
  return GatewaySessionMap{};
}

// The candidate on the first line of a `sessions list` output that names the cloud session.
std::optional<std::string> session_listed_beside(std::string_view listing, std::string_view cloud_session_id) {
  const std::string wanted = ascii_lowercase(cloud_session_id);
  // Each line is split on "\n", its carriage returns are removed, and it is compared
  // case-insensitively; "ABC  My-Cloud\r" matches the cloud id "my-cloud".
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    std::string cleaned(line);
    std::erase(cleaned, '\r');
    // The first matching line decides the result, so when that line holds no session id the result
    // is none and later lines are not searched.
    if (ascii_lowercase(cleaned).find(wanted) != std::string::npos) return first_session_id_in_output(cleaned);
  }
  return std::nullopt;
}

// Names a new session after the cloud session; a refusal of the program is only warned about.
DResult<void> rename_session(const GatewayPaths& paths, const std::filesystem::path& program,
                             const std::string& ostrel_session_id, std::string_view cloud_session_id) {
  auto warn = [&](std::string_view detail) {
    log::warn("Ostrel session rename to cloud session id failed; continuing with discovered session id",
              {log::field("cloud_session_id", cloud_session_id), log::field("ostrel_session_id", ostrel_session_id),
               log::field("detail", log_detail(detail))});
  };
  // An id that looks like an option would be read by the program as one.
  if (cloud_session_id.starts_with('-')) {
    warn("cloud session id begins with '-'");
    return Ok{};
  }
  // A spawn or read failure is an error, while a non-zero exit is only warned about and still
  // returns Ok.
  auto run = run_session_command(paths, program,
                                 ostrel::rename_session_args(ostrel_session_id, std::string(cloud_session_id)),
                                 ChildDir::chat_workdir);
  if (!run) {
    return Err(DaemonError::message("Failed to rename Ostrel session '" + ostrel_session_id +
                                    "' to cloud session id: " + run.error().error.display()));
  }
  if (run->exit_code != 0) warn(trim_unicode_white_space(run->err));
  return Ok{};
}

// A new session renamed after the cloud session.
DResult<std::string> create_ostrel_session(const GatewayPaths& paths, const std::filesystem::path& program,
                                           std::string_view cloud_session_id) {
  auto created = run_session_command(paths, program, ostrel::new_session_args("Session init"), ChildDir::chat_workdir);
  if (!created) {
    const ProcessFailure& failure = created.error();
    if (failure.stage == ProcessStage::start) {
      return Err(DaemonError::message("Failed to spawn Ostrel CLI to create session: " + failure.error.display()));
    }
    return Err(DaemonError::message("Failed to read Ostrel session creation output: " + failure.error.display()));
  }
  if (created->exit_code != 0) {
    return Err(DaemonError::message("Ostrel CLI session creation failed (" + std::to_string(created->exit_code) +
                                    "): " + created->err));
  }
  // The new session is taken to be the newest listed one; creation output is not parsed.
  OV_ASSIGN_OR_RETURN(std::optional<std::string> latest, latest_ostrel_session_id(paths, program));
  if (!latest) return Err(DaemonError::message("Ostrel session bootstrap did not yield a discoverable session id."));
  // A rename that fails to spawn fails the whole creation, even though the session already exists.
  OV_TRY(rename_session(paths, program, *latest, cloud_session_id));
  return std::move(*latest);
}

}  // namespace

DResult<GatewaySessionMap> load_gateway_session_map(const GatewayPaths& paths) {
  OV_ASSIGN_OR_RETURN(std::optional<GatewaySessionMap> map,
                      (json::load_record_file<GatewaySessionMap, DaemonError>(paths.session_map)));
  // A missing map file gives an empty map, while an unreadable one is an error, which
  // load_map_or_start_anew handles.
  if (!map) return GatewaySessionMap{};
  return std::move(*map);
}

DResult<void> save_gateway_session_map(const GatewayPaths& paths, const GatewaySessionMap& map) {
  // The map is written to a temporary file and then renamed into place, with mode 0640.
  auto written = fs::write_file_atomic(paths.session_map, json::to_pretty(map), 0640, "json.tmp");
  if (!written) return Err(DaemonError(std::move(written).error()));
  return Ok{};
}

DResult<void> update_gateway_session_mapping(const GatewayPaths& paths, std::string_view cloud_session_id,
                                             std::string_view ostrel_session_id) {
  // A blank id on either side makes this call do nothing.
  if (is_blank(cloud_session_id) || is_blank(ostrel_session_id)) return Ok{};
  OV_ASSIGN_OR_RETURN(GatewaySessionMap map, load_map_or_start_anew(paths));
  set_mapping(map, cloud_session_id, ostrel_session_id);
  OV_TRY(save_gateway_session_map(paths, map));
  log::info("Updated gateway session mapping to active Ostrel session",
            {log::field("cloud_session_id", cloud_session_id), log::field("ostrel_session_id", ostrel_session_id)});
  return Ok{};
}

DResult<std::string> resolve_or_create_ostrel_session(const GatewayPaths& paths, std::string_view cloud_session_id,
                                                      const std::filesystem::path& program) {
  if (is_blank(cloud_session_id)) {
    return Err(DaemonError::message("cloud_session_id is empty; cannot resolve Ostrel session."));
  }
  OV_ASSIGN_OR_RETURN(GatewaySessionMap map, load_map_or_start_anew(paths));
  // An entry whose stored Ostrel id is blank is treated as no entry, so the lookup goes on to the
  // listing.
  if (auto hit = map.sessions.find(std::string(cloud_session_id));
      hit != map.sessions.end() && !is_blank(hit->second.ostrel_session_id)) {
    log::info("Resolved cloud session to existing Ostrel session",
              {log::field("cloud_session_id", cloud_session_id),
               log::field("ostrel_session_id", hit->second.ostrel_session_id)});
    return hit->second.ostrel_session_id;
  }

  struct stat st {};
  // This only checks that something exists at the path; an error from running it surfaces later.
  if (::stat(program.c_str(), &st) != 0) {
    return Err(DaemonError::message("Ostrel CLI executable not found at '" + program.string() +
                                    "'. Cannot create session."));
  }
  std::optional<std::string> found;
  // A listing that fails to run or exits non-zero is not an error; it just leads to creating a new
  // session.
  if (auto listed = run_session_command(paths, program, ostrel::sessions_list_args(), ChildDir::chat_workdir);
      listed && listed->exit_code == 0) {
    found = session_listed_beside(listed->out, cloud_session_id);
  }
  std::string ostrel_session_id;
  if (found && !is_blank(*found)) {
    log::info("Found existing Ostrel session via sessions list",
              {log::field("cloud_session_id", cloud_session_id), log::field("ostrel_session_id", *found)});
    ostrel_session_id = std::move(*found);
  } else {
    OV_ASSIGN_OR_RETURN(ostrel_session_id, create_ostrel_session(paths, program, cloud_session_id));
  }

  set_mapping(map, cloud_session_id, ostrel_session_id);
  // A failed save is only warned about, so the id is still returned; a later call finds no entry
  // and searches the listing again.
  if (auto saved = save_gateway_session_map(paths, map); saved) {
    log::info("Created and persisted new Ostrel session mapping",
              {log::field("cloud_session_id", cloud_session_id), log::field("ostrel_session_id", ostrel_session_id)});
  } else {
    log::warn("Failed to persist gateway session map; continuing with in-memory mapping",
              {log::field("cloud_session_id", cloud_session_id),
               log::field("detail", log_detail(saved.error().display()))});
  }
  return ostrel_session_id;
}

DResult<std::string> get_or_create_gateway_ostrel_session(const GatewayPaths& paths,
                                                          const std::filesystem::path& program) {
  // A stored id is used only when it is valid UTF-8 and non-blank after trimming; otherwise a new
  // session is made.
  if (auto stored = fs::read_file(paths.current_session); stored && is_valid_utf8(*stored)) {
    std::string_view id = trim_unicode_white_space(*stored);
    if (!id.empty()) return std::string(id);
  }
  // Whatever the creation did, the newest listed session is the one it made.
  (void)run_session_command(paths, program, ostrel::new_session_args("Gateway session init"), ChildDir::daemon_cwd);
  OV_ASSIGN_OR_RETURN(std::optional<std::string> latest, latest_ostrel_session_id(paths, program));
  if (!latest) return Err(DaemonError::message("Failed to obtain new Ostrel session ID"));

  // The file is truncated before being written, with mode 0644 subject to the umask.
  const int fd = ::open(paths.current_session.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = fd >= 0;
  IoError failure = written ? IoError{} : IoError::last_os_error();
  if (written) {
    std::string_view rest = *latest;
    // write may accept fewer bytes than asked for, so the loop resumes after partial writes and
    // retries on EINTR.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = IoError::last_os_error();
        written = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  if (written) {
    log::info("Created persistent gateway Ostrel session", {log::field("ostrel_session_id", *latest)});
  } else {
    log::warn("Failed to persist gateway session ID", {log::field("error", DaemonError(failure).diagnostic())});
  }
  // The id is returned even if it could not be stored, so the next call will create another
  // session.
  return std::move(*latest);
}

DResult<std::optional<std::string>> latest_ostrel_session_id(const GatewayPaths& paths,
                                                             const std::filesystem::path& program) {
  auto run = run_session_command(paths, program, ostrel::recent_cli_sessions_args(),
                                 ChildDir::chat_workdir);
  if (!run) {
    return Err(DaemonError::message("Failed to run Ostrel sessions list while discovering latest session id: " +
                                    run.error().error.display()));
  }
  if (run->exit_code != 0) {
    return Err(DaemonError::message("Ostrel sessions list failed while discovering latest session id (" +
                                    std::to_string(run->exit_code) +
                                    "): " + std::string(trim_unicode_white_space(run->err))));
  }
  // A successful listing with no recognisable id gives none rather than an error.
  return first_session_id_in_output(run->out);
}

std::optional<std::string> first_session_id_in_output(std::string_view text) {
  std::string packed;
  packed.reserve(text.size());
  // Spaces, tabs, newlines, form feeds and carriage returns are dropped first, so an id broken
  // across lines or columns can still be found.
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') packed += c;
  }
  constexpr std::size_t kIdLength = 22;
  // Every 22-byte window is tested from the left, so a packed text of 30 bytes gets 9 windows
  // (starts 0 through 8) and the first match wins.
  for (std::size_t i = 0; i + kIdLength <= packed.size(); ++i) {
    std::string_view window(packed.data() + i, kIdLength);
    if (ostrel::is_ostrel_session_id(window)) return std::string(window);
  }
  return std::nullopt;
}

}  // namespace ov::gateway
