// The loopback fake cloud as a program, for trying the daemon by hand and for scripts/demo:
//
//   ov-fake-cloud [--port N] [--access-key KEY] [--device-id ID] [--claim-token TOKEN]
//                 [--queue-job ITEM] [--queue-shell-command ITEM] [--queue-file-operation ITEM]
//                 [--queue-file PATH] [--dump-requests PATH]
//
// Prints "fake cloud listening on http://127.0.0.1:PORT", then one line per request
// ("POST /api/v1/devices/register -> 200"), until SIGINT or SIGTERM.
//
// Queued work. The device claims its work from three queues, one item per claim:
//   jobs             POST /api/v1/devices/{device id}/jobs/claim-next
//   shellCommands    POST /api/v1/devices/{device id}/shell-sessions/claim-next
//   fileOperations   POST /api/v1/devices/{device id}/files/operations/claim-next
// An ITEM is JSON: an object is one claim's reply, answered 200 with the object as its body;
// a whole number n answers the next n claims of that queue 204 (nothing queued), which holds
// the items behind it back for n polls. A queue that has run dry answers 204 again.
// --queue-file reads a JSON object whose keys "jobs", "shellCommands" and "fileOperations"
// (each optional) hold arrays of ITEMs. Items join their queues in command-line order, a
// file's items at the place of its option. A bad option, file or item is reported on
// standard error before the cloud listens, with exit status 2.
//
// --dump-requests PATH: on SIGINT or SIGTERM, writes every request received, in arrival
// order, one JSON object per line: "method", "target", "kind", "status", "rejection" and
// "body" (the body text as received), then exits.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "support/fake_cloud.hpp"

namespace {

using nlohmann::json;

struct ClaimQueue {
  std::string_view file_key;
  std::string_view option;
  std::string_view claim_suffix;
};

constexpr ClaimQueue kQueues[] = {
    {"jobs", "--queue-job", "/jobs/claim-next"},
    {"shellCommands", "--queue-shell-command", "/shell-sessions/claim-next"},
    {"fileOperations", "--queue-file-operation", "/files/operations/claim-next"},
};

constexpr unsigned kMaxEmptyPolls = 1000;

struct QueuedItem {
  const ClaimQueue* queue;
  json item;
};

// Why `item` cannot be queued, or "" when it can.
std::string item_fault(const json& item) {
  if (item.is_object()) return "";
  if (item.is_number_unsigned() && item.get<unsigned long long>() <= kMaxEmptyPolls) return "";
  return "a queued item must be a JSON object or a count of empty polls from 0 to " + std::to_string(kMaxEmptyPolls);
}

// Parses `text` as JSON; on failure fills `fault` with the reader's reason.
json parse_json(const std::string& text, std::string& fault) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    fault = e.what();
    return json();
  }
}

// Appends the items of one queue file to `out`; returns "" or why the file was refused.
std::string read_queue_file(const std::string& path, std::vector<QueuedItem>& out) {
  auto text = ov::fs::read_file(path);
  if (!text) return "cannot read queue file " + path + ": " + text.error().display();
  std::string fault;
  json doc = parse_json(*text, fault);
  if (!fault.empty()) return "queue file " + path + " is not JSON: " + fault;
  if (!doc.is_object()) return "queue file " + path + " must hold a JSON object";
  for (const auto& [key, items] : doc.items()) {
    const ClaimQueue* queue = nullptr;
    for (const auto& q : kQueues) {
      if (q.file_key == key) queue = &q;
    }
    if (queue == nullptr) return "queue file " + path + ": unknown queue \"" + key + "\"";
    if (!items.is_array()) return "queue file " + path + ": \"" + key + "\" must be an array";
    for (const auto& item : items) {
      if (auto why = item_fault(item); !why.empty()) return "queue file " + path + ": \"" + key + "\": " + why;
      out.push_back({queue, item});
    }
  }
  return "";
}

void queue_item(ov::test::FakeCloud& cloud, const QueuedItem& queued) {
  const std::string target = cloud.device_path(queued.queue->claim_suffix);
  if (queued.item.is_object()) {
    cloud.queue_reply(target, ov::test::FakeReply{.status = 200, .body = queued.item.dump()});
    return;
  }
  for (auto n = queued.item.get<unsigned long long>(); n > 0; --n) {
    cloud.queue_reply(target, ov::test::FakeReply{.status = 204, .body = ""});
  }
}

std::string request_lines(const std::vector<ov::test::RecordedRequest>& requests) {
  std::string out;
  for (const auto& r : requests) {
    nlohmann::ordered_json line = {{"method", r.method},       {"target", r.target}, {"kind", r.kind},
                                   {"status", r.status},       {"rejection", r.rejection},
                                   {"body", r.body}};
    out += line.dump(-1, ' ', false, json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

int usage_error(const std::string& why) {
  std::fprintf(stderr, "ov-fake-cloud: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string access_key, device_id, claim_token, dump_path;
  std::vector<QueuedItem> queued;
  for (int i = 1; i < argc; i += 2) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return usage_error("option " + opt + " needs a value");
    const std::string value = argv[i + 1];
    const ClaimQueue* queue = nullptr;
    for (const auto& q : kQueues) {
      if (q.option == opt) queue = &q;
    }
    if (opt == "--port") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
        return usage_error("--port needs a port number, not " + value);
      }
    } else if (opt == "--access-key") {
      access_key = value;
    } else if (opt == "--device-id") {
      device_id = value;
    } else if (opt == "--claim-token") {
      claim_token = value;
    } else if (opt == "--dump-requests") {
      dump_path = value;
    } else if (opt == "--queue-file") {
      if (auto why = read_queue_file(value, queued); !why.empty()) return usage_error(why);
    } else if (queue != nullptr) {
      std::string fault;
      json item = parse_json(value, fault);
      if (!fault.empty()) return usage_error(opt + " is not JSON: " + fault);
      if (auto why = item_fault(item); !why.empty()) return usage_error(opt + ": " + why);
      queued.push_back({queue, std::move(item)});
    } else {
      return usage_error("unknown option " + opt);
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server threads start

  ov::test::FakeCloud cloud(port);
  if (cloud.port() <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  if (!access_key.empty()) cloud.set_access_key(access_key);
  if (!device_id.empty()) cloud.set_device_id(device_id);
  if (!claim_token.empty()) cloud.set_claim_token(claim_token);
  for (const auto& item : queued) queue_item(cloud, item);
  cloud.set_observer([](const ov::test::RecordedRequest& r) {
    std::printf("%s %s -> %d%s%s\n", r.method.c_str(), r.target.c_str(), r.status,
                r.rejection.empty() ? "" : " ", r.rejection.c_str());
    std::fflush(stdout);
  });
  std::printf("fake cloud listening on %s\n", cloud.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  if (!dump_path.empty()) {
    if (auto written = ov::fs::write_file_atomic(dump_path, request_lines(cloud.requests()), 0644, "tmp");
        !written) {
      std::fprintf(stderr, "ov-fake-cloud: cannot write %s: %s\n", dump_path.c_str(),
                   written.error().display().c_str());
      return 1;
    }
  }
  return 0;
}
