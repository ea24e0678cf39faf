#include "provisioner/runtime_config_yaml.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <unordered_map>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace ov::provisioner {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// "?" marks a plain scalar or an untagged collection, "!" a quoted (or block) scalar or the
// explicit non-specific tag, and "" a node built here. yaml-cpp reads a lone "!" before an
// empty value as the core prefix with nothing after it; that is the non-specific tag too.
bool is_quoted_text_tag(const std::string& tag) { return tag == "!" || tag == kCoreTagPrefix; }
bool is_non_specific_tag(const std::string& tag) { return tag.empty() || tag == "?" || is_quoted_text_tag(tag); }

bool is_untagged_mapping(const YAML::Node& node) {
  return node.IsMap() && (is_non_specific_tag(node.Tag()) || node.Tag() == "tag:yaml.org,2002:map");
}

ProvisionerError message(std::string text) { return ProvisionerError::message(std::move(text)); }

std::string where(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

struct Entry {
  YAML::Node key;
  YAML::Node value;
};

std::vector<Entry> entries_of(const YAML::Node& mapping) {
  std::vector<Entry> out;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) out.push_back({it->first, it->second});
  return out;
}

bool key_is(const YAML::Node& key, std::string_view text) { return key.IsScalar() && key.Scalar() == text; }

std::optional<std::size_t> index_of(const std::vector<Entry>& entries, std::string_view key) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (key_is(entries[i].key, key)) return i;
  }
  return std::nullopt;
}

std::optional<YAML::Node> mapping_get(const YAML::Node& mapping, std::string_view key) {
  if (!mapping.IsMap()) return std::nullopt;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    if (key_is(it->first, key)) return YAML::Node(it->second);
  }
  return std::nullopt;
}

// Sets `key` to `value`: in place when the key exists, else appended. The mapping node is
// edited itself (never replaced), so every alias of it sees the edit; the old value node is
// left untouched for any alias of it.
void mapping_set(YAML::Node& mapping, std::string_view key, const YAML::Node& value) {
  auto entries = entries_of(mapping);
  auto idx = index_of(entries, key);
  if (!idx) {
    mapping.force_insert(YAML::Node(std::string(key)), value);
    return;
  }
  for (std::size_t i = *idx; i < entries.size(); ++i) mapping.remove(entries[i].key);
  mapping.force_insert(entries[*idx].key, value);
  for (std::size_t i = *idx + 1; i < entries.size(); ++i) mapping.force_insert(entries[i].key, entries[i].value);
}

// Removes `key`; the last entry moves into its place. A missing key changes nothing.
void mapping_remove(YAML::Node& mapping, std::string_view key) {
  auto entries = entries_of(mapping);
  auto idx = index_of(entries, key);
  if (!idx) return;
  for (std::size_t i = *idx; i < entries.size(); ++i) mapping.remove(entries[i].key);
  if (*idx + 1 == entries.size()) return;
  const Entry& last = entries.back();
  mapping.force_insert(last.key, last.value);
  for (std::size_t i = *idx + 1; i + 1 < entries.size(); ++i) {
    mapping.force_insert(entries[i].key, entries[i].value);
  }
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode_white_space(s)); }

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t = trimmed(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

// ---- identity of nodes (aliases share one node) -------------------------------------------

// Nodes seen so far, bucketed by their source position (nodes built here share the null
// mark's bucket; there are few of them).
class NodeRegistry {
 public:
  // The slot recorded for `node`, or null when it was not seen yet.
  int* find(const YAML::Node& node) {
    auto it = buckets_.find(node.Mark().pos);
    if (it == buckets_.end()) return nullptr;
    for (auto& [seen, slot] : it->second) {
      if (seen.is(node)) return &slot;
    }
    return nullptr;
  }
  int& add(const YAML::Node& node, int slot) {
    auto& bucket = buckets_[node.Mark().pos];
    bucket.emplace_back(node, slot);
    return bucket.back().second;
  }

 private:
  std::unordered_map<int, std::vector<std::pair<YAML::Node, int>>> buckets_;
};

// Marks every node that is reached more than once (an alias, or a cycle) with slot 1.
void find_shared(const YAML::Node& node, NodeRegistry& seen) {
  if (int* slot = seen.find(node)) {
    *slot = 1;
    return;
  }
  seen.add(node, 0);
  if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      find_shared(it->first, seen);
      find_shared(it->second, seen);
    }
  } else if (node.IsSequence()) {
    for (auto it = node.begin(); it != node.end(); ++it) find_shared(*it, seen);
  }
}

