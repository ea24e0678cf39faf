/*
 * Builds the text forms of IoError and DeviceError: display texts, diagnostic texts whose contents
 * pass through quote_debug, and cause lists. OS messages come from strerror_r.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"

namespace ov {

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  while (!text.empty()) {
    const Utf8Step step = decode_utf8_step(text);
    const char32_t c = step.code_point;
    if (!step.valid) {
      // A step that is not valid UTF-8 spans step.length bytes, each written as \xNN.
      for (std::size_t i = 0; i < step.length; ++i) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
        out += buf;
      }
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      // Everything else is copied as its original bytes, so printable non-ASCII text stays
      // unchanged.
      out.append(text.substr(0, step.length));
    }
    text.remove_prefix(step.length);
  }
  out += '"';
  return out;
}

namespace {
std::string os_message(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(code, buf, sizeof buf);
  // The GNU variant may return buf or a static string of the library, so the copy is taken from
  // msg, not from buf.
  return msg ? std::string(msg) : std::string("Unknown error");
}
}  // namespace

IoError IoError::from_errno(int code) { return IoError{code, os_message(code)}; }
IoError IoError::other(std::string message) { return IoError{0, std::move(message)}; }
// Reads errno at the moment of the call, so it must come before any other call that may change
// errno.
IoError IoError::last_os_error() { return from_errno(errno); }

std::string IoError::display() const {
  if (os_code != 0) return message + " (os error " + std::to_string(os_code) + ")";
  return message;
}

std::string IoError::diagnostic() const {
  if (os_code != 0) {
    return "Os { code: " + std::to_string(os_code) + ", message: " + quote_debug(message) + " }";
  }
  return "Other(" + quote_debug(message) + ")";
}

namespace {
template <class... F>
struct Overload : F... { using F::operator()...; };
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string DeviceError::display() const {
  // std::visit needs a lambda for every alternative, so a new DeviceError case does not compile
  // until both display and diagnostic handle it.
  return std::visit(
      Overload{
          [](const IoError& e) { return "I/O error: " + e.display(); },
          [](const json::JsonError& e) { return "JSON error: " + e.display(); },
          [](const Validation& e) { return "validation failed: " + e.text; },
          [](const UnsupportedHardware& e) { return "unsupported hardware: " + e.text; },
          [](const MissingBluetooth& e) { return "Bluetooth controller not found: " + e.text; },
          [](const Bluetooth& e) { return "Bluetooth error: " + e.text; },
      },
      v_);
}

std::string DeviceError::diagnostic() const {
  return std::visit(
      Overload{
          [](const IoError& e) { return "Io(" + e.diagnostic() + ")"; },
          [](const json::JsonError& e) { return "Json(" + e.diagnostic() + ")"; },
          [](const Validation& e) { return "Validation(" + quote_debug(e.text) + ")"; },
          [](const UnsupportedHardware& e) {
            return "UnsupportedHardware(" + quote_debug(e.text) + ")";
          },
          [](const MissingBluetooth& e) { return "MissingBluetooth(" + quote_debug(e.text) + ")"; },
          [](const Bluetooth& e) { return "Bluetooth(" + quote_debug(e.text) + ")"; },
      },
      v_);
}

std::vector<std::string> DeviceError::causes() const {
  std::vector<std::string> out;
  // Only the I/O and JSON cases contribute: the wrapped error's own display text, then its causes;
  // the text-only cases give an empty list.
  if (auto* io = std::get_if<IoError>(&v_)) {
    out.push_back(io->display());
    for (auto& c : io->causes()) out.push_back(c);
  } else if (auto* js = std::get_if<json::JsonError>(&v_)) {
    out.push_back(js->display());
    for (auto& c : js->causes()) out.push_back(c);
  }
  return out;
}

}  // namespace ov