// Whether `node` is reached more than once from `root` (through an alias, or a cycle).
bool is_reached_more_than_once(const YAML::Node& root, const YAML::Node& node) {
  NodeRegistry seen;
  find_shared(root, seen);
  const int* slot = seen.find(node);
  return slot != nullptr && *slot == 1;
}

// ---- the trimmed-text rule and quoting --------------------------------------------------

bool is_plain_boolean(const std::string& s) {
  static const std::array<std::string_view, 6> words{"true", "True", "TRUE", "false", "False", "FALSE"};
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

// Whether `text`, written as a plain scalar, could read back as anything but that text under
// the YAML 1.1 or 1.2 resolution rules (null, booleans, numbers, dates, .inf/.nan).
bool plain_would_not_read_as_text(const std::string& text) {
  if (text.empty()) return true;
  static const std::array<std::string_view, 28> words{
      "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      "yes", "Yes",  "YES",  "no",   "No",   "NO",   "on",   "On",    "ON",    "off",
      "Off", "OFF",  "y",    "Y",    "n",    "N",    "=",    "<<"};
  for (auto w : words) {
    if (text == w) return true;
  }
  char c = text.front();
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

void emit_tag(YAML::Emitter& out, const std::string& tag) {
  if (is_non_specific_tag(tag)) return;
  if (tag.rfind(kCoreTagPrefix, 0) == 0) {
    out << YAML::SecondaryTag(tag.substr(kCoreTagPrefix.size()));
  } else if (tag.size() > 1 && tag[0] == '!' && tag.find('!', 1) == std::string::npos) {
    out << YAML::LocalTag(tag.substr(1));
  } else {
    out << YAML::VerbatimTag(tag);
  }
}

class Writer {
 public:
  explicit Writer(NodeRegistry& shared) : shared_(shared) {}

  void emit(const YAML::Node& node) {
    int* slot = shared_.find(node);
    if (slot && *slot > 1) {  // an anchored node met again
      out_ << YAML::Alias(anchor_name(*slot));
      return;
    }
    if (slot && *slot == 1) {
      *slot = ++next_anchor_;
      out_ << YAML::Anchor(anchor_name(*slot));
    }
    emit_tag(out_, node.Tag());
    switch (node.Type()) {
      case YAML::NodeType::Map:
        out_ << YAML::BeginMap;
        for (auto it = node.begin(); it != node.end(); ++it) {
          out_ << YAML::Key;
          // Left to itself the emitter drops the "?" of a tagged collection key, and the
          // text would no longer parse.
          if (it->first.IsMap() || it->first.IsSequence() || too_long_for_implicit_key(it->first)) {
            out_ << YAML::LongKey;
          }
          emit(it->first);
          out_ << YAML::Value;
          emit(it->second);
        }
        out_ << YAML::EndMap;
        break;
      case YAML::NodeType::Sequence:
        out_ << YAML::BeginSeq;
        for (auto it = node.begin(); it != node.end(); ++it) emit(*it);
        out_ << YAML::EndSeq;
        break;
      case YAML::NodeType::Scalar:
        emit_scalar(node);
        break;
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        out_ << YAML::Null;
        break;
    }
  }

  YAML::Emitter& out() { return out_; }

 private:
  static std::string anchor_name(int slot) { return "a" + std::to_string(slot - 1); }

  static void emit_scalar_to(YAML::Emitter& out, const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    if (is_quoted_text_tag(tag) || (tag.empty() && plain_would_not_read_as_text(text))) {
      out << YAML::DoubleQuoted << text;
    } else {
      out << text;
    }
  }
  void emit_scalar(const YAML::Node& node) { emit_scalar_to(out_, node); }

  // A key written in the implicit "key: value" form may be at most 1024 characters long
  // (anchor, tag and quotes included), or the text no longer parses; a longer one is
  // written as an explicit "? key" instead. Measured on the key's own rendering, with room
  // for an anchor.
  static bool too_long_for_implicit_key(const YAML::Node& key) {
    if (!key.IsScalar()) return false;
    if (key.Scalar().size() < 256 && key.Tag().size() < 256) return false;
    YAML::Emitter alone;
    emit_tag(alone, key.Tag());
    emit_scalar_to(alone, key);
    return alone.size() + 16 > 1024;
  }

  NodeRegistry& shared_;
  YAML::Emitter out_;
  int next_anchor_ = 1;
};

// A key given twice in one mapping is refused: the runtime would read one value and the
// daemon edit another.
std::optional<std::string> find_duplicate_key(const YAML::Node& node, NodeRegistry& seen) {
  if (seen.find(node)) return std::nullopt;
  seen.add(node, 0);
  if (node.IsMap()) {
    std::vector<std::string> keys;
    for (auto it = node.begin(); it != node.end(); ++it) {
      const YAML::Node key = it->first;
      if (key.IsScalar()) {
        for (const auto& k : keys) {
          if (k == key.Scalar()) return "duplicate key '" + k + "'" + where(key.Mark());
        }
        keys.push_back(key.Scalar());
      }
      if (auto d = find_duplicate_key(key, seen)) return d;
      if (auto d = find_duplicate_key(it->second, seen)) return d;
    }
  } else if (node.IsSequence()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (auto d = find_duplicate_key(*it, seen)) return d;
    }
  }
  return std::nullopt;
}

// Counts the documents of a text, without building them, and stops at the second. yaml-cpp
// keeps returning empty documents without reading on for some malformed texts (a lone ","
// at the top), so LoadAll never ends there; a second document that starts where the first
// did gives the stuck position instead of a count.
class DocumentCounter : public YAML::EventHandler {
 public:
  std::vector<YAML::Mark> starts;
  void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

struct DocumentCount {
  std::size_t documents = 0;
  std::optional<YAML::Mark> stuck_at;
};

// Throws what the parser throws.
DocumentCount count_documents(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentCounter counter;
  while (counter.starts.size() < 2 && parser.HandleNextDocument(counter)) {
  }
  DocumentCount out{counter.starts.size(), std::nullopt};
  if (out.documents == 2 && counter.starts[1].pos <= counter.starts[0].pos) out.stuck_at = counter.starts[1];
  return out;
}

// YAML allows only printable characters in a document (tab, line breaks and the printable
// ranges); yaml-cpp lets others through into scalars and then writes them back raw. The
// first one met, with its position, or none.
std::optional<std::string> find_non_printable(std::string_view text) {
  std::size_t line = 1;
  std::size_t column = 1;
  while (!text.empty()) {
    const Utf8Step step = decode_utf8_step(text);
    const char32_t c = step.code_point;
    const bool printable = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
                           (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
    if (!printable) {
      char code[16];
      std::snprintf(code, sizeof code, "#x%04X", static_cast<unsigned>(c));
      return "unacceptable character " + std::string(code) + " at line " + std::to_string(line) + " column " +
             std::to_string(column);
    }
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    text.remove_prefix(step.length);
  }
  return std::nullopt;
}

// A carriage return not followed by a line feed is a line break of its own in YAML, but
// yaml-cpp takes it for content of the scalar around it. Reading it as a line feed keeps the
// document's meaning (CR LF pairs it already reads right).
std::string with_lone_carriage_returns_as_line_feeds(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n')) out[i] = '\n';
  }
  return out;
}

ProvisionerError write_error(const stdfs::path& path, const IoError& e) {
  return message("Failed to write Ostrel runtime config '" + path.string() + "': " + e.display());
}

// Truncates the file and writes it through its own inode.
PResult<void> write_in_place(const stdfs::path& path, std::string_view text) {
  auto fail = [&](const IoError& e) { return Err(write_error(path, e)); };
  // The runtime's home may be writable by the runtime's user: never follow a link planted in
  // place of the file, and never wait on a FIFO planted there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return fail(IoError::last_os_error());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::last_os_error();
      ::close(fd);
      return fail(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    IoError e = IoError::last_os_error();
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(IoError::last_os_error());
  return Ok{};
}

// config.yaml -> config.tmp, named the way the runtime's .env beside it gets .env.tmp.
constexpr std::string_view kTempExtension = "tmp";

// A regular file (or none) is replaced whole through a temp sibling that takes its mode,
// owner and group, so a kill at any moment leaves the old text or the new one; a missing
// file gets the mode a plain create gives it. Anything else in its place, a link included,
// keeps the in-place write, which refuses to follow a link.
PResult<void> write_runtime_config_text(const stdfs::path& path, std::string_view text) {
  auto fail = [&](const IoError& e) { return Err(write_error(path, e)); };
  const stdfs::path parent = path.parent_path();
  fs::UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(IoError::last_os_error());
  const std::string name = path.filename().string();
  std::optional<mode_t> mode;
  std::optional<fs::FileOwner> owner;
  struct stat st{};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return write_in_place(path, text);
    mode = st.st_mode & 07777;
    owner = fs::FileOwner{st.st_uid, st.st_gid};
  } else if (errno != ENOENT) {
    return fail(IoError::last_os_error());
  }
  const std::string temp_name = fs::temp_sibling(path, kTempExtension).filename().string();
  if (auto written = fs::write_file_atomic_at(dir.get(), name, temp_name, text, mode, owner); !written) {
    return fail(written.error());
  }
  return Ok{};
}

}  // namespace

Result<std::string, std::string> emit_runtime_config_yaml(const YAML::Node& root) {
  try {
    NodeRegistry shared;
    find_shared(root, shared);
    Writer writer(shared);
    writer.emit(root);
    if (!writer.out().good()) return Err(writer.out().GetLastError());
    std::string text = writer.out().c_str();
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

PResult<YAML::Node> read_runtime_config_root(const stdfs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return YAML::Node(YAML::NodeType::Map);
  auto read = fs::read_file(path);
  if (!read) {
    return Err(message("Failed to read Ostrel runtime config '" + path.string() + "': " + read.error().display()));
  }
  return parse_runtime_config_text(read.value(), path.string());
}

PResult<YAML::Node> parse_runtime_config_text(std::string_view text, std::string_view shown_path) {
  const std::string shown(shown_path);
  if (!is_valid_utf8(text)) {
    return Err(message("Failed to read Ostrel runtime config '" + shown + "': stream did not contain valid UTF-8"));
  }
  if (trim_unicode_white_space(text).empty()) return YAML::Node(YAML::NodeType::Map);

  auto parse_error = [&](const std::string& cause) {
    return Err(message("Failed to parse Ostrel runtime config '" + shown + "': " + cause));
  };
  if (auto bad = find_non_printable(text)) return parse_error(*bad);
  const std::string owned = with_lone_carriage_returns_as_line_feeds(text);
  std::vector<YAML::Node> documents;
  try {
    DocumentCount count = count_documents(owned);
    if (count.stuck_at) {
      const auto pos = static_cast<std::size_t>(count.stuck_at->pos);
      std::string what = pos < owned.size() ? "unexpected character '" + owned.substr(pos, 1) + "'" : "unexpected content";
      return parse_error(what + where(*count.stuck_at));
    }
    if (count.documents > 1) return parse_error("the file holds more than one YAML document");
    documents = YAML::LoadAll(owned);
  } catch (const YAML::Exception& e) {
    return parse_error(e.msg + where(e.mark));
  } catch (const std::exception& e) {
    return parse_error(e.what());
  }
  YAML::Node root = documents.empty() ? YAML::Node() : documents.front();
  if (!is_untagged_mapping(root)) {
    return Err(message("Ostrel runtime config '" + shown + "' must contain a YAML mapping at the document root."));
  }
  NodeRegistry seen;
  if (auto dup = find_duplicate_key(root, seen)) return parse_error(*dup);
  return root;
}

void insert_yaml_string(YAML::Node& mapping, std::string_view key, std::string_view text) {
  mapping_set(mapping, key, YAML::Node(std::string(text)));
}

std::optional<std::string> yaml_value_as_trimmed_string(const YAML::Node& value) {
  if (!value.IsDefined() || !value.IsScalar()) return std::nullopt;
  const std::string& tag = value.Tag();
  bool text;
  if (tag == "?") {
    text = !is_plain_boolean(value.Scalar());
  } else {
    text = is_non_specific_tag(tag) || tag == "tag:yaml.org,2002:str" || tag == "tag:yaml.org,2002:int" ||
           tag == "tag:yaml.org,2002:float";
  }
  if (!text) return std::nullopt;
  std::string t = trimmed(value.Scalar());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> yaml_mapping_string_entry(const YAML::Node& mapping, std::string_view key) {
  auto value = mapping_get(mapping, key);
  if (!value) return std::nullopt;
  return yaml_value_as_trimmed_string(*value);
}

YAML::Node runtime_custom_provider_to_yaml(const RuntimeCustomProviderConfig& provider) {
  YAML::Node m(YAML::NodeType::Map);
  insert_yaml_string(m, "name", trimmed(provider.name));
  insert_yaml_string(m, "base_url", trimmed(provider.base_url));
  if (auto v = non_empty_trimmed(provider.default_model)) insert_yaml_string(m, "default_model", *v);
  if (auto v = non_empty_trimmed(provider.key_env)) insert_yaml_string(m, "key_env", *v);
  if (auto v = non_empty_trimmed(provider.api_mode)) insert_yaml_string(m, "api_mode", *v);
  return m;
}

namespace {

// The edits of the writer on a root mapping; false (nothing changed) when `model` exists and
// is not an untagged mapping.
bool edit_model_configuration(YAML::Node& root, const RuntimeModelSelection& selection,
                              const std::vector<RuntimeCustomProviderConfig>& custom_providers) {
  YAML::Node model;
  if (auto existing = mapping_get(root, "model")) {
    if (!is_untagged_mapping(*existing)) return false;
    if (is_reached_more_than_once(root, *existing)) {
      // Other keys share this node through an alias: edit a copy, so that they keep what
      // they held.
      model = YAML::Clone(*existing);
      mapping_set(root, "model", model);
    } else {
      model = *existing;
    }
  } else {
    model = YAML::Node(YAML::NodeType::Map);
    mapping_set(root, "model", model);
  }

  const std::string provider = trimmed(selection.provider);
  insert_yaml_string(model, "provider", provider);
  if (auto def = non_empty_trimmed(selection.default_model)) {
    insert_yaml_string(model, "default", *def);
  } else {
    mapping_remove(model, "default");
  }
  if (provider.rfind("custom:", 0) == 0) {
    mapping_remove(model, "base_url");
    mapping_remove(model, "api_mode");
  }

  if (custom_providers.empty()) {
    mapping_remove(root, "custom_providers");
  } else {
    YAML::Node list(YAML::NodeType::Sequence);
    for (const auto& p : custom_providers) list.push_back(runtime_custom_provider_to_yaml(p));
    mapping_set(root, "custom_providers", list);
  }
  return true;
}

}  // namespace

PResult<void> write_runtime_model_configuration(const stdfs::path& path, const RuntimeModelSelection& selection,
                                                const std::vector<RuntimeCustomProviderConfig>& custom_providers) {
  OV_ASSIGN_OR_RETURN(YAML::Node root, read_runtime_config_root(path));
  auto serialize_error = [&](const std::string& cause) {
    return Err(message("Failed to serialize Ostrel runtime config '" + path.string() + "': " + cause));
  };
  try {
    if (!edit_model_configuration(root, selection, custom_providers)) {
      return Err(message("Ostrel runtime config field 'model' must be a YAML mapping."));
    }
  } catch (const std::exception& e) {
    return serialize_error(e.what());
  }
  auto text = emit_runtime_config_yaml(root);
  if (!text) return serialize_error(text.error());
  return write_runtime_config_text(path, text.value());
}

PResult<RuntimeProviderCatalogSnapshot> read_runtime_provider_catalog_snapshot(const stdfs::path& path) {
  OV_ASSIGN_OR_RETURN(YAML::Node root, read_runtime_config_root(path));
  RuntimeProviderCatalogSnapshot snap;
  if (auto model = mapping_get(root, "model"); model && model->IsMap()) {
    snap.provider = yaml_mapping_string_entry(*model, "provider");
    snap.default_model = yaml_mapping_string_entry(*model, "default");
    snap.base_url = yaml_mapping_string_entry(*model, "base_url");
  }
  auto providers = mapping_get(root, "providers");
  if (!providers || !providers->IsMap()) return snap;
  for (auto it = providers->begin(); it != providers->end(); ++it) {
    auto id = yaml_value_as_trimmed_string(it->first);
    const YAML::Node value = it->second;
    if (!id || !value.IsMap()) continue;
    RuntimeProviderCatalogSnapshotEntry entry;
    entry.id = *id;
    entry.name = yaml_mapping_string_entry(value, "name");
    entry.api = yaml_mapping_string_entry(value, "api");
    entry.default_model = yaml_mapping_string_entry(value, "default_model");
    if (auto models = mapping_get(value, "models"); models && models->IsSequence()) {
      for (auto m = models->begin(); m != models->end(); ++m) {
        auto name = yaml_value_as_trimmed_string(*m);
        if (!name) continue;
        bool repeated = false;
        for (const auto& seen : entry.models) repeated = repeated || seen == *name;
        if (!repeated) entry.models.push_back(*name);
      }
    }
    snap.providers.push_back(std::move(entry));
  }
  return snap;
}

}  // namespace ov::provisioner
